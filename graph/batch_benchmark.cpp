// Cost of the batch mode as the frame file grows. For each size, a frame file
// of a synthetic scene (each frame seeing 2 to 6 markers, the fixed marker in
// the first frame) is generated and read back, and the graph is grown the way
// BatchProcess grows it: every frame added in file order with a bundle
// adjustment after it, then the final call with covariance.
//
//   batch_benchmark [--verbose] [--solver auto|dense|sparse]
//                   [--covariance auto|dense_svd|sparse_qr|schur] [MARKERS:FRAMES ...]
//
// Default sizes: 20:100 60:500 200:2000. --verbose prints the graph's progress
// lines, with the time of every bundle adjustment.
//
// Prints one line per size: the total (wall clock, and the process's CPU time,
// which a machine shared with other work disturbs less), the growth, the final
// covariance call and its share, and the CPU milliseconds per added view at
// the end (the mean of the last 5% of the bundle adjustments, at least 10)
// and around 400 views (views 390 to 409). For one-core figures, pin the process
// and keep the sparse libraries single-threaded:
//
//   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 taskset -c 0 batch_benchmark
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "graph/adjustment.h"
#include "graph/cm_graph.h"
#include "graph/frame_file.h"
#include "graph/growth.h"
#include "scenes/synthetic_scene.h"

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double meanOf(const std::vector<double>& values, std::size_t from, std::size_t to) {
  from = std::min(from, values.size());
  to = std::min(to, values.size());
  if (from >= to) return 0;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

void runSize(int markers, int frameCount, bool verbose, const cmg::SolverSettings& solvers) {
  cmg::SceneOptions options =
      cmg::SceneOptions::wall(markers, frameCount, 6, 2).noisy().withSeed(11);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  std::stringstream file;
  writeFrames(file, scene.frames);

  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  if (!readFrames(file, frames, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  cmg::CMGraph graph;
  graph.settings.verbose = verbose;
  graph.settings.marker_half_size = options.marker_half_size;
  graph.settings.camera = options.camera;
  graph.settings.solvers = solvers;
  const cmg::GrowthSettings settings;
  graph.addFixedMarker(settings.fixed_marker_name, settings.p_ang, settings.p_pos);

  // The first pass of BatchProcess, with each bundle adjustment timed. The
  // scene's frames all connect in order, so there is no second pass.
  std::vector<double> perView;  // perView[i]: CPU ms of the adjustment after view i joined
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (cmg::addView(graph, "v" + std::to_string(k), frames[k], true) < 0) {
      std::fprintf(stderr, "frame %zu does not connect\n", k);
      continue;
    }
    const std::clock_t t = std::clock();
    cmg::globalBA(graph, settings.sigma_u, settings.max_iter_per_opt, 10, 0.01, false);
    perView.push_back(1000.0 * static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC);
  }
  const double growMs = msSince(start);
  const auto covStart = std::chrono::steady_clock::now();
  cmg::globalBA(graph, settings.sigma_u, 1, 10, 0.01, true);
  const double covMs = msSince(covStart);
  const double total = growMs + covMs;
  const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;

  const std::size_t n = perView.size();
  const std::size_t tail = std::max<std::size_t>(10, n / 20);
  const double atEnd = meanOf(perView, n > tail ? n - tail : 0, n);
  const double at400 = n >= 410 ? meanOf(perView, 390, 410) : 0;
  char at400Text[32] = "-";
  if (at400 > 0) std::snprintf(at400Text, sizeof at400Text, "%.1f", at400);
  std::printf("%7d %7d %6zu %6zu %6d %10.2f %10.2f %10.2f %10.2f %8.1f%% %11.1f %11s\n", markers,
              frameCount, graph.views.size(), graph.edges.size(), graph.parameterCount(),
              total / 1000, cpuSeconds, growMs / 1000, covMs / 1000, 100.0 * covMs / total, atEnd,
              at400Text);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: batch_benchmark [--verbose] [--solver auto|dense|sparse]\n"
               "                       [--covariance auto|dense_svd|sparse_qr|schur] "
               "[MARKERS:FRAMES ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes;
  bool verbose = false;
  cmg::SolverSettings solvers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--solver" && i + 1 < argc) {
      if (!cmg::parseLinearSolverMode(argv[++i], solvers.linear_solver)) return usage();
    } else if (arg == "--covariance" && i + 1 < argc) {
      if (!cmg::parseCovarianceMode(argv[++i], solvers.covariance_algorithm)) return usage();
    } else if (arg.find(':') != std::string::npos) {
      sizes.push_back(arg);
    } else {
      return usage();
    }
  }
  if (sizes.empty()) sizes = {"20:100", "60:500", "200:2000"};
  std::printf("%7s %7s %6s %6s %6s %10s %10s %10s %10s %9s %11s %11s\n", "markers", "frames",
              "views", "edges", "params", "total s", "cpu s", "grow s", "cov s", "cov share",
              "ms/view@end", "ms/view@400");
  for (const std::string& size : sizes) {
    const std::size_t colon = size.find(':');
    runSize(std::atoi(size.substr(0, colon).c_str()), std::atoi(size.substr(colon + 1).c_str()),
            verbose, solvers);
  }
  return 0;
}
