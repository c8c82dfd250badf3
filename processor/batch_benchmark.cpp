// Cost of the batch mode as the frame file grows. For each size, a frame file
// of a synthetic scene is generated, read back and run through BatchProcess
// (a bundle adjustment after every frame), then the final covariance call.
//
//   batch_benchmark [MARKERS:FRAMES ...]     default: 20:100 40:200
//
// Prints one line per size: total, the per-frame bundle adjustments and the
// final covariance step, in ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/synthetic_scene.h"
#include "processor/frame_file.h"

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void runSize(int markers, int frameCount) {
  cmg::SceneOptions options;
  options.markers = markers;
  options.views = frameCount;
  options.markersPerView = 5;
  options.pixelNoise = 0.3;
  options.rotationNoise = 0.02;
  options.translationNoise = 0.02;
  options.seed = 11;
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  std::stringstream file;
  writeFrames(file, scene.frames);

  const auto start = std::chrono::steady_clock::now();
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  if (!readFrames(file, frames, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  cmg::CMGraph graph;
  graph.verbose = false;
  graph.marker_half_size = options.marker_half_size;
  cmg::BatchSettings settings;
  settings.do_covariance_estimation = false;  // timed separately below
  graph.BatchProcess(options.camera, frames, settings);
  const double growMs = msSince(start);
  const auto covStart = std::chrono::steady_clock::now();
  graph.globalBA(settings.sigma_u, 1, 10, 0.01, true);
  const double covMs = msSince(covStart);
  const double total = growMs + covMs;
  std::printf("%7d %7d %6zu %6zu %6d %12.0f %12.0f %12.0f %8.1f%%\n", markers, frameCount,
              graph.views.size(), graph.edges.size(), graph.parameterCount(), total, growMs, covMs,
              100.0 * covMs / total);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(argv[i]);
  if (sizes.empty()) sizes = {"20:100", "40:200"};
  std::printf("%7s %7s %6s %6s %6s %12s %12s %12s %9s\n", "markers", "frames", "views", "edges",
              "params", "total ms", "frames+BA ms", "cov ms", "cov share");
  for (const std::string& size : sizes) {
    const std::size_t colon = size.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "size must be MARKERS:FRAMES, got %s\n", size.c_str());
      return 2;
    }
    runSize(std::atoi(size.substr(0, colon).c_str()), std::atoi(size.substr(colon + 1).c_str()));
  }
  return 0;
}
