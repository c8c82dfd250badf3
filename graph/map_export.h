// Exports of a map for other programs, written beside the state file: a JSON
// file that describes itself, a PLY of the markers and camera centres, and
// an SVG picture. The state file stays the one korvid reads back; these are
// read by people and by viewers.
#pragma once

#include <string>
#include <vector>

#include "graph/cm_graph.h"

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
};
ReprojectionSummary reprojectionSummary(const CMGraph& graph);

// "Tag36h11.3" -> family "Tag36h11", id 3. False when the name does not end
// in a dot and a whole number (the family is then the whole name).
bool splitMarkerName(const std::string& name, std::string& family, int& id);

// Each writes atomically (see writeFileAtomically) and returns false with
// `error` naming `what` (the key that asked for the file) and `path`.
bool writeMapJson(const CMGraph& graph,
                  const std::string& path,
                  const std::string& what,
                  std::string& error);
bool writeMapPly(const CMGraph& graph,
                 const std::string& path,
                 const std::string& what,
                 std::string& error);
bool writeMapSvg(const CMGraph& graph,
                 const std::string& path,
                 const std::string& what,
                 std::string& error);

}  // namespace cmg
