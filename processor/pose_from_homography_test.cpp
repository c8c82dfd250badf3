#include "processor/pose_from_homography.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <opencv2/calib3d.hpp>

#include "detector/tag_detector.h"
#include "processor/april_tag_processor.h"
#include "synth/scene.h"

namespace {

const cv::Matx33d kK(500, 0, 320, 0, 500, 240, 0, 0, 1);

double angleBetween(const cv::Matx33d& a, const cv::Matx33d& b) {
  cv::Vec3d w;
  cv::Rodrigues(a.t() * b, w);
  return cv::norm(w);
}

TEST(RTfromKH, FrontalSquareAndFlippedSign) {
  // The tag square mapped onto a 200-pixel square around the principal point.
  const cv::Matx33d H(100, 0, 320, 0, 100, 240, 0, 0, 1);
  for (const double sign : {1.0, -1.0}) {
    cv::Matx33d R;
    cv::Vec3d T;
    RTfromKH(kK, H * sign, R, T);
    EXPECT_LT(cv::norm(R - cv::Matx33d::eye(), cv::NORM_INF), 1e-12) << sign;
    EXPECT_LT(cv::norm(T - cv::Vec3d(0, 0, 5)), 1e-12) << sign;
  }
}

// H = K [r0 r1 t] up to scale is the homography of a plane at pose (R, t).
TEST(RTfromKH, RecoversTheMarkerPoseOfAnExactHomography) {
  const cv::Vec3d poses[][2] = {{{0.3, M_PI - 0.2, 0.1}, {0.2, -0.1, 4}},
                                {{-0.5, 0.4, 2.5}, {-1, 0.5, 9}},
                                {{0, 0, 0}, {0, 0, 3}}};
  for (const auto& pose : poses) {
    cv::Matx33d R;
    cv::Rodrigues(pose[0], R);
    const cv::Vec3d t = pose[1];
    const cv::Matx33d P(R(0, 0), R(0, 1), t[0], R(1, 0), R(1, 1), t[1], R(2, 0), R(2, 1), t[2]);
    const cv::Matx33d H = kK * P * -3.7;  // scale and sign are arbitrary
    cv::Matx33d Rout;
    cv::Vec3d Tout;
    RTfromKH(kK, H, Rout, Tout);
    EXPECT_LT(angleBetween(R, Rout), 1e-9);
    EXPECT_LT(cv::norm(Tout - t), 1e-9);
  }
}

// The pose does not depend on the scale of H, however large or small.
TEST(RTfromKH, AnyScaleOfTheHomographyGivesTheSamePose) {
  const cv::Matx33d K(500, 0, 320, 0, 500, 240, 0, 0, 1);
  cv::Matx33d Rt;
  cv::Rodrigues(cv::Vec3d(0.3, -0.2, 0.1), Rt);
  const cv::Matx33d H =
      K * cv::Matx33d(Rt(0, 0), Rt(0, 1), 0.2, Rt(1, 0), Rt(1, 1), -0.1, Rt(2, 0), Rt(2, 1), 5);
  for (const double scale : {1.0, 3.0, 1e-300, 1e300, 1e-200, 1e200}) {
    cv::Matx33d R;
    cv::Vec3d T;
    RTfromKH(K, H * scale, R, T);
    EXPECT_LT(cv::norm(R - Rt), 1e-9) << scale;
    EXPECT_LT(cv::norm(T - cv::Vec3d(0.2, -0.1, 5)), 1e-9) << scale;
  }
}

// A homography whose first two columns are parallel (found by fuzzing: every
// entry 4096, with a camera matrix of 4096s) used to come back as a finite R
// that was no rotation; now there is no pose.
TEST(RTfromKH, ParallelColumnsGiveNoPose) {
  const struct {
    cv::Matx33d K, H;
  } cases[] = {
      {cv::Matx33d(4096, 0, 4096, 0, 4096, 4096, 0, 0, 1), cv::Matx33d::all(4096)},
      {cv::Matx33d(500, 0, 320, 0, 500, 240, 0, 0, 1),
       cv::Matx33d(100, 200, 320, 50, 100, 240, 0.1, 0.2, 1)},
      {cv::Matx33d(500, 0, 320, 0, 500, 240, 0, 0, 1), cv::Matx33d(0, 0, 320, 0, 0, 240, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    cv::Matx33d R;
    cv::Vec3d T;
    testing::internal::CaptureStdout();
    RTfromKH(c.K, c.H, R, T);
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < 9; ++k) EXPECT_TRUE(std::isnan(R.val[k])) << c.H;
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(T[k])) << c.H;
  }
}

TEST(RTfromKH, WarnsWhenThePlanePassesThroughTheCamera) {
  const cv::Matx33d H(100, 0, 0, 0, 100, 0, 0, 0, 0);
  cv::Matx33d R;
  cv::Vec3d T;
  testing::internal::CaptureStdout();
  RTfromKH(cv::Matx33d::eye(), H, R, T);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[RTfromKH warn] T[3]~0, please check!\n");
}

TEST(RotationVectorOf, AnglesUpToTwoPi) {
  for (const cv::Vec3d& w : {cv::Vec3d(0, 0, 0), cv::Vec3d(0.5, 0.2, -0.1), cv::Vec3d(0, 3.0, 0),
                             cv::Vec3d(0.9 * M_PI, 0, 0), cv::Vec3d(0, 0, M_PI)}) {
    cv::Matx33d R;
    cv::Rodrigues(w, R);
    const cv::Vec3d back = rotationVectorOf(R);
    cv::Matx33d Rback;
    cv::Rodrigues(back, Rback);
    EXPECT_LT(angleBetween(R, Rback), 1e-9) << w;
    EXPECT_LE(cv::norm(back), 2 * M_PI);
  }
  cv::Matx33d R;
  cv::Rodrigues(cv::Vec3d(0.5, 0.2, -0.1), R);
  EXPECT_LT(cv::norm(rotationVectorOf(R) - cv::Vec3d(0.5, 0.2, -0.1)), 1e-12);
}

class BuildObservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessorSettings settings;
    settings.tagfamiliesID = "4";
    settings.graph.marker_half_size = 0.1;
    settings.graph.verbose = false;
    testing::internal::CaptureStdout();
    processor_ = std::make_unique<AprilTagProcessor>(settings);
    testing::internal::GetCapturedStdout();
  }
  static april::tag::DetectedTag tag(int id, int hamming) {
    april::tag::DetectedTag t;
    t.id = id;
    t.hammingDist = hamming;
    t.familyName = "Tag36h11";
    t.homography = cv::Matx33d(100, 0, 320, 0, 100, 240, 0, 0, 1);
    // A square: corners on one line would be left out as degenerate.
    const double X[4] = {0, 1, 1, 0}, Y[4] = {0, 0, 1, 1};
    for (int k = 0; k < 4; ++k) t.corners[k] = cv::Point2d(20 * X[k], 20 * Y[k]);
    return t;
  }
  std::unique_ptr<AprilTagProcessor> processor_;
};

TEST_F(BuildObservationsTest, FixedMarkerComesFromTheFirstDetectionOfTheList) {
  const cmg::FrameObservations obs = processor_->observe({tag(5, 1), tag(7, 0)});
  ASSERT_EQ(processor_->graph.markers.size(), 1u);
  EXPECT_EQ(processor_->graph.markers[0].name, "Tag36h11.5");
  EXPECT_EQ(processor_->graph.fixedMarker, 0);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].name, "Tag36h11.7");
  EXPECT_EQ(obs[0].corners(0, 2), 20);
  EXPECT_EQ(obs[0].corners(1, 3), 20);
  EXPECT_NEAR(obs[0].pose[5], 0.5, 1e-12);  // T = (0, 0, 5) half sides
  EXPECT_TRUE(obs[0].covariance.isZero());
}

TEST_F(BuildObservationsTest, NoValidDetectionAddsNothing) {
  EXPECT_TRUE(processor_->observe({tag(5, 1), tag(7, 2)}).empty());
  EXPECT_TRUE(processor_->graph.markers.empty());
  EXPECT_TRUE(processor_->observe({}).empty());
}

TEST_F(BuildObservationsTest, AGraphWithMarkersGetsNoNewFixedMarker) {
  processor_->graph.addFixedMarker("Tag36h11.9", 1e-4, 1e-2);
  EXPECT_EQ(processor_->observe({tag(5, 0), tag(7, 0)}).size(), 2u);
  EXPECT_EQ(processor_->graph.markers.size(), 1u);
}

// The whole chain on a rendered image: detector homography, RTfromKH and the
// scaling by marker_half_size give the pose the marker was rendered at.
TEST_F(BuildObservationsTest, RenderedMarkersComeBackAtTheirPoses) {
  const auto family = april::tag::makeFamily(4);
  synth::Scene scene;
  const synth::Pose world_from_camera{{0.05, -0.1, 0.02}, {0.1, 0, -0.2}};
  const int ids[3] = {3, 11, 40};
  for (int k = 0; k < 3; ++k) {
    synth::Marker m;
    m.code = family->codes[ids[k]];
    m.halfSize = 0.1;
    m.world_from_marker =
        synth::Pose{{0.3 * (k - 1), M_PI + 0.2, 0}, {-0.45 + 0.45 * k, 0.05, 1.3}};
    scene.markers.push_back(m);
  }
  const cv::Mat image = synth::renderView(scene, world_from_camera, synth::RenderOptions());
  std::vector<april::tag::DetectedTag> detections;
  processor_->gDetector->process(image, detections);
  const cmg::FrameObservations obs = processor_->observe(detections);
  ASSERT_EQ(obs.size(), 3u);
  for (const cmg::MarkerObservation& o : obs) {
    const int k = static_cast<int>(std::find(ids, ids + 3, std::stoi(o.name.substr(9))) - ids);
    ASSERT_LT(k, 3) << o.name;
    const synth::Pose truth =
        world_from_camera.inverse().compose(scene.markers[k].world_from_marker);
    cv::Matx33d R;
    cv::Rodrigues(cv::Vec3d(o.pose[0], o.pose[1], o.pose[2]), R);
    // A homography from four corners of a 60-pixel tag: a degree and a
    // centimetre at 1.3 m are well above what it resolves.
    EXPECT_LT(angleBetween(R, truth.rotation()) * 180 / M_PI, 1.0) << o.name;
    EXPECT_LT(cv::norm(cv::Vec3d(o.pose[3], o.pose[4], o.pose[5]) - truth.t), 0.01) << o.name;
  }
}

// Through a real lens (OpenCV's five coefficients, a strong barrel): the
// corners are undistorted before the homography, and the poses come back
// as well as without distortion; the detector's own homography of the
// distorted corners would put them centimetres off.
TEST_F(BuildObservationsTest, RenderedMarkersThroughALensComeBackAtTheirPoses) {
  const auto family = april::tag::makeFamily(4);
  synth::Scene scene;
  scene.camera.k1 = -0.3;
  scene.camera.k2 = 0.1;
  scene.camera.p1 = 0.002;
  scene.camera.p2 = -0.0015;
  scene.camera.k3 = -0.02;
  const synth::Pose world_from_camera{{0.05, -0.1, 0.02}, {0.1, 0, -0.2}};
  const int ids[3] = {3, 11, 40};
  for (int k = 0; k < 3; ++k) {
    synth::Marker m;
    m.code = family->codes[ids[k]];
    m.halfSize = 0.1;
    m.world_from_marker = synth::Pose{{0.3 * (k - 1), M_PI + 0.2, 0}, {-0.55 + 0.55 * k, 0.1, 1.2}};
    scene.markers.push_back(m);
  }
  const cv::Mat image = synth::renderView(scene, world_from_camera, synth::RenderOptions());
  std::vector<april::tag::DetectedTag> detections;
  processor_->gDetector->process(image, detections);
  cmg::CameraModel& camera = processor_->graph.settings.camera;
  camera.k1 = scene.camera.k1;
  camera.k2 = scene.camera.k2;
  camera.p1 = scene.camera.p1;
  camera.p2 = scene.camera.p2;
  camera.k3 = scene.camera.k3;
  const cmg::FrameObservations obs = processor_->observe(detections);
  ASSERT_EQ(obs.size(), 3u);
  double worstWithout = 0;
  for (const cmg::MarkerObservation& o : obs) {
    const int k = static_cast<int>(std::find(ids, ids + 3, std::stoi(o.name.substr(9))) - ids);
    ASSERT_LT(k, 3) << o.name;
    const synth::Pose truth =
        world_from_camera.inverse().compose(scene.markers[k].world_from_marker);
    cv::Matx33d R;
    cv::Rodrigues(cv::Vec3d(o.pose[0], o.pose[1], o.pose[2]), R);
    EXPECT_LT(angleBetween(R, truth.rotation()) * 180 / M_PI, 1.0) << o.name;
    EXPECT_LT(cv::norm(cv::Vec3d(o.pose[3], o.pose[4], o.pose[5]) - truth.t), 0.01) << o.name;
    // The same corners taken as if there were no distortion.
    for (const april::tag::DetectedTag& t : detections) {
      if (april::tag::markerName(t) != o.name) continue;
      cv::Vec3d T;
      RTfromKH(cv::Matx33d(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1), t.homography,
               R, T);
      worstWithout = std::max(worstWithout, cv::norm(T * 0.1 - truth.t));
    }
  }
  EXPECT_GT(worstWithout, 0.02);
}

// Detections whose corners cannot be a marker are left out, each named, and
// the others of the frame kept.
TEST(BuildObservations, LeavesOutDetectionsWithDegenerateCorners) {
  const struct {
    const char* label;
    std::array<cv::Point2d, 4> corners;
    const char* why;  // nullptr: kept
  } cases[] = {
      {"square", {{{100, 100}, {200, 100}, {200, 200}, {100, 200}}}, nullptr},
      {"four identical corners",
       {{{150, 150}, {150, 150}, {150, 150}, {150, 150}}},
       "its corners 0 and 1 coincide"},
      {"two corners 0.5 px apart",
       {{{100, 100}, {200, 100}, {200, 200}, {200.3, 200.4}}},
       "its corners 2 and 3 coincide"},
      {"sides that cross",
       {{{100, 100}, {200, 200}, {200, 100}, {100, 200}}},
       "its sides cross (the corners are out of order)"},
      {"corners on one line",
       {{{100, 100}, {200, 150}, {300, 200}, {400, 250}}},
       "its area is 0 px^2 (its corners lie on about one line)"},
      {"a sliver", {{{100, 100}, {300, 100}, {300, 101}, {100, 101}}}, "its area is 200 px^2"},
  };
  cmg::CameraModel camera;
  camera.fx = camera.fy = 500;
  camera.cx = 320;
  camera.cy = 240;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    april::tag::DetectedTag good, bad;
    good.familyName = bad.familyName = "Tag36h11";
    good.id = 1;
    bad.id = 2;
    good.homography = bad.homography = cv::Matx33d(100, 0, 320, 0, 100, 240, 0, 0, 1);
    const double X[4] = {-1, 1, 1, -1}, Y[4] = {-1, -1, 1, 1};
    for (int k = 0; k < 4; ++k) good.corners[k] = cv::Point2d(320 + 100 * X[k], 240 + 100 * Y[k]);
    bad.corners = c.corners;
    std::vector<std::string> dropped;
    const cmg::FrameObservations obs =
        buildObservations({good, bad}, camera, 0.1, 0, cmg::MarkerSizes(), false, &dropped);
    if (c.why == nullptr) {
      EXPECT_EQ(obs.size(), 2u);
      EXPECT_TRUE(dropped.empty());
    } else {
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].name, "Tag36h11.1");
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].rfind(std::string("Tag36h11.2: ") + c.why, 0), 0u) << dropped[0];
    }
  }
}

// A detection at tag-space origin offset (x, y) pixels, seen frontally at 5
// half sides: corners consistent with the homography.
april::tag::DetectedTag frontalTag(int id, double x) {
  april::tag::DetectedTag t;
  t.id = id;
  t.familyName = "Tag36h11";
  t.homography = cv::Matx33d(100, 0, x, 0, 100, 240, 0, 0, 1);
  const double X[4] = {-1, 1, 1, -1}, Y[4] = {-1, -1, 1, 1};
  for (int k = 0; k < 4; ++k) t.corners[k] = cv::Point2d(x + 100 * X[k], 240 + 100 * Y[k]);
  return t;
}

// Degenerate homographies: the detector's own fit to four corners on one line
// (a marker seen edge-on: some finite pose comes out, as for any plane
// through the camera centre, and the frame joins), and matrices whose first
// columns are parallel, vanish or are not numbers (no pose: refused).
struct DegenerateHomography {
  const char* label;
  cv::Matx33d H;
  bool refused;
  bool cornersOnOneLine;  // then the detection is left out before its pose is taken
};

cv::Matx33d collinearCornersHomography() {
  april::tag::QuadHomography h;
  h.addCorrespondence(-1, -1, 100, 100);
  h.addCorrespondence(1, -1, 200, 150);
  h.addCorrespondence(1, 1, 300, 200);
  h.addCorrespondence(-1, 1, 400, 250);
  h.compute();
  return h.H;
}

class DegenerateFrameTest : public BuildObservationsTest,
                            public ::testing::WithParamInterface<DegenerateHomography> {};

// One detection without a pose among good ones refuses the whole frame, with a
// message, before anything of it reaches the map; a good frame still joins
// afterwards.
TEST_P(DegenerateFrameTest, IsRefusedBeforeItJoinsTheGraph) {
  AprilTagProcessor& p = *processor_;
  ASSERT_TRUE(p.addFrameToGraph({frontalTag(0, 220), frontalTag(1, 420)}));
  ASSERT_EQ(p.graph.views.size(), 1u);

  april::tag::DetectedTag bad = frontalTag(2, 320);
  bad.homography = GetParam().H;
  if (GetParam().cornersOnOneLine) {
    for (int k = 0; k < 4; ++k) bad.corners[k] = cv::Point2d(100 + 100 * k, 100 + 50 * k);
  }
  testing::internal::CaptureStdout();
  const bool added = p.addFrameToGraph({frontalTag(0, 220), bad});
  cmg::GraphNode view;
  const bool located = p.estimateFramePose({frontalTag(0, 220), bad}, view);
  const std::string out = testing::internal::GetCapturedStdout();
  if (GetParam().refused) {
    EXPECT_FALSE(added);
    EXPECT_FALSE(located);
    EXPECT_NE(out.find("[AprilTagProcessor warn] frame refused: the pose of Tag36h11.2 is not "
                       "finite (degenerate homography)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(p.graph.views.size(), 1u);
    EXPECT_EQ(p.graph.markers.size(), 2u);
  } else {
    EXPECT_TRUE(added);
    EXPECT_TRUE(located && view.pose.allFinite());
  }
  if (GetParam().cornersOnOneLine) {
    EXPECT_NE(out.find("[buildObservations warn] marker Tag36h11.2 dropped: its area is 0 px^2 "
                       "(its corners lie on about one line)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(p.graph.markers.size(), 2u);
  }
  // Whatever happened, the map is finite, and a good frame still joins.
  for (const auto& n : p.graph.markers) EXPECT_TRUE(n.pose.allFinite()) << n.name;
  for (const auto& n : p.graph.views) EXPECT_TRUE(n.pose.allFinite()) << n.name;

  const size_t views = p.graph.views.size();
  ASSERT_TRUE(p.addFrameToGraph({frontalTag(0, 240), frontalTag(3, 440)}));
  EXPECT_EQ(p.graph.views.size(), views + 1);
  for (const auto& n : p.graph.views) EXPECT_TRUE(n.pose.allFinite()) << n.name;
}

INSTANTIATE_TEST_SUITE_P(
    Homographies,
    DegenerateFrameTest,
    ::testing::Values(
        DegenerateHomography{"CollinearCorners", collinearCornersHomography(), false, true},
        DegenerateHomography{"ParallelColumns",
                             cv::Matx33d(100, 200, 320, 50, 100, 240, 0.1, 0.2, 1), true, false},
        DegenerateHomography{"Zero", cv::Matx33d::zeros(), true, false},
        DegenerateHomography{"FirstColumnZero", cv::Matx33d(0, 100, 320, 0, 0, 240, 0, 0, 1), true,
                             false},
        DegenerateHomography{"NotANumber", cv::Matx33d(NAN, 0, 320, 0, 100, 240, 0, 0, 1), true,
                             false}),
    [](const ::testing::TestParamInfo<DegenerateHomography>& info) { return info.param.label; });

}  // namespace
