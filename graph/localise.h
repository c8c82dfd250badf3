// Locating frames against a saved map without changing it: every marker of
// the map is held where it is, no marker is added, and each frame that sees
// a mapped marker gets its camera pose, the covariance of that pose and how
// well it explains the frame's corners.
#pragma once

#include <string>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

struct LocatedFrame {
  int frame = -1;    // position in the frame list, from 0
  std::string name;  // the image it came from; empty: named "v<frame>"
  Pose6 world_from_camera = Pose6::Zero();
  // Rotation first: the corners' part, scaled to sigma_u, and (with
  // localise_marker_uncertainty) the markers' part, which comes from the
  // map's covariances as they are.
  Matrix6 covariance = Matrix6::Zero();
  Matrix6 markerCovariance = Matrix6::Zero();  // the markers' part alone
  double rmsPx = 0;                            // over the corners of the markers used
  std::vector<std::string> markers;            // the mapped markers the frame saw

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using LocatedFrames = std::vector<LocatedFrame, Eigen::aligned_allocator<LocatedFrame>>;

// The markers of `map` alone, at their poses, as a graph built with
// `settings`: the views and edges of the map are not needed to locate a
// frame, and without them nothing can move a marker.
CMGraph markersOf(const CMGraph& map, const GraphSettings& settings);

// Locates one frame against `markers` (a graph from markersOf), refining
// its pose on the corners of the mapped markers it sees with the growth's
// robust loss. False when it sees none, or cannot be used; `located` keeps
// its frame and name.
bool localiseFrame(CMGraph& markers,
                   FrameObservations observations,
                   const GrowthSettings& growth,
                   LocatedFrame& located);

// localiseFrame for every frame; frames that see no mapped marker, or that
// cannot be used, are left out. With growth.sigma_u_auto the corners' part of
// every covariance is scaled to the corner noise that the located frames'
// residuals show together (their sigma0) instead of sigma_u.
LocatedFrames localiseFrames(CMGraph& markers,
                             std::vector<FrameObservations>& frames,
                             const GrowthSettings& growth);

// With growth.sigma_u_auto, scales the corners' part of every covariance of
// `located` to the corner noise their residuals show together; as
// localiseFrames does, for frames located one by one (the live mode).
void scaleLocatedToResiduals(LocatedFrames& located, const GrowthSettings& growth);

// The trajectory file: a comment line that names the columns, then one line
// per located frame: its name (or "v<k>"; a name with blanks, quotes,
// backslashes or control characters in double quotes with C escapes),
// world_from_camera (w0 w1 w2 t0 t1 t2), the 36
// entries of its covariance row by row, the RMS in pixels and the markers
// used, joined by commas. Written atomically; false with `error` on failure.
// TrajectoryFormat::Tum writes, instead, the TUM RGB-D benchmark's lines
// "timestamp tx ty tz qx qy qz qw" (world_from_camera, the quaternion with
// qw >= 0) that trajectory tools read, the timestamp being the frame's
// position in the frame list (from 0), after a comment line that says so.
enum class TrajectoryFormat { Korvid, Tum };
bool parseTrajectoryFormat(const std::string& text, TrajectoryFormat& format);
bool writeTrajectoryFile(const std::string& path,
                         const LocatedFrames& located,
                         std::string& error,
                         TrajectoryFormat format = TrajectoryFormat::Korvid);

}  // namespace cmg
