// The two poses of a planar square against known poses: the true pose is one
// of them, exactly for exact corners, and the other explains the corners
// almost as well when the marker is far or seen head-on.
#include "graph/planar_pose.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/poses.h"

namespace cmg {
namespace {

using korvid_testing::pose6;
using korvid_testing::rotationError;

Corners cornersOf(const CameraModel& camera, double s, const Pose6& camera_from_marker) {
  const Eigen::Matrix<double, 3, 4> model = markerCorners(s);
  Corners corners;
  for (int k = 0; k < 4; ++k) {
    corners.col(k) = projectPoint(camera, transformPoint(camera_from_marker, model.col(k)));
  }
  return corners;
}

struct Case {
  const char* name;
  Pose6 camera_from_marker;
  double k1;
};

class PlanarPosesTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlanarPosesTest, TheTruePoseIsOneOfTheTwo) {
  CameraModel camera;
  camera.k1 = GetParam().k1;
  const double s = 0.1;
  const Pose6& truth = GetParam().camera_from_marker;
  const PlanarPoses planar = planarPoses(camera, s, cornersOf(camera, s, truth));
  ASSERT_TRUE(planar.valid);
  const int match =
      rotationError(planar.pose[0], truth) < rotationError(planar.pose[1], truth) ? 0 : 1;
  EXPECT_LT(rotationError(planar.pose[match], truth), 1e-7);
  EXPECT_LT((planar.pose[match].tail<3>() - truth.tail<3>()).norm(), 1e-7);
  EXPECT_LT(planar.squaredError[match], 1e-12);
  EXPECT_LE(planar.squaredError[0], planar.squaredError[1]);
  // The other solution is a different rotation.
  EXPECT_GT(rotationError(planar.pose[1 - match], truth), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Poses,
    PlanarPosesTest,
    ::testing::Values(Case{"oblique", pose6(0.2, 2.9, 0.1, 0.1, -0.05, 1.0), 0},
                      Case{"frontal", pose6(0, 3.1, 0.02, 0, 0, 0.8), 0},
                      Case{"far", pose6(0.3, 2.8, -0.2, -0.4, 0.2, 6.0), 0},
                      Case{"off_centre", pose6(-0.1, 2.6, 0.3, 0.9, 0.6, 2.0), 0},
                      Case{"distorted", pose6(0.25, 2.9, 0.1, 0.5, 0.3, 1.5), -0.2}),
    [](const auto& info) { return std::string(info.param.name); });

// With noisy corners of a far marker the front end's pose can be either
// solution; the candidates of an observation hold both, the one nearer its
// own pose first.
TEST(ObservationCandidates, HoldTheObservedPoseAndItsMirror) {
  CameraModel camera;
  const double s = 0.1;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 0.3);
  int flippedFirst = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const Pose6 truth = pose6(0.1, 3.0, 0.05, 0.2, -0.1, 2.5);
    MarkerObservation obs;
    obs.corners = cornersOf(camera, s, truth);
    for (int k = 0; k < 8; ++k) obs.corners.data()[k] += noise(random);
    const PlanarPoses planar = planarPoses(camera, s, obs.corners);
    ASSERT_TRUE(planar.valid);
    obs.pose = planar.pose[1];  // as a front end that picked the worse fit
    const std::array<Pose6, 2> candidates = observationCandidates(camera, s, obs);
    EXPECT_EQ(candidates[0], planar.pose[1]);
    EXPECT_EQ(candidates[1], planar.pose[0]);
    if (rotationError(planar.pose[0], truth) > rotationError(planar.pose[1], truth)) {
      ++flippedFirst;
    }
  }
  // Seen from 2.5 m, the better fit is the mirrored pose now and then: that
  // is the ambiguity the growth of the map has to resolve.
  EXPECT_GT(flippedFirst, 0);
}

}  // namespace
}  // namespace cmg
