// Per-frame cost of the tag processor on rendered room views: detection and
// drawing alone, and with the frame added to a map of 50 views (a bundle
// adjustment of the whole map); and the cost of the live growth's step on a
// map of 5000 views of a simulated hall, with the local adjustment that
// follows most frames and with the whole adjustment that follows one frame
// in global_growth_ratio. Single thread, but for the frame loop of the live
// mode at 5000 views, whose per-frame latency is measured with the whole
// adjustments on the loop and beside it (background_adjustment).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <opencv2/core.hpp>
#include <thread>

#include "base/log.h"
#include "graph/growth.h"
#include "processor/april_tag_processor.h"
#include "scenes/hall_scene.h"
#include "synth/scene.h"
#include "testing/poses.h"

namespace {

synth::Scene room(int width, int height, int views) {
  static const auto family = april::tag::makeFamily(4);
  const synth::Camera camera = synth::Camera::ofSize(width, height);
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
  static constexpr int kMoreFrames = 300;

  Hall5000() {
    hall::HallOptions options;
    options.markers = 60;
    options.frames = kViews + kMoreFrames;
    options.seed = 1;
    scene = hall::makeHallScene(options);
    gLogLevel = 1;
    map.settings.verbose = false;
    map.settings.camera = options.camera;
    map.settings.marker_half_size = options.marker_half_size;
    map.settings.pose_ambiguity = true;
    growth.fixed_marker_name = scene.markerNames[0];
    map.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);
    for (int k = 0; k < kViews; ++k) {
      cmg::FrameObservations frame = scene.frames[k];
      cmg::addViewAndAdjust(map, "v" + std::to_string(k), frame, growth);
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
    graph.growth.viewsAtLastGlobal = whole ? 0 : graph.views.size();
    cmg::FrameObservations frame = hall.scene.frames[Hall5000::kViews + i++ % 100];
    state.ResumeTiming();
    cmg::addViewAndAdjust(graph, "vNew", frame, hall.growth);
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

// The frame loop of the live mode on the hall of 5000 views: 300 more frames
// join, one every 33 ms (a camera at 30 fps; detection, drawing and display
// fill the rest of the period), and each frame's time on the map is taken:
// the finished whole adjustment taken in, the growth's step, a due whole
// adjustment started (the copy of the map). Arguments: whether the whole
// adjustments run beside the loop, and whether they come at the default
// growth (10 %: one in the run, at frame 60) or every 20 views (0.4 %, one
// per 0.7 s of video, about as often as the worker keeps up with). Reports
// the median, 99th percentile and largest latency (wall clock, and the
// loop thread's processor time, which other work on a shared machine does
// not stretch), the frames above 33 ms, the whole adjustments, and the
// largest time of the steps that start or take in one.
double threadMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

void BM_LiveLoopLatency5000(benchmark::State& state) {
  const Hall5000& hall = Hall5000::get();
  const bool background = state.range(0) != 0;
  const bool often = state.range(1) != 0;
  cmg::GrowthSettings growth = hall.growth;
  if (often) growth.global_growth_ratio = 0.004;
  constexpr auto kPeriod = std::chrono::microseconds(33333);
  std::vector<double> wall, cpu;
  double handOver = 0;
  int whole = 0;
  for (auto _ : state) {
    cmg::CMGraph graph = hall.map;
    graph.growth.viewsAtLastGlobal = often ? graph.views.size() : 4600;
    graph.growth.deferWholeAdjustments = background;
    cmg::BackgroundAdjuster adjuster(growth);
    wall.clear();
    cpu.clear();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < Hall5000::kMoreFrames; ++i) {
      next += kPeriod;
      cmg::FrameObservations frame = hall.scene.frames[Hall5000::kViews + i];
      const std::size_t lastGlobal = graph.growth.viewsAtLastGlobal;
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = threadMilliseconds();
      if (background) adjuster.update(graph);
      const double c1 = threadMilliseconds();
      cmg::addViewAndAdjust(graph, "v" + std::to_string(Hall5000::kViews + i), frame, growth);
      const double c2 = threadMilliseconds();
      if (background) adjuster.update(graph);
      const double c3 = threadMilliseconds();
      const auto t1 = std::chrono::steady_clock::now();
      wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      cpu.push_back(c3 - c0);
      handOver = std::max({handOver, c1 - c0, c3 - c2});
      if (!background && graph.growth.viewsAtLastGlobal != lastGlobal) ++whole;
      std::this_thread::sleep_until(next);
    }
    if (background) {
      adjuster.finish(graph);
      whole += adjuster.started();
    }
  }
  const auto report = [&state](std::vector<double> ms, const std::string& suffix) {
    std::sort(ms.begin(), ms.end());
    const auto quantile = [&ms](double q) {
      return ms[std::min(ms.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    state.counters["p50" + suffix] = quantile(0.5);
    state.counters["p99" + suffix] = quantile(0.99);
    state.counters["max" + suffix] = ms.back();
    state.counters["over33" + suffix] =
        static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double t) { return t > 33; }));
  };
  report(wall, "_ms");
  report(cpu, "_cpu_ms");
  state.counters["whole"] = whole;
  state.counters["handover_cpu_ms"] = handOver;
}
BENCHMARK(BM_LiveLoopLatency5000)
    ->ArgNames({"background", "often"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
