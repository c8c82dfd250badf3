// The adjustments of the map by Ceres: one view, a local window, the whole
// map (with the covariances) and the relaxation as a pose graph. Each builds
// its problem with AdjustmentProblem (adjustment_problem.h), solves it and
// writes the poses back; the growth (growth.h) decides which runs when.
#pragma once

#include <atomic>

#include "graph/cm_graph.h"

namespace cmg {

// Refines the pose of view v with every marker held fixed, then estimates
// its covariance (scaled to sigma_u pixels). Returns false when v is -1 or
// the solver fails; the view is then unchanged. A failed covariance step
// keeps the previous covariance and still returns true.
bool optimizeOneViewPose(CMGraph& graph,
                         int v,
                         int maxIterations,
                         double sigma_u,
                         double huberParameter,
                         double functionTolerance);

// Refines every view and marker pose together, holding the fixed marker to
// its prior, with the graph's solvers. Requires
// fixedMarker >= 0. Returns false, leaving the views unchanged, when the
// solver fails. With doCovariance, fills every node's covariance (scaled to
// sigma_u pixels); when that step fails all covariances stay as they were.
bool globalBA(CMGraph& graph,
              double sigma_u,
              int maxIterations,
              double huberParameter,
              double functionTolerance,
              bool doCovariance);

// The same with the solvers given explicitly. With `stop`, the solve ends
// after its current iteration once *stop is set (the adjustment of a copy
// whose result nobody will take in).
bool globalBA(CMGraph& graph,
              double sigma_u,
              int maxIterations,
              double huberParameter,
              double functionTolerance,
              bool doCovariance,
              const SolverSettings& solvers,
              const std::atomic<bool>* stop = nullptr);

// Adjusts view v, the markers it sees except the fixed one and up to
// `window` of the latest other views of each of them, on every edge of
// those views and on up to `window` earlier sightings of each of those
// markers; every other pose is held. False when the solver fails or
// nothing in the window is held (the window would float free; the caller
// adjusts the whole map instead).
bool localBA(CMGraph& graph,
             int v,
             int window,
             int maxIterations,
             double huberParameter,
             double functionTolerance);

// Relaxes the whole map as a pose graph: every edge a relative pose between
// its view and its marker (the nearer of its two planar candidates to the
// present one), under a robust loss, the fixed marker held, solved from
// the present poses to convergence. Corrects the drift a closing loop
// reveals, which the reprojection adjustment, started in the wrong basin,
// cannot. False when the solver fails (the map is then unchanged).
bool relaxPoseGraph(CMGraph& graph);

}  // namespace cmg
