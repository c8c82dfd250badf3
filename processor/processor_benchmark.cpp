// Per-frame cost of the tag processor on rendered room views: detection and
// drawing alone, and with the frame added to a map of 50 views (a bundle
// adjustment of the whole map); and the cost of the live growth's step on a
// map of 5000 views of a simulated hall, with the local adjustment that
// follows most frames and with the whole adjustment that follows one frame
// in global_growth_ratio. Single thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "base/log.h"
#include "processor/april_tag_processor.h"
#include "processor/hall_scene.h"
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

// The live growth (8 iterations per adjustment) of a hall of 60 markers,
// grown to 5000 views once; every iteration adds one more frame to a copy.
struct Hall5000 {
  hall::HallScene scene;
  cmg::CMGraph map;
  cmg::GrowthSettings growth = ProcessorSettings::liveGrowth();
  static constexpr int kViews = 5000;

  Hall5000() {
    hall::HallOptions options;
    options.markers = 60;
    options.frames = kViews + 100;
    options.seed = 1;
    scene = hall::makeHallScene(options);
    gLogLevel = 1;
    map.verbose = false;
    map.camera = options.camera;
    map.marker_half_size = options.marker_half_size;
    map.resolveAmbiguity = true;
    growth.fixed_marker_name = scene.markerNames[0];
    map.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);
    for (int k = 0; k < kViews; ++k) {
      cmg::FrameObservations frame = scene.frames[k];
      map.addViewAndAdjust("v" + std::to_string(k), frame, growth);
    }
  }
  static const Hall5000& get() {
    static const Hall5000 hall;
    return hall;
  }
};

void BM_AddViewToMap5000(benchmark::State& state) {
  const Hall5000& hall = Hall5000::get();
  const bool whole = state.range(0) != 0;
  cmg::CMGraph graph;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    graph = hall.map;
    // The whole adjustment is due when the map has grown by the ratio.
    graph.viewsAtLastGlobal = whole ? 0 : graph.views.size();
    cmg::FrameObservations frame = hall.scene.frames[Hall5000::kViews + i++ % 100];
    state.ResumeTiming();
    graph.addViewAndAdjust("vNew", frame, hall.growth);
  }
  state.counters["views"] = static_cast<double>(hall.map.views.size());
}
BENCHMARK(BM_AddViewToMap5000)
    ->ArgName("whole")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
