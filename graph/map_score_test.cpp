// The map scorer: errors against a known truth, the NEES of known
// covariances, the truth file reader and the floor's refusals.
#include "scenes/map_score.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <sstream>

#include "graph/graph_state.h"
#include "scenes/synthetic_scene.h"
#include "testing/poses.h"
#include "testing/subprocess.h"

namespace cmg {
namespace {

using korvid_testing::pose6;

// Ten markers in a row, marker 0 at the identity, each slightly turned.
NamedPoses rowOfMarkers() {
  NamedPoses truth;
  for (int i = 0; i < 10; ++i) {
    truth["Tag36h11." + std::to_string(i)] =
        i == 0 ? Pose6::Zero() : pose6(0.05 * i, -0.02 * i, 0.1, 0.4 * i, 0.1 * (i % 3), 0.02 * i);
  }
  return truth;
}

CMGraph mapOf(const NamedPoses& poses, const Matrix6& covariance) {
  CMGraph map;
  map.settings.verbose = false;
  for (const auto& [name, pose] : poses) map.newMarker(name, pose, covariance);
  return map;
}

TEST(MapScore, TheTruthScoresZero) {
  const NamedPoses truth = rowOfMarkers();
  const MapScore score = scoreMap(mapOf(truth, 0.01 * Matrix6::Identity()), truth, "Tag36h11.0");
  EXPECT_EQ(score.truthMarkers, 10);
  EXPECT_EQ(score.mappedMarkers, 10);
  EXPECT_EQ(score.missingMarkers, 0);
  EXPECT_EQ(score.unknownMarkers, 0);
  EXPECT_EQ(score.meanPositionError, 0);
  EXPECT_EQ(score.maxPositionError, 0);
  EXPECT_LT(score.meanRotationErrorDeg, 1e-6);
  EXPECT_EQ(score.meanNees, 0);
  EXPECT_EQ(score.neesMarkers, 9);  // all but the fixed marker
}

// Known changes of the map give known errors: a shift of every marker, a
// shift or a turn of one, a marker left out, a marker the truth lacks.
TEST(MapScore, KnownChangesGiveKnownErrors) {
  const struct {
    const char* what;
    Eigen::Vector3d shiftAll;
    Eigen::Vector3d shiftOne;  // of Tag36h11.4
    double turnOneDeg;         // Tag36h11.7 about its own z axis
    bool dropOne;              // Tag36h11.9 left out
    bool addUnknown;
    double mean, max, rotationDeg;
    int missing, unknown;
  } cases[] = {
      {"all shifted", {0.3, -0.4, 0}, {0, 0, 0}, 0, false, false, 0.5, 0.5, 0, 0, 0},
      {"one shifted", {0, 0, 0}, {0, 1.2, -0.5}, 0, false, false, 0.13, 1.3, 0, 0, 0},
      {"one turned", {0, 0, 0}, {0, 0, 0}, 10, false, false, 0, 0, 1, 0, 0},
      {"one missing, one shifted", {0, 0, 0}, {0.9, 0, 0}, 0, true, false, 0.1, 0.9, 0, 1, 0},
      {"one unknown", {0, 0, 0}, {0, 0, 0}, 0, false, true, 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    NamedPoses poses = rowOfMarkers();
    for (auto& [name, pose] : poses) pose.tail<3>() += c.shiftAll;
    poses["Tag36h11.4"].tail<3>() += c.shiftOne;
    Pose6& turned = poses["Tag36h11.7"];
    const Eigen::Matrix3d R =
        rotationFromVector(turned.head<3>()) *
        Eigen::AngleAxisd(c.turnOneDeg * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::AngleAxisd aa(R);
    turned.head<3>() = aa.angle() * aa.axis();
    if (c.dropOne) poses.erase("Tag36h11.9");
    if (c.addUnknown) poses["Tag36h11.99"] = Pose6::Zero();

    const MapScore score =
        scoreMap(mapOf(poses, Matrix6::Identity()), rowOfMarkers(), "Tag36h11.0");
    EXPECT_NEAR(score.meanPositionError, c.mean, 1e-12) << c.what;
    EXPECT_NEAR(score.maxPositionError, c.max, 1e-12) << c.what;
    EXPECT_NEAR(score.meanRotationErrorDeg, c.rotationDeg, 1e-9) << c.what;
    EXPECT_EQ(score.missingMarkers, c.missing) << c.what;
    EXPECT_EQ(score.mappedMarkers, 10 - c.missing) << c.what;
    EXPECT_EQ(score.unknownMarkers, c.unknown) << c.what;
  }
}

// With C = A A^T and d = A u the NEES is |u|^2 whatever A; only the
// translation block counts, so the rotation block and the cross terms are
// filled with values that would change the result if they were read.
TEST(MapScore, NeesOfAKnownCovarianceAndOffset) {
  Eigen::Matrix3d A;
  A << 0.2, 0, 0, 0.05, 0.1, 0, -0.03, 0.02, 0.3;
  const struct {
    Eigen::Matrix3d factor;
    Eigen::Vector3d u;
  } cases[] = {
      {Eigen::Vector3d(0.1, 0.2, 0.3).asDiagonal(), {1, 1, 1}},
      {A, {0.5, -2, 1}},
      {A, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Matrix6 C = Matrix6::Constant(7);
    C.topLeftCorner<3, 3>() = 50 * Eigen::Matrix3d::Identity();
    C.bottomRightCorner<3, 3>() = c.factor * c.factor.transpose();
    const Eigen::Vector3d d = c.factor * c.u;
    EXPECT_NEAR(positionNees(d, C), c.u.squaredNorm(), 1e-9);

    // The same through the score: Tag36h11.3 off by d with that covariance,
    // every other marker exact with a covariance whose NEES is then 0.
    NamedPoses poses = rowOfMarkers();
    poses["Tag36h11.3"].tail<3>() += d;
    CMGraph map = mapOf(poses, Matrix6::Identity());
    map.markers[map.markerIndex["Tag36h11.3"]].covariance = C;
    const MapScore score = scoreMap(map, rowOfMarkers(), "Tag36h11.0");
    EXPECT_NEAR(score.meanNees, c.u.squaredNorm() / 9, 1e-9);
  }
}

// A position block that is not positive definite has no NEES; the marker is
// left out of the mean, and so is the fixed marker whatever its covariance.
TEST(MapScore, MarkersWithoutUsableCovarianceAreLeftOutOfTheNees) {
  Matrix6 singular = Matrix6::Identity();
  singular(5, 5) = 0;
  EXPECT_TRUE(std::isnan(positionNees(Eigen::Vector3d(1, 0, 0), singular)));
  EXPECT_TRUE(std::isnan(positionNees(Eigen::Vector3d(1, 0, 0), -Matrix6::Identity())));

  NamedPoses poses = rowOfMarkers();
  for (auto& [name, pose] : poses) pose[3] += 0.1;
  CMGraph map = mapOf(poses, 0.01 * Matrix6::Identity());
  map.markers[map.markerIndex["Tag36h11.5"]].covariance = singular;
  map.markers[map.markerIndex["Tag36h11.0"]].covariance = Matrix6::Zero();
  const MapScore score = scoreMap(map, rowOfMarkers(), "Tag36h11.0");
  EXPECT_EQ(score.neesMarkers, 8);
  EXPECT_NEAR(score.meanNees, 1.0, 1e-9);  // (0.1)^2 / 0.01 for each
}

TEST(MapScore, ViewErrorsOverTheViewsOfTheTruth) {
  CMGraph map;
  map.settings.verbose = false;
  map.newView("v0", pose6(0, 0, 0, 1, 0, 0), Matrix6::Identity());
  map.newView("v2", pose6(0, 0, 0, 0, 3, 0), Matrix6::Identity());
  map.newView("v7", pose6(0, 0, 0, 0, 0, 0), Matrix6::Identity());  // not in the truth
  NamedPoses views;
  views["v0"] = pose6(0.1, 0, 0, 1, 0, 0.5);
  views["v1"] = Pose6::Zero();
  views["v2"] = pose6(0, 0, 0, 0, 1.5, 0);
  const MapScore score = scoreMap(map, NamedPoses(), "Tag36h11.0", &views);
  EXPECT_EQ(score.truthViews, 3);
  EXPECT_EQ(score.mappedViews, 2);
  EXPECT_NEAR(score.meanViewPositionError, 1.0, 1e-12);
  EXPECT_NEAR(score.maxViewPositionError, 1.5, 1e-12);
}

TEST(NamedPoses, ReadsTheTruthAndNamesTheBadLine) {
  NamedPoses poses;
  std::string error;
  std::istringstream good("a 0 0 0 1 2 3\r\n\n  \nb 0.5 0 0 -1 -2 1e-3\n");
  ASSERT_TRUE(readNamedPoses(good, poses, error)) << error;
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses["a"], pose6(0, 0, 0, 1, 2, 3));
  EXPECT_EQ(poses["b"], pose6(0.5, 0, 0, -1, -2, 1e-3));

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"a 0 0 0 1 2\n", "line 1: expected \"name w0 w1 w2 t0 t1 t2\" with finite numbers"},
      {"a 0 0 0 1 2 3\nb 0 0 0 1 x 3\n",
       "line 2: expected \"name w0 w1 w2 t0 t1 t2\" with finite numbers"},
      {"a 0 0 0 1 2 3 4\n", "line 1: expected \"name w0 w1 w2 t0 t1 t2\" with finite numbers"},
      {"a 0 0 0 1 2 nan\n", "line 1: expected \"name w0 w1 w2 t0 t1 t2\" with finite numbers"},
      {"a 0 0 0 1 2 3\n\na 0 0 0 1 2 3\n", "line 3: a is given twice"},
  };
  for (const auto& c : bad) {
    std::istringstream in(c.text);
    EXPECT_FALSE(readNamedPoses(in, poses, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// The floor of exact observations is the truth itself; a floor that cannot
// be built says why.
TEST(Floor, ExactObservationsGiveTheTruthAndMissingTruthIsNamed) {
  SceneOptions options = SceneOptions::wall(6, 8, 3);
  const SyntheticScene scene = makeSyntheticScene(options);
  NamedPoses markers, views;
  for (int m = 0; m < options.markers; ++m) {
    markers[scene.markerNames[m]] = scene.world_from_marker[m];
  }
  for (int k = 0; k < options.views; ++k)
    views["v" + std::to_string(k)] = scene.world_from_camera[k];

  GraphSettings graphSettings;
  graphSettings.verbose = false;
  const GrowthSettings growth;
  CMGraph floor;
  std::string error;
  ASSERT_TRUE(adjustAtTruth(scene.frames, markers, views, graphSettings, growth, floor, error))
      << error;
  EXPECT_EQ(floor.views.size(), 8u);
  EXPECT_EQ(floor.edges.size(), 24u);
  const MapScore score = scoreMap(floor, markers, growth.fixed_marker_name, &views);
  EXPECT_EQ(score.mappedMarkers, 6);
  EXPECT_LT(score.maxPositionError, 1e-9);
  EXPECT_LT(score.maxViewPositionError, 1e-9);

  NamedPoses noView = views;
  noView.erase("v5");
  NamedPoses noMarker = markers;
  noMarker.erase(scene.markerNames[2]);
  NamedPoses shifted = markers;
  shifted[scene.markerNames[0]][3] = 0.5;
  const struct {
    const NamedPoses& markers;
    const NamedPoses& views;
    const char* error;
  } cases[] = {
      {markers, noView, "view v5 has no truth"},
      {noMarker, views, "has no truth"},
      {shifted, views, "is not the identity"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(
        adjustAtTruth(scene.frames, c.markers, c.views, graphSettings, growth, floor, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The same truth as named poses, as a korvid-synth scene and as another
// map's state file reads the same; a map in another frame, moved onto the
// truth, scores as if it had been made in it.
TEST(MarkerTruth, EveryFormatReadsTheSameAndAlignmentUndoesAFrameChange) {
  const NamedPoses truth = rowOfMarkers();
  korvid_testing::TempDir dir;
  std::ostringstream named, scene;
  named.precision(17);
  scene.precision(17);
  scene << "# rendered\ncamera 500 500 320 240 0 0 640 480\n";
  for (const auto& [name, pose] : truth) {
    named << name;
    scene << "marker " << name << " 6 12345 0.1";
    for (int i = 0; i < 6; ++i) {
      named << ' ' << pose[i];
      scene << ' ' << pose[i];
    }
    named << '\n';
    scene << '\n';
  }
  scene << "view v0 0 0 0 0 0 -2\n";
  dir.write("truth.txt", named.str());
  dir.write("scene.txt", scene.str());
  std::string error;
  ASSERT_TRUE(
      writeGraphStateFile(mapOf(truth, 0.01 * Matrix6::Identity()), dir.file("map.txt"), error))
      << error;
  for (const char* file : {"truth.txt", "scene.txt", "map.txt"}) {
    NamedPoses read;
    ASSERT_TRUE(readMarkerTruthFile(dir.file(file), read, error)) << file << ": " << error;
    ASSERT_EQ(read.size(), truth.size()) << file;
    for (const auto& [name, pose] : truth) {
      EXPECT_LT((read.at(name) - pose).norm(), 1e-12) << file << " " << name;
    }
  }
  dir.write("bad.txt", "marker Tag36h11.0 6 1 0.1 0 0 0 0 0\n");
  NamedPoses bad;
  EXPECT_FALSE(readMarkerTruthFile(dir.file("bad.txt"), bad, error));
  EXPECT_NE(error.find("line 1"), std::string::npos) << error;

  // The map's frame is another marker's: the truth moved onto it.
  const Eigen::Matrix4d moved = poseToMatrix(pose6(0.3, -0.2, 1.1, 2, -1, 0.5));
  NamedPoses inOtherFrame;
  for (const auto& [name, pose] : truth) {
    inOtherFrame[name] = matrixToPose(moved * poseToMatrix(pose));
  }
  const CMGraph map = mapOf(inOtherFrame, 0.01 * Matrix6::Identity());
  for (const std::size_t common : {std::size_t{10}, std::size_t{1}}) {
    NamedPoses aligned;
    for (const auto& [name, pose] : truth) {
      if (aligned.size() < common) aligned[name] = pose;
    }
    ASSERT_EQ(alignTruthToMap(map, aligned), static_cast<int>(common));
    for (const MarkerError& e : markerErrors(map, aligned)) {
      EXPECT_LT(e.position, 1e-9) << e.name;
      EXPECT_LT(e.rotationDeg, 1e-6) << e.name;
    }
  }
  NamedPoses strangers = {{"Tag25h9.1", Pose6::Zero()}};
  EXPECT_EQ(alignTruthToMap(map, strangers), 0);
  EXPECT_EQ(strangers.at("Tag25h9.1"), Pose6::Zero());
}

}  // namespace
}  // namespace cmg
