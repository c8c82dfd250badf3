// How good a map is against known truth: the error of every marker's
// position and rotation, whether its covariance accounts for that error
// (NEES), and the floor, the same measures of the best map the observations
// allow, which a growth strategy can at most reach.
//
// The map's world frame must be the truth's: the fixed marker's frame, which
// is what every map of the batch mode uses. Nothing is aligned.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

// Poses by name: world_from_marker of a marker, world_from_camera of a view
// ("v<k>" for frame k of a frame file).
using NamedPoses = std::map<std::string,
                            Pose6,
                            std::less<std::string>,
                            Eigen::aligned_allocator<std::pair<const std::string, Pose6>>>;

// Reads "name w0 w1 w2 t0 t1 t2" lines (the truth that korvid-make-frames and
// korvid-make-hall write); empty lines are skipped. False with `error` naming
// the line (from 1) on a malformed line or a name given twice. Numbers are
// read in the classic notation whatever the global locale.
bool readNamedPoses(std::istream& in, NamedPoses& poses, std::string& error);
bool readNamedPosesFile(const std::string& path, NamedPoses& poses, std::string& error);

// Reads the true marker poses from any of the files a user has at hand:
// "name w0 w1 w2 t0 t1 t2" lines, a scene file of korvid-synth (its `marker`
// lines; `camera`, `wall` and `view` lines and '#' comments are skipped) or
// another map's state file. False with `error` naming the file.
bool readMarkerTruthFile(const std::string& path, NamedPoses& markers, std::string& error);

// Moves the truth into the map's world frame by the rigid motion that best
// fits the positions of the markers both hold (least squares, no scale);
// with one or two common markers, by the pose of the first of them. Returns
// the number of markers used; 0 (nothing moved) when they share none.
int alignTruthToMap(const CMGraph& map, NamedPoses& markerTruth);

// One mapped marker against its truth.
struct MarkerError {
  std::string name;
  double position = 0;     // map units
  double rotationDeg = 0;  // degrees
};
std::vector<MarkerError> markerErrors(const CMGraph& map, const NamedPoses& markerTruth);

struct MapScore {
  int truthMarkers = 0;
  int mappedMarkers = 0;   // in the map and in the truth
  int missingMarkers = 0;  // in the truth, not in the map
  int unknownMarkers = 0;  // in the map, not in the truth
  // Over the mapped markers; distances in map units.
  double meanPositionError = 0;
  double maxPositionError = 0;
  double meanRotationErrorDeg = 0;
  // d^T C^-1 d of the position error d and the position block C of the
  // marker's covariance, over the mapped markers except the fixed one (its
  // covariance is the prior's) and those whose block is not positive
  // definite. About 3 when the covariances are right.
  double meanNees = 0;
  int neesMarkers = 0;
  // Over the views named in the view truth, when one is given.
  int truthViews = 0;
  int mappedViews = 0;
  double meanViewPositionError = 0;
  double maxViewPositionError = 0;
};

// The position error's NEES under a 6x6 pose covariance (rotation first):
// d^T C^-1 d with C the translation block. Not a number when that block is
// not positive definite.
double positionNees(const Eigen::Vector3d& d, const Matrix6& covariance);

MapScore scoreMap(const CMGraph& map,
                  const NamedPoses& markerTruth,
                  const std::string& fixedMarker,
                  const NamedPoses* viewTruth = nullptr);

// The floor: the graph of the batch mode's edges (every observation of frame
// k an edge of view "v<k>", the fixed marker with the prior of `growth`,
// fixed_marker_name as the fixed marker), but with every marker and view
// placed at its true pose, adjusted to convergence with the growth's robust
// loss and then with covariance at sigma_u: the minimum nearest the truth,
// which a growth that ends in it matches and one caught in another minimum
// (a mirrored pose taken for the truth) misses. Frames the batch mode would
// refuse (a pose or corner not finite) are left out, and so is a second
// observation of a marker in one frame. False with `error` when an observed
// marker or view has no truth, the fixed marker's truth is not the identity
// or it is never observed, the corners are further than kMaxRmsAtTruthPx
// (RMS) from where the truth puts them (frames of another scene), or the
// adjustment fails.
inline constexpr double kMaxRmsAtTruthPx = 20;
bool adjustAtTruth(const std::vector<FrameObservations>& frames,
                   const NamedPoses& markerTruth,
                   const NamedPoses& viewTruth,
                   const GraphSettings& graphSettings,
                   const GrowthSettings& growth,
                   CMGraph& floor,
                   std::string& error);

// The score as "key value" lines; `prefix` starts every key ("floor_").
void printMapScore(std::ostream& out, const MapScore& score, const std::string& prefix);

}  // namespace cmg
