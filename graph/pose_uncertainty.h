// What the uncertainty of the markers adds to a view located on them with
// the markers held: a located pose is a function of the corners and of the
// marker poses, and the markers of a map are known only to their
// covariances.
#pragma once

#include "graph/cm_graph.h"

namespace cmg {

// The covariance (world_from_camera, rotation first) that the markers'
// covariances add to the pose of a view solved on `observations` against
// the markers of `markers` held, at `world_from_camera`: to first order
// sum_m A_m C_m A_m^T, with A_m = -H^-1 J_c^T J_m the change of the solved
// pose with marker m's pose (J_c, J_m the corner residuals' Jacobians in
// the view and in the marker, H = sum J_c^T J_c). The markers are taken as
// independent: a map's covariance holds only each marker's own block.
// Observations of markers not in `markers` are skipped. Zero when nothing is
// left or H cannot be inverted.
Matrix6 markerUncertaintyOfView(const CMGraph& markers,
                                const FrameObservations& observations,
                                const Pose6& world_from_camera);

}  // namespace cmg
