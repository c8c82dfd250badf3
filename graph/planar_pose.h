// The two poses of a planar square. Seen from afar or nearly head-on, the
// four corners of a marker fit two poses almost equally well, mirrored about
// the line of sight; the front end's homography gives one of them, often the
// wrong one. Both are computed here from the corners, so that the growth of
// the map can choose between them with the help of other views and markers.
//
// The method is the infinitesimal plane-based pose estimate (Collins and
// Bartoli, "Infinitesimal Plane-Based Pose Estimation", IJCV 2014): the
// homography's first-order expansion at the marker centre determines the
// rotation up to a two-fold ambiguity; each rotation then fixes the
// translation by linear least squares.
#pragma once

#include <array>

#include "graph/cm_graph.h"

namespace cmg {

struct PlanarPoses {
  // camera_from_marker candidates; [0] is the better-fitting one.
  std::array<Pose6, 2> pose;
  // Sum of squared pixel residuals of the four corners for each.
  std::array<double, 2> squaredError{};
  bool valid = false;  // false for corners that give no pose (degenerate, behind the camera)
};

// Both poses of a marker of half size `s` whose corners were seen at
// `corners` (pixels, the detector's corner order) by `camera`.
PlanarPoses planarPoses(const CameraModel& camera, double s, const Corners& corners);

// The candidates of one observation: the planar solution nearer its own pose
// (the front end's, by rotation) first, then the other one; the
// observation's own pose twice when the corners give no planar pair.
std::array<Pose6, 2> observationCandidates(const CameraModel& camera,
                                           double s,
                                           const MarkerObservation& observation);

// Sum of squared pixel residuals of the four corners of a marker at
// camera_from_marker; infinity when a corner lies behind the camera.
double cornerSquaredError(const CameraModel& camera,
                          double s,
                          const Pose6& camera_from_marker,
                          const Corners& corners);

// cornerSquaredError of an edge of `graph` at the poses the map holds.
double edgeSquaredError(const CMGraph& graph, const GraphEdge& edge);

}  // namespace cmg
