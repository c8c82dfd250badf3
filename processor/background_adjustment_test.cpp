// The live mode with its whole adjustments beside the frame loop: a rendered
// walk round a room, each frame added as the key `l` adds it, gives the map
// that the whole adjustments on the loop give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "detector/tag_family.h"
#include "processor/april_tag_processor.h"
#include "synth/scene.h"
#include "testing/capture.h"
#include "testing/poses.h"

namespace {

const synth::Scene& walk() {
  static const synth::Scene scene = [] {
    const auto family = april::tag::makeFamily(4);
    return synth::makeRoom(family->familyName(), family->codes, family->gridSize, 4, 24, 0.1,
                           synth::Camera());
  }();
  return scene;
}

const std::vector<cv::Mat>& frames() {
  static const std::vector<cv::Mat> images = [] {
    synth::RenderOptions render;
    render.supersample = 2;
    render.noiseSigma = 1.5;
    std::vector<cv::Mat> out;
    for (std::size_t i = 0; i < walk().views.size(); ++i) {
      render.seed = 1 + i;
      out.push_back(synth::renderView(walk(), walk().views[i].second, render));
    }
    return out;
  }();
  return images;
}

// Plays the walk as a camera whose every frame is added, and finishes the
// map; `started` receives the whole adjustments that ran beside the loop.
cmg::CMGraph mapWalk(bool background, int* started = nullptr) {
  ProcessorSettings settings;
  settings.tagfamiliesID = "4";
  settings.graph.verbose = false;
  settings.graph.camera = korvid_testing::cameraModelOf(walk().camera);
  // Small thresholds, so that a short walk is a large map to the growth.
  settings.growth.local_min_views = 6;
  settings.growth.global_growth_ratio = 0.15;
  settings.background_adjustment = background;
  korvid_testing::OutputCapture silence;
  AprilTagProcessor p(settings);
  for (const cv::Mat& image : frames()) {
    cv::Mat frame = image.clone();
    p.doLog = true;
    p.processFrame(frame);
  }
  if (started != nullptr) *started = p.adjuster ? p.adjuster->started() : 0;
  p.finish();
  return p.graph;
}

double poseDistance(const cmg::Pose6& a, const cmg::Pose6& b) {
  return (cmg::poseToMatrix(a) - cmg::poseToMatrix(b)).cwiseAbs().maxCoeff();
}

TEST(BackgroundAdjustment, GivesTheMapOfTheAdjustmentsOnTheFrameLoop) {
  const cmg::CMGraph synchronous = mapWalk(false);
  ASSERT_EQ(synchronous.views.size(), frames().size());
  ASSERT_EQ(synchronous.markers.size(), 16u);
  for (int run = 0; run < 2; ++run) {
    int started = 0;
    const cmg::CMGraph background = mapWalk(true, &started);
    EXPECT_GE(started, 2);
    ASSERT_EQ(background.views.size(), synchronous.views.size());
    ASSERT_EQ(background.markers.size(), synchronous.markers.size());
    double worst = 0;
    for (std::size_t m = 0; m < synchronous.markers.size(); ++m) {
      EXPECT_EQ(background.markers[m].name, synchronous.markers[m].name);
      worst =
          std::max(worst, poseDistance(background.markers[m].pose, synchronous.markers[m].pose));
      // The covariances come from the same last adjustment (the fixed
      // marker's is zero in both).
      EXPECT_LE((background.markers[m].covariance - synchronous.markers[m].covariance)
                    .cwiseAbs()
                    .maxCoeff(),
                1e-4 * synchronous.markers[m].covariance.cwiseAbs().maxCoeff());
    }
    for (std::size_t v = 0; v < synchronous.views.size(); ++v) {
      worst = std::max(worst, poseDistance(background.views[v].pose, synchronous.views[v].pose));
    }
    // The last adjustment stops where the cost changes by 1e-10 of itself:
    // two starts end some micrometres apart, a thousandth of the noise.
    EXPECT_LT(worst, 1e-5) << "run " << run;
  }
}

}  // namespace
