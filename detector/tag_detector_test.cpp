#include "detector/tag_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "detector/detector_stages.h"
#include "testing/images.h"
#include "testing/segments_reference.h"
#include "testing/subprocess.h"

namespace april::tag {
namespace {

using korvid_testing::drawCanvas;
using korvid_testing::PlacedMarker;

using korvid_testing::clusterPixels;
using korvid_testing::ClusterPoint;
using korvid_testing::Clusters;
using korvid_testing::computeGradients;
using korvid_testing::fitSegment;

constexpr double kPi = CV_PI;

// ---------------------------------------------------------------------------
// Scenes of markers drawn by OpenCV's aruco module.

// Physical corners of an upright drawn marker in our corner order: tag point
// (-1,-1) is its top-right corner, then top-left, bottom-left, bottom-right.
// Pixel centres sit at whole numbers, so the outline runs half a pixel
// outside the first and last marker pixels.
std::array<cv::Point2d, 4> uprightCorners(const PlacedMarker& m) {
  const double l = m.x - 0.5, t = m.y - 0.5, r = m.x + m.side - 0.5, b = m.y + m.side - 0.5;
  return {cv::Point2d(r, t), cv::Point2d(l, t), cv::Point2d(l, b), cv::Point2d(r, b)};
}

cv::Point2d apply(const cv::Matx33d& h, const cv::Point2d& p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
  return cv::Point2d(q[0] / q[2], q[1] / q[2]);
}

// Quarter turns about the canvas centre followed by a mild perspective.
cv::Matx33d sceneWarp(int width, int height, int quarterTurns, double perspective) {
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  const double c = std::round(std::cos(quarterTurns * kPi / 2));
  const double s = std::round(std::sin(quarterTurns * kPi / 2));
  const cv::Matx33d toCentre(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
  const cv::Matx33d turn(c, -s, 0, s, c, 0, 0, 0, 1);
  const cv::Matx33d tilt(1, 0.05 * perspective, 0, -0.03 * perspective, 1, 0, 0.0004 * perspective,
                         0.0002 * perspective, 1);
  const cv::Matx33d back(1, 0, cx, 0, 1, cy, 0, 0, 1);
  return back * tilt * turn * toCentre;
}

cv::Mat warpScene(const cv::Mat& canvas, const cv::Matx33d& warp) {
  cv::Mat out;
  cv::warpPerspective(canvas, out, cv::Mat(warp), canvas.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(255));
  return out;
}

std::vector<TagFamilyPtr> familiesOf(const std::string& ids) {
  std::vector<TagFamilyPtr> families;
  TagFamilyFactory::create(ids, families);
  return families;
}

const DetectedTag* findTag(const std::vector<DetectedTag>& tags, const std::string& name) {
  for (const DetectedTag& t : tags) {
    if (markerName(t) == name) return &t;
  }
  return nullptr;
}

struct OracleCase {
  int quarterTurns;
  double perspective;
  bool decimate;
  DetectorMode mode = DetectorMode::Classic;
};

class OracleTest : public ::testing::TestWithParam<OracleCase> {};

// Markers of three families, turned and tilted: the right ids, no corrected
// bits, corner 0 on the same physical corner whatever the turn, and corners
// within a fraction of a pixel of where the warp put them.
TEST_P(OracleTest, FindsOpenCvDrawnMarkers) {
  const OracleCase& oc = GetParam();
  const int width = 640, height = 480;
  const std::vector<PlacedMarker> markers = {
      {cv::aruco::DICT_APRILTAG_36h11, 7, 120, 150, 150},
      {cv::aruco::DICT_APRILTAG_25h9, 3, 90, 330, 130},
      {cv::aruco::DICT_APRILTAG_16h5, 21, 80, 340, 280},
      {cv::aruco::DICT_APRILTAG_36h11, 586, 64, 200, 310},
  };
  const std::string names[] = {"Tag36h11.7", "Tag25h9.3", "Tag16h5.21", "Tag36h11.586"};
  const cv::Matx33d warp = sceneWarp(width, height, oc.quarterTurns, oc.perspective);
  const cv::Mat image = warpScene(drawCanvas(width, height, markers), warp);

  TagDetector detector(familiesOf("420"));
  applyDetectorMode(oc.mode, detector);
  detector.segDecimate = oc.decimate;
  std::vector<DetectedTag> tags;
  detector.process(image, tags);
  // Classic decimated segments are mapped back with 2v + 0.5, half a pixel
  // beyond the sample centres of the half-size image; the refined pipeline
  // fits every outline at full resolution, whatever the segments.
  const double tolerance = oc.mode != DetectorMode::Classic ? 0.1 : oc.decimate ? 1.0 : 0.35;
  std::vector<bool> matched(tags.size(), false);
  for (size_t m = 0; m < markers.size(); ++m) {
    const std::array<cv::Point2d, 4> upright = uprightCorners(markers[m]);
    const cv::Point2d centre = apply(warp, (upright[0] + upright[2]) / 2);
    const DetectedTag* tag = nullptr;
    for (size_t k = 0; k < tags.size(); ++k) {
      if (markerName(tags[k]) == names[m] && cv::norm(tags[k].center - centre) < 5) {
        tag = &tags[k];
        matched[k] = true;
      }
    }
    ASSERT_TRUE(tag) << names[m];
    EXPECT_TRUE(tag->accepted);
    EXPECT_EQ(tag->hammingDist, 0) << names[m];
    for (int k = 0; k < 4; ++k) {
      const cv::Point2d want = apply(warp, upright[k]);
      EXPECT_LT(cv::norm(tag->corners[k] - want), tolerance)
          << names[m] << " corner " << k << " at " << tag->corners[k] << ", want " << want;
    }
    // The homography carries the tag frame onto the corners and the centre.
    const cv::Point2d tagCorners[4] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int k = 0; k < 4; ++k) {
      EXPECT_LT(cv::norm(apply(tag->homography, tagCorners[k]) - tag->corners[k]), 1e-6);
    }
    EXPECT_LT(cv::norm(apply(tag->homography, {0, 0}) - tag->center), 1e-6);
  }
  // Tag16h5 entries are only 5 bits apart, so with one corrected bit the
  // family also reads inside other markers; any extra must be such a read.
  for (size_t k = 0; k < tags.size(); ++k) {
    if (matched[k]) continue;
    EXPECT_EQ(tags[k].familyName, "Tag16h5") << markerName(tags[k]);
    EXPECT_EQ(tags[k].hammingDist, 1) << markerName(tags[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(TurnsAndTilts,
                         OracleTest,
                         ::testing::Values(OracleCase{0, 0, false},
                                           OracleCase{1, 0, false},
                                           OracleCase{2, 0, false},
                                           OracleCase{3, 0, false},
                                           OracleCase{0, 1, false},
                                           OracleCase{1, 1, false},
                                           OracleCase{2, -1, false},
                                           OracleCase{3, 1, false},
                                           OracleCase{1, 1, true},
                                           OracleCase{2, -1, true},
                                           OracleCase{0, 0, false, DetectorMode::Fast},
                                           OracleCase{1, 1, false, DetectorMode::Fast},
                                           OracleCase{2, -1, false, DetectorMode::Fast},
                                           OracleCase{3, 1, false, DetectorMode::Fast},
                                           OracleCase{3, 1, true, DetectorMode::Fast},
                                           OracleCase{0, 0, false, DetectorMode::Full},
                                           OracleCase{1, 1, false, DetectorMode::Full},
                                           OracleCase{2, -1, true, DetectorMode::Full}));

TEST(OracleTest, RotationStepsThroughAllFourValues) {
  const std::vector<PlacedMarker> markers = {{cv::aruco::DICT_APRILTAG_36h11, 0, 140, 250, 170}};
  std::set<int> rotations;
  TagDetector detector(familiesOf("4"));
  for (int turns = 0; turns < 4; ++turns) {
    const cv::Mat image = warpScene(drawCanvas(640, 480, markers), sceneWarp(640, 480, turns, 0));
    std::vector<DetectedTag> tags;
    detector.process(image, tags);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(markerName(tags[0]), "Tag36h11.0");
    rotations.insert(tags[0].rotation);
  }
  EXPECT_EQ(rotations.size(), 4u);
}

// The detector keeps its working memory per thread from one call to the
// next: calls on several threads at once, and calls on images of changing
// sizes, give the records of a lone call on a fresh thread, in either
// pipeline.
TEST(OracleTest, ThreadsAndChangingSizesGiveTheSameRecords) {
  const std::vector<PlacedMarker> markers = {{cv::aruco::DICT_APRILTAG_36h11, 7, 120, 60, 60},
                                             {cv::aruco::DICT_APRILTAG_36h11, 9, 70, 250, 120}};
  std::vector<cv::Mat> images;
  for (int k = 0; k < 3; ++k) {
    const int width = 400 + 120 * k, height = 300 + 60 * k;
    images.push_back(warpScene(drawCanvas(width, height, markers), sceneWarp(width, height, k, 1)));
  }
  TagDetector fast(familiesOf("4"));
  applyDetectorMode(DetectorMode::Fast, fast);
  for (const TagDetector& detector : {TagDetector(familiesOf("4")), fast}) {
    auto detect = [&](const cv::Mat& image) {
      std::vector<DetectedTag> tags;
      detector.process(image, tags);
      return tags;
    };
    std::vector<std::vector<DetectedTag>> expected(images.size());
    std::thread([&] {
      for (size_t k = 0; k < images.size(); ++k) expected[k] = detect(images[k]);
    }).join();
    auto same = [](const std::vector<DetectedTag>& a, const std::vector<DetectedTag>& b) {
      if (a.size() != b.size()) return false;
      for (size_t t = 0; t < a.size(); ++t) {
        if (a[t].id != b[t].id || a[t].center != b[t].center) return false;
        for (int c = 0; c < 4; ++c) {
          if (a[t].corners[c] != b[t].corners[c]) return false;
        }
      }
      return true;
    };
    std::vector<int> mismatches(2, 0);
    std::vector<std::thread> threads;
    for (int th = 0; th < 2; ++th) {
      threads.emplace_back([&, th] {
        // The two threads walk the sizes in opposite orders.
        for (int round = 0; round < 6; ++round) {
          const size_t k =
              th == 0 ? round % images.size() : images.size() - 1 - round % images.size();
          if (!same(detect(images[k]), expected[k])) ++mismatches[th];
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
    for (const auto& tags : expected) EXPECT_FALSE(tags.empty());
  }
}

// Pixel indices beyond 24 bits: a tag near the far corner of an image of more
// than 2^24 pixels is found where it was drawn, by the classic detector at
// full resolution and by the fast one.
TEST(OracleTest, ImageAboveTwoToThe24Pixels) {
  const int width = 4200, height = 4000;
  ASSERT_GT(static_cast<int64_t>(width) * height, int64_t{1} << 24);
  const std::vector<PlacedMarker> markers = {
      {cv::aruco::DICT_APRILTAG_36h11, 5, 200, 3900, 3700},
      {cv::aruco::DICT_APRILTAG_36h11, 6, 200, 100, 100},
  };
  const cv::Mat image = drawCanvas(width, height, markers);
  for (const DetectorMode mode : {DetectorMode::Classic, DetectorMode::Fast}) {
    TagDetector detector(familiesOf("4"));
    applyDetectorMode(mode, detector);
    std::vector<DetectedTag> tags;
    detector.process(image, tags);
    ASSERT_EQ(tags.size(), 2u);
    for (const PlacedMarker& m : markers) {
      const DetectedTag* tag = findTag(tags, markerName("Tag36h11", m.id));
      ASSERT_TRUE(tag) << m.id;
      const auto want = uprightCorners(m);
      for (int k = 0; k < 4; ++k) EXPECT_LT(cv::norm(tag->corners[k] - want[k]), 0.35);
    }
  }
}

TEST(NoDetectionTest, UniformTinyAndNoiseImages) {
  TagDetector detector(familiesOf("01234"));
  cv::Mat noise(240, 320, CV_8UC3);
  cv::RNG rng(17);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat images[] = {
      cv::Mat(120, 160, CV_8UC3, cv::Scalar(90, 90, 90)),
      cv::Mat(2, 500, CV_8UC1, cv::Scalar(0)),
      cv::Mat(500, 2, CV_8UC1, cv::Scalar(255)),
      cv::Mat(1, 1, CV_8UC4, cv::Scalar(0)),
      cv::Mat(),
      noise,
  };
  for (const cv::Mat& image : images) {
    for (const DetectorMode mode :
         {DetectorMode::Classic, DetectorMode::Fast, DetectorMode::Full}) {
      for (bool decimate : {false, true}) {
        applyDetectorMode(mode, detector);
        detector.segDecimate = decimate;
        std::vector<DetectedTag> tags;
        detector.process(image, tags);
        EXPECT_TRUE(tags.empty()) << image.size();
      }
    }
  }
}

TEST(NoDetectionTest, UniformImageHasNoClusters) {
  TagDetector detector(familiesOf("4"));
  cv::Mat decodeImage, segImage, mag, dir;
  ASSERT_TRUE(
      prepareImages(cv::Mat(50, 60, CV_8UC1, cv::Scalar(77)), detector, decodeImage, segImage));
  computeGradients(segImage, mag, dir);
  Clusters clusters;
  clusterPixels(mag, dir, detector, clusters);
  EXPECT_EQ(clusters.size(), 0u);
  EXPECT_EQ(cv::countNonZero(mag), 0);
}

// ---------------------------------------------------------------------------
// Numeric helpers.

TEST(HelperTest, ApproxAtan2) {
  EXPECT_NEAR(approxAtan2(0, 1), 0, 1e-9);
  EXPECT_DOUBLE_EQ(approxAtan2(1, 0), kPi / 2);
  EXPECT_NEAR(approxAtan2(0, -1), kPi, 1e-9);
  EXPECT_DOUBLE_EQ(approxAtan2(-1, 0), -kPi / 2);
  EXPECT_NEAR(approxAtan2(1, 1), kPi / 4, 1e-9);
  // The first-order approximation, not the exact arctangent of 1/2.
  EXPECT_NEAR(approxAtan2(1, 2), kPi / 6, 1e-9);
  EXPECT_GT(std::fabs(approxAtan2(1, 2) - std::atan2(1, 2)), 0.05);
  EXPECT_NEAR(approxAtan2(-1, -1), -3 * kPi / 4, 1e-9);
}

TEST(HelperTest, WrapAngle) {
  EXPECT_DOUBLE_EQ(wrapAngle(kPi), kPi);
  EXPECT_DOUBLE_EQ(wrapAngle(-kPi), kPi);
  EXPECT_DOUBLE_EQ(wrapAngle(3 * kPi / 2), -kPi / 2);
  EXPECT_DOUBLE_EQ(wrapAngle(0.25), 0.25);
  EXPECT_NEAR(wrapAngle(-7 * kPi / 2), kPi / 2, 1e-12);
}

// ---------------------------------------------------------------------------
// Stage 2: image preparation.

// Every grey level of every layout becomes exactly level * (1/255 in single
// precision): edges and clusters depend on the exact values.
TEST(PrepareTest, GreyLevelsExact) {
  TagDetector detector(familiesOf("4"));
  detector.segBlurSigma = 0;
  for (int channels : {1, 2, 3, 4}) {
    cv::Mat image(3, 256, CV_8UC(channels), cv::Scalar::all(7));
    const int pick = channels >= 3 ? 1 : 0;
    for (int x = 0; x < 256; ++x)
      image.ptr<uint8_t>(1)[x * channels + pick] = static_cast<uint8_t>(x);
    cv::Mat decodeImage, segImage;
    ASSERT_TRUE(prepareImages(image, detector, decodeImage, segImage));
    for (int x = 0; x < 256; ++x) {
      ASSERT_EQ(decodeImage.at<float>(1, x), x * 0.003921568859368563f) << channels << " " << x;
      ASSERT_EQ(decodeImage.at<float>(0, x), 7 * 0.003921568859368563f);
    }
  }
}

TEST(PrepareTest, SmoothingAndDecimation) {
  cv::Mat image(481, 641, CV_8UC3, cv::Scalar(10, 200, 30));
  cv::rectangle(image, cv::Rect(100, 100, 200, 150), cv::Scalar(0, 0, 0), cv::FILLED);
  TagDetector detector(familiesOf("4"));
  cv::Mat decodeImage, segImage;

  ASSERT_TRUE(prepareImages(image, detector, decodeImage, segImage));
  // The decode image is the green channel, unsmoothed; the segmentation image
  // is smoothed.
  EXPECT_FLOAT_EQ(decodeImage.at<float>(0, 0), 200 * 0.003921568859368563f);
  EXPECT_FLOAT_EQ(decodeImage.at<float>(100, 100), 0);
  EXPECT_NE(segImage.data, decodeImage.data);
  EXPECT_GT(segImage.at<float>(100, 100), 0);

  detector.blurSigma = 0.8;
  ASSERT_TRUE(prepareImages(image, detector, decodeImage, segImage));
  EXPECT_EQ(segImage.data, decodeImage.data);

  detector.blurSigma = 0;
  detector.segDecimate = true;
  ASSERT_TRUE(prepareImages(image, detector, decodeImage, segImage));
  EXPECT_EQ(segImage.size(), cv::Size(321, 241));
  EXPECT_EQ(decodeImage.size(), cv::Size(641, 481));

  EXPECT_FALSE(prepareImages(cv::Mat(10, 10, CV_16UC1), detector, decodeImage, segImage));
}

// ---------------------------------------------------------------------------
// Stage 4: edges and clusters, on hand-made gradient images.

struct GradientScene {
  cv::Mat mag, dir;
  GradientScene(int w, int h)
      : mag(cv::Mat::zeros(h, w, CV_32F)), dir(cv::Mat::zeros(h, w, CV_32F)) {}
  void set(int x, int y, float m, float t) {
    mag.at<float>(y, x) = m;
    dir.at<float>(y, x) = t;
  }
};

TEST(ClusterTest, ThreePixelsAreTooFewFourAreEnough) {
  TagDetector detector(familiesOf("4"));
  for (int count : {3, 4}) {
    GradientScene scene(10, 5);
    for (int x = 1; x <= count; ++x) scene.set(x, 2, 0.5f, 1.0f);
    Clusters clusters;
    clusterPixels(scene.mag, scene.dir, detector, clusters);
    ASSERT_EQ(clusters.size(), count == 4 ? 1u : 0u) << count;
    if (count == 4) {
      EXPECT_EQ(clusters.points.size(), 4u);
      EXPECT_EQ(clusters.points[0].x, 1);
      EXPECT_EQ(clusters.points[3].x, 4);
      EXPECT_EQ(clusters.points[0].weight, 0.5);
    }
  }
}

TEST(ClusterTest, EqualSetsTakeTheNeighboursRoot) {
  TagDetector detector(familiesOf("4"));
  detector.minClusterSize = 2;
  GradientScene scene(6, 4);
  scene.set(1, 1, 0.5f, 0.2f);
  scene.set(2, 1, 0.5f, 0.2f);
  Clusters clusters;
  clusterPixels(scene.mag, scene.dir, detector, clusters);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters.roots[0], 1 * 6 + 2);
}

TEST(ClusterTest, EdgeAtExactlyTheMaximumAngleCounts) {
  TagDetector detector(familiesOf("4"));
  detector.minClusterSize = 2;
  for (double extra : {0.0, 1e-6}) {
    GradientScene scene(6, 4);
    const float t0 = 0.0f;
    const float t1 = static_cast<float>(detector.maxEdgeAngle + extra);
    detector.maxEdgeAngle = static_cast<double>(t1) - static_cast<double>(t0) - extra;
    scene.set(1, 1, 0.5f, t0);
    scene.set(2, 1, 0.5f, t1);
    Clusters clusters;
    clusterPixels(scene.mag, scene.dir, detector, clusters);
    EXPECT_EQ(clusters.size(), extra == 0 ? 1u : 0u) << extra;
    detector.maxEdgeAngle = 0.5235987755982988;
  }
}

TEST(ClusterTest, DirectionsAcrossTheWrapStillJoin) {
  // Directions just below pi and just above -pi are neighbours on the circle.
  TagDetector detector(familiesOf("4"));
  GradientScene scene(10, 4);
  for (int x = 1; x <= 6; ++x) scene.set(x, 1, 0.5f, x % 2 ? 3.1f : -3.1f);
  Clusters clusters;
  clusterPixels(scene.mag, scene.dir, detector, clusters);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters.points.size(), 6u);
}

// The stages over active pixels only must give the whole-image stages'
// segments bit for bit.
TEST(CompactStagesTest, SameSegmentsAsTheWholeImageStages) {
  cv::Mat scene = drawCanvas(400, 300,
                             {{cv::aruco::DICT_APRILTAG_36h11, 1, 100, 30, 40},
                              {cv::aruco::DICT_APRILTAG_16h5, 2, 60, 250, 150}});
  cv::Mat clutter = warpScene(scene, sceneWarp(400, 300, 1, 1));
  cv::RNG rng(23);
  for (int i = 0; i < 40; ++i) {
    cv::circle(clutter, cv::Point(rng.uniform(0, 400), rng.uniform(0, 300)), rng.uniform(2, 30),
               cv::Scalar(rng.uniform(0, 256)), i % 2 ? cv::FILLED : 2, cv::LINE_AA);
  }
  cv::Mat noise(clutter.size(), CV_8UC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, 6);
  cv::Mat noisy = clutter + noise;
  cv::Mat random(120, 90, CV_8UC1);
  rng.fill(random, cv::RNG::UNIFORM, 0, 256);

  struct Setting {
    bool decimate;
    double minClusterSize, minGradMag, maxEdgeAngle;
  };
  const Setting settings[] = {{false, 4, 0.004, 0.5235987755982988},
                              {true, 4, 0.004, 0.5235987755982988},
                              {false, 2, 0.004, 0.5235987755982988},
                              {false, 4, 0.02, 0.3},
                              {true, 9, 0.001, 0.8}};
  for (const cv::Mat& image : {clutter, noisy, random}) {
    for (const Setting& setting : settings) {
      TagDetector detector(familiesOf("4"));
      detector.segDecimate = setting.decimate;
      detector.minClusterSize = setting.minClusterSize;
      detector.minGradMag = setting.minGradMag;
      detector.maxEdgeAngle = setting.maxEdgeAngle;
      cv::Mat decodeImage, segImage;
      ASSERT_TRUE(prepareImages(image, detector, decodeImage, segImage));
      std::vector<EdgeSegment> compact, plain;
      findSegments(segImage, detector, compact);
      korvid_testing::wholeImageSegments(segImage, detector, plain);
      ASSERT_EQ(compact.size(), plain.size());
      EXPECT_GT(plain.size(), 0u);
      for (size_t k = 0; k < plain.size(); ++k) {
        ASSERT_EQ(compact[k].x0, plain[k].x0) << k;
        ASSERT_EQ(compact[k].y0, plain[k].y0) << k;
        ASSERT_EQ(compact[k].x1, plain[k].x1) << k;
        ASSERT_EQ(compact[k].y1, plain[k].y1) << k;
        ASSERT_EQ(compact[k].theta, plain[k].theta) << k;
        ASSERT_EQ(compact[k].length, plain[k].length) << k;
      }
    }
  }
}

// Thresholds under which pixels below minGradMag, the zero-gradient frame or
// single pixels can make segments, where the stages cannot keep to the active
// pixels alone: still the whole-image stages' segments bit for bit (NaN
// coordinates included, from clusters without weight).
TEST(CompactStagesTest, ThresholdsWhereEveryPixelMattersGiveTheWholeImageSegments) {
  cv::Mat clutter(90, 120, CV_8UC1, cv::Scalar(190));
  cv::RNG rng(5);
  for (int i = 0; i < 12; ++i) {
    cv::circle(clutter, cv::Point(rng.uniform(0, 120), rng.uniform(0, 90)), rng.uniform(2, 20),
               cv::Scalar(rng.uniform(0, 256)), i % 2 ? cv::FILLED : 2, cv::LINE_AA);
  }
  cv::Mat noise(clutter.size(), CV_8UC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, 6);
  const cv::Mat noisy = clutter + noise;
  // A dark half that runs into the frame on three sides.
  cv::Mat halves(40, 50, CV_8UC1, cv::Scalar(255));
  halves(cv::Rect(0, 0, 20, 40)).setTo(0);
  cv::Mat tiny(3, 4, CV_8UC1);
  rng.fill(tiny, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat images[] = {noisy, halves, tiny, cv::Mat(2, 5, CV_8UC1, cv::Scalar(9)),
                            cv::Mat(6, 1, CV_8UC1, cv::Scalar(9))};

  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Setting {
    bool decimate;
    double minClusterSize, minGradMag, minSegLength;
  };
  const Setting settings[] = {{false, 4, 0, 4},        {true, 4, 0, 4},         {false, 4, -1, 4},
                              {false, 2, 0, 0},        {false, 1, 0.004, 0},    {true, 1, 0.004, 0},
                              {false, 0, 0.004, -inf}, {false, -3, 0.004, nan}, {false, 1, 0, 0},
                              {false, 4, nan, 4},      {false, 1, nan, 0},      {false, nan, 0, 0},
                              {false, 1, 0.004, 4},    {false, 1, -1, -inf}};
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (const Setting& setting : settings) {
    size_t found = 0;
    for (const cv::Mat& image : images) {
      TagDetector detector(familiesOf("4"));
      detector.segDecimate = setting.decimate;
      detector.minClusterSize = setting.minClusterSize;
      detector.minGradMag = setting.minGradMag;
      detector.minSegLength = setting.minSegLength;
      cv::Mat decodeImage, segImage;
      ASSERT_TRUE(prepareImages(image, detector, decodeImage, segImage));
      std::vector<EdgeSegment> compact, plain;
      findSegments(segImage, detector, compact);
      korvid_testing::wholeImageSegments(segImage, detector, plain);
      ASSERT_EQ(compact.size(), plain.size()) << image.size() << " " << setting.minGradMag;
      for (size_t k = 0; k < plain.size(); ++k) {
        ASSERT_TRUE(same(compact[k].x0, plain[k].x0) && same(compact[k].y0, plain[k].y0) &&
                    same(compact[k].x1, plain[k].x1) && same(compact[k].y1, plain[k].y1) &&
                    same(compact[k].theta, plain[k].theta) &&
                    same(compact[k].length, plain[k].length))
            << image.size() << " " << k;
      }
      found += plain.size();
    }
    // Nothing is a cluster under a NaN size threshold, nor, without clusters
    // of one, under a NaN gradient threshold, which no pixel reaches.
    const bool none = std::isnan(setting.minClusterSize) ||
                      (std::isnan(setting.minGradMag) && !(setting.minClusterSize <= 1));
    EXPECT_EQ(found == 0, none) << setting.minClusterSize << " " << setting.minGradMag;
  }
}

// ---------------------------------------------------------------------------
// Stage 5: segment fitting.

TEST(SegmentTest, LengthLimitAndDecimation) {
  TagDetector detector(familiesOf("4"));
  GradientScene scene(40, 30);
  for (int x = 0; x < 40; ++x) {
    scene.set(x, 0, 0.5f, static_cast<float>(kPi / 2));
    scene.set(x, 20, 0.5f, static_cast<float>(kPi / 2));
  }
  EdgeSegment segment;
  const ClusterPoint shortPair[] = {{0, 0, 0.5}, {3.9, 0, 0.5}};
  EXPECT_FALSE(fitSegment(shortPair, 2, scene.mag, scene.dir, detector, false, segment));
  const ClusterPoint longPair[] = {{0, 0, 0.5}, {4, 0, 0.5}};
  ASSERT_TRUE(fitSegment(longPair, 2, scene.mag, scene.dir, detector, false, segment));
  EXPECT_DOUBLE_EQ(segment.length, 4);

  const ClusterPoint half[] = {{10, 20, 0.5}, {20, 20, 0.5}, {30, 20, 0.5}};
  ASSERT_TRUE(fitSegment(half, 3, scene.mag, scene.dir, detector, true, segment));
  EXPECT_NEAR(segment.length, 40, 1e-9);
  const double xs[2] = {std::min(segment.x0, segment.x1), std::max(segment.x0, segment.x1)};
  EXPECT_NEAR(xs[0], 20.5, 1e-9);
  EXPECT_NEAR(xs[1], 60.5, 1e-9);
  EXPECT_NEAR(segment.y0, 40.5, 1e-9);
  EXPECT_NEAR(segment.y1, 40.5, 1e-9);
  // The start-to-end vector never points along theta.
  EXPECT_LE((segment.x1 - segment.x0) * std::cos(segment.theta) +
                (segment.y1 - segment.y0) * std::sin(segment.theta),
            0);
}

// ---------------------------------------------------------------------------
// Stages 6 and 7 on hand-made segments.

EdgeSegment makeSegment(cv::Point2d from, cv::Point2d to, double theta) {
  EdgeSegment s;
  s.x0 = from.x;
  s.y0 = from.y;
  s.x1 = to.x;
  s.y1 = to.y;
  s.theta = theta;
  s.length = cv::norm(to - from);
  return s;
}

// Four segments that run around the corners c[0..3] in order, each linked to
// the next; the first has the largest theta.
std::vector<QuadCandidate> loopQuads(const std::vector<cv::Point2d>& c) {
  std::vector<EdgeSegment> segments;
  for (int i = 0; i < 4; ++i) {
    segments.push_back(makeSegment(c[(i + 3) % 4], c[i], 4.0 - i));
    segments.back().children = {(i + 1) % 4};
  }
  TagDetector detector(familiesOf("4"));
  std::vector<QuadCandidate> quads;
  searchQuads(segments, detector, quads);
  return quads;
}

TEST(QuadTest, WindingDecides) {
  // Down the left side, along the bottom, up the right: -2*pi in image
  // coordinates (y down).
  const std::vector<cv::Point2d> negative = {{10, 10}, {10, 50}, {50, 50}, {50, 10}};
  const auto quads = loopQuads(negative);
  ASSERT_EQ(quads.size(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_LT(cv::norm(quads[0].p[i] - negative[i]), 1e-9);
  EXPECT_NEAR(quads[0].perimeter, 160, 1e-9);
  const std::vector<cv::Point2d> positive = {{10, 10}, {50, 10}, {50, 50}, {10, 50}};
  EXPECT_TRUE(loopQuads(positive).empty());
}

struct ShapeCase {
  std::vector<cv::Point2d> corners;
  bool kept;
};

class QuadShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(QuadShapeTest, SideDiagonalAndAspectLimits) {
  EXPECT_EQ(loopQuads(GetParam().corners).size(), GetParam().kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits,
    QuadShapeTest,
    ::testing::Values(ShapeCase{{{0, 0}, {0, 6}, {6, 6}, {6, 0}}, true},
                      ShapeCase{{{0, 0}, {0, 5.9}, {5.9, 5.9}, {5.9, 0}}, false},
                      ShapeCase{{{0, 0}, {0, 5.9}, {100, 5.9}, {100, 0}}, false},
                      // A rhombus with sides over 10 whose short diagonal is 5.9.
                      ShapeCase{{{0, 0}, {-2.95, 10}, {0, 20}, {2.95, 10}}, false},
                      ShapeCase{{{0, 0}, {-3, 10}, {0, 20}, {3, 10}}, true},
                      // Sides 6 and 192: ratio exactly 32 passes, just above fails.
                      ShapeCase{{{0, 0}, {0, 6}, {192, 6}, {192, 0}}, true},
                      ShapeCase{{{0, 0}, {0, 6}, {192.1, 6}, {192.1, 0}}, false}));

TEST(LinkTest, TurnTestAndGridFiling) {
  // Parent runs right along y = 0 and ends at (100, 0); candidates start near
  // its end.
  auto childrenOf = [](double childTheta, cv::Point2d childStart) {
    std::vector<EdgeSegment> segments = {
        makeSegment({50, 0}, {100, 0}, kPi / 2),
        makeSegment(childStart, childStart + cv::Point2d(0, 40), childTheta)};
    linkSegments(segments, 640, 480);
    return segments[0].children.size();
  };
  EXPECT_EQ(childrenOf(0, {100, 1}), 1u);            // turn of -pi/2
  EXPECT_EQ(childrenOf(kPi, {100, 1}), 0u);          // turn of +pi/2
  EXPECT_EQ(childrenOf(3 * kPi / 2, {100, 1}), 0u);  // opposite: wraps to +pi

  // A start left of x = -10 is not filed; one in (-10, 0) is filed in column 0.
  auto linksTo = [](double startX) {
    std::vector<EdgeSegment> segments = {makeSegment({startX + 30, 0}, {startX, 0}, -kPi / 2),
                                         makeSegment({startX, 0.5}, {startX, 30}, -kPi)};
    linkSegments(segments, 640, 480);
    return segments[0].children.size();
  };
  EXPECT_EQ(linksTo(-5), 1u);
  EXPECT_EQ(linksTo(-12), 0u);
}

// ---------------------------------------------------------------------------
// Stage 8: sampling and decoding of known quadrilaterals.

// A 36h11 marker of side 160 at (100, 100) on a 400 x 400 white image.
struct DecodeScene {
  PlacedMarker marker{cv::aruco::DICT_APRILTAG_36h11, 9, 160, 100, 100};
  cv::Mat image = drawCanvas(400, 400, {marker});
  cv::Mat decodeImage;
  DecodeScene() { image.convertTo(decodeImage, CV_32F, 1 / 255.0); }
  QuadCandidate quad(int shift) const {
    const auto c = uprightCorners(marker);
    QuadCandidate q;
    for (int i = 0; i < 4; ++i) q.p[i] = c[(i + shift) % 4];
    q.perimeter = 640;
    return q;
  }
};

TEST(DecodeQuadTest, CyclicCornerOrderOnlyChangesRotation) {
  DecodeScene scene;
  const auto physical = uprightCorners(scene.marker);
  std::set<int> rotations;
  for (int shift = 0; shift < 4; ++shift) {
    std::vector<DetectedTag> found;
    ASSERT_TRUE(decodeQuad(scene.quad(shift), scene.decodeImage, familiesOf("4"), found));
    const DetectedTag& tag = found[0];
    EXPECT_EQ(tag.id, 9);
    EXPECT_EQ(tag.hammingDist, 0);
    rotations.insert(tag.rotation);
    const QuadCandidate q = scene.quad(shift);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(tag.corners[k], q.p[(k + tag.rotation) % 4]);
      EXPECT_EQ(tag.corners[k], physical[k]);
    }
    EXPECT_NEAR(tag.center.x, 179.5, 1e-6);
    EXPECT_NEAR(tag.center.y, 179.5, 1e-6);
    EXPECT_EQ(tag.perimeter, 640);
    EXPECT_EQ(tag.familyName, "Tag36h11");
  }
  EXPECT_EQ(rotations, (std::set<int>{0, 1, 2, 3}));
}

TEST(DecodeQuadTest, FirstAcceptingFamilyWins) {
  DecodeScene scene;
  std::vector<DetectedTag> found;
  ASSERT_TRUE(decodeQuad(scene.quad(0), scene.decodeImage, familiesOf("0434"), found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].familyName, "Tag36h11");
}

TEST(DecodeQuadTest, PartlyOutsideTheImage) {
  DecodeScene scene;
  const std::vector<TagFamilyPtr> families = familiesOf("4");
  std::vector<DetectedTag> found;
  // White ring cut off by the image border: still decodes from the rest.
  cv::Mat cut = scene.decodeImage(cv::Rect(100 - 5, 100 - 5, 300, 300)).clone();
  QuadCandidate q = scene.quad(0);
  for (cv::Point2d& p : q.p) p -= cv::Point2d(95, 95);
  ASSERT_TRUE(decodeQuad(q, cut, families, found));
  EXPECT_EQ(found[0].id, 9);
  // Data cells outside: nothing.
  cv::Mat half = scene.decodeImage(cv::Rect(150, 0, 250, 400)).clone();
  QuadCandidate shifted = scene.quad(0);
  for (cv::Point2d& p : shifted.p) p -= cv::Point2d(150, 0);
  found.clear();
  EXPECT_FALSE(decodeQuad(shifted, half, families, found));
  EXPECT_TRUE(found.empty());
}

TEST(IntensityModelTest, FlatBelowSixObservationsAndWhenSingular) {
  IntensityModel five;
  const double samples[6][3] = {{0, 0, 0.1}, {1, 0, 0.5},     {0, 1, 0.3},
                                {1, 1, 0.9}, {0.5, 0.2, 0.4}, {0.2, 0.7, 0.35}};
  for (int i = 0; i < 5; ++i) five.addObservation(samples[i][0], samples[i][1], samples[i][2]);
  const double mean5 = (0.1 + 0.5 + 0.3 + 0.9 + 0.4) / 5;
  EXPECT_DOUBLE_EQ(five.interpolate(0, 0), mean5);
  EXPECT_DOUBLE_EQ(five.interpolate(1, 1), mean5);

  five.addObservation(samples[5][0], samples[5][1], samples[5][2]);
  EXPECT_NE(five.interpolate(0, 0), five.interpolate(1, 1));

  // Six observations on one vertical line cannot fix the x terms.
  IntensityModel line;
  for (int i = 0; i < 6; ++i) line.addObservation(0.5, i / 5.0, i);
  EXPECT_DOUBLE_EQ(line.interpolate(0, 0), 2.5);
  EXPECT_DOUBLE_EQ(line.interpolate(1, 1), 2.5);
}

TEST(IntensityModelTest, ValueEqualToTheThresholdReadsZero) {
  // A mid-grey data cell at the exact threshold of a black and a white ring
  // of 0 and 1 (thresholds of 0.5) reads as a 0 bit.
  DecodeScene scene;
  cv::Mat grey = scene.decodeImage.clone();
  // The top-right data cell of the drawn marker is code bit 0 under our
  // layout (drawn cell (r, c) is bit r * d + c ... of the mirrored grid).
  const double cellSize = 160.0 / 8;
  const cv::Rect cell(static_cast<int>(100 + 1 * cellSize), static_cast<int>(100 + 1 * cellSize),
                      static_cast<int>(cellSize), static_cast<int>(cellSize));
  grey(cell).setTo(0.5f);
  std::vector<DetectedTag> found;
  ASSERT_TRUE(decodeQuad(scene.quad(0), grey, familiesOf("4"), found));
  // The drawn top-left data cell is bit 0 of the code; a 0.5 there reads 0.
  const uint64_t original = makeFamily(4)->codes[9];
  EXPECT_EQ(found[0].observedCode, original & ~1ull);
}

// ---------------------------------------------------------------------------
// Stage 9: duplicates.

DetectedTag record(const char* family, int id, int hamming, double perimeter, cv::Point2d at) {
  DetectedTag t;
  t.accepted = true;
  t.familyName = family;
  t.id = id;
  t.hammingDist = hamming;
  t.perimeter = perimeter;
  t.center = at;
  t.corners = {at + cv::Point2d(10, -10), at + cv::Point2d(-10, -10), at + cv::Point2d(-10, 10),
               at + cv::Point2d(10, 10)};
  return t;
}

TEST(DuplicateTest, BetterRecordReplacesInPlace) {
  // Radius: 1/16 of 80 + 80 = 10 pixels.
  std::vector<DetectedTag> list = {record("Tag36h11", 1, 0, 50, {0, 0})};
  removeDuplicates({record("Tag36h11", 3, 1, 80, {100, 100}),
                    record("Tag36h11", 1, 1, 90, {5, 0}),    // worse distance: dropped
                    record("Tag36h11", 1, 0, 60, {0, 5}),    // same distance, longer: replaces
                    record("Tag36h11", 1, 0, 60, {0, 6}),    // equal: the earlier stays
                    record("Tag16h5", 1, 0, 80, {0, 0}),     // other family: kept
                    record("Tag36h11", 1, 0, 80, {50, 0})},  // far away: kept
                   list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, 1);
  EXPECT_EQ(list[0].perimeter, 60);
  EXPECT_EQ(list[0].center, cv::Point2d(0, 5));
  EXPECT_EQ(list[1].id, 3);
  EXPECT_EQ(list[2].familyName, "Tag16h5");
  EXPECT_EQ(list[3].center, cv::Point2d(50, 0));

  std::vector<DetectedTag> better = {record("Tag36h11", 1, 1, 50, {0, 0})};
  removeDuplicates({record("Tag36h11", 1, 0, 10, {9, 0})}, better);
  ASSERT_EQ(better.size(), 1u);
  EXPECT_EQ(better[0].hammingDist, 0);
}

// A small family's code read inside (or across) a bigger decoded tag is no
// marker; tags side by side are all kept.
TEST(DuplicateTest, ARecordInOrAcrossAnotherTagIsDropped) {
  const auto big = [](const char* family, int hamming) {
    DetectedTag t = record(family, 7, hamming, 400, {100, 100});
    t.corners = {cv::Point2d(150, 50), cv::Point2d(50, 50), cv::Point2d(50, 150),
                 cv::Point2d(150, 150)};
    return t;
  };
  const struct {
    const char* what;
    std::vector<DetectedTag> in;
    std::vector<std::string> kept;  // family.id, in order
  } cases[] = {
      {"inside", {big("Tag36h11", 0), record("Tag16h5", 3, 0, 80, {110, 90})}, {"Tag36h11.7"}},
      {"inside, listed first",
       {record("Tag16h5", 3, 1, 80, {110, 90}), big("Tag36h11", 0)},
       {"Tag36h11.7"}},
      {"across the border",
       {big("Tag36h11", 0), record("Tag16h5", 3, 0, 80, {155, 100})},
       {"Tag36h11.7"}},
      {"fewer corrected bits win",
       {big("Tag36h11", 2), record("Tag16h5", 3, 0, 80, {110, 90})},
       {"Tag16h5.3"}},
      {"side by side",
       {big("Tag36h11", 0), record("Tag16h5", 3, 0, 80, {180, 100})},
       {"Tag36h11.7", "Tag16h5.3"}},
  };
  for (const auto& c : cases) {
    std::vector<DetectedTag> list = c.in;
    removeNested(list);
    std::vector<std::string> kept;
    for (const DetectedTag& t : list) kept.push_back(t.familyName + "." + std::to_string(t.id));
    EXPECT_EQ(kept, c.kept) << c.what;
  }
}

// A photo of the example room (Tag36h11 markers only) searched with every
// family, by either pipeline: a few cells of a big tag once read as a
// Tag16h5 code one bit off.
TEST(DuplicateTest, NoPhantomOfASmallFamilyInAPhotoOfBigTags) {
  const cv::Mat photo = cv::imread(korvid_testing::sourcePath("examples/live/v19.jpg"));
  ASSERT_FALSE(photo.empty());
  for (const DetectorMode mode : {DetectorMode::Classic, DetectorMode::Fast}) {
    TagDetector allFamilies(familiesOf("0234")), bigFamily(familiesOf("4"));
    applyDetectorMode(mode, allFamilies);
    applyDetectorMode(mode, bigFamily);
    std::vector<DetectedTag> all, big;
    allFamilies.process(photo, all);
    bigFamily.process(photo, big);
    ASSERT_FALSE(big.empty());
    std::multiset<std::string> names, bigNames;
    for (const DetectedTag& t : all) names.insert(t.familyName + "." + std::to_string(t.id));
    for (const DetectedTag& t : big) bigNames.insert(t.familyName + "." + std::to_string(t.id));
    EXPECT_EQ(names, bigNames);
  }
}

// Markers of three families scattered over a canvas bigger than the image,
// turned and tilted so that some cross the image border, searched with every
// family: each detection of the refined pipeline is a marker that was drawn,
// with its own family and id. A marker of a bigger family once read as a
// Tag16h5 code a bit off when Tag16h5 was tried first, and so did part of a
// marker cut by the image border.
TEST(DuplicateTest, NoPhantomOnAMixedFamilyRender) {
  const int dictionaries[3] = {cv::aruco::DICT_APRILTAG_16h5, cv::aruco::DICT_APRILTAG_25h9,
                               cv::aruco::DICT_APRILTAG_36h11};
  const char* names[3] = {"Tag16h5", "Tag25h9", "Tag36h11"};
  const int width = 640, height = 480, margin = 100;
  int expected = 0, foundInside = 0;
  for (const unsigned seed : {5u, 7u, 26u, 87u, 119u, 221u, 228u, 265u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<PlacedMarker> markers;
    std::vector<std::string> markerNames;
    for (int k = 0; k < 12; ++k) {
      const int family = static_cast<int>(rng() % 3);
      const int side = 20 + static_cast<int>(rng() % 120);
      const int id = static_cast<int>(rng() % (family == 0 ? 30 : 35));
      const int x = static_cast<int>(rng() % (width + 2 * margin - side));
      const int y = static_cast<int>(rng() % (height + 2 * margin - side));
      bool clash = false;
      for (const PlacedMarker& m : markers) {
        clash = clash || (std::abs(m.x + m.side / 2 - (x + side / 2)) < 150 &&
                          std::abs(m.y + m.side / 2 - (y + side / 2)) < 150);
      }
      if (clash) continue;
      markers.push_back({dictionaries[family], id, side, x, y});
      markerNames.push_back(std::string(names[family]) + "." + std::to_string(id));
    }
    const double angle = (unit(rng) - 0.5) * 0.6;
    const double dx = -margin + (unit(rng) - 0.5) * 20, dy = -margin + (unit(rng) - 0.5) * 20;
    const double px = (unit(rng) - 0.5) * 4e-4, py = (unit(rng) - 0.5) * 4e-4;
    const cv::Matx33d warp(std::cos(angle), -std::sin(angle), dx, std::sin(angle), std::cos(angle),
                           dy, px, py, 1);
    cv::Mat image;
    cv::warpPerspective(drawCanvas(width + 2 * margin, height + 2 * margin, markers), image,
                        cv::Mat(warp), cv::Size(width, height), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(255));
    if (seed % 2) cv::GaussianBlur(image, image, cv::Size(0, 0), 0.8);

    for (const DetectorMode mode :
         {DetectorMode::Auto, DetectorMode::Fast, DetectorMode::Full, DetectorMode::Contour}) {
      TagDetector detector(familiesOf("0234"));
      applyDetectorMode(mode, detector);
      std::vector<DetectedTag> tags;
      detector.process(image, tags);
      for (const DetectedTag& tag : tags) {
        bool drawn = false;
        for (size_t m = 0; m < markers.size(); ++m) {
          const std::array<cv::Point2d, 4> upright = uprightCorners(markers[m]);
          const cv::Point2d centre = apply(warp, (upright[0] + upright[2]) / 2);
          drawn = drawn || (markerName(tag) == markerNames[m] && cv::norm(tag.center - centre) < 3);
        }
        EXPECT_TRUE(drawn) << "seed " << seed << ": " << markerName(tag) << " with "
                           << tag.hammingDist << " corrected bits at " << tag.center;
      }
      if (mode != DetectorMode::Full && mode != DetectorMode::Contour) continue;
      // Every marker of 24 pixels or more that lies wholly inside is found (by
      // the full-resolution modes).
      for (size_t m = 0; m < markers.size(); ++m) {
        bool inside = markers[m].side >= 24;
        for (const cv::Point2d& corner : uprightCorners(markers[m])) {
          const cv::Point2d p = apply(warp, corner);
          inside = inside && p.x > 3 && p.y > 3 && p.x < width - 4 && p.y < height - 4;
        }
        if (!inside) continue;
        ++expected;
        const cv::Point2d centre =
            apply(warp, (uprightCorners(markers[m])[0] + uprightCorners(markers[m])[2]) / 2);
        for (const DetectedTag& tag : tags) {
          if (markerName(tag) == markerNames[m] && cv::norm(tag.center - centre) < 3) {
            ++foundInside;
            break;
          }
        }
      }
    }
  }
  EXPECT_GT(expected, 15);
  EXPECT_EQ(foundInside, expected);
}

TEST(DuplicateTest, OverlapRadius) {
  EXPECT_TRUE(overlapsTooMuch(record("T", 0, 0, 0, {0, 0}), record("T", 0, 0, 0, {9.99, 0})));
  EXPECT_FALSE(overlapsTooMuch(record("T", 0, 0, 0, {0, 0}), record("T", 0, 0, 0, {10, 0})));
}

TEST(HomographyTest, MapsTheFourCorners) {
  QuadHomography h;
  const cv::Point2d image[4] = {{10, 20}, {110, 30}, {100, 140}, {5, 120}};
  const cv::Point2d tag[4] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int i = 0; i < 4; ++i) h.addCorrespondence(tag[i].x, tag[i].y, image[i].x, image[i].y);
  for (int i = 0; i < 4; ++i) EXPECT_LT(cv::norm(h.project(tag[i].x, tag[i].y) - image[i]), 1e-9);
  EXPECT_TRUE(h.computed);
}

}  // namespace
}  // namespace april::tag
