// Cost of the covariance step of the final bundle adjustment on long
// recordings: the Schur complement of the views (covariance_algorithm schur)
// against Ceres' sparse QR (sparse_qr), both on the problem that
// globalBA (adjustment.h) builds, for a synthetic map of MARKERS markers and VIEWS
// views (each seeing 2 to 4 markers, noisy observations) adjusted to
// convergence first. Only the covariance itself is timed.
//
//   covariance_benchmark [--no-sparse-qr] [MARKERS:VIEWS ...]
//
// Default sizes: 60:500 60:2000. The sparse QR of 60:15000 takes minutes;
// --no-sparse-qr times the Schur complement alone.
//
// Prints one line per size: the wall clock and the process's CPU time of each
// method, and the largest relative difference (Frobenius) between their
// blocks. For one-core figures, pin the process and keep the sparse libraries
// single-threaded:
//
//   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 taskset -c 0 covariance_benchmark
#include <ceres/ceres.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "graph/adjustment.h"
#include "graph/adjustment_problem.h"
#include "graph/cm_graph.h"
#include "graph/schur_covariance.h"
#include "scenes/synthetic_scene.h"

namespace {

struct Seconds {
  double wall = 0, cpu = 0;
};

template <typename Work>
Seconds timed(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  work();
  Seconds s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  return s;
}

cmg::CMGraph convergedGraph(int markers, int views) {
  cmg::SceneOptions options = cmg::SceneOptions::wall(markers, views, 4, 2).noisy().withSeed(11);
  cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  cmg::CMGraph graph = cmg::placedGraph(scene, options);
  const cmg::GrowthSettings growth;
  cmg::globalBA(graph, growth.sigma_u, 50, cmg::GrowthSettings::kHuberParameter,
                cmg::GrowthSettings::kConvergedFunctionTolerance, false,
                {cmg::LinearSolverMode::Sparse, cmg::CovarianceMode::Auto});
  return graph;
}

// The problem of globalBA, at the graph's poses.
struct WholeProblem {
  std::vector<cmg::Pose6, Eigen::aligned_allocator<cmg::Pose6>> cams;
  cmg::AdjustmentProblem adjustment;
  ceres::Problem& problem;
  std::vector<const double*> viewBlocks, markerBlocks;

  explicit WholeProblem(cmg::CMGraph& graph)
      : adjustment(graph, cmg::GrowthSettings::kHuberParameter), problem(adjustment.problem()) {
    adjustment.addWholeMap(cams);
    for (const cmg::GraphNode& marker : graph.markers) {
      if (problem.HasParameterBlock(marker.pose.data())) markerBlocks.push_back(marker.pose.data());
    }
    for (const cmg::Pose6& cam : cams) {
      if (problem.HasParameterBlock(cam.data())) viewBlocks.push_back(cam.data());
    }
  }
};

bool sparseQr(WholeProblem& adjustment,
              cmg::Matrix6Vector& viewCov,
              cmg::Matrix6Vector& markerCov) {
  ceres::Covariance::Options options;
  options.algorithm_type = ceres::SPARSE_QR;
  options.min_reciprocal_condition_number = 1e-14;
  options.null_space_rank = 0;
  options.num_threads = 1;
  options.apply_loss_function = true;
  std::vector<std::pair<const double*, const double*>> blocks;
  for (const double* block : adjustment.markerBlocks) blocks.emplace_back(block, block);
  for (const double* block : adjustment.viewBlocks) blocks.emplace_back(block, block);
  ceres::Covariance covariance(options);
  if (!covariance.Compute(blocks, &adjustment.problem)) return false;
  const auto read = [&covariance](const std::vector<const double*>& list, cmg::Matrix6Vector& out) {
    out.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      Eigen::Matrix<double, 6, 6, Eigen::RowMajor> C;
      covariance.GetCovarianceBlock(list[i], list[i], C.data());
      out[i] = C;
    }
  };
  read(adjustment.markerBlocks, markerCov);
  read(adjustment.viewBlocks, viewCov);
  return true;
}

double largestDifference(const cmg::Matrix6Vector& expected, const cmg::Matrix6Vector& actual) {
  double largest = 0;
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    largest = std::max(largest, (actual[i] - expected[i]).norm() / expected[i].norm());
  }
  return largest;
}

void runSize(int markers, int views, bool withSparseQr) {
  cmg::CMGraph graph = convergedGraph(markers, views);
  WholeProblem adjustment(graph);

  cmg::Matrix6Vector schurViews, schurMarkers;
  bool schurOk = false;
  const Seconds schur = timed([&] {
    schurOk = cmg::schurCovariance(adjustment.problem, adjustment.viewBlocks,
                                   adjustment.markerBlocks, schurViews, schurMarkers);
  });

  cmg::Matrix6Vector qrViews, qrMarkers;
  bool qrOk = false;
  Seconds qr;
  if (withSparseQr) qr = timed([&] { qrOk = sparseQr(adjustment, qrViews, qrMarkers); });

  char qrText[64] = "         -          -";
  if (withSparseQr) std::snprintf(qrText, sizeof qrText, "%10.2f %10.2f", qr.wall, qr.cpu);
  char differenceText[32] = "-";
  if (schurOk && qrOk) {
    std::snprintf(differenceText, sizeof differenceText, "%.1e",
                  std::max(largestDifference(qrViews, schurViews),
                           largestDifference(qrMarkers, schurMarkers)));
  }
  std::printf("%7d %7zu %7zu %7d %10.3f %10.3f %s %5s %5s %10s\n", markers, graph.views.size(),
              graph.edges.size(), graph.parameterCount(), schur.wall, schur.cpu, qrText,
              schurOk ? "ok" : "FAIL", withSparseQr ? (qrOk ? "ok" : "FAIL") : "-", differenceText);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: covariance_benchmark [--no-sparse-qr] [MARKERS:VIEWS ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes;
  bool withSparseQr = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-sparse-qr") {
      withSparseQr = false;
    } else if (arg.find(':') != std::string::npos) {
      sizes.push_back(arg);
    } else {
      return usage();
    }
  }
  if (sizes.empty()) sizes = {"60:500", "60:2000"};
  std::printf("%7s %7s %7s %7s %10s %10s %10s %10s %5s %5s %10s\n", "markers", "views", "edges",
              "params", "schur s", "schur cpu", "qr s", "qr cpu", "schur", "qr", "largest rel");
  for (const std::string& size : sizes) {
    const std::size_t colon = size.find(':');
    runSize(std::atoi(size.substr(0, colon).c_str()), std::atoi(size.substr(colon + 1).c_str()),
            withSparseQr);
  }
  return 0;
}
