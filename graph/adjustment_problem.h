// The Ceres problem of an adjustment of the map, built in one place for
// every adjustment (one view, a local window, the whole map, the pose-graph
// relaxation) and for the benchmarks that time their parts.
//
// Ownership: the problem owns the cost functions; the builder owns the one
// loss function that all its terms share, made once when it is built. A new
// cost term is a functor with a Create() in cost_functions.h and an add...()
// here.
#pragma once

#include <ceres/problem.h>

#include <Eigen/StdVector>
#include <memory>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

class AdjustmentProblem {
 public:
  // The terms of the map's edges take Huber's loss with this threshold
  // (pixels).
  AdjustmentProblem(CMGraph& graph, double huberParameter);
  // ... or `loss` (the pose-graph relaxation).
  AdjustmentProblem(CMGraph& graph, std::unique_ptr<ceres::LossFunction> loss);
  AdjustmentProblem(const AdjustmentProblem&) = delete;
  AdjustmentProblem& operator=(const AdjustmentProblem&) = delete;

  ceres::Problem& problem() { return problem_; }

  // Edge `edgeId`'s corners against the view's camera_from_world pose, its
  // marker held where the map has it: a one-view adjustment.
  void addReprojection(int edgeId, double* camera_from_world);
  // ... with the marker's world_from_marker pose a parameter block too.
  void addReprojection(int edgeId, double* camera_from_world, double* world_from_marker);
  // The prior that ties the fixed marker (at `world_from_marker`) to the
  // world frame; no loss.
  void addFixedMarkerPrior(double* world_from_marker);
  // A detection as a relative pose between view and marker (see
  // RelativePoseError).
  void addRelativePose(const Pose6& camera_from_marker,
                       double rotationSigma,
                       double translationSigma,
                       double* camera_from_world,
                       double* world_from_marker);

  // The whole map: every edge between its view's pose in `cams` (filled here
  // with the views' camera_from_world; Ceres keeps pointers into it) and its
  // marker's pose in the map, and the fixed marker's prior.
  void addWholeMap(std::vector<Pose6, Eigen::aligned_allocator<Pose6>>& cams);

 private:
  CMGraph& graph_;
  std::unique_ptr<ceres::LossFunction> loss_;  // outlives problem_
  ceres::Problem problem_;
};

}  // namespace cmg
