/*
 * Builds the Ceres problem for every adjustment. Each add method wraps one cost functor and
 * registers it with parameter blocks given as raw pointers, which Ceres keeps, so their storage
 * must outlive the solve. All edge terms share the builder's one loss, and addWholeMap combines
 * the pieces for the whole map.
 */
#include "graph/adjustment_problem.h"

#include <ceres/loss_function.h>

#include "graph/cost_functions.h"

namespace cmg {

namespace {

ceres::Problem::Options problemOptions() {
  ceres::Problem::Options options;
  // loss_ already owns the loss that every edge term shares, so the problem must not delete it
  // too.
  options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  return options;
}

}  // namespace

AdjustmentProblem::AdjustmentProblem(CMGraph& graph, double huberParameter)
    : AdjustmentProblem(graph, std::make_unique<ceres::HuberLoss>(huberParameter)) {}

AdjustmentProblem::AdjustmentProblem(CMGraph& graph, std::unique_ptr<ceres::LossFunction> loss)
    : graph_(graph), loss_(std::move(loss)), problem_(problemOptions()) {}

void AdjustmentProblem::addReprojection(int edgeId, double* camera_from_world) {
  // The graph's settings choose, on each call, between the cost with analytic corner Jacobians and
  // MarkerReprojectionError2.
  const bool analytic = graph_.settings.solvers.corner_jacobians == CornerJacobians::Analytic;
  problem_.AddResidualBlock(analytic ? MarkerReprojectionViewCost::Create(graph_, edgeId)
                                     : MarkerReprojectionError2::CreateForView(graph_, edgeId),
                            loss_.get(), camera_from_world);
}

void AdjustmentProblem::addReprojection(int edgeId,
                                        double* camera_from_world,
                                        double* world_from_marker) {
  const bool analytic = graph_.settings.solvers.corner_jacobians == CornerJacobians::Analytic;
  problem_.AddResidualBlock(analytic ? MarkerReprojectionCost::Create(graph_, edgeId)
                                     : MarkerReprojectionError2::Create(graph_, edgeId),
                            loss_.get(), camera_from_world, world_from_marker);
}

void AdjustmentProblem::addFixedMarkerPrior(double* world_from_marker) {
  // With no loss, the prior is never down-weighted, however far the fixed marker strays.
  problem_.AddResidualBlock(FixedMarkerError::Create(&graph_.prior), nullptr, world_from_marker);
}

void AdjustmentProblem::addRelativePose(const Pose6& camera_from_marker,
                                        double rotationSigma,
                                        double translationSigma,
                                        double* camera_from_world,
                                        double* world_from_marker) {
  problem_.AddResidualBlock(
      RelativePoseError::Create(camera_from_marker, rotationSigma, translationSigma), loss_.get(),
      camera_from_world, world_from_marker);
}

void AdjustmentProblem::addWholeMap(std::vector<Pose6, Eigen::aligned_allocator<Pose6>>& cams) {
  // cams is sized before any pointer into it is taken, because a later resize would move the
  // blocks Ceres points to.
  cams.resize(graph_.views.size());
  for (std::size_t v = 0; v < graph_.views.size(); ++v) {
    // Each view's stored pose is inverted to give the camera_from_world block that the cost terms
    // take.
    cams[v] = matrixToPose(inversePoseMatrix(graph_.views[v].pose));
  }
  for (std::size_t e = 0; e < graph_.edges.size(); ++e) {
    // Marker poses are passed in place, so the solver writes its markers straight into the map.
    addReprojection(static_cast<int>(e), cams[graph_.edges[e].view].data(),
                    graph_.markers[graph_.edges[e].marker].pose.data());
  }
  // fixedMarker must index an existing marker here.
  addFixedMarkerPrior(graph_.markers[graph_.fixedMarker].pose.data());
}

}  // namespace cmg
