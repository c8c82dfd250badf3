// The tracker against the whole search: on a rendered walk round a room it
// reports the markers the whole search finds, at the same corners, and a
// marker that leaves the frame and comes back is found again.
#include "detector/tag_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/aruco.hpp>
#include <string>
#include <vector>

#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "synth/scene.h"
#include "testing/images.h"

namespace april::tag {
namespace {

std::map<std::string, DetectedTag> byName(const std::vector<DetectedTag>& tags) {
  std::map<std::string, DetectedTag> named;
  for (const DetectedTag& tag : tags) named[markerName(tag)] = tag;
  return named;
}

double largestCornerGap(const DetectedTag& a, const DetectedTag& b) {
  double gap = 0;
  for (int k = 0; k < 4; ++k) {
    gap =
        std::max(gap, std::hypot(a.corners[k].x - b.corners[k].x, a.corners[k].y - b.corners[k].y));
  }
  return gap;
}

struct WalkCase {
  DetectorMode mode;
  int interval;
};

class TrackingWalkTest : public ::testing::TestWithParam<WalkCase> {};

// A camera turning round once in a room of 20 markers, 6 degrees a frame
// (about 50 pixels at the image centre), blurred and noisy as the video
// benchmark renders its walk, once for every case.
const std::vector<cv::Mat>& walkFrames() {
  static const std::vector<cv::Mat> frames = [] {
    const TagFamilyPtr family = makeFamily(4);
    const synth::Scene scene = synth::makeRoom(family->familyName(), family->codes,
                                               family->gridSize, 5, 60, 0.1, synth::Camera());
    synth::RenderOptions options;
    options.supersample = 1;
    options.blurSigma = 0.6;
    options.noiseSigma = 1.5;
    std::vector<cv::Mat> rendered;
    for (size_t v = 0; v < scene.views.size(); ++v) {
      options.seed = 7 + v;
      rendered.push_back(synth::renderView(scene, scene.views[v].second, options));
    }
    return rendered;
  }();
  return frames;
}

// Every frame the tracker reports the markers the whole search finds, at
// corners within 0.05 pixel and with the same corrected bits. (A marker that
// comes into sight away from the bands searched for new ones would wait for
// the next whole search; on this walk there is none.) Most frames are
// searched in parts.
TEST_P(TrackingWalkTest, SameDetectionsAsTheWholeSearch) {
  const WalkCase c = GetParam();
  TagDetector detector({makeFamily(4)});
  applyDetectorMode(c.mode, detector);
  TrackingSettings settings;
  settings.full_search_interval = c.interval;
  TagTracker tracker(detector, settings);

  std::map<std::string, DetectedTag> before;  // the tracker's, one frame back
  int reported = 0, late = 0, sinceWhole = 0;
  const std::vector<cv::Mat>& frames = walkFrames();
  for (size_t v = 0; v < frames.size(); ++v) {
    std::vector<DetectedTag> whole, tracked;
    detector.process(frames[v], whole);
    tracker.process(frames[v], tracked);
    sinceWhole = tracker.lastWasFullSearch() ? 0 : sinceWhole + 1;
    const auto wholeByName = byName(whole);
    const auto trackedByName = byName(tracked);
    ASSERT_EQ(trackedByName.size(), tracked.size()) << "frame " << v;
    for (const auto& [name, tag] : trackedByName) {
      const auto it = wholeByName.find(name);
      ASSERT_NE(it, wholeByName.end()) << name << " in frame " << v << " only when tracking";
      EXPECT_LT(largestCornerGap(tag, it->second), 0.05) << name << " in frame " << v;
      EXPECT_EQ(tag.hammingDist, it->second.hammingDist) << name << " in frame " << v;
      ++reported;
    }
    for (const auto& [name, tag] : wholeByName) {
      if (trackedByName.count(name)) continue;
      EXPECT_EQ(before.count(name), 0u) << name << " lost in frame " << v;
      EXPECT_LT(sinceWhole, c.interval) << name << " in frame " << v;
      ++late;
    }
    before = trackedByName;
  }
  const TrackingCounts& counts = tracker.counts();
  const long n = static_cast<long>(frames.size());
  EXPECT_EQ(counts.frames, n);
  EXPECT_GT(reported, 100);
  // The bands along the border the markers move away from catch each one
  // that comes into sight on this walk as it comes.
  EXPECT_EQ(late, 0);
  EXPECT_LT(counts.fullSearches, n / 2) << counts.lostSearches << " after a loss";
  EXPECT_GE(counts.fullSearches, n / c.interval);
  std::printf("interval %d: %d reported, %d late; %ld of %ld frames searched whole\n", c.interval,
              reported, late, counts.fullSearches, n);
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         TrackingWalkTest,
                         ::testing::Values(WalkCase{DetectorMode::Auto, 8},
                                           WalkCase{DetectorMode::Fast, 8},
                                           WalkCase{DetectorMode::Auto, 30}));

// A view sliding over a wide canvas: marker 3 stays in sight, marker 5
// leaves at the left border and comes back. The tracker reports marker 3 on
// every frame and marker 5 while in sight, once back within the interval
// between whole searches.
// On the blurred, noisy walk the contour search, which the tracker leaves
// to search every frame whole, finds every marker the segment search finds.
// Blur lets an outline's second fit move a corner by a pixel or more; such
// tags were once dropped, a fifth of this walk's markers. On these blurred
// small tags the fits from the two starts land up to 0.75 px apart.
TEST(TrackingTest, ContourFindsWhatTheSegmentSearchFindsOnTheWalk) {
  TagDetector contour({makeFamily(4)});
  applyDetectorMode(DetectorMode::Contour, contour);
  TagDetector full({makeFamily(4)});
  applyDetectorMode(DetectorMode::Full, full);
  TrackingSettings settings;
  settings.full_search_interval = 8;
  TagTracker tracker(contour, settings);
  int segmentFound = 0, contourFound = 0;
  for (const cv::Mat& frame : walkFrames()) {
    std::vector<DetectedTag> bySegments, byContours, tracked;
    full.process(frame, bySegments);
    contour.process(frame, byContours);
    tracker.process(frame, tracked);
    EXPECT_EQ(tracked.size(), byContours.size());
    const auto found = byName(byContours);
    for (const DetectedTag& tag : bySegments) {
      ++segmentFound;
      const auto it = found.find(markerName(tag));
      if (it == found.end()) continue;
      ++contourFound;
      EXPECT_LT(largestCornerGap(it->second, tag), 1.0) << markerName(tag);
    }
  }
  EXPECT_GT(segmentFound, 0);
  EXPECT_EQ(contourFound, segmentFound);
}

TEST(TrackingTest, MarkerThatLeavesAndComesBackIsFoundAgain) {
  const int kDict = cv::aruco::DICT_APRILTAG_36h11;
  const cv::Mat canvas =
      korvid_testing::drawCanvas(1200, 480, {{kDict, 5, 120, 300, 80}, {kDict, 3, 120, 640, 260}});
  TagDetector detector({makeFamily(4)});
  applyDetectorMode(DetectorMode::Auto, detector);
  TrackingSettings settings;
  settings.full_search_interval = 10;
  TagTracker tracker(detector, settings);

  // The left edge of the view: 180 to 500 and back, 20 pixels a frame, then
  // still for as long as the interval between whole searches.
  std::vector<int> offsets;
  for (int x = 180; x <= 500; x += 20) offsets.push_back(x);
  for (int x = 500; x >= 180; x -= 20) offsets.push_back(x);
  offsets.insert(offsets.end(), settings.full_search_interval, 180);
  int inSightSince = -1, foundAgainAt = -1, gone = 0;
  for (size_t f = 0; f < offsets.size(); ++f) {
    const cv::Mat frame = canvas(cv::Rect(offsets[f], 0, 640, 480)).clone();
    std::vector<DetectedTag> whole, tracked;
    detector.process(frame, whole);
    tracker.process(frame, tracked);
    const auto wholeByName = byName(whole);
    const auto trackedByName = byName(tracked);
    ASSERT_EQ(wholeByName.count("Tag36h11.3"), 1u) << "frame " << f;
    EXPECT_EQ(trackedByName.count("Tag36h11.3"), 1u) << "frame " << f;
    for (const auto& [name, tag] : trackedByName) {
      ASSERT_EQ(wholeByName.count(name), 1u) << name << " in frame " << f;
      EXPECT_LT(largestCornerGap(tag, wholeByName.at(name)), 0.05) << name << " in frame " << f;
    }
    // Marker 5 spans canvas x 300 to 420 with its white border.
    const bool inSight = offsets[f] < 300 - 4;
    if (!inSight) {
      EXPECT_EQ(wholeByName.count("Tag36h11.5"), 0u) << "frame " << f;
      EXPECT_EQ(trackedByName.count("Tag36h11.5"), 0u) << "frame " << f;
      ++gone;
      inSightSince = -1;
      continue;
    }
    if (inSightSince < 0) inSightSince = static_cast<int>(f);
    EXPECT_EQ(wholeByName.count("Tag36h11.5"), 1u) << "frame " << f;
    if (trackedByName.count("Tag36h11.5") && gone > 0 && foundAgainAt < 0) {
      foundAgainAt = static_cast<int>(f);
    }
    if (f > offsets.size() / 2 && foundAgainAt < 0) {
      EXPECT_LT(static_cast<int>(f) - inSightSince, settings.full_search_interval) << "frame " << f;
    }
  }
  EXPECT_GT(gone, 3);
  EXPECT_GE(foundAgainAt, 0);
  EXPECT_LT(tracker.counts().fullSearches, static_cast<long>(offsets.size()) / 2);
}

}  // namespace
}  // namespace april::tag
