// Exports of a map for other programs, written beside the state file: a JSON
// file that describes itself, a PLY of the markers and camera centres, and
// an SVG picture. The state file stays the one korvid reads back; these are
// read by people and by viewers.
#pragma once

#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/marker_checks.h"

namespace cmg {

// Root mean square of the corner distances, in pixels, between the detected
// corners and the corners projected as the adjustment's costs project them.
// NaN for a node without edges; infinity when a corner lies behind its
// camera.
struct ReprojectionSummary {
  std::vector<double> marker;  // per marker, over its edges
  std::vector<double> view;    // per view, over its edges
  double overall = 0;          // over every edge of the map
  int worstMarker = -1;        // the marker of the largest RMS, -1 when none
  // The a-posteriori standard deviation of one corner coordinate, pixels:
  // the squared corner distances over the degrees of freedom left (two
  // coordinates per corner, less six per pose that the corners fix, the
  // fixed marker's excepted). NaN when nothing is left over.
  double sigma0 = 0;
};
ReprojectionSummary reprojectionSummary(const CMGraph& graph);

// Multiplies the covariance of every marker and view by `factor` (the
// square of a ratio of noise levels).
void scaleCovariances(CMGraph& graph, double factor);

// "Tag36h11.3" -> family "Tag36h11", id 3. False when the name does not end
// in a dot and a whole number (the family is then the whole name).
bool splitMarkerName(const std::string& name, std::string& family, int& id);

// `text` as a JSON string, quotes included. Names are bytes: a valid UTF-8
// character is written as it stands, a byte that belongs to none as the
// character of the same number (as Latin-1 would read it), so that every
// name gives valid text and two names stay two.
std::string jsonString(const std::string& text);

// The axes a marker's pose is exported in. korvid's detector numbers the
// corners from the top-right one of an upright printed marker (tag point
// (-1,-1)), so its marker frame is OpenCV aruco's turned by 180 degrees
// about z; OpenCV's places x right and y up on the printed marker and lists
// the corners from the top-left one, clockwise.
enum class MarkerAxes { Korvid, OpenCV };
bool parseMarkerAxes(const std::string& text, MarkerAxes& axes);

// A node's pose and covariance as the exports write them: the rotation
// vector folded to an angle of at most pi (the same turn), and for a marker
// with MarkerAxes::OpenCV turned onto OpenCV's axes; the covariance follows
// (to first order), so that it stays the covariance of the numbers written.
struct ExportedPose {
  Pose6 pose;
  Matrix6 covariance;
};
ExportedPose exportedPose(const GraphNode& node, bool turnToOpenCV);

// Each writes atomically (see writeFileAtomically) and returns false with
// `error` naming `what` (the key that asked for the file) and `path`.
// With `checks` (one per marker, from checkMarkers) every marker gets a
// "check" field.
bool writeMapJson(const CMGraph& graph,
                  const std::string& path,
                  const std::string& what,
                  std::string& error,
                  MarkerAxes markerAxes = MarkerAxes::Korvid,
                  const std::vector<MarkerCheck>* checks = nullptr);
bool writeMapPly(const CMGraph& graph,
                 const std::string& path,
                 const std::string& what,
                 std::string& error);
bool writeMapSvg(const CMGraph& graph,
                 const std::string& path,
                 const std::string& what,
                 std::string& error);

}  // namespace cmg
