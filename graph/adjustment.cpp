// The adjustments of the map (see adjustment.h). The problems are built by
// AdjustmentProblem; only the Jacobian of the pose inversion is instantiated
// here.
#include "graph/adjustment.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "base/log.h"
#include "graph/adjustment_problem.h"
#include "graph/cm_graph.h"
#include "graph/cost_functions.h"
#include "graph/graph_print.h"
#include "graph/schur_covariance.h"

namespace cmg {

bool parseLinearSolverMode(const std::string& text, LinearSolverMode& mode) {
  if (text == "auto") {
    mode = LinearSolverMode::Auto;
  } else if (text == "dense") {
    mode = LinearSolverMode::Dense;
  } else if (text == "sparse") {
    mode = LinearSolverMode::Sparse;
  } else {
    return false;
  }
  return true;
}

bool parseCovarianceMode(const std::string& text, CovarianceMode& mode) {
  if (text == "auto") {
    mode = CovarianceMode::Auto;
  } else if (text == "dense_svd") {
    mode = CovarianceMode::DenseSvd;
  } else if (text == "sparse_qr") {
    mode = CovarianceMode::SparseQr;
  } else if (text == "schur") {
    mode = CovarianceMode::Schur;
  } else {
    return false;
  }
  return true;
}

bool parseCornerJacobians(const std::string& text, CornerJacobians& jacobians) {
  if (text == "analytic") {
    jacobians = CornerJacobians::Analytic;
  } else if (text == "automatic") {
    jacobians = CornerJacobians::Automatic;
  } else {
    return false;
  }
  return true;
}

bool parseCovarianceGauge(const std::string& text, CovarianceGauge& gauge) {
  if (text == "fixed_marker") {
    gauge = CovarianceGauge::FixedMarker;
  } else if (text == "prior") {
    gauge = CovarianceGauge::Prior;
  } else {
    return false;
  }
  return true;
}

namespace {

using RowMajorMatrix6 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;

// Ends an adjustment early once Ctrl+C was pressed, so that the run stops
// within one iteration instead of after the whole adjustment; the driver then
// exits through exitOnInterrupt() without writing the map.
class InterruptCallback : public ceres::IterationCallback {
 public:
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return interruptRequested() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }
};

ceres::Solver::Options solverOptions(int maxIterations, double functionTolerance) {
  static InterruptCallback interrupt;
  ceres::Solver::Options options;
  options.callbacks.push_back(&interrupt);
  options.max_num_iterations = maxIterations;
  options.function_tolerance = functionTolerance;
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.minimizer_progress_to_stdout = gLogLevel >= 3;
  return options;
}

ceres::Covariance::Options covarianceOptions(CovarianceMode mode = CovarianceMode::DenseSvd) {
  ceres::Covariance::Options options;
  // The sparse QR has no condition number test of its own: it fails when its
  // rank estimate (columns below SuiteSparseQR's default pivot tolerance count
  // as dependent) is short of the number of parameters.
  options.algorithm_type = mode == CovarianceMode::SparseQr ? ceres::SPARSE_QR : ceres::DENSE_SVD;
  options.min_reciprocal_condition_number = 1e-14;
  options.null_space_rank = 0;
  options.num_threads = 1;
  options.apply_loss_function = true;
  return options;
}

void logBriefReport(const ceres::Solver::Summary& summary) {
  if (gLogLevel >= 3) klog::writeLine(std::clog, summary.BriefReport());
}

void reportCovarianceFailure() {
  if (gLogLevel >= 1) {
    std::cerr << "BA: covariance.Compute failed!";
    std::cerr.flush();
  }
}

void printSolveSummary(const CMGraph& graph, const ceres::Solver::Summary& summary) {
  if (!graph.settings.verbose || gLogLevel < 2) return;
  klog::printLine(
      "BA: exitflag=%d, #iter=%d, time=%f ms\n", static_cast<int>(summary.termination_type),
      static_cast<int>(summary.iterations.size()), summary.total_time_in_seconds * 1000);
  klog::printLine("    norm(err)/size(err) = %f -> %f\n",
                  summary.initial_cost / summary.num_residuals,
                  summary.final_cost / summary.num_residuals);
}

RowMajorMatrix6 covarianceBlock(const ceres::Covariance& covariance, const double* block) {
  RowMajorMatrix6 C;
  covariance.GetCovarianceBlock(block, block, C.data());
  return C;
}

// Carries the unscaled covariance C of a camera_from_world block over to
// world_from_camera: sigma_u^2 * J * C * J^T with J the Jacobian of the
// inversion at that pose. C is row-major, as Ceres hands it out, so that the
// product rounds the same whichever method computed C.
Matrix6 viewCovariance(const RowMajorMatrix6& C, const double* camera_from_world, double sigma_u) {
  ceres::AutoDiffCostFunction<InversePoseFunctor, 6, 6> inversion(new InversePoseFunctor);
  double inverse[6];
  RowMajorMatrix6 J;  // row r: derivatives of output r
  double* jacobians[1] = {J.data()};
  const double* parameters[1] = {camera_from_world};
  inversion.Evaluate(parameters, inverse, jacobians);
  return sigma_u * sigma_u * J * C * J.transpose();
}

// The unscaled covariance blocks of the marker and view blocks by Ceres'
// own covariance, each list in the order of its blocks.
bool ceresCovariance(ceres::Problem& problem,
                     const ceres::Covariance::Options& options,
                     const std::vector<const double*>& markerBlocks,
                     const std::vector<const double*>& viewBlocks,
                     Matrix6Vector& markerCov,
                     Matrix6Vector& viewCov) {
  std::vector<std::pair<const double*, const double*>> blocks;
  blocks.reserve(markerBlocks.size() + viewBlocks.size());
  for (const double* block : markerBlocks) blocks.emplace_back(block, block);
  for (const double* block : viewBlocks) blocks.emplace_back(block, block);
  ceres::Covariance covariance(options);
  if (!covariance.Compute(blocks, &problem)) return false;
  markerCov.resize(markerBlocks.size());
  for (std::size_t i = 0; i < markerBlocks.size(); ++i) {
    markerCov[i] = covarianceBlock(covariance, markerBlocks[i]);
  }
  viewCov.resize(viewBlocks.size());
  for (std::size_t i = 0; i < viewBlocks.size(); ++i) {
    viewCov[i] = covarianceBlock(covariance, viewBlocks[i]);
  }
  return true;
}

// Ends a solve between iterations once the flag is set.
class StopCallback : public ceres::IterationCallback {
 public:
  explicit StopCallback(const std::atomic<bool>* flag) : flag_(flag) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return flag_ != nullptr && flag_->load(std::memory_order_relaxed) ? ceres::SOLVER_ABORT
                                                                      : ceres::SOLVER_CONTINUE;
  }

 private:
  const std::atomic<bool>* flag_;
};

// Finite, with a positive diagonal: what any covariance of a solved pose has.
bool isUsableCovariance(const Matrix6& C) {
  return C.allFinite() && (C.diagonal().array() > 0).all();
}

}  // namespace

bool optimizeOneViewPose(CMGraph& graph,
                         int v,
                         int maxIterations,
                         double sigma_u,
                         double huberParameter,
                         double functionTolerance) {
  if (v == -1) return false;
  GraphNode& view = graph.views[v];
  Pose6 camera_from_world = matrixToPose(inversePoseMatrix(view.pose));

  AdjustmentProblem adjustment(graph, huberParameter);
  ceres::Problem& problem = adjustment.problem();
  for (const int id : view.edgeIds) {
    if (graph.edges[id].view != static_cast<std::uint32_t>(v)) {
      klog::error("cmg::CMGraph::optimizeOneViewPose", "what?!");
      continue;
    }
    adjustment.addReprojection(id, camera_from_world.data());
  }
  // A view without usable edges leaves nothing to solve.
  if (problem.NumResidualBlocks() == 0) return false;

  ceres::Solver::Summary summary;
  ceres::Solve(solverOptions(maxIterations, functionTolerance), &problem, &summary);
  logBriefReport(summary);
  if (summary.termination_type == ceres::FAILURE) return false;

  view.pose = matrixToPose(inversePoseMatrix(camera_from_world));

  ceres::Covariance covariance(covarianceOptions());
  std::vector<std::pair<const double*, const double*>> blocks = {
      {camera_from_world.data(), camera_from_world.data()}};
  if (covariance.Compute(blocks, &problem)) {
    view.covariance = viewCovariance(covarianceBlock(covariance, camera_from_world.data()),
                                     camera_from_world.data(), sigma_u);
  } else {
    reportCovarianceFailure();
  }

  printSolveSummary(graph, summary);
  return true;
}

bool relaxPoseGraph(CMGraph& graph) {
  if (graph.fixedMarker < 0 || graph.edges.empty()) return false;
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> cams(graph.views.size());
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    cams[v] = matrixToPose(inversePoseMatrix(graph.views[v].pose));
  }
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> poses(graph.markers.size());
  for (std::size_t m = 0; m < graph.markers.size(); ++m) poses[m] = graph.markers[m].pose;

  // A detection whose pose is far off (a mirrored one that no candidate
  // fixes, a misread tag) should pull, not drag.
  AdjustmentProblem adjustment(graph, std::make_unique<ceres::CauchyLoss>(1.0));
  ceres::Problem& problem = adjustment.problem();
  for (const GraphEdge& edge : graph.edges) {
    const Pose6 predicted =
        matrixToPose(poseToMatrix(cams[edge.view]) * poseToMatrix(graph.markers[edge.marker].pose));
    Pose6 measured = predicted;
    if (edge.hasCandidates) {
      measured = edge.candidates[0];
      const auto angle = [&predicted](const Pose6& p) {
        const Eigen::Matrix3d d =
            rotationFromVector(p.head<3>()).transpose() * rotationFromVector(predicted.head<3>());
        return std::acos(std::max(-1.0, std::min(1.0, (d.trace() - 1) / 2)));
      };
      if (angle(edge.candidates[1]) < angle(edge.candidates[0])) measured = edge.candidates[1];
    }
    // The rotation of a small marker is known to a few degrees at best; its
    // position to a few percent of its distance.
    const double distance = measured.tail<3>().norm();
    adjustment.addRelativePose(
        measured, 0.1, 0.02 * distance + 0.01 * graph.halfSizeOf(graph.markers[edge.marker].name),
        cams[edge.view].data(), poses[edge.marker].data());
  }
  if (problem.HasParameterBlock(poses[graph.fixedMarker].data())) {
    problem.SetParameterBlockConstant(poses[graph.fixedMarker].data());
  }
  ceres::Solver::Options options = solverOptions(200, 1e-8);
  options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  std::string why;
  if (!options.IsValid(&why)) options.linear_solver_type = ceres::DENSE_QR;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  logBriefReport(summary);
  if (summary.termination_type == ceres::FAILURE) return false;
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    const Pose6 pose = matrixToPose(inversePoseMatrix(cams[v]));
    if (pose.allFinite()) graph.views[v].pose = pose;
  }
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (poses[m].allFinite()) graph.markers[m].pose = poses[m];
  }
  return true;
}

bool localBA(CMGraph& graph,
             int v,
             int window,
             int maxIterations,
             double huberParameter,
             double functionTolerance) {
  if (v < 0 || v >= static_cast<int>(graph.views.size()) || graph.fixedMarker < 0) return false;
  // The window: view v, its markers and the latest views of each of them.
  std::vector<int> windowViews = {v};
  std::vector<int> windowMarkers;
  for (const int id : graph.views[v].edgeIds) {
    const int m = graph.edges[id].marker;
    if (m == graph.fixedMarker) continue;
    windowMarkers.push_back(m);
    const std::vector<int>& sightings = graph.markers[m].edgeIds;
    int taken = 0;
    for (auto it = sightings.rbegin(); it != sightings.rend() && taken < window; ++it) {
      const int other = static_cast<int>(graph.edges[*it].view);
      if (other == v) continue;
      ++taken;
      if (std::find(windowViews.begin(), windowViews.end(), other) == windowViews.end()) {
        windowViews.push_back(other);
      }
    }
  }
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> cams(windowViews.size());
  for (std::size_t i = 0; i < windowViews.size(); ++i) {
    cams[i] = matrixToPose(inversePoseMatrix(graph.views[windowViews[i]].pose));
  }

  // Every edge of a window view; the markers outside the window hold it in
  // place, and so do the older sightings of its markers below.
  AdjustmentProblem adjustment(graph, huberParameter);
  ceres::Problem& problem = adjustment.problem();
  bool held = false;
  for (std::size_t i = 0; i < windowViews.size(); ++i) {
    for (const int id : graph.views[windowViews[i]].edgeIds) {
      double* marker = graph.markers[graph.edges[id].marker].pose.data();
      adjustment.addReprojection(id, cams[i].data(), marker);
      if (std::find(windowMarkers.begin(), windowMarkers.end(), graph.edges[id].marker) ==
          windowMarkers.end()) {
        problem.SetParameterBlockConstant(marker);
        held = true;
      }
    }
  }
  // The window's markers keep up to `window` of their sightings before it,
  // from views held where they are: the window's views alone (a slow camera
  // sees the same markers for many frames) would let them float, and would
  // forget what the older views said about them.
  std::vector<std::pair<int, int>> older;  // held view, edge
  for (const int m : windowMarkers) {
    const std::vector<int>& sightings = graph.markers[m].edgeIds;
    int taken = 0;
    for (auto it = sightings.rbegin(); it != sightings.rend() && taken < window; ++it) {
      const int other = static_cast<int>(graph.edges[*it].view);
      if (std::find(windowViews.begin(), windowViews.end(), other) != windowViews.end()) continue;
      older.emplace_back(other, *it);
      ++taken;
    }
  }
  // Ceres keeps pointers into this: it is filled once and never grows.
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> heldCams(older.size());
  for (std::size_t i = 0; i < older.size(); ++i) {
    heldCams[i] = matrixToPose(inversePoseMatrix(graph.views[older[i].first].pose));
    adjustment.addReprojection(older[i].second, heldCams[i].data(),
                               graph.markers[graph.edges[older[i].second].marker].pose.data());
    problem.SetParameterBlockConstant(heldCams[i].data());
    held = true;
  }
  if (!held) return false;

  ceres::Solver::Options options = solverOptions(maxIterations, functionTolerance);
  // The views are independent given the markers: eliminating them leaves a
  // system of a few marker poses.
  options.linear_solver_type = ceres::DENSE_SCHUR;
  auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
  for (Pose6& cam : cams) ordering->AddElementToGroup(cam.data(), 0);
  for (Pose6& cam : heldCams) ordering->AddElementToGroup(cam.data(), 0);
  for (const int w : windowViews) {
    for (const int id : graph.views[w].edgeIds) {
      ordering->AddElementToGroup(graph.markers[graph.edges[id].marker].pose.data(), 1);
    }
  }
  options.linear_solver_ordering = ordering;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  logBriefReport(summary);
  if (summary.termination_type == ceres::FAILURE) return false;
  for (std::size_t i = 0; i < windowViews.size(); ++i) {
    graph.views[windowViews[i]].pose = matrixToPose(inversePoseMatrix(cams[i]));
  }
  printSolveSummary(graph, summary);
  return true;
}

bool globalBA(CMGraph& graph,
              double sigma_u,
              int maxIterations,
              double huberParameter,
              double functionTolerance,
              bool doCovariance) {
  return globalBA(graph, sigma_u, maxIterations, huberParameter, functionTolerance, doCovariance,
                  graph.settings.solvers);
}

bool globalBA(CMGraph& graph,
              double sigma_u,
              int maxIterations,
              double huberParameter,
              double functionTolerance,
              bool doCovariance,
              const SolverSettings& solvers,
              const std::atomic<bool>* stop) {
  if (graph.fixedMarker < 0) return false;  // no world frame, nothing anchors the solve
  // The views' camera_from_world poses are the variables; the marker poses
  // are optimised in place.
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> cams;
  AdjustmentProblem adjustment(graph, huberParameter);
  adjustment.addWholeMap(cams);
  ceres::Problem& problem = adjustment.problem();

  const bool small = problem.NumParameters() <= SolverSettings::kDenseParameterLimit;
  ceres::Solver::Options options = solverOptions(maxIterations, functionTolerance);
  if (solvers.linear_solver == LinearSolverMode::Sparse ||
      (solvers.linear_solver == LinearSolverMode::Auto && !small)) {
    // Every edge joins one view and one marker, so the views form an
    // independent set: eliminating them first (group 0) leaves the small,
    // sparse system of the marker poses.
    options.linear_solver_type = ceres::SPARSE_SCHUR;
    auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
    for (Pose6& cam : cams) {
      if (problem.HasParameterBlock(cam.data())) ordering->AddElementToGroup(cam.data(), 0);
    }
    for (GraphNode& marker : graph.markers) {
      if (problem.HasParameterBlock(marker.pose.data())) {
        ordering->AddElementToGroup(marker.pose.data(), 1);
      }
    }
    options.linear_solver_ordering = ordering;
    // A Ceres built without a sparse library cannot run this; the dense
    // solver still can, only slower.
    std::string why;
    if (!options.IsValid(&why)) {
      static const bool reported = [&why] {
        klog::error("cmg::CMGraph::globalBA", "sparse solver unavailable (", why,
                    "); solving densely");
        return true;
      }();
      (void)reported;
      options = solverOptions(maxIterations, functionTolerance);
    }
  }

  StopCallback stopCallback(stop);
  if (stop != nullptr) options.callbacks.push_back(&stopCallback);
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  logBriefReport(summary);
  if (summary.termination_type == ceres::FAILURE) return false;

  for (const GraphEdge& edge : graph.edges) {
    graph.views[edge.view].pose = matrixToPose(inversePoseMatrix(cams[edge.view]));
  }

  if (doCovariance) {
    // Every marker has an edge or the prior and every view an edge, so all
    // blocks are in the problem; the test keeps a broken invariant from
    // becoming a failed check inside the solver.
    std::vector<const double*> markerBlocks, viewBlocks;
    std::vector<int> markerOf, viewOf;  // the node of each block
    markerBlocks.reserve(graph.markers.size());
    viewBlocks.reserve(graph.views.size());
    // Held exactly, the fixed marker fixes the gauge: the poses are solved,
    // so holding it changes no estimate, only the frame the covariances
    // describe them in. Its own covariance is then zero.
    double* fixedBlock = graph.markers[graph.fixedMarker].pose.data();
    const bool holdFixed = solvers.covariance_gauge == CovarianceGauge::FixedMarker &&
                           problem.HasParameterBlock(fixedBlock);
    if (holdFixed) problem.SetParameterBlockConstant(fixedBlock);
    for (std::size_t m = 0; m < graph.markers.size(); ++m) {
      if (holdFixed && static_cast<int>(m) == graph.fixedMarker) continue;
      if (problem.HasParameterBlock(graph.markers[m].pose.data())) {
        markerBlocks.push_back(graph.markers[m].pose.data());
        markerOf.push_back(static_cast<int>(m));
      }
    }
    for (std::size_t v = 0; v < graph.views.size(); ++v) {
      if (problem.HasParameterBlock(cams[v].data())) {
        viewBlocks.push_back(cams[v].data());
        viewOf.push_back(static_cast<int>(v));
      }
    }
    Matrix6Vector markerCov, viewCov;  // unscaled, in the order of the blocks
    bool usable = false;
    // Above the dense limit the Schur complement gives the sparse QR's
    // blocks to rounding in a fraction of its time.
    if (solvers.covariance_algorithm == CovarianceMode::Schur ||
        (solvers.covariance_algorithm == CovarianceMode::Auto && !small)) {
      usable = schurCovariance(problem, viewBlocks, markerBlocks, viewCov, markerCov,
                               covarianceOptions().min_reciprocal_condition_number);
    } else {
      const bool sparse = solvers.covariance_algorithm == CovarianceMode::SparseQr;
      usable = ceresCovariance(
          problem, covarianceOptions(sparse ? CovarianceMode::SparseQr : CovarianceMode::DenseSvd),
          markerBlocks, viewBlocks, markerCov, viewCov);
    }
    // Scale everything first and keep it only when every block is usable: a
    // sparse factorisation that passes its rank test on a nearly singular
    // Jacobian may still hand back non-finite or indefinite blocks.
    for (std::size_t i = 0; usable && i < markerCov.size(); ++i) {
      markerCov[i] *= sigma_u * sigma_u;
      usable = isUsableCovariance(markerCov[i]);
    }
    for (std::size_t i = 0; usable && i < viewCov.size(); ++i) {
      viewCov[i] = viewCovariance(viewCov[i], viewBlocks[i], sigma_u);
      usable = isUsableCovariance(viewCov[i]);
    }
    if (usable) {
      for (std::size_t i = 0; i < markerCov.size(); ++i) {
        graph.markers[markerOf[i]].covariance = markerCov[i];
      }
      for (std::size_t i = 0; i < viewCov.size(); ++i) {
        graph.views[viewOf[i]].covariance = viewCov[i];
      }
      if (holdFixed) graph.markers[graph.fixedMarker].covariance = Matrix6::Zero();
    } else {
      reportCovarianceFailure();
    }
    graph.covarianceFailed = !usable;
  }

  printSolveSummary(graph, summary);
  return true;
}

}  // namespace cmg
