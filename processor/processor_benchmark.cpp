// Per-frame cost of the tag processor on rendered room views: detection and
// drawing alone, and with the frame added to a map of 50 views (a bundle
// adjustment of the whole map). Single thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "base/log.h"
#include "processor/april_tag_processor.h"
#include "synth/scene.h"
#include "testing/poses.h"

namespace {

synth::Scene room(int width, int height, int views) {
  static const auto family = april::tag::makeFamily(4);
  synth::Camera camera;
  camera.width = width;
  camera.height = height;
  camera.fx = camera.fy = 500.0 * width / 640;
  camera.cx = width / 2.0;
  camera.cy = height / 2.0;
  return synth::makeRoom("Tag36h11", family->codes, family->gridSize, 4, views, 0.1, camera);
}

std::vector<cv::Mat> renderAll(const synth::Scene& scene, int count) {
  synth::RenderOptions options;
  options.supersample = 2;
  options.noiseSigma = 1.5;
  std::vector<cv::Mat> frames;
  for (int v = 0; v < count; ++v) {
    options.seed = v + 1;
    frames.push_back(synth::renderView(scene, scene.views[v].second, options));
  }
  return frames;
}

std::unique_ptr<AprilTagProcessor> makeProcessor(const synth::Camera& camera) {
  ProcessorSettings settings;
  settings.tagfamiliesID = "4";
  settings.graph.verbose = false;
  settings.graph.camera = korvid_testing::cameraModelOf(camera);
  settings.growth.do_covariance_estimation = false;
  gLogLevel = 1;
  return std::make_unique<AprilTagProcessor>(settings);
}

void BM_ProcessFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const synth::Scene scene = room(width, height, 8);
  const std::vector<cv::Mat> frames = renderAll(scene, 8);
  auto processor = makeProcessor(scene.camera);
  double detection = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cv::Mat frame = frames[i++ % frames.size()].clone();
    state.ResumeTiming();
    processor->processFrame(frame);
    detection += processor->lastDetectionSeconds;
  }
  state.counters["detect_ms"] = 1000 * detection / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProcessFrame)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A frame joins a map of 50 views: detection, drawing, addView and one
// bundle adjustment of 8 iterations over the whole map.
void BM_ProcessFrameAddToMap50(benchmark::State& state) {
  const synth::Scene scene = room(640, 480, 72);
  const std::vector<cv::Mat> frames = renderAll(scene, 72);
  auto processor = makeProcessor(scene.camera);
  for (int v = 0; v < 50; ++v) {
    cv::Mat frame = frames[v].clone();
    processor->doLog = true;
    processor->processFrame(frame);
  }
  const cmg::CMGraph map50 = processor->graph;
  state.counters["views"] = static_cast<double>(map50.views.size());
  std::size_t i = 50;
  for (auto _ : state) {
    state.PauseTiming();
    processor->graph = map50;
    cv::Mat frame = frames[50 + i++ % 22].clone();
    processor->doLog = true;
    state.ResumeTiming();
    processor->processFrame(frame);
  }
}
BENCHMARK(BM_ProcessFrameAddToMap50)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
