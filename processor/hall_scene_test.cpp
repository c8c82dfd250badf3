// The closed-corridor scene: what each frame sees, corners and poses against
// the truth (through the graph's own pose operations), the mirror ambiguity,
// and the two tools that write and score such a hall.
#include "scenes/hall_scene.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "graph/frame_file.h"
#include "graph/graph_state.h"
#include "scenes/corridor_scene.h"
#include "scenes/map_score.h"
#include "testing/subprocess.h"

namespace {

using hall::HallOptions;
using hall::HallScene;

HallOptions hallOf(int markers, int frames, double noise, unsigned seed = 1) {
  HallOptions o;
  o.markers = markers;
  o.frames = frames;
  o.pixelNoise = noise;
  o.seed = seed;
  return o;
}

// How far the camera's heading turns over the walk, radians, signed: marker
// 0 hangs upright, so the world's up is its -y.
double headingTurn(const HallScene& scene) {
  double turn = 0, previous = 0;
  for (std::size_t k = 0; k < scene.world_from_camera.size(); ++k) {
    const Eigen::Vector3d forward =
        cmg::rotationFromVector(scene.world_from_camera[k].head<3>()).col(2);
    const double heading = std::atan2(forward.x(), forward.z());
    if (k > 0) turn += std::remainder(heading - previous, 2 * M_PI);
    previous = heading;
  }
  return turn;
}

int markerIndexOf(const std::string& name) { return std::stoi(name.substr(name.find('.') + 1)); }

// camera_from_marker from the truth, with the graph's pose operations.
cmg::Pose6 trueObservation(const HallScene& scene, std::size_t frame, const std::string& name) {
  return cmg::matrixToPose(cmg::inversePoseMatrix(scene.world_from_camera[frame]) *
                           cmg::poseToMatrix(scene.world_from_marker[markerIndexOf(name)]));
}

cmg::Corners project(const cmg::CameraModel& camera, double s, const cmg::Pose6& cameraFromMarker) {
  const Eigen::Matrix<double, 3, 4> corners = cmg::markerCorners(s);
  cmg::Corners pixels;
  for (int k = 0; k < 4; ++k) {
    pixels.col(k) =
        cmg::projectPoint(camera, cmg::transformPoint(cameraFromMarker, corners.col(k)));
  }
  return pixels;
}

cmg::NamedPoses named(const std::string& prefix, const hall::PoseList& poses) {
  cmg::NamedPoses out;
  for (std::size_t i = 0; i < poses.size(); ++i) out[prefix + std::to_string(i)] = poses[i];
  return out;
}

TEST(HallScene, TheSameSeedGivesTheSameHall) {
  const HallScene a = hall::makeHallScene(hallOf(60, 500, 0.3, 7));
  const HallScene b = hall::makeHallScene(hallOf(60, 500, 0.3, 7));
  const HallScene c = hall::makeHallScene(hallOf(60, 500, 0.3, 8));
  std::ostringstream fa, fb, fc;
  writeFrames(fa, a.frames);
  writeFrames(fb, b.frames);
  writeFrames(fc, c.frames);
  EXPECT_EQ(fa.str(), fb.str());
  EXPECT_NE(fa.str(), fc.str());
  EXPECT_EQ(a.world_from_marker, b.world_from_marker);
  EXPECT_EQ(a.world_from_camera, b.world_from_camera);
}

// Every frame sees two to five distinct markers, every marker is seen, the
// world frame is marker 0's, and the camera turns round the loop once and
// comes back to where it started.
TEST(HallScene, EveryFrameSeesTwoToFiveMarkersOnOneWalkRoundTheLoop) {
  const HallOptions cases[] = {hallOf(20, 100, 0.3), hallOf(60, 500, 0.3), hallOf(200, 2000, 0.3),
                               [] {
                                 HallOptions o = hallOf(40, 300, 0);
                                 o.length = 14;
                                 o.depth = 9;
                                 o.width = 3;
                                 return o;
                               }()};
  for (const HallOptions& o : cases) {
    const std::string what = std::to_string(o.markers) + ":" + std::to_string(o.frames);
    const HallScene scene = hall::makeHallScene(o);
    ASSERT_EQ(scene.frames.size(), scene.world_from_camera.size()) << what;
    EXPECT_EQ(static_cast<int>(scene.frames.size()) + scene.skippedFrames, o.frames) << what;
    EXPECT_GT(scene.frames.size(), 0.7 * o.frames) << what;
    EXPECT_EQ(scene.world_from_marker[0], cmg::Pose6::Zero()) << what;
    EXPECT_EQ(scene.markerNames[0], "Tag36h11.0") << what;

    std::set<std::string> seen;
    for (const cmg::FrameObservations& frame : scene.frames) {
      std::set<std::string> names;
      for (const cmg::MarkerObservation& obs : frame) names.insert(obs.name);
      EXPECT_EQ(names.size(), frame.size()) << what;
      EXPECT_GE(frame.size(), 2u) << what;
      EXPECT_LE(frame.size(), 5u) << what;
      seen.insert(names.begin(), names.end());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(o.markers)) << what;
    bool firstSeesMarker0 = false;
    for (const cmg::MarkerObservation& obs : scene.frames[0]) {
      firstSeesMarker0 = firstSeesMarker0 || obs.name == "Tag36h11.0";
    }
    EXPECT_TRUE(firstSeesMarker0) << what;

    // Marker 0 hangs upright, so the world's up is its -y; the camera's
    // heading about it must add up to one full turn.
    const double turn = headingTurn(scene);
    EXPECT_NEAR(std::abs(turn), 2 * M_PI, 1.0) << what;
    const double closing =
        (scene.world_from_camera.back().tail<3>() - scene.world_from_camera.front().tail<3>())
            .norm();
    EXPECT_LT(closing, 2.0) << what;
  }
}

// The other shapes: the same seed gives the same hall, every frame sees the
// markers it may, marker 0 is the world frame and the first frame's, the
// corners are the projections of the true poses, and the walk comes back to
// where it started. Both shapes of two loops turn as much one way as the
// other.
TEST(HallScene, OtherShapesWalkTheirLoopAndSeeWhatTheyMay) {
  struct Case {
    hall::HallShape shape;
    double look;
    int minPerFrame, maxPerFrame;
    double turns;  // full turns of the camera's heading over the walk
  };
  const Case cases[] = {{hall::HallShape::OutAndBack, 0, 2, 5, 1},
                        {hall::HallShape::OutAndBack, 90, 1, 6, 1},
                        {hall::HallShape::FigureEight, 0, 1, 6, 0},
                        {hall::HallShape::TwoLoops, 0, 2, 5, 0}};
  for (const Case& c : cases) {
    HallOptions o = hallOf(80, 400, 0);
    o.shape = c.shape;
    o.lookDeg = c.look;
    o.minPerFrame = c.minPerFrame;
    o.maxPerFrame = c.maxPerFrame;
    const std::string what =
        std::string(hall::hallShapeName(c.shape)) + " " + std::to_string(static_cast<int>(c.look));
    const HallScene scene = hall::makeHallScene(o);
    std::ostringstream a, b;
    writeFrames(a, scene.frames);
    writeFrames(b, hall::makeHallScene(o).frames);
    EXPECT_EQ(a.str(), b.str()) << what;
    ASSERT_EQ(scene.frames.size(), scene.world_from_camera.size()) << what;
    EXPECT_GT(scene.frames.size(), 0.8 * o.frames) << what;
    EXPECT_EQ(scene.world_from_marker[0], cmg::Pose6::Zero()) << what;
    EXPECT_EQ(scene.frames[0][0].name, "Tag36h11.0") << what;
    for (std::size_t k = 0; k < scene.frames.size(); ++k) {
      const cmg::FrameObservations& frame = scene.frames[k];
      EXPECT_GE(frame.size(), static_cast<std::size_t>(c.minPerFrame)) << what;
      EXPECT_LE(frame.size(), static_cast<std::size_t>(c.maxPerFrame)) << what;
      for (const cmg::MarkerObservation& obs : frame) {
        const cmg::Corners exact =
            project(o.camera, o.marker_half_size, trueObservation(scene, k, obs.name));
        EXPECT_LT((exact - obs.corners).cwiseAbs().maxCoeff(), 1e-6) << what << " " << obs.name;
      }
    }
    const double turn = headingTurn(scene);
    EXPECT_NEAR(std::abs(turn), 2 * M_PI * c.turns, 1.5) << what;
    const double closing =
        (scene.world_from_camera.back().tail<3>() - scene.world_from_camera.front().tail<3>())
            .norm();
    EXPECT_LT(closing, 2.0) << what;
  }
  hall::HallShape shape = hall::HallShape::Rectangle;
  EXPECT_TRUE(hall::parseHallShape("figure-eight", shape));
  EXPECT_EQ(shape, hall::HallShape::FigureEight);
  EXPECT_FALSE(hall::parseHallShape("circle", shape));
  EXPECT_EQ(shape, hall::HallShape::FigureEight);
}

// Without noise the corners are the projections of the true poses, and the
// pose from the homography of those corners is the true one (an exact
// homography leaves no ambiguity to resolve; neither pose is mirrored).
TEST(HallScene, ExactCornersReprojectAndGiveTheTruePose) {
  const HallOptions o = hallOf(60, 500, 0);
  const HallScene scene = hall::makeHallScene(o);
  int checked = 0;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    for (const cmg::MarkerObservation& obs : scene.frames[k]) {
      const cmg::Pose6 truth = trueObservation(scene, k, obs.name);
      const cmg::Corners exact = project(o.camera, o.marker_half_size, truth);
      ASSERT_LT((obs.corners - exact).cwiseAbs().maxCoeff(), 1e-9) << k << " " << obs.name;
      ASSERT_LT(hall::rotationAngleBetween(obs.pose, truth), 1e-7) << k << " " << obs.name;
      ASSERT_LT((obs.pose.tail<3>() - truth.tail<3>()).norm(), 1e-7) << k << " " << obs.name;
      ASSERT_FALSE(hall::isMirrored(obs.pose, truth));
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

// The mirror of a small distant marker casts nearly the same corners while
// its rotation is twice the angle off the line of sight away from the truth.
TEST(HallScene, TheMirroredPoseCastsNearlyTheSameCorners) {
  const cmg::CameraModel camera;
  const Eigen::Vector3d centre(0.4, -0.3, 5);
  const Eigen::Vector3d towardsCamera = -centre.normalized();
  const Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(towardsCamera).normalized();
  Eigen::Matrix3d facing;
  facing << x, towardsCamera.cross(x), towardsCamera;
  for (const double degrees : {20.0, 45.0, 70.0}) {
    const double angle = degrees * M_PI / 180;
    const Eigen::AngleAxisd tilt(angle, Eigen::Vector3d(1, 2, 0).normalized());
    const Eigen::AngleAxisd pose((facing * tilt.toRotationMatrix()));
    cmg::Pose6 truth;
    truth << pose.angle() * pose.axis(), centre;
    const cmg::Pose6 mirror = hall::mirroredPose(truth);
    EXPECT_NEAR(hall::rotationAngleBetween(truth, mirror), 2 * angle, 1e-9) << degrees;
    EXPECT_EQ(mirror.tail<3>(), truth.tail<3>());
    const double pixels =
        (project(camera, 0.1, truth) - project(camera, 0.1, mirror)).colwise().norm().maxCoeff();
    EXPECT_LT(pixels, 0.5) << degrees;
    EXPECT_TRUE(hall::isMirrored(mirror, truth)) << degrees;
    EXPECT_FALSE(hall::isMirrored(truth, truth)) << degrees;
  }
}

// With noise the corners scatter by the given sigma, and on a long hall some
// observation comes back mirrored, as it does from real images.
TEST(HallScene, NoisyCornersScatterBySigmaAndSomePosesComeBackMirrored) {
  const HallOptions o = hallOf(60, 500, 0.3);
  const HallScene scene = hall::makeHallScene(o);
  double sumSquares = 0;
  int values = 0, mirrored = 0;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    for (const cmg::MarkerObservation& obs : scene.frames[k]) {
      const cmg::Pose6 truth = trueObservation(scene, k, obs.name);
      sumSquares += (obs.corners - project(o.camera, o.marker_half_size, truth)).squaredNorm();
      values += 8;
      mirrored += hall::isMirrored(obs.pose, truth) ? 1 : 0;
    }
  }
  EXPECT_NEAR(std::sqrt(sumSquares / values), 0.3, 0.015);
  EXPECT_GT(mirrored, 0);
}

// Adjusted from the truth, exact observations stay at the truth.
TEST(HallScene, TheFloorOfANoiseFreeHallIsTheTruth) {
  const HallOptions o = hallOf(20, 100, 0);
  const HallScene scene = hall::makeHallScene(o);
  const cmg::NamedPoses markers = named("Tag36h11.", scene.world_from_marker);
  const cmg::NamedPoses views = named("v", scene.world_from_camera);
  cmg::GraphSettings graphSettings;
  graphSettings.verbose = false;
  const cmg::GrowthSettings growth;
  cmg::CMGraph floor;
  std::string error;
  ASSERT_TRUE(cmg::adjustAtTruth(scene.frames, markers, views, graphSettings, growth, floor, error))
      << error;
  const cmg::MapScore score = cmg::scoreMap(floor, markers, "Tag36h11.0", &views);
  EXPECT_EQ(score.mappedMarkers, 20);
  EXPECT_EQ(score.mappedViews, static_cast<int>(scene.frames.size()));
  EXPECT_LT(score.maxPositionError, 1e-6);
  EXPECT_LT(score.meanRotationErrorDeg, 1e-5);
  EXPECT_LT(score.maxViewPositionError, 1e-6);
}

std::map<std::string, double> keyValues(const std::string& text) {
  std::map<std::string, double> values;
  std::istringstream in(text);
  std::string key;
  double value;
  while (in >> key >> value) values[key] = value;
  return values;
}

// korvid-make-hall writes what korvid and korvid-score read, and the floor
// itself scored as the map is its own floor.
TEST(HallTools, MakeHallWritesWhatScoreReads) {
  korvid_testing::TempDir dir;
  const korvid_testing::ProcessResult made = korvid_testing::runProcess(
      {korvid_testing::builtPath("processor/korvid-make-hall"), "--markers", "20", "--frames=100",
       "--noise=0.25", "--seed", "3", "--truth", "truth.txt", "--views=views.txt", "--ini",
       "korvid.ini", "frames.txt"},
      dir.path(), {});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.rfind("hall 7 x 3.5, width 2.5: 20 markers, ", 0), 0u) << made.out;
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("korvid.ini")),
            "input=frames.txt\noutput=map.txt\nmarker_half_size=0.1\n"
            "fixed_marker_name=Tag36h11.0\nsigma_u=0.25\nfx=500\nfy=500\ncx=320\ncy=240\n");

  std::ifstream framesIn(dir.file("frames.txt"));
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  ASSERT_TRUE(readFrames(framesIn, frames, error)) << error;
  cmg::NamedPoses markers, views;
  ASSERT_TRUE(cmg::readNamedPosesFile(dir.file("truth.txt"), markers, error)) << error;
  ASSERT_TRUE(cmg::readNamedPosesFile(dir.file("views.txt"), views, error)) << error;
  EXPECT_EQ(markers.size(), 20u);
  EXPECT_EQ(views.size(), frames.size());
  const HallScene scene = hall::makeHallScene(hallOf(20, 100, 0.25, 3));
  EXPECT_EQ(markers, named("Tag36h11.", scene.world_from_marker));

  cmg::GraphSettings graphSettings;
  graphSettings.verbose = false;
  cmg::GrowthSettings growth;
  growth.sigma_u = 0.25;
  cmg::CMGraph floor;
  ASSERT_TRUE(cmg::adjustAtTruth(frames, markers, views, graphSettings, growth, floor, error))
      << error;
  ASSERT_TRUE(cmg::writeGraphStateFile(floor, dir.file("map.txt"), error)) << error;

  const korvid_testing::ProcessResult scored = korvid_testing::runProcess(
      {korvid_testing::builtPath("graph/korvid-score"), "map.txt", "truth.txt", "--frames",
       "frames.txt", "--views=views.txt", "--sigma-u=0.25"},
      dir.path(), {});
  ASSERT_EQ(scored.status, 0) << scored.err;
  std::map<std::string, double> values = keyValues(scored.out);
  EXPECT_EQ(values["markers_mapped"], 20) << scored.out;
  EXPECT_EQ(values["markers_missing"], 0) << scored.out;
  EXPECT_EQ(values["views_mapped"], static_cast<double>(frames.size())) << scored.out;
  EXPECT_GT(values["mean_position_error"], 0) << scored.out;
  EXPECT_NEAR(values["mean_position_error"], values["floor_mean_position_error"],
              1e-5 * values["mean_position_error"])
      << scored.out;
  EXPECT_NEAR(values["ratio_mean_position_error"], 1, 1e-5) << scored.out;
  EXPECT_NEAR(values["mean_nees"], values["floor_mean_nees"], 1e-5 * values["mean_nees"])
      << scored.out;
}

// The corridors through korvid-make-hall: the options given over the
// shape's own defaults, the gaze by name; --depth, the rectangle's, and a
// gaze of another name are refused.
TEST(HallTools, MakeHallWritesCorridorsWithTheirOwnDefaults) {
  korvid_testing::TempDir dir;
  const auto makeHall = [&dir](std::vector<std::string> args) {
    args.insert(args.begin(), korvid_testing::builtPath("processor/korvid-make-hall"));
    return korvid_testing::runProcess(args, dir.path(), {});
  };
  const korvid_testing::ProcessResult made =
      makeHall({"--shape", "stairwell", "--frames", "300", "--noise=1", "--gaze", "forward",
                "--seed", "4", "--truth", "truth.txt", "frames.txt"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.rfind("stairwell, walk 136, ", 0), 0u) << made.out;
  HallOptions o = hall::corridorOptions(hall::HallShape::Stairwell);
  o.frames = 300;
  o.pixelNoise = 1;
  o.gaze = hall::Gaze::Forward;
  o.seed = 4;
  const HallScene scene = hall::makeHallScene(o);
  std::ostringstream expected;
  writeFrames(expected, scene.frames);
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("frames.txt")), expected.str());
  cmg::NamedPoses markers;
  std::string error;
  ASSERT_TRUE(cmg::readNamedPosesFile(dir.file("truth.txt"), markers, error)) << error;
  EXPECT_EQ(markers, named("Tag36h11.", scene.world_from_marker));

  const auto depth = makeHall({"--shape", "corridor", "--length", "30", "--depth", "3", "x.txt"});
  EXPECT_EQ(depth.status, 2);
  EXPECT_NE(depth.err.find("--depth is the rectangle's only"), std::string::npos) << depth.err;
  const auto gaze = makeHall({"--shape", "aisles", "--gaze", "up", "x.txt"});
  EXPECT_EQ(gaze.status, 2);
  EXPECT_NE(gaze.err.find("--gaze must be forward, sideways or sweeping"), std::string::npos)
      << gaze.err;
}

}  // namespace

namespace {

// korvid-score refuses what would give numbers of nothing: a truth of no
// marker (every mean over nothing, printed as 0), and frames of another
// scene whose names match (a floor of that scene, and a ratio against it).
TEST(HallTools, ScoreRefusesAnEmptyTruthAndFramesOfAnotherScene) {
  korvid_testing::TempDir dir;
  const auto makeHall = [&dir](std::vector<std::string> args) {
    args.insert(args.begin(), korvid_testing::builtPath("processor/korvid-make-hall"));
    return korvid_testing::runProcess(args, dir.path(), {});
  };
  ASSERT_EQ(makeHall({"--markers", "20", "--frames=60", "--noise=0.25", "--seed", "3", "--truth",
                      "truth.txt", "--views=views.txt", "frames.txt"})
                .status,
            0);
  // The same names in a wider hall.
  ASSERT_EQ(makeHall({"--markers", "20", "--frames=60", "--noise=0.25", "--seed", "3", "--width",
                      "3.5", "other.txt"})
                .status,
            0);
  std::ifstream framesIn(dir.file("frames.txt"));
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  ASSERT_TRUE(readFrames(framesIn, frames, error)) << error;
  cmg::NamedPoses markers, views;
  ASSERT_TRUE(cmg::readNamedPosesFile(dir.file("truth.txt"), markers, error)) << error;
  ASSERT_TRUE(cmg::readNamedPosesFile(dir.file("views.txt"), views, error)) << error;
  cmg::GraphSettings graphSettings;
  graphSettings.verbose = false;
  cmg::GrowthSettings growth;
  cmg::CMGraph floor;
  ASSERT_TRUE(cmg::adjustAtTruth(frames, markers, views, graphSettings, growth, floor, error))
      << error;
  ASSERT_TRUE(cmg::writeGraphStateFile(floor, dir.file("map.txt"), error)) << error;

  const auto score = [&dir](std::vector<std::string> args) {
    args.insert(args.begin(), korvid_testing::builtPath("graph/korvid-score"));
    return korvid_testing::runProcess(args, dir.path(), {});
  };
  const auto same = score({"map.txt", "truth.txt", "--frames", "frames.txt", "--views=views.txt"});
  EXPECT_EQ(same.status, 0) << same.err;
  const auto other = score({"map.txt", "truth.txt", "--frames", "other.txt", "--views=views.txt"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("korvid-score: the frames do not fit the truth: reprojection RMS "),
            std::string::npos)
      << other.err;
  EXPECT_EQ(other.out.find("ratio_"), std::string::npos) << other.out;

  dir.write("empty.txt", "# no marker\n");
  const auto empty = score({"map.txt", "empty.txt"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "korvid-score: empty.txt holds no marker: there is nothing to score\n");
  EXPECT_EQ(empty.out, "");
}

}  // namespace
