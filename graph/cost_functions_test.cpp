// The autodiff functors evaluated through ceres::AutoDiffCostFunction, as the
// solver sees them, and the hand-written corner Jacobians against them.
#include "graph/cost_functions.h"

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <random>
#include <vector>

#include "testing/poses.h"

namespace cmg {
namespace {

constexpr double kPi = 3.14159265358979323846;

using korvid_testing::pose6;

using Reprojection66 = ceres::AutoDiffCostFunction<MarkerReprojectionError2, 8, 6, 6>;
using Reprojection6 = ceres::AutoDiffCostFunction<MarkerReprojectionError2, 8, 6>;
using Inversion = ceres::AutoDiffCostFunction<InversePoseFunctor, 6, 6>;

// One marker seen by one camera; edge 0 holds `corners`.
struct OneEdge {
  explicit OneEdge(const Corners& corners, const Pose6& world_from_marker = Pose6::Zero()) {
    graph.settings.verbose = false;
    graph.settings.marker_half_size = 0.1;
    graph.newMarker("m", world_from_marker, Matrix6::Identity());
    graph.newView("v", Pose6::Zero(), Matrix6::Identity());
    graph.newEdge(0, 0, corners);
  }
  Eigen::Matrix<double, 8, 1> residuals(const Pose6& camera_from_world) const {
    Reprojection66 cost(MarkerReprojectionError2::forEdge(graph, 0));
    const double* params[2] = {camera_from_world.data(), graph.markers[0].pose.data()};
    Eigen::Matrix<double, 8, 1> r;
    EXPECT_TRUE(cost.Evaluate(params, r.data(), nullptr));
    return r;
  }
  CMGraph graph;
};

// Central differences of a cost function with respect to parameter block
// `block`, as an independent check of the automatic derivatives.
Eigen::MatrixXd numericJacobian(const ceres::CostFunction& cost,
                                std::vector<Pose6> params,
                                int block) {
  const int rows = cost.num_residuals();
  Eigen::MatrixXd J(rows, 6);
  std::vector<const double*> ptrs;
  for (const Pose6& p : params) ptrs.push_back(p.data());
  Eigen::VectorXd plus(rows), minus(rows);
  for (int j = 0; j < 6; ++j) {
    const double h = 1e-6;
    const double keep = params[block][j];
    params[block][j] = keep + h;
    cost.Evaluate(ptrs.data(), plus.data(), nullptr);
    params[block][j] = keep - h;
    cost.Evaluate(ptrs.data(), minus.data(), nullptr);
    params[block][j] = keep;
    J.col(j) = (plus - minus) / (2 * h);
  }
  return J;
}

using RowMajor86 = Eigen::Matrix<double, 8, 6, Eigen::RowMajor>;
using RowMajor66 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;

Corners cornersOf(std::initializer_list<double> uv) {
  Corners c;
  std::copy(uv.begin(), uv.end(), c.data());
  return c;
}

TEST(MarkerReprojectionError2, CornerExampleGivesZeroResiduals) {
  // A marker one unit straight ahead of an unrotated camera.
  const OneEdge scene(cornersOf({270, 190, 370, 190, 370, 290, 270, 290}));
  EXPECT_LT(scene.residuals(pose6(0, 0, 0, 0, 0, 1)).norm(), 1e-12);
  // One pixel off in v of corner 2 shows up in residual 5 with its sign.
  const OneEdge shifted(cornersOf({270, 190, 370, 190, 370, 291, 270, 290}));
  Eigen::Matrix<double, 8, 1> expected = Eigen::Matrix<double, 8, 1>::Zero();
  expected[5] = -1;
  EXPECT_LT((shifted.residuals(pose6(0, 0, 0, 0, 0, 1)) - expected).norm(), 1e-12);
}

TEST(MarkerReprojectionError2, ZeroDepthGivesNonFiniteResidualsWithoutComplaint) {
  const OneEdge scene(cornersOf({270, 190, 370, 190, 370, 290, 270, 290}));
  const std::unique_ptr<MarkerReprojectionError2> functor(
      MarkerReprojectionError2::forEdge(scene.graph, 0));
  const Pose6 camera_from_world = Pose6::Zero();  // the marker plane passes through the centre
  double r[8];
  EXPECT_TRUE((*functor)(camera_from_world.data(), scene.graph.markers[0].pose.data(), r));
  EXPECT_FALSE(std::isfinite(r[0]));
}

// Both call forms agree; the 8,6 form has no derivative with respect to the
// marker. Jacobians are checked against numeric differentiation, including
// a rotation close to pi and distortion.
TEST(MarkerReprojectionError2, CallFormsAgreeAndJacobiansMatchNumericDifferences) {
  const Pose6 world_from_marker = pose6(0.3, -0.2, 0.1, 0.2, -0.1, 0.05);
  OneEdge scene(cornersOf({250, 180, 380, 185, 375, 300, 260, 295}), world_from_marker);
  scene.graph.settings.camera.k1 = -0.2;
  scene.graph.settings.camera.k2 = 0.05;
  const Pose6 cams[] = {pose6(0.05, 0.1, -0.02, -0.1, 0.05, 1.3),
                        pose6(0, (kPi - 1e-3), 0, 0.1, 0.0, -1.2)};
  for (const Pose6& camera_from_world : cams) {
    Reprojection66 cost66(MarkerReprojectionError2::forEdge(scene.graph, 0));
    Reprojection6 cost6(MarkerReprojectionError2::forEdge(scene.graph, 0));
    const double* params66[2] = {camera_from_world.data(), world_from_marker.data()};
    const double* params6[1] = {camera_from_world.data()};
    double r66[8], r6[8], J66c[48], J66m[48], J6c[48];
    double* jac66[2] = {J66c, J66m};
    double* jac6[1] = {J6c};
    ASSERT_TRUE(cost66.Evaluate(params66, r66, jac66));
    ASSERT_TRUE(cost6.Evaluate(params6, r6, jac6));
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(r66[i], r6[i]);
    for (int i = 0; i < 48; ++i) EXPECT_NEAR(J66c[i], J6c[i], 1e-9);

    const std::vector<Pose6> blocks = {camera_from_world, world_from_marker};
    EXPECT_LT((numericJacobian(cost66, blocks, 0) - Eigen::Map<RowMajor86>(J66c)).norm(), 1e-4);
    EXPECT_LT((numericJacobian(cost66, blocks, 1) - Eigen::Map<RowMajor86>(J66m)).norm(), 1e-4);
  }
}

// OpenCV's cv::projectPoints is an independent implementation of the same
// five-coefficient model: the residuals of a marker seen through a real lens
// are the differences to its projection of the corners, and the automatic
// derivatives match numeric ones.
TEST(MarkerReprojectionError2, FiveCoefficientLensMatchesCvProjectPoints) {
  const Pose6 world_from_marker = pose6(0.3, -0.2, 0.1, 0.2, -0.1, 0.05);
  const Pose6 camera_from_world = pose6(0.05, 0.1, -0.02, -0.1, 0.05, 0.7);
  const Corners observed = cornersOf({250, 180, 380, 185, 375, 300, 260, 295});
  OneEdge scene(observed, world_from_marker);
  CameraModel& camera = scene.graph.settings.camera;
  camera.fx = 612.5;
  camera.fy = 598.25;
  camera.cx = 329.5;
  camera.cy = 236.75;
  camera.k1 = -0.27;
  camera.k2 = 0.085;
  camera.p1 = 0.0017;
  camera.p2 = -0.0023;
  camera.k3 = -0.013;

  // The corners in the camera frame, then through OpenCV's projection.
  const Eigen::Matrix4d camera_from_marker =
      poseToMatrix(camera_from_world) * poseToMatrix(world_from_marker);
  const Eigen::Matrix<double, 3, 4> corners = markerCorners(scene.graph.settings.marker_half_size);
  std::vector<cv::Point3d> points;
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d p = camera_from_marker.topLeftCorner<3, 3>() * corners.col(k) +
                              camera_from_marker.col(3).head<3>();
    points.emplace_back(p.x(), p.y(), p.z());
  }
  const cv::Matx33d K(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
  const std::vector<double> distortion = {camera.k1, camera.k2, camera.p1, camera.p2, camera.k3};
  std::vector<cv::Point2d> projected;
  cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, distortion, projected);

  const Eigen::Matrix<double, 8, 1> r = scene.residuals(camera_from_world);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(r[2 * k], projected[k].x - observed(0, k), 1e-9) << k;
    EXPECT_NEAR(r[2 * k + 1], projected[k].y - observed(1, k), 1e-9) << k;
    const Eigen::Vector2d uv =
        projectPoint(camera, Eigen::Vector3d(points[k].x, points[k].y, points[k].z));
    EXPECT_NEAR(uv.x(), projected[k].x, 1e-9) << k;
    EXPECT_NEAR(uv.y(), projected[k].y, 1e-9) << k;
  }

  Reprojection66 cost(MarkerReprojectionError2::forEdge(scene.graph, 0));
  const double* params[2] = {camera_from_world.data(), world_from_marker.data()};
  double residuals[8], Jc[48], Jm[48];
  double* jacobians[2] = {Jc, Jm};
  ASSERT_TRUE(cost.Evaluate(params, residuals, jacobians));
  const std::vector<Pose6> blocks = {camera_from_world, world_from_marker};
  EXPECT_LT((numericJacobian(cost, blocks, 0) - Eigen::Map<RowMajor86>(Jc)).norm(), 1e-4);
  EXPECT_LT((numericJacobian(cost, blocks, 1) - Eigen::Map<RowMajor86>(Jm)).norm(), 1e-4);
}

// Without p1, p2 and k3 the residuals are those of the two-term model,
// written out as earlier versions computed it, to the last bit.
TEST(MarkerReprojectionError2, TwoTermLensIsComputedAsBeforeBitForBit) {
  const Pose6 world_from_marker = pose6(0.3, -0.2, 0.1, 0.2, -0.1, 0.05);
  OneEdge scene(cornersOf({250, 180, 380, 185, 375, 300, 260, 295}), world_from_marker);
  scene.graph.settings.camera.k1 = -0.2;
  scene.graph.settings.camera.k2 = 0.05;
  const Pose6 camera_from_world = pose6(0.05, 0.1, -0.02, -0.1, 0.05, 1.3);
  const Eigen::Matrix<double, 8, 1> r = scene.residuals(camera_from_world);
  const Eigen::Matrix<double, 3, 4> corners = markerCorners(scene.graph.settings.marker_half_size);
  const CameraModel& c = scene.graph.settings.camera;
  for (int k = 0; k < 4; ++k) {
    double in_world[3], in_camera[3];
    const double in_marker[3] = {corners(0, k), corners(1, k), 0.0};
    ceres::AngleAxisRotatePoint(world_from_marker.data(), in_marker, in_world);
    for (int i = 0; i < 3; ++i) in_world[i] += world_from_marker[3 + i];
    ceres::AngleAxisRotatePoint(camera_from_world.data(), in_world, in_camera);
    for (int i = 0; i < 3; ++i) in_camera[i] += camera_from_world[3 + i];
    const double x = in_camera[0] / in_camera[2], y = in_camera[1] / in_camera[2];
    const double r2 = x * x + y * y;
    const double d = 1.0 + r2 * (c.k1 + c.k2 * r2);
    EXPECT_EQ(r[2 * k], c.fx * x * d + c.cx - scene.graph.edges[0].corners(0, k));
    EXPECT_EQ(r[2 * k + 1], c.fy * y * d + c.cy - scene.graph.edges[0].corners(1, k));
  }
}

// The hand-written Jacobians of both forms against automatic differentiation,
// the oracle, with rotations of view and marker near 0 (on either side of
// the switch to the series at 0.05 rad), near pi and at pi, and random ones,
// through a pinhole, a two-term and a five-coefficient lens. The residuals
// agree to rounding, the Jacobians to 1e-9 of their largest entry. (Below
// about 1.5e-8 rad Ceres rotates to first order, whose derivatives are off by
// about the angle: the tiny angles here are 1e-12, where that is below the
// tolerance, and 1e-7, above that branch.)
TEST(MarkerReprojectionCost, MatchesAutomaticDifferentiation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(-1, 1);
  const auto randomAxis = [&] {
    return Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng)).normalized();
  };
  std::vector<double> angles = {0,    1e-12,  1e-7, 1e-5,       0.03, 0.0499999,
                                0.05, 0.0501, 1.0,  kPi - 1e-9, kPi,  3.0};
  for (int i = 0; i < 6; ++i) angles.push_back(kPi * (uniform(rng) + 1) / 2);
  std::vector<CameraModel> lenses(3);
  lenses[1].k1 = -0.2;
  lenses[1].k2 = 0.05;
  lenses[2] = lenses[1];
  lenses[2].p1 = 0.0017;
  lenses[2].p2 = -0.0023;
  lenses[2].k3 = -0.013;
  const Corners observed = cornersOf({250, 180, 380, 185, 375, 300, 260, 295});
  for (const CameraModel& lens : lenses) {
    for (const double viewAngle : angles) {
      for (const double markerAngle : {angles[rng() % angles.size()], viewAngle}) {
        Pose6 world_from_marker, camera_from_world;
        world_from_marker << markerAngle * randomAxis(), uniform(rng), uniform(rng), uniform(rng);
        camera_from_world.head<3>() = viewAngle * randomAxis();
        // The marker's centre about 1.5 ahead of the view, a little off its axis.
        const Eigen::Matrix3d R = poseToMatrix(camera_from_world).topLeftCorner<3, 3>();
        camera_from_world.tail<3>() = Eigen::Vector3d(0.2 * uniform(rng), 0.2 * uniform(rng), 1.5) -
                                      R * world_from_marker.tail<3>();
        OneEdge scene(observed, world_from_marker);
        scene.graph.settings.camera = lens;

        Reprojection66 automatic(MarkerReprojectionError2::forEdge(scene.graph, 0));
        Reprojection6 automaticView(MarkerReprojectionError2::forEdge(scene.graph, 0));
        const std::unique_ptr<ceres::CostFunction> analytic(
            MarkerReprojectionCost::Create(scene.graph, 0));
        const std::unique_ptr<ceres::CostFunction> analyticView(
            MarkerReprojectionViewCost::Create(scene.graph, 0));
        const double* both[2] = {camera_from_world.data(), world_from_marker.data()};
        const double* view[1] = {camera_from_world.data()};
        Eigen::Matrix<double, 8, 1> r[4];
        RowMajor86 Jc[4], Jm[2];
        double* jacobians[4][2] = {{Jc[0].data(), Jm[0].data()},
                                   {Jc[1].data(), Jm[1].data()},
                                   {Jc[2].data(), nullptr},
                                   {Jc[3].data(), nullptr}};
        ASSERT_TRUE(automatic.Evaluate(both, r[0].data(), jacobians[0]));
        ASSERT_TRUE(analytic->Evaluate(both, r[1].data(), jacobians[1]));
        ASSERT_TRUE(automaticView.Evaluate(view, r[2].data(), jacobians[2]));
        ASSERT_TRUE(analyticView->Evaluate(view, r[3].data(), jacobians[3]));
        const std::string where = "view " + std::to_string(viewAngle) + " rad, marker " +
                                  std::to_string(markerAngle) + " rad, k1 " +
                                  std::to_string(lens.k1) + ", p1 " + std::to_string(lens.p1);
        const double pixels = r[0].cwiseAbs().maxCoeff() + 1;
        EXPECT_LT((r[1] - r[0]).cwiseAbs().maxCoeff(), 1e-11 * pixels) << where;
        EXPECT_LT((r[3] - r[2]).cwiseAbs().maxCoeff(), 1e-11 * pixels) << where;
        const double scale = Jc[0].cwiseAbs().maxCoeff() + Jm[0].cwiseAbs().maxCoeff();
        EXPECT_LT((Jc[1] - Jc[0]).cwiseAbs().maxCoeff(), 1e-9 * scale) << where;
        EXPECT_LT((Jm[1] - Jm[0]).cwiseAbs().maxCoeff(), 1e-9 * scale) << where;
        EXPECT_LT((Jc[3] - Jc[2]).cwiseAbs().maxCoeff(), 1e-9 * scale) << where;
        // Without Jacobians asked for, the same residuals.
        Eigen::Matrix<double, 8, 1> plain;
        ASSERT_TRUE(analytic->Evaluate(both, plain.data(), nullptr));
        EXPECT_EQ(plain, r[1]) << where;
      }
    }
  }
}

// Behind a view whose centre lies in the marker's plane the corners have no
// depth: non-finite residuals, as from the automatic form, without complaint.
TEST(MarkerReprojectionCost, ZeroDepthGivesNonFiniteResidualsWithoutComplaint) {
  const OneEdge scene(cornersOf({270, 190, 370, 190, 370, 290, 270, 290}));
  const std::unique_ptr<ceres::CostFunction> cost(MarkerReprojectionCost::Create(scene.graph, 0));
  const Pose6 camera_from_world = Pose6::Zero();
  const double* params[2] = {camera_from_world.data(), scene.graph.markers[0].pose.data()};
  double r[8], Jc[48], Jm[48];
  double* jacobians[2] = {Jc, Jm};
  EXPECT_TRUE(cost->Evaluate(params, r, jacobians));
  EXPECT_FALSE(std::isfinite(r[0]));
}

TEST(FixedMarkerError, ResidualsAreDeviationsOverTheWeights) {
  PriorPose prior;
  prior.weight.diagonal() << 0.0001, 0.0001, 0.0001, 0.01, 0.01, 0.01;
  ceres::AutoDiffCostFunction<FixedMarkerError, 6, 6> cost(new FixedMarkerError(&prior));
  const struct {
    Pose6 pose;
    Pose6 residuals;
  } cases[] = {
      {Pose6::Zero(), Pose6::Zero()},
      {pose6(0, 0, 0, 0, 0.01, 0), pose6(0, 0, 0, 0, 1, 0)},
      {pose6(-0.0002, 0, 0.0001, 0.03, 0, 0), pose6(-2, 0, 1, 3, 0, 0)},
  };
  for (const auto& c : cases) {
    const double* params[1] = {c.pose.data()};
    Pose6 r;
    ASSERT_TRUE(cost.Evaluate(params, r.data(), nullptr));
    EXPECT_LT((r - c.residuals).norm(), 1e-9) << c.pose.transpose();
  }
  // A non-zero prior pose is subtracted component by component.
  prior.pose = pose6(0.1, 0.2, 0.3, 1, 2, 3);
  const double* params[1] = {prior.pose.data()};
  Pose6 r;
  ASSERT_TRUE(cost.Evaluate(params, r.data(), nullptr));
  EXPECT_TRUE(r.isZero());
}

TEST(InversePoseFunctor, RoundTripAndJacobian) {
  const Pose6 poses[] = {pose6(0.3, -0.4, 0.2, 1, -2, 3), pose6(0, 0, 0, 0.5, 0, 0),
                         pose6(0.9 * kPi, 0, 0, 0, 1, 0), pose6(-1e-7, 2e-7, 0, 1, 1, 1)};
  for (const Pose6& pose : poses) {
    Inversion inversion(new InversePoseFunctor);
    Pose6 inverse, back;
    const double* in[1] = {pose.data()};
    ASSERT_TRUE(inversion.Evaluate(in, inverse.data(), nullptr));
    // The inverse is the inverse transformation.
    const Eigen::Matrix4d product = poseToMatrix(pose) * poseToMatrix(inverse);
    EXPECT_TRUE(product.isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << pose.transpose();
    const double* in2[1] = {inverse.data()};
    ASSERT_TRUE(inversion.Evaluate(in2, back.data(), nullptr));
    EXPECT_LT((back - pose).norm(), 1e-9) << pose.transpose();

    RowMajor66 J;
    double* jac[1] = {J.data()};
    ASSERT_TRUE(inversion.Evaluate(in, inverse.data(), jac));
    EXPECT_LT((numericJacobian(inversion, {pose}, 0) - J).norm(), 1e-6) << pose.transpose();
  }
  // The angle comes back folded into [0, pi].
  const Pose6 unfolded = pose6(1.1 * kPi, 0, 0, 0, 0, 0);
  Inversion inversion(new InversePoseFunctor);
  Pose6 inverse;
  const double* in[1] = {unfolded.data()};
  ASSERT_TRUE(inversion.Evaluate(in, inverse.data(), nullptr));
  EXPECT_LT((inverse.head<3>() - Eigen::Vector3d(0.9 * kPi, 0, 0)).norm(), 1e-12);
}

}  // namespace
}  // namespace cmg
