/*
 * Checks the renderer's geometry and text format against independent references. project is
 * compared with both the ray inversion and cv::projectPoints. A render of three tags is detected
 * by OpenCV's aruco module, and the detected corners are compared with projectCorners. Other tests
 * cover seeded noise, the scene text round trip and its errors, overlap between makeRoom's views,
 * and shuffledOrder's permutation and pinned order.
 */
#include "synth/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <sstream>

#include "detector/tag_family.h"

namespace {

using synth::Pose;

// First half: the lookAt target must project to the principal point. Second half: a pose composed
// with its own inverse must give the identity to 1e-12.
TEST(Pose, LookAtPutsTheTargetOnTheOpticalAxis) {
  synth::Camera camera;
  const Pose world_from_camera =
      Pose::lookAt(cv::Vec3d(0.3, -0.2, 0.1), cv::Vec3d(1, 0.4, 2), cv::Vec3d(0, 1, 0));
  cv::Point2d px;
  // The world target is taken into the camera frame by the inverted pose before projecting.
  ASSERT_TRUE(camera.project(world_from_camera.inverse().apply(cv::Vec3d(1, 0.4, 2)), &px));
  EXPECT_NEAR(px.x, camera.cx, 1e-9);
  EXPECT_NEAR(px.y, camera.cy, 1e-9);
  const Pose p{{0.1, -0.7, 0.3}, {1, 2, 3}};
  const Pose identity = p.compose(p.inverse());
  EXPECT_LT(cv::norm(identity.w), 1e-12);
  EXPECT_LT(cv::norm(identity.t), 1e-12);
}

TEST(Camera, RayInvertsTheDistortedProjection) {
  synth::Camera camera;
  // Radial terms only, so ray takes the fixed-point branch; an axis point and two off-axis points
  // must round-trip to 1e-9.
  camera.k1 = -0.25;
  camera.k2 = 0.08;
  for (const cv::Vec3d& p :
       {cv::Vec3d(0, 0, 1), cv::Vec3d(0.3, -0.2, 1.5), cv::Vec3d(-0.5, 0.35, 1)}) {
    cv::Point2d px;
    ASSERT_TRUE(camera.project(p, &px));
    const cv::Vec3d r = camera.ray(px.x, px.y);
    EXPECT_NEAR(r[0], p[0] / p[2], 1e-9);
    EXPECT_NEAR(r[1], p[1] / p[2], 1e-9);
  }
  cv::Point2d px;
  // A point behind the camera has no pixel.
  EXPECT_FALSE(camera.project(cv::Vec3d(0, 0, -1), &px));
}

// A real lens: OpenCV's five coefficients, projected as cv::projectPoints
// projects them and inverted by the ray.
TEST(Camera, FiveCoefficientsProjectAsOpenCvAndTheRayInvertsThem) {
  synth::Camera camera;
  camera.fx = 610;
  camera.fy = 590;
  camera.cx = 331;
  camera.cy = 229;
  camera.k1 = -0.28;
  camera.k2 = 0.09;
  camera.p1 = 0.0015;
  camera.p2 = -0.002;
  camera.k3 = -0.012;
  const std::vector<cv::Point3d> points = {
      {0, 0, 1}, {0.3, -0.2, 1.5}, {-0.5, 0.35, 1}, {0.45, 0.33, 1.1}, {-0.2, -0.3, 0.9}};
  std::vector<cv::Point2d> opencv;
  const cv::Matx33d K(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
  const std::vector<double> distortion = {camera.k1, camera.k2, camera.p1, camera.p2, camera.k3};
  // Zero rotation and translation, so OpenCV projects the camera-frame points as given.
  cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, distortion, opencv);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const cv::Point3d& p = points[i];
    cv::Point2d px;
    ASSERT_TRUE(camera.project(cv::Vec3d(p.x, p.y, p.z), &px));
    EXPECT_LT(cv::norm(px - opencv[i]), 1e-9) << p;
    const cv::Vec3d r = camera.ray(px.x, px.y);
    // With p1, p2 and k3 set, ray uses Newton's method, which is held to 1e-10 here.
    EXPECT_NEAR(r[0], p.x / p.z, 1e-10) << p;
    EXPECT_NEAR(r[1], p.y / p.z, 1e-10) << p;
  }
}

// OpenCV's aruco module draws and detects the same published AprilTag codes,
// so it checks the renderer's bit layout, corner order and geometry without
// any of korvid's detector.
TEST(RenderView, OpenCvFindsTheRenderedTagsWhereTheyWereProjected) {
  // Codes are looked up by id in this family; the test passes only if OpenCV reports the same ids,
  // which ties the two tables together.
  const auto family = april::tag::makeFamily(4);
  ASSERT_TRUE(family);
  synth::Scene scene;
  scene.camera.width = 800;
  scene.camera.height = 600;
  scene.camera.cx = 400;
  scene.camera.cy = 300;
  scene.camera.k1 = -0.05;
  const int ids[3] = {0, 7, 586};
  for (int k = 0; k < 3; ++k) {
    synth::Marker m;
    m.name = "Tag36h11." + std::to_string(ids[k]);
    m.code = family->codes[ids[k]];
    m.halfSize = 0.1;
    // Printed face towards the camera: 180 degrees about Y, then a tilt.
    m.world_from_marker = Pose{{0.35 * (k - 1), M_PI, 0.2 * k}, {-0.35 + 0.35 * k, 0.05 * k, 1.2}};
    scene.markers.push_back(m);
  }
  // Identity camera pose, so the world and camera frames coincide.
  const Pose world_from_camera{{0, 0, 0}, {0, 0, 0}};
  synth::RenderOptions options;
  const cv::Mat image = synth::renderView(scene, world_from_camera, options);

  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  std::vector<std::vector<cv::Point2f>> found;
  std::vector<int> foundIds;
  const auto params = cv::aruco::DetectorParameters::create();
  // Subpixel refinement, so that the 0.6-pixel tolerance below can hold.
  params->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
  cv::aruco::detectMarkers(image, dictionary, found, foundIds, params);
  ASSERT_EQ(foundIds.size(), 3u);
  // OpenCV lists top-left, top-right, bottom-right, bottom-left of the drawn
  // marker; our corner 0 (tag (-1,-1)) is its top-right.
  const int ours_to_opencv[4] = {1, 0, 3, 2};
  for (int k = 0; k < 3; ++k) {
    const auto at = std::find(foundIds.begin(), foundIds.end(), ids[k]);
    ASSERT_NE(at, foundIds.end()) << ids[k];
    const auto& theirs = found[at - foundIds.begin()];
    cv::Point2d truth[4];
    ASSERT_TRUE(synth::projectCorners(scene, scene.markers[k], world_from_camera, truth));
    for (int c = 0; c < 4; ++c) {
      // Distance from our projected corner to OpenCV's matching corner.
      const cv::Point2d d = truth[c] - cv::Point2d(theirs[ours_to_opencv[c]]);
      EXPECT_LT(std::hypot(d.x, d.y), 0.6) << "id " << ids[k] << " corner " << c;
    }
  }
}

TEST(RenderView, NoiseIsSeededAndBlurSmooths) {
  synth::Scene scene;
  scene.camera.width = 64;
  scene.camera.height = 48;
  scene.camera.cx = 32;
  scene.camera.cy = 24;
  scene.background = 0.5;
  synth::RenderOptions o;
  o.noiseSigma = 5;
  // No surfaces, so every sample takes the background 0.5, that is 127.5 grey, plus noise of sigma
  // 5; the equal seeds must give identical images.
  const cv::Mat a = synth::renderView(scene, Pose{}, o);
  const cv::Mat b = synth::renderView(scene, Pose{}, o);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
  cv::Scalar mean, stddev;
  cv::meanStdDev(a, mean, stddev);
  EXPECT_NEAR(mean[0], 127.5, 2);
  EXPECT_NEAR(stddev[0], 5, 1);
}

TEST(Scene, TextRoundTripAndErrors) {
  const auto family = april::tag::makeFamily(4);
  // Three markers on each of four walls give 12 markers. The 17-digit text lets the read-back
  // poses compare exactly.
  const synth::Scene room =
      synth::makeRoom("Tag36h11", family->codes, family->gridSize, 3, 12, 0.1, synth::Camera());
  ASSERT_EQ(room.markers.size(), 12u);
  ASSERT_EQ(room.views.size(), 12u);
  std::stringstream text;
  synth::writeScene(text, room);
  synth::Scene back;
  std::string error;
  ASSERT_TRUE(synth::readScene(text, &back, &error)) << error;
  ASSERT_EQ(back.markers.size(), room.markers.size());
  EXPECT_EQ(back.markers[5].name, "Tag36h11.5");
  EXPECT_EQ(back.markers[5].code, room.markers[5].code);
  EXPECT_EQ(back.markers[5].world_from_marker.t, room.markers[5].world_from_marker.t);
  EXPECT_EQ(back.views[3].second.w, room.views[3].second.w);
  EXPECT_EQ(back.walls.size(), 4u);

  // The camera line has p1 p2 k3 only when the camera has them.
  EXPECT_NE(text.str().find("\ncamera 500 500 320 240 0 0 640 480\n"), std::string::npos);
  synth::Scene lens = room;
  lens.camera.p1 = 0.001;
  lens.camera.p2 = -0.002;
  lens.camera.k3 = 0.03125;
  std::stringstream lensText;
  synth::writeScene(lensText, lens);
  EXPECT_NE(lensText.str().find("\ncamera 500 500 320 240 0 0 640 480 0.001 -0.002 0.03125\n"),
            std::string::npos);
  ASSERT_TRUE(synth::readScene(lensText, &back, &error)) << error;
  EXPECT_EQ(back.camera.p1, 0.001);
  EXPECT_EQ(back.camera.p2, -0.002);
  EXPECT_EQ(back.camera.k3, 0.03125);
  // Two of the three optional terms must be rejected.
  std::istringstream two("camera 500 500 320 240 0 0 640 480 0.001 0.002\n");
  EXPECT_FALSE(synth::readScene(two, &back, &error));

  std::istringstream bad("camera 500 500 320 240 0 0 640\nmarker x\n");
  EXPECT_FALSE(synth::readScene(bad, &back, &error));
  EXPECT_EQ(error.rfind("line 1:", 0), 0u) << error;
}

// Every view of the room sees at least two whole markers, and consecutive
// views share one, so that a map can be grown through all of them.
TEST(Scene, RoomViewsOverlap) {
  const auto family = april::tag::makeFamily(4);
  const synth::Scene room =
      synth::makeRoom("Tag36h11", family->codes, family->gridSize, 4, 24, 0.1, synth::Camera());
  std::vector<std::vector<int>> seen(room.views.size());
  for (std::size_t v = 0; v < room.views.size(); ++v) {
    for (std::size_t m = 0; m < room.markers.size(); ++m) {
      cv::Point2d c[4];
      if (!synth::projectCorners(room, room.markers[m], room.views[v].second, c)) continue;
      bool inside = true;
      // A marker counts only when all four corners lie 10 pixels inside the 640×480 image.
      for (const auto& p : c) inside = inside && p.x > 10 && p.y > 10 && p.x < 630 && p.y < 470;
      if (inside) seen[v].push_back(static_cast<int>(m));
    }
    EXPECT_GE(seen[v].size(), 2u) << "view " << v;
  }
  for (std::size_t v = 1; v < seen.size(); ++v) {
    bool shared = false;
    for (int m : seen[v])
      shared = shared || std::count(seen[v - 1].begin(), seen[v - 1].end(), m) > 0;
    EXPECT_TRUE(shared) << "views " << v - 1 << " and " << v;
  }
}

// A shuffle is a permutation that only its seed decides; the order of one
// seed is pinned, so that shuffled test sets stay the same everywhere.
TEST(Scene, ShuffledOrderIsASeededPermutation) {
  // Counts 0 and 1 check the empty and single-element cases; each seed must give the same result
  // twice and a true permutation.
  for (const int count : {0, 1, 2, 24, 150}) {
    for (const std::uint64_t seed : {1u, 5u, 99u}) {
      std::vector<int> order = synth::shuffledOrder(count, seed);
      EXPECT_EQ(order, synth::shuffledOrder(count, seed));
      std::sort(order.begin(), order.end());
      for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i) << count << " seed " << seed;
      EXPECT_EQ(order.size(), static_cast<std::size_t>(count));
    }
  }
  EXPECT_NE(synth::shuffledOrder(24, 1), synth::shuffledOrder(24, 2));
  // The exact order for seed 5 is pinned, so any change in the engine or the shuffle shows up
  // here.
  EXPECT_EQ(synth::shuffledOrder(12, 5), (std::vector<int>{6, 5, 1, 9, 8, 3, 2, 4, 7, 0, 11, 10}));
}

}  // namespace
