#include "processor/april_tag_processor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgproc.hpp>

#include "base/log.h"
#include "graph/graph_state.h"
#include "processor/pose_from_homography.h"
#include "synth/scene.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::TempDir;

// Three Tag36h11 markers (ids 0, 1, 2) side by side, printed face towards the
// camera, seen from `world_from_camera`; `count` of them are rendered.
cv::Mat renderRow(int count, const synth::Pose& world_from_camera = synth::Pose{}) {
  static const auto family = april::tag::makeFamily(4);
  synth::Scene scene;
  for (int k = 0; k < count; ++k) {
    synth::Marker m;
    m.code = family->codes[k];
    m.halfSize = 0.1;
    m.world_from_marker = synth::Pose{{0, M_PI, 0}, {-0.4 + 0.4 * k, 0, 1.4}};
    scene.markers.push_back(m);
  }
  return synth::renderView(scene, world_from_camera, synth::RenderOptions());
}

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.tagfamiliesID = "4";
    settings_.graph.marker_half_size = 0.1;
    settings_.graph.verbose = false;
  }

  std::unique_ptr<AprilTagProcessor> make() {
    testing::internal::CaptureStdout();
    auto p = std::make_unique<AprilTagProcessor>(settings_);
    testing::internal::GetCapturedStdout();
    return p;
  }
  // The end of a live run: the last adjustment, then the map is written.
  void finish(std::unique_ptr<AprilTagProcessor>& p) {
    testing::internal::CaptureStdout();
    p->finish();
    std::string error;
    EXPECT_TRUE(cmg::writeGraphStateFile(p->graph, dir_.file("map.txt"), error)) << error;
    p.reset();
    testing::internal::GetCapturedStdout();
  }
  ProcessorSettings settings_;
  TempDir dir_;
};

cv::Vec3b at(const cv::Mat& image, cv::Point2d p) {
  return image.at<cv::Vec3b>(cvRound(p.y), cvRound(p.x));
}

TEST_F(ProcessorTest, DrawsValidDetectionsAndAddsFramesWithTwo) {
  auto p = make();
  const cv::Mat row3 = renderRow(3);
  std::vector<april::tag::DetectedTag> detections;
  p->gDetector->process(row3, detections);
  ASSERT_EQ(detections.size(), 3u);

  cv::Mat frame = row3.clone();
  p->doLog = true;
  p->processFrame(frame);
  EXPECT_FALSE(p->doLog);
  EXPECT_EQ(p->graph.views.size(), 1u);
  EXPECT_EQ(p->graph.markers.size(), 3u);
  EXPECT_EQ(p->graph.edges.size(), 3u);

  const cv::Vec3b green(0, 255, 0), red(0, 0, 255), blue(255, 0, 0), yellow(0, 255, 255);
  for (const auto& d : detections) {
    const auto& c = d.corners;
    // Sides 1, 2 and 3 (side 0 is black, like the tag's own border).
    EXPECT_EQ(at(frame, (c[1] + c[2]) / 2), green) << d.id;
    EXPECT_EQ(at(frame, (c[2] + c[3]) / 2), red) << d.id;
    EXPECT_EQ(at(frame, (c[3] + c[0]) / 2), blue) << d.id;
    EXPECT_EQ(at(frame, c[0] * 0.75 + c[2] * 0.25), yellow) << d.id;
    // The ring of radius 3 around corner 0.
    EXPECT_EQ(at(frame, c[0] + cv::Point2d(3, 0)), green) << d.id;
    EXPECT_EQ(at(frame, c[0] + cv::Point2d(0, -3)), green) << d.id;
  }
  // The status line is drawn in red at the top left.
  const cv::Mat status = frame(cv::Rect(0, 0, 200, 20));
  std::vector<cv::Mat> channels;
  cv::split(status, channels);
  EXPECT_GT(cv::countNonZero((channels[2] == 255) & (channels[1] == 0)), 20);

  // An empty frame (a paused camera with nothing frozen) is passed over.
  cv::Mat empty;
  p->processFrame(empty);
  EXPECT_TRUE(empty.empty());

  // One valid detection: drawn, never added, and the request stays.
  cv::Mat single = renderRow(1);
  p->doLog = true;
  p->processFrame(single);
  EXPECT_TRUE(p->doLog);
  EXPECT_EQ(p->graph.views.size(), 1u);
  finish(p);
}

TEST_F(ProcessorTest, HammingThresholdDecidesWhatIsValid) {
  auto p = make();
  std::vector<april::tag::DetectedTag> detections;
  p->gDetector->process(renderRow(3), detections);
  ASSERT_EQ(detections.size(), 3u);
  // Three detections, two valid: added with two observations.
  detections[2].hammingDist = 1;
  EXPECT_TRUE(p->addFrameToGraph(detections));
  // Two of three invalid: one observation, too few for a view.
  detections[1].hammingDist = 1;
  EXPECT_EQ(p->observe(detections).size(), 1u);
  EXPECT_EQ(p->graph.edges.size(), 2u);
  finish(p);
}

TEST_F(ProcessorTest, PerViewPoseDrawsAxesOnlyOnFramesNotAdded) {
  auto plain = make();
  auto withAxes = make();
  withAxes->handleKey('o');
  const cv::Mat first = renderRow(3);
  const cv::Mat second = renderRow(3, synth::Pose{{0, 0.1, 0}, {0.05, 0, 0}});
  std::vector<cv::Mat> out[2];
  AprilTagProcessor* processors[2] = {plain.get(), withAxes.get()};
  for (int i = 0; i < 2; ++i) {
    for (const cv::Mat& input : {first, second}) {
      cv::Mat frame = input.clone();
      processors[i]->doLog = out[i].empty();  // add the first frame only
      processors[i]->processFrame(frame);
      out[i].push_back(frame);
    }
  }
  EXPECT_EQ(cv::norm(out[0][0], out[1][0], cv::NORM_INF), 0) << "an added frame shows no axes";
  cv::Mat diff;
  cv::absdiff(out[0][1], out[1][1], diff);
  cv::Mat changed;
  cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
  ASSERT_GT(cv::countNonZero(changed), 50) << "axes drawn on a located frame";
  int axisColoured = 0, total = 0;
  for (int y = 0; y < changed.rows; ++y) {
    for (int x = 0; x < changed.cols; ++x) {
      if (!changed.at<uchar>(y, x)) continue;
      ++total;
      const cv::Vec3b c = out[1][1].at<cv::Vec3b>(y, x);
      axisColoured +=
          c == cv::Vec3b(0, 0, 255) || c == cv::Vec3b(0, 255, 0) || c == cv::Vec3b(255, 0, 0);
    }
  }
  EXPECT_EQ(axisColoured, total);
  // Locating left the map as it was.
  EXPECT_EQ(withAxes->graph.views.size(), 1u);
  EXPECT_EQ(withAxes->graph.edges.size(), 3u);
  withAxes->handleKey('o');
  EXPECT_FALSE(withAxes->doPerViewPoseEstimation);
  finish(plain);
  finish(withAxes);
}

TEST_F(ProcessorTest, Keys) {
  auto p = make();
  const int level = gLogLevel;
  p->handleKey('1');
  EXPECT_EQ(gLogLevel, 3);
  p->handleKey('2');
  EXPECT_EQ(gLogLevel, 2);
  testing::internal::CaptureStdout();
  p->handleKey('d');
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[AprilTagProcessor] gDetector.segDecimate=1\n");
  EXPECT_TRUE(p->gDetector->segDecimate);
  p->handleKey('l');
  EXPECT_TRUE(p->doLog);
  p->handleKey('v');
  EXPECT_TRUE(p->graph.verbose);
  gLogLevel = 0;
  testing::internal::CaptureStdout();
  p->handleKey('h');
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "d: segDecimate\nl: do log\no: do per view pose estimation\nv: toggle verbose\n"
            "1: debug output\n2: info output\n\n");
  gLogLevel = level;
  for (const char key : {static_cast<char>(-1), 'x', 'q', 's'}) p->handleKey(key);
  EXPECT_TRUE(p->doLog);
  EXPECT_TRUE(p->gDetector->segDecimate);
  EXPECT_FALSE(p->doPerViewPoseEstimation);
  EXPECT_TRUE(p->graph.verbose);
  finish(p);
}

TEST_F(ProcessorTest, EndOfRunWritesTheStateFile) {
  // Nothing added and no fixed marker: no optimisation, but the file is written.
  auto p = make();
  finish(p);
  EXPECT_EQ(korvid_testing::readWholeFile(dir_.file("map.txt")), "0\n0\n0\n");

  settings_.growth.fixed_marker_name = "Tag36h11.1";
  p = make();
  ASSERT_EQ(p->graph.markers.size(), 1u);
  cv::Mat frame = renderRow(3);
  p->doLog = true;
  p->processFrame(frame);
  ASSERT_EQ(p->graph.views.size(), 1u);
  finish(p);
  std::ifstream in(dir_.file("map.txt"));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "3");
  std::getline(in, first);
  EXPECT_EQ(first.rfind("Tag36h11.1 ", 0), 0u) << first;
}

TEST_F(ProcessorTest, FatalConfigurations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  settings_.tagfamiliesID = "";
  EXPECT_EXIT(
      AprilTagProcessor{settings_}, ::testing::ExitedWithCode(255),
      "\\[AprilTagProcessor::AprilTagProcessor error\\] create TagFamily failed all! exit...");
  settings_.tagfamiliesID = "94";
  EXPECT_EXIT(
      {
        AprilTagProcessor p(settings_);
        std::exit(p.families.size() == 1 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "create TagFamily 9 fail, skip!");
}

}  // namespace
