// The corridor scenes against their own truth: what each frame sees, the
// corners as projections of the true poses plus the noise asked for, the
// walk of each shape (out and back, up the stair), the share of mirrored
// observations that makes them hard, and the layout's building blocks.
#include "scenes/corridor_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "graph/frame_file.h"

namespace {

using hall::Gaze;
using hall::HallOptions;
using hall::HallScene;
using hall::HallShape;

int markerIndexOf(const std::string& name) { return std::stoi(name.substr(name.find('.') + 1)); }

// camera_from_marker from the truth, with the graph's pose operations.
cmg::Pose6 trueObservation(const HallScene& scene, std::size_t frame, const std::string& name) {
  return cmg::matrixToPose(cmg::inversePoseMatrix(scene.world_from_camera[frame]) *
                           cmg::poseToMatrix(scene.world_from_marker[markerIndexOf(name)]));
}

cmg::Corners project(const HallOptions& o, const cmg::Pose6& camera_from_marker) {
  const Eigen::Matrix<double, 3, 4> corners = cmg::markerCorners(o.marker_half_size);
  cmg::Corners pixels;
  for (int k = 0; k < 4; ++k) {
    pixels.col(k) =
        cmg::projectPoint(o.camera, cmg::transformPoint(camera_from_marker, corners.col(k)));
  }
  return pixels;
}

// Height above marker 0's centre: marker 0 hangs upright at the identity,
// so the world's up is its -y.
double heightOf(const cmg::Pose6& world_from_x) { return -world_from_x[4]; }

std::string framesText(const HallScene& scene) {
  std::ostringstream out;
  writeFrames(out, scene.frames);
  return out.str();
}

struct CorridorCase {
  const char* name;
  HallShape shape;
  Gaze gaze;
  double noise;
  int minPerFrame, maxPerFrame;
  // The least share of observations that come back mirrored.
  double mirroredShare;
};

class CorridorShapes : public ::testing::TestWithParam<CorridorCase> {};

// The same seed gives the same scene; every frame sees from minPerFrame to
// maxPerFrame distinct markers, marker 0 among the first frame's; the
// corners lie within the noise of the true poses' projections and scatter
// by it; the walk comes back to where it started; far, oblique markers come
// back mirrored as often as the survey is meant to make them.
TEST_P(CorridorShapes, SeeWhatTheyMayWithinTheNoiseOfTheTruth) {
  const CorridorCase& c = GetParam();
  HallOptions o = hall::corridorOptions(c.shape);
  o.gaze = c.gaze;
  o.pixelNoise = c.noise;
  o.minPerFrame = c.minPerFrame;
  o.maxPerFrame = c.maxPerFrame;
  o.seed = 5;
  if (c.gaze == Gaze::Sideways) {
    // At the wall from 1.5 m, a marker every half metre: two in sight.
    o.width = 3;
    o.markerSpacing = 0.5;
  }
  const HallScene scene = hall::makeHallScene(o);
  EXPECT_EQ(framesText(scene), framesText(hall::makeHallScene(o)));
  HallOptions other = o;
  other.seed = 6;
  EXPECT_NE(framesText(scene), framesText(hall::makeHallScene(other)));

  ASSERT_EQ(scene.frames.size(), scene.world_from_camera.size());
  EXPECT_EQ(static_cast<int>(scene.frames.size()) + scene.skippedFrames, o.frames);
  EXPECT_GT(scene.frames.size(), 0.9 * o.frames);
  EXPECT_EQ(scene.world_from_marker[0], cmg::Pose6::Zero());
  EXPECT_EQ(scene.frames[0][0].name, "Tag36h11.0");

  std::set<std::string> seen;
  double sumSquares = 0, largest = 0;
  int values = 0, mirrored = 0;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    const cmg::FrameObservations& frame = scene.frames[k];
    std::set<std::string> names;
    for (const cmg::MarkerObservation& obs : frame) names.insert(obs.name);
    EXPECT_EQ(names.size(), frame.size()) << k;
    EXPECT_GE(static_cast<int>(frame.size()), o.minPerFrame) << k;
    EXPECT_LE(static_cast<int>(frame.size()), o.maxPerFrame) << k;
    seen.insert(names.begin(), names.end());
    for (const cmg::MarkerObservation& obs : frame) {
      const cmg::Pose6 truth = trueObservation(scene, k, obs.name);
      const cmg::Corners error = obs.corners - project(o, truth);
      sumSquares += error.squaredNorm();
      largest = std::max(largest, error.cwiseAbs().maxCoeff());
      values += 8;
      mirrored += hall::isMirrored(obs.pose, truth) ? 1 : 0;
    }
  }
  EXPECT_NEAR(std::sqrt(sumSquares / values), o.pixelNoise, 0.05 * o.pixelNoise);
  EXPECT_LT(largest, 6 * o.pixelNoise);
  EXPECT_EQ(seen.size(), scene.markerNames.size());
  EXPECT_GE(static_cast<double>(mirrored) * 8 / values, c.mirroredShare);
  const double closing =
      (scene.world_from_camera.back().tail<3>() - scene.world_from_camera.front().tail<3>()).norm();
  EXPECT_LT(closing, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes,
    CorridorShapes,
    ::testing::Values(
        CorridorCase{"CorridorSweeping1px", HallShape::Corridor, Gaze::Sweeping, 1.0, 1, 3, 0.1},
        CorridorCase{"CorridorForward1px", HallShape::Corridor, Gaze::Forward, 1.0, 2, 3, 0.1},
        CorridorCase{"CorridorSideways", HallShape::Corridor, Gaze::Sideways, 0.3, 1, 3, 0},
        CorridorCase{"CorridorLSweeping", HallShape::CorridorL, Gaze::Sweeping, 1.0, 1, 4, 0.1},
        CorridorCase{"StairwellForward", HallShape::Stairwell, Gaze::Forward, 1.0, 1, 3, 0.1},
        CorridorCase{"AislesSweeping", HallShape::Aisles, Gaze::Sweeping, 1.0, 1, 4, 0.1}),
    [](const ::testing::TestParamInfo<CorridorCase>& info) { return info.param.name; });

// The walk climbs a floor and comes back down, and the slab between the
// floors hides each from the other: a camera on the lower floor sees
// nothing of the upper one (whose markers hang at least 2.6 above it).
TEST(CorridorScene, TheStairwellClimbsAFloorAndTheSlabHidesTheOther) {
  HallOptions o = hall::corridorOptions(HallShape::Stairwell);
  o.pixelNoise = 0;
  const HallScene scene = hall::makeHallScene(o);
  double lowest = INFINITY, highest = -INFINITY;
  for (const cmg::Pose6& camera : scene.world_from_camera) {
    lowest = std::min(lowest, heightOf(camera));
    highest = std::max(highest, heightOf(camera));
  }
  EXPECT_GT(highest - lowest, o.floorHeight - 2 * o.heightJitter);
  const double middle = heightOf(scene.world_from_camera[scene.frames.size() / 2]);
  EXPECT_GT(middle, lowest + o.floorHeight - 2 * o.heightJitter);
  int lowerFloorFrames = 0;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    const double camera = heightOf(scene.world_from_camera[k]);
    if (camera > lowest + 0.3) continue;
    ++lowerFloorFrames;
    for (const cmg::MarkerObservation& obs : scene.frames[k]) {
      EXPECT_LT(heightOf(scene.world_from_marker[markerIndexOf(obs.name)]) - camera, 2.2)
          << k << " " << obs.name;
    }
  }
  EXPECT_GT(lowerFloorFrames, 100);
}

// A corridor of its own building blocks: the two side walls' markers face
// into it and alternate from one wall to the other along it, the end walls
// face back into it, and the walk out and back stays inside and turns on a
// crossing two lanes wide.
TEST(CorridorScene, ACorridorsWallsFaceInAndItsMarkersAlternate) {
  using V = Eigen::Vector3d;
  hall::CorridorLayout layout;
  const hall::Points3 centre = {V(0, 0, 0), V(10, 0, 0)};
  hall::addCorridor(layout, centre, 2, 1, true);
  ASSERT_EQ(layout.walls.size(), 4u);
  std::vector<std::pair<double, double>> sideMarkers;  // x, y of the side walls' markers
  for (const hall::LayoutWall& wall : layout.walls) {
    const V middle = (wall.a + wall.b) / 2;
    // Into the corridor: towards its middle line.
    EXPECT_GT(wall.face.dot(V(5, 0, 0) - middle), 0) << wall.a.transpose();
    if (std::abs(wall.a.y() - wall.b.y()) > 1e-9) continue;  // an end wall
    const double length = (wall.b - wall.a).norm();
    for (const double at : wall.markersAt) {
      sideMarkers.emplace_back(wall.a.x() + at * (wall.b.x() - wall.a.x()) / length, wall.a.y());
    }
  }
  std::sort(sideMarkers.begin(), sideMarkers.end());
  ASSERT_GE(sideMarkers.size(), 9u);
  for (std::size_t i = 1; i < sideMarkers.size(); ++i) {
    EXPECT_NEAR(sideMarkers[i].first - sideMarkers[i - 1].first, 1, 1e-9);
    EXPECT_EQ(sideMarkers[i].second, -sideMarkers[i - 1].second);
  }

  const hall::Points3 walk = hall::outAndBack(centre, 0.2);
  ASSERT_EQ(walk.size(), 4u);
  EXPECT_TRUE(walk[0].isApprox(V(0, -0.2, 0)));
  EXPECT_TRUE(walk[1].isApprox(V(10, -0.2, 0)));
  EXPECT_TRUE(walk[2].isApprox(V(10, 0.2, 0)));
  EXPECT_TRUE(walk[3].isApprox(V(0, 0.2, 0)));
}

TEST(CorridorScene, RefusesWhatDescribesNoCorridor) {
  HallOptions rectangle;
  EXPECT_THROW(hall::corridorLayout(rectangle), std::invalid_argument);
  HallOptions shortOne = hall::corridorOptions(HallShape::Corridor);
  shortOne.length = 3;
  EXPECT_THROW(hall::makeHallScene(shortOne), std::invalid_argument);
  EXPECT_THROW(hall::makeLayoutScene(hall::CorridorLayout{}, shortOne), std::invalid_argument);
  EXPECT_FALSE(hall::isCorridorShape(HallShape::OutAndBack));
  HallShape shape = HallShape::Rectangle;
  EXPECT_TRUE(hall::parseHallShape("corridor-l", shape));
  EXPECT_EQ(shape, HallShape::CorridorL);
  Gaze gaze = Gaze::Forward;
  EXPECT_TRUE(hall::parseGaze("sweeping", gaze));
  EXPECT_FALSE(hall::parseGaze("up", gaze));
  EXPECT_EQ(gaze, Gaze::Sweeping);
}

}  // namespace
