// The graph model without the solver: pose conversions, camera, growth
// operations and the printed configuration.
#include "graph/cm_graph.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <locale>
#include <sstream>

#include "base/log.h"
#include "graph/graph_print.h"
#include "graph/growth.h"
#include "graph/planar_pose.h"
#include "testing/capture.h"
#include "testing/poses.h"

namespace cmg {
namespace {

constexpr double kPi = 3.14159265358979323846;

using korvid_testing::pose6;
using korvid_testing::rotationError;

Eigen::Matrix3d eigenRotation(const Eigen::Vector3d& w) {
  return Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
}

TEST(CMGraph, FreshGraph) {
  const CMGraph graph;
  EXPECT_EQ(graph.fixedMarker, -1);
  EXPECT_EQ(graph.settings.marker_half_size, 1.0);
  EXPECT_TRUE(graph.settings.verbose);
  EXPECT_EQ(graph.parameterCount(), 0);
  EXPECT_TRUE(graph.prior.pose.isZero());
  EXPECT_TRUE(graph.prior.weight.isZero());
}

TEST(Rotation, TinyVectorsAreExactlyTheIdentityBelowTheThreshold) {
  EXPECT_EQ(rotationFromVector(Eigen::Vector3d(1e-15, 0, 0)), Eigen::Matrix3d::Identity());
  const Eigen::Matrix3d R = rotationFromVector(Eigen::Vector3d(0, 0, 3e-15));
  EXPECT_NE(R, Eigen::Matrix3d::Identity());
  EXPECT_DOUBLE_EQ(R(1, 0), std::sin(3e-15));
}

// Rodrigues against Eigen's angle-axis, including angles close to pi where
// the conversion back to a vector is ill-conditioned.
TEST(Rotation, MatchesEigenAndRoundTripsNearZeroAndPi) {
  const Eigen::Vector3d axes[] = {{1, 0, 0}, {0.3, -0.4, 0.866}, {-0.6, 0.64, 0.48}};
  const double angles[] = {1e-9, 1e-4, 0.7, kPi / 2, kPi - 1e-4, kPi - 1e-9};
  for (const auto& axis : axes) {
    for (const double angle : angles) {
      const Eigen::Vector3d w = angle * axis.normalized();
      const Eigen::Matrix3d R = rotationFromVector(w);
      EXPECT_TRUE(R.isApprox(eigenRotation(w), 1e-12)) << angle;
      Pose6 p = Pose6::Zero();
      p.head<3>() = w;
      const Pose6 back = matrixToPose(poseToMatrix(p));
      EXPECT_TRUE(rotationFromVector(back.head<3>()).isApprox(R, 1e-12)) << angle;
      // Up to a rotation by 2pi, the vector comes back: either w itself or
      // the unfolded angle 2pi - |w| about the opposite axis.
      const double n = back.head<3>().norm();
      EXPECT_LT(n, 2 * kPi);
      const Eigen::Vector3d folded = n > kPi ? Eigen::Vector3d(-(2 * kPi - n) * back.head<3>() / n)
                                             : Eigen::Vector3d(back.head<3>());
      EXPECT_LT((folded - w).norm(), 1e-6) << angle;
    }
  }
}

TEST(Rotation, AngleIsNotFolded) {
  const struct {
    Eigen::Vector3d in, out;
  } cases[] = {
      {{-0.9 * kPi, 0, 0}, {1.1 * kPi, 0, 0}},
      {{0.9 * kPi, 0, 0}, {0.9 * kPi, 0, 0}},
      {{0.5, 0.2, -0.1}, {0.5, 0.2, -0.1}},
      {{0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Pose6 p = Pose6::Zero();
    p.head<3>() = c.in;
    p.tail<3>() << 1, -2, 3;
    const Pose6 back = matrixToPose(poseToMatrix(p));
    EXPECT_LT((back.head<3>() - c.out).norm(), 1e-12) << c.in.transpose();
    EXPECT_EQ(back.tail<3>(), p.tail<3>());
  }
}

TEST(Pose, InverseTransformAndComposition) {
  const Pose6 p = pose6(0.3, -1.2, 2.0, 0.5, -0.7, 4.0);
  EXPECT_TRUE(
      (poseToMatrix(p) * inversePoseMatrix(p)).isApprox(Eigen::Matrix4d::Identity(), 1e-14));
  const Eigen::Vector3d X(0.2, 0.1, -0.3);
  const Eigen::Vector3d expected = eigenRotation(p.head<3>()) * X + p.tail<3>();
  EXPECT_TRUE(transformPoint(p, X).isApprox(expected, 1e-14));
}

TEST(Camera, ProjectsTheCornerExampleAndTheDistortion) {
  CameraModel camera;  // fx = fy = 500, cx = 320, cy = 240, no distortion
  const Pose6 camera_from_world = pose6(0, 0, 0, 0, 0, 1);
  const Eigen::Matrix<double, 3, 4> corners = markerCorners(0.1);
  const double expected[4][2] = {{270, 190}, {370, 190}, {370, 290}, {270, 290}};
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector2d uv =
        projectPoint(camera, transformPoint(camera_from_world, corners.col(i)));
    EXPECT_DOUBLE_EQ(uv.x(), expected[i][0]);
    EXPECT_DOUBLE_EQ(uv.y(), expected[i][1]);
  }
  camera.k1 = 0.1;
  camera.k2 = 0.01;
  // x = 0.5, y = 0.25: r^2 = 0.3125, d = 1 + 0.3125 * (0.1 + 0.01 * 0.3125)
  const Eigen::Vector2d uv = projectPoint(camera, Eigen::Vector3d(1, 0.5, 2));
  const double d = 1 + 0.3125 * (0.1 + 0.01 * 0.3125);
  EXPECT_DOUBLE_EQ(uv.x(), 500 * 0.5 * d + 320);
  EXPECT_DOUBLE_EQ(uv.y(), 500 * 0.25 * d + 240);
  EXPECT_FALSE(std::isfinite(projectPoint(camera, Eigen::Vector3d(1, 1, 0)).x()));
}

// normalisedPoint undoes projectPoint over the whole image, for a camera
// without distortion, one with k1 and k2 alone and a real lens with all
// five coefficients.
TEST(Camera, NormalisedPointInvertsTheProjection) {
  CameraModel none, radial, lens;
  radial.k1 = -0.25;
  radial.k2 = 0.08;
  lens = radial;
  lens.p1 = 0.0015;
  lens.p2 = -0.002;
  lens.k3 = -0.015;
  for (const CameraModel* camera : {&none, &radial, &lens}) {
    for (double x = -0.6; x <= 0.6; x += 0.1) {
      for (double y = -0.45; y <= 0.45; y += 0.09) {
        const Eigen::Vector2d pixel = projectPoint(*camera, Eigen::Vector3d(x, y, 1));
        const Eigen::Vector2d back = normalisedPoint(*camera, pixel);
        EXPECT_NEAR(back.x(), x, 1e-10) << x << " " << y << " k3=" << camera->k3;
        EXPECT_NEAR(back.y(), y, 1e-10) << x << " " << y << " k3=" << camera->k3;
      }
    }
  }
  // This lens folds back at r^2 = 2/3 (1 + 3 k1 r^2 = 0), which it shows at
  // 0.544 from the centre, 592 px: a pixel beyond is seen by no point.
  CameraModel folding;
  folding.k1 = -0.5;
  folding.p1 = 0.0001;
  EXPECT_TRUE(normalisedPoint(folding, Eigen::Vector2d(580, 240)).allFinite());
  EXPECT_FALSE(normalisedPoint(folding, Eigen::Vector2d(700, 240)).allFinite());
  EXPECT_FALSE(normalisedPoint(folding, Eigen::Vector2d(5000, 240)).allFinite());
}

TEST(Camera, PrintConfig) {
  CMGraph graph;
  {
    korvid_testing::OutputCapture capture;
    cmg::printConfig(graph);
    EXPECT_EQ(capture.out(),
              "-------------------\ncalib:\nk=500 500 320 240\nd=0 0\n\nmarker_half_size=1\n"
              "verbose=1\n-------------------\n");
  }
  graph.settings.camera.fx = 612.5;
  graph.settings.camera.cy = 7;
  graph.settings.camera.k2 = -0.25;
  graph.settings.marker_half_size = 0.05;
  graph.settings.verbose = false;
  korvid_testing::OutputCapture capture;
  cmg::printConfig(graph);
  EXPECT_NE(capture.out().find("k=612.5   500   320     7\nd=    0 -0.25\n"), std::string::npos)
      << capture.out();
  EXPECT_NE(capture.out().find("marker_half_size=0.05\nverbose=0\n"), std::string::npos);
  // A lens with tangential terms or k3 shows all five coefficients.
  graph.settings.camera.p2 = 0.5;
  korvid_testing::OutputCapture lens;
  cmg::printConfig(graph);
  EXPECT_NE(lens.out().find("\nd=    0 -0.25     0   0.5     0\n"), std::string::npos)
      << lens.out();
  // Markers of other sizes are counted.
  graph.settings.marker_sizes.halfSizes = {{"Tag36h11.1", 0.2}, {"Tag36h11.2", 0.2}};
  graph.settings.marker_sizes.familyHalfSizes = {{"Tag16h5", 0.05}};
  korvid_testing::OutputCapture sizes;
  cmg::printConfig(graph);
  EXPECT_NE(
      sizes.out().find("marker_half_size=0.05\nmarker_sizes=2 markers, 1 family\nverbose=0\n"),
      std::string::npos)
      << sizes.out();
}

TEST(CMGraph, NewNodesAndEdgesKeepTheirIndexLists) {
  CMGraph graph;
  korvid_testing::OutputCapture capture;
  EXPECT_EQ(graph.newMarker("Tag36h11.4", Pose6::Zero(), Matrix6::Identity()), 0);
  EXPECT_EQ(graph.newMarker("Tag36h11.7", Pose6::Zero(), Matrix6::Identity()), 1);
  EXPECT_EQ(graph.newView("v0", Pose6::Zero(), Matrix6::Identity()), 0);
  EXPECT_EQ(graph.newEdge(0, 1, Corners::Zero()), 0);
  EXPECT_EQ(graph.newEdge(0, 0, Corners::Zero()), 1);
  EXPECT_EQ(graph.markerIndex.at("Tag36h11.7"), 1);
  EXPECT_EQ(graph.views[0].edgeIds, (std::vector<int>{0, 1}));
  EXPECT_EQ(graph.markers[1].edgeIds, (std::vector<int>{0}));
  EXPECT_EQ(graph.edges[0].view, 0u);
  EXPECT_EQ(graph.edges[0].marker, 1);
  EXPECT_EQ(graph.parameterCount(), 18);
  EXPECT_EQ(capture.out(),
            "newMarker m0: Tag36h11.4\nnewMarker m1: Tag36h11.7\nnewView v0: v0\n"
            "newEdge v0->m1\nnewEdge v0->m0\n");
}

TEST(CMGraph, ProgressLinesNeedVerboseAndInfoLevel) {
  CMGraph graph;
  korvid_testing::OutputCapture capture;
  graph.settings.verbose = false;
  graph.newMarker("a", Pose6::Zero(), Matrix6::Zero());
  graph.settings.verbose = true;
  gLogLevel = 1;
  graph.newMarker("b", Pose6::Zero(), Matrix6::Zero());
  gLogLevel = 2;
  EXPECT_EQ(capture.out(), "");
}

TEST(CMGraph, AddFixedMarker) {
  CMGraph graph;
  EXPECT_EQ(graph.addFixedMarker("Tag36h11.0", 0.0001, 0.01), 0);
  EXPECT_EQ(graph.fixedMarker, 0);
  EXPECT_EQ(graph.markerIndex.at("Tag36h11.0"), 0);
  Matrix6 expected = Matrix6::Zero();
  expected.diagonal() << 0.0001, 0.0001, 0.0001, 0.01, 0.01, 0.01;
  EXPECT_EQ(graph.markers[0].covariance, expected);
  EXPECT_TRUE(graph.markers[0].pose.isZero());
  EXPECT_EQ(graph.prior.weight, expected);
  EXPECT_TRUE(graph.prior.pose.isZero());
}

// A frame of two markers seen by a camera: the marker that is larger in the
// image anchors the view, whatever the input order, and a new marker is
// placed through the anchor.
class AddView : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.settings.verbose = false;
    graph.settings.marker_half_size = 0.1;
    world_from_camera = pose6(0.1, -0.2, 0.05, 0.3, -0.1, -1.5);
  }

  // Observation of a marker at world_from_marker; `scale` enlarges its
  // corners around their centre to make it the larger one in the image.
  MarkerObservation observe(const std::string& name, const Pose6& world_from_marker, double scale) {
    MarkerObservation obs;
    obs.name = name;
    obs.pose = matrixToPose(inversePoseMatrix(world_from_camera) * poseToMatrix(world_from_marker));
    const Eigen::Matrix<double, 3, 4> corners = markerCorners(graph.settings.marker_half_size);
    for (int i = 0; i < 4; ++i) {
      obs.corners.col(i) =
          projectPoint(graph.settings.camera, transformPoint(obs.pose, corners.col(i)));
    }
    const Eigen::Vector2d centre = obs.corners.rowwise().mean();
    obs.corners = (scale * (obs.corners.colwise() - centre)).colwise() + centre;
    return obs;
  }

  CMGraph graph;
  Pose6 world_from_camera;
};

TEST_F(AddView, AnchorsOnTheLargestKnownMarker) {
  // Two known markers whose stored poses disagree by a shift: the view pose
  // shows which one anchored it.
  graph.addFixedMarker("A", 1e-4, 1e-2);
  graph.newMarker("B", pose6(0, 0, 0, 0.5, 0, 0), Matrix6::Identity());
  for (const bool bLarger : {false, true}) {
    FrameObservations frame = {observe("A", Pose6::Zero(), bLarger ? 1.0 : 1.2),
                               observe("B", pose6(0, 0, 0, 0.4, 0, 0), bLarger ? 1.2 : 1.0)};
    if (bLarger) std::swap(frame[0], frame[1]);
    const int v = cmg::addView(graph, "v", frame, true);
    const Pose6 expected =
        bLarger ? Pose6(world_from_camera + pose6(0, 0, 0, 0.1, 0, 0)) : world_from_camera;
    EXPECT_LT((graph.views[v].pose - expected).norm(), 1e-12) << bLarger;
    EXPECT_EQ(frame[0].name, bLarger ? "B" : "A");  // sorted by perimeter
    EXPECT_EQ(graph.views[v].edgeIds.size(), 2u);
  }
  EXPECT_EQ(graph.markers.size(), 2u);
}

TEST_F(AddView, PlacesNewMarkersThroughTheAnchor) {
  graph.addFixedMarker("A", 1e-4, 1e-2);
  const Pose6 world_from_c = pose6(0.2, 0.3, -0.1, 0.6, 0.2, 0.1);
  FrameObservations frame = {observe("C", world_from_c, 1.0), observe("A", Pose6::Zero(), 1.5)};
  const int v = cmg::addView(graph, "v7", frame, true);
  ASSERT_EQ(v, 0);
  ASSERT_EQ(graph.markers.size(), 2u);
  EXPECT_EQ(graph.markerIndex.at("C"), 1);
  EXPECT_LT((graph.markers[1].pose - world_from_c).norm(), 1e-12);
  EXPECT_EQ(graph.markers[1].covariance, Matrix6::Identity());
  EXPECT_EQ(graph.views[0].covariance, Matrix6::Identity());
  EXPECT_EQ(graph.views[0].name, "v7");
  EXPECT_EQ(graph.views[0].edgeIds, (std::vector<int>{0, 1}));
  EXPECT_EQ(graph.edges[0].marker, 0);  // the anchor first: it is the largest
  EXPECT_EQ(graph.edges[1].marker, 1);
  EXPECT_EQ(graph.edges[1].corners, frame[1].corners);
}

TEST_F(AddView, UnknownMarkersAloneAddNothing) {
  graph.addFixedMarker("A", 1e-4, 1e-2);
  FrameObservations frame = {observe("C", Pose6::Zero(), 1.0), observe("D", Pose6::Zero(), 1.0)};
  EXPECT_EQ(cmg::addView(graph, "v", frame, true), -1);
  FrameObservations empty;
  EXPECT_EQ(cmg::addView(graph, "v", empty, true), -1);
  EXPECT_EQ(graph.markers.size(), 1u);
  EXPECT_TRUE(graph.views.empty());
  EXPECT_TRUE(graph.edges.empty());
  // Without new markers, unknown ones are skipped.
  frame.push_back(observe("A", Pose6::Zero(), 0.5));
  EXPECT_EQ(cmg::addView(graph, "v", frame, false), 0);
  EXPECT_EQ(graph.edges.size(), 1u);
  EXPECT_EQ(graph.markers.size(), 1u);
}

// A marker seen twice in one frame, with conflicting poses: the first
// observation joins, the second is named and dropped, even when it is the
// larger one that would otherwise anchor the view.
TEST_F(AddView, ASecondObservationOfAMarkerIsDropped) {
  graph.addFixedMarker("A", 1e-4, 1e-2);
  const Pose6 far = pose6(0, 0, 0, 2, 0, 0);
  FrameObservations frame = {observe("A", Pose6::Zero(), 1.0), observe("B", far, 1.0),
                             observe("A", far, 1.5), observe("B", Pose6::Zero(), 1.0)};
  korvid_testing::OutputCapture capture;
  ASSERT_EQ(cmg::addView(graph, "v7", frame, true), 0);
  EXPECT_EQ(capture.out(),
            "[CMGraph::addView warn] frame v7: marker A is seen more than once; the first "
            "observation is kept\n"
            "[CMGraph::addView warn] frame v7: marker B is seen more than once; the first "
            "observation is kept\n");
  EXPECT_EQ(frame.size(), 2u);
  EXPECT_EQ(graph.edges.size(), 2u);
  ASSERT_EQ(graph.markers.size(), 2u);
  EXPECT_LT((graph.views[0].pose - world_from_camera).norm(), 1e-9);
  EXPECT_LT((graph.markers[1].pose - far).norm(), 1e-9);
}

// A marker first seen far off with the mirrored of its two planar poses:
// placed from that observation alone it stays tilted the wrong way; once a
// second view sees it, the candidate that explains both sightings wins.
TEST(PoseAmbiguity, ASecondSightingCorrectsAFlippedFirstObservation) {
  const double s = 0.1;
  const Pose6 world_from_B = pose6(0, 0.4, 0, 1.0, 0.2, 0.3);
  const Pose6 cam0 = pose6(0, 0, 0, 0.4, 0.1, -4.0);  // world_from_camera, far
  const Pose6 cam1 = pose6(0, -0.5, 0, 2.5, 0.1, -1.5);
  for (const bool resolve : {false, true}) {
    CMGraph graph;
    graph.settings.verbose = false;
    graph.settings.marker_half_size = s;
    graph.settings.pose_ambiguity = resolve;
    graph.addFixedMarker("A", 1e-4, 1e-2);
    const auto observe = [&](const Pose6& world_from_camera, const std::string& name,
                             const Pose6& world_from_marker) {
      MarkerObservation obs;
      obs.name = name;
      obs.pose =
          matrixToPose(inversePoseMatrix(world_from_camera) * poseToMatrix(world_from_marker));
      const Eigen::Matrix<double, 3, 4> model = markerCorners(s);
      for (int k = 0; k < 4; ++k) {
        obs.corners.col(k) =
            projectPoint(graph.settings.camera, transformPoint(obs.pose, model.col(k)));
      }
      return obs;
    };
    FrameObservations frame0 = {observe(cam0, "A", Pose6::Zero()),
                                observe(cam0, "B", world_from_B)};
    // The front end's pose of B in frame 0 is the mirrored solution.
    const PlanarPoses planar = planarPoses(graph.settings.camera, s, frame0[1].corners);
    ASSERT_TRUE(planar.valid);
    const int mirror = rotationError(planar.pose[0], frame0[1].pose) >
                               rotationError(planar.pose[1], frame0[1].pose)
                           ? 0
                           : 1;
    frame0[1].pose = planar.pose[mirror];
    ASSERT_GT(rotationError(frame0[1].pose,
                            matrixToPose(inversePoseMatrix(cam0) * poseToMatrix(world_from_B))),
              0.2);
    ASSERT_EQ(cmg::addView(graph, "v0", frame0, true), 0);
    FrameObservations frame1 = {observe(cam1, "A", Pose6::Zero()),
                                observe(cam1, "B", world_from_B)};
    ASSERT_EQ(cmg::addView(graph, "v1", frame1, true), 1);
    const Pose6& B = graph.markers[graph.markerIndex.at("B")].pose;
    if (resolve) {
      EXPECT_LT(rotationError(B, world_from_B), 1e-6);
      EXPECT_LT((B.tail<3>() - world_from_B.tail<3>()).norm(), 1e-6);
    } else {
      EXPECT_GT(rotationError(B, world_from_B), 0.2);
    }
  }
}

}  // namespace
}  // namespace cmg
