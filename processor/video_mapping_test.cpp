// Videos mapped with automatic key frames lose no frame: a walk through a
// rendered room gives the map that the batch mode makes of all its frames,
// and the same frames played in a jumbled order map every marker they
// connect, the frames that saw no mapped marker yet joining at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "detector/tag_family.h"
#include "graph/growth.h"
#include "processor/april_tag_processor.h"
#include "processor/pose_from_homography.h"
#include "synth/scene.h"
#include "testing/capture.h"

namespace {

struct Walk {
  synth::Scene scene;
  std::vector<cv::Mat> frames;
};

// A camera turning once in a room of 16 markers, 40 frames with slight blur
// and noise, rendered once for every test.
const Walk& walk() {
  static const std::unique_ptr<Walk> made = [] {
    auto w = std::make_unique<Walk>();
    const auto family = april::tag::makeFamily(4);
    w->scene = synth::makeRoom(family->familyName(), family->codes, family->gridSize, 4, 40, 0.1,
                               synth::Camera());
    synth::RenderOptions render;
    render.supersample = 2;
    render.blurSigma = 0.6;
    render.noiseSigma = 1.5;
    for (std::size_t i = 0; i < w->scene.views.size(); ++i) {
      render.seed = 7 + i;
      w->frames.push_back(synth::renderView(w->scene, w->scene.views[i].second, render));
    }
    return w;
  }();
  return *made;
}

ProcessorSettings videoSettings() {
  ProcessorSettings settings;
  settings.tagfamiliesID = "4";
  settings.graph.verbose = false;
  settings.graph.marker_half_size = 0.1;
  settings.auto_key_frames = true;
  return settings;
}

// Plays the frames in `order` as a video through a processor and finishes
// the map; returns what it printed.
std::string play(std::unique_ptr<AprilTagProcessor>& p,
                 const ProcessorSettings& settings,
                 const std::vector<int>& order) {
  const korvid_testing::OutputCapture quiet;
  p = std::make_unique<AprilTagProcessor>(settings);
  p->frameSource = "walk.avi";
  for (const int i : order) {
    cv::Mat frame = walk().frames[i].clone();
    p->frameNumber(i);
    p->processFrame(frame);
  }
  p->finish();
  return quiet.out();
}

std::vector<int> inOrder(int count) {
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  return order;
}

// The observations of every frame in `order` with two valid markers, as
// korvid-detect writes them into a frame file.
std::vector<cmg::FrameObservations> detectAll(AprilTagProcessor& p, const std::vector<int>& order) {
  std::vector<cmg::FrameObservations> frames;
  for (const int i : order) {
    std::vector<april::tag::DetectedTag> detections;
    p.gDetector->process(walk().frames[i], detections);
    cmg::FrameObservations observations = buildObservations(detections, p.graph.settings.camera,
                                                            p.graph.settings.marker_half_size, 0);
    if (observations.size() >= 2) frames.push_back(std::move(observations));
  }
  return frames;
}

Eigen::Vector3d positionOf(const cmg::CMGraph& graph, const std::string& name) {
  return graph.markers[graph.markerIndex.at(name)].pose.tail<3>();
}

TEST(VideoMapping, AWalkMapsAsTheBatchModeMapsAllItsFrames) {
  const std::vector<int> order = inOrder(static_cast<int>(walk().frames.size()));
  std::unique_ptr<AprilTagProcessor> p;
  const std::string said = play(p, videoSettings(), order);
  AprilTagProcessor& live = *p;
  std::vector<cmg::FrameObservations> frames = detectAll(live, order);
  ASSERT_GE(frames.size(), 36u);
  // The run ends with what became of its frames.
  const std::size_t tooFew = order.size() - frames.size();
  EXPECT_NE(said.find("[AprilTagProcessor] " + std::to_string(order.size()) +
                      " frames read: " + std::to_string(frames.size()) + " joined the map, " +
                      std::to_string(tooFew) + " left out (" + std::to_string(tooFew) +
                      " with fewer than two valid markers, 0 neither key frames nor kept, "
                      "thinned out, or not connected to the map)\n"),
            std::string::npos)
      << said;

  // Every frame joined, most of them at the end, each named by the video
  // and its own frame.
  EXPECT_EQ(live.graph.views.size(), frames.size());
  std::set<long> numbers;
  for (const cmg::GraphNode& view : live.graph.views) {
    EXPECT_EQ(live.graph.viewImages[view.name], "walk.avi") << view.name;
    ASSERT_EQ(live.graph.viewFrames.count(view.name), 1u) << view.name;
    EXPECT_TRUE(numbers.insert(live.graph.viewFrames[view.name]).second) << view.name;
  }
  EXPECT_LT(*numbers.rbegin(), static_cast<long>(order.size()));
  EXPECT_EQ(live.graph.markers.size(), 16u);
  EXPECT_TRUE(live.kept.empty());

  cmg::GrowthSettings growth = live.settings.growth;
  growth.fixed_marker_name = live.graph.markers[live.graph.fixedMarker].name;
  cmg::CMGraph batch(live.settings.graph);
  {
    const korvid_testing::OutputCapture quiet;
    cmg::BatchProcess(batch, live.graph.settings.camera, frames, growth);
  }
  ASSERT_EQ(batch.markers.size(), live.graph.markers.size());
  // Both end at the minimum of the same observations, each from its own
  // order of growth: well within a tenth of a millimetre of one another,
  // where the markers stand about a millimetre from the truth.
  for (const cmg::GraphNode& marker : batch.markers) {
    EXPECT_LT((positionOf(live.graph, marker.name) - marker.pose.tail<3>()).norm(), 1e-4)
        << marker.name;
  }

  // The earlier behaviour maps the key frames alone.
  ProcessorSettings keyOnly = videoSettings();
  keyOnly.keep_all_frames = false;
  std::unique_ptr<AprilTagProcessor> earlier;
  play(earlier, keyOnly, order);
  EXPECT_EQ(earlier->graph.markers.size(), 16u);
  EXPECT_LT(earlier->graph.views.size(), frames.size() * 3 / 4);
}

// Frames that jump about: most see no mapped marker when they play, wait,
// and join at the end; every marker the frames connect is mapped, with as
// many views as frames with two valid markers. Earlier versions dropped the
// waiting frames and mapped fewer markers.
class JumpingVideo : public testing::TestWithParam<unsigned> {};

TEST_P(JumpingVideo, MapsEveryMarkerItsFramesConnect) {
  const std::vector<int> order =
      synth::shuffledOrder(static_cast<int>(walk().frames.size()), GetParam());
  std::unique_ptr<AprilTagProcessor> p;
  play(p, videoSettings(), order);
  AprilTagProcessor& live = *p;
  const std::vector<cmg::FrameObservations> frames = detectAll(live, order);
  // The walk's frames link all its markers into one component.
  std::set<std::string> seen;
  for (const cmg::FrameObservations& frame : frames) {
    for (const cmg::MarkerObservation& o : frame) seen.insert(o.name);
  }
  EXPECT_EQ(live.graph.markers.size(), seen.size());
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(live.graph.views.size(), frames.size());

  ProcessorSettings keyOnly = videoSettings();
  keyOnly.keep_all_frames = false;
  std::unique_ptr<AprilTagProcessor> earlier;
  play(earlier, keyOnly, order);
  EXPECT_LT(earlier->graph.views.size(), frames.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, JumpingVideo, testing::Values(1u, 2u, 3u));

// Beyond its budget the store of kept frames thins itself to distinct places
// and directions, and keeps what it needs of a frame only.
TEST(KeptFramesStore, ThinsToDistinctPlacesBeyondItsBudget) {
  KeptFrames::Settings settings;
  settings.budget = 100;
  KeptFrames store(settings);
  cmg::FrameObservations frame(3);
  for (std::size_t k = 0; k < frame.size(); ++k) frame[k].name = "Tag36h11." + std::to_string(k);
  // A camera that walks 40 times round the same circle of 1 unit, turning
  // as it goes: 4000 frames, but only some hundreds of distinct cells.
  for (int i = 0; i < 4000; ++i) {
    const double turn = 2 * M_PI * (i % 100) / 100;
    cmg::Pose6 pose;
    pose << 0, turn, 0, std::cos(turn), 0, std::sin(turn);
    store.add(i, frame, &pose);
    ASSERT_LE(store.size(), 100u);
  }
  EXPECT_GT(store.level(), 0);
  EXPECT_GE(store.size(), 30u);
  EXPECT_EQ(store.offered(), 4000);
  // A few hundred bytes a frame.
  EXPECT_LT(store.bytes(), store.size() * 600 + 4096);

  std::vector<cmg::FrameObservations> frames;
  std::vector<int> numbers;
  store.take(frames, numbers);
  ASSERT_EQ(frames.size(), numbers.size());
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // The places kept span the whole circle.
  std::set<int> phases;
  for (const int n : numbers) phases.insert(n % 100 / 10);
  EXPECT_EQ(phases.size(), 10u);
  EXPECT_TRUE(store.empty());
}

// Frames of other markers are told apart at every level of thinning: a
// budget smaller than their sets still holds, and the frames that see the
// most markers stay.
TEST(KeptFramesStore, HoldsABudgetSmallerThanTheSetsOfMarkers) {
  for (const int budget : {1, 2, 3, 5}) {
    KeptFrames::Settings settings;
    settings.budget = budget;
    KeptFrames store(settings);
    for (int i = 0; i < 12; ++i) {
      // Frame i sees markers i .. i + 1 + i % 3, unlocated.
      cmg::FrameObservations frame(2 + i % 3);
      for (std::size_t k = 0; k < frame.size(); ++k) {
        frame[k].name = "Tag36h11." + std::to_string(i + static_cast<int>(k));
      }
      store.add(i, frame, nullptr);
      ASSERT_LE(store.size(), static_cast<std::size_t>(budget)) << "budget " << budget;
    }
    std::vector<cmg::FrameObservations> frames;
    std::vector<int> numbers;
    store.take(frames, numbers);
    const auto most = std::count_if(frames.begin(), frames.end(),
                                    [](const cmg::FrameObservations& f) { return f.size() == 4; });
    EXPECT_EQ(most, std::min(budget, 4)) << "budget " << budget;
  }
}

}  // namespace
