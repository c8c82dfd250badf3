// The residuals that the graph hands to Ceres, as templated functors for
// ceres::AutoDiffCostFunction, each with a Create() that makes its cost
// function, and the corner reprojection with hand-written Jacobians.
// Instantiating the functors on ceres::Jet is slow to compile, so only
// adjustment_problem.cpp (the one place that builds problems), adjustment.cpp
// (the Jacobian of a pose inversion) and the functor test include this.
#pragma once

#include <ceres/autodiff_cost_function.h>
#include <ceres/rotation.h>
#include <ceres/sized_cost_function.h>

#include "graph/cm_graph.h"

namespace cmg {

// The reprojection residuals (u, v per corner, pixels) of the four corners of
// a marker of half size s seen in a view: the one projection every cost of a
// marker sighting shares. s is a constant, or a Jet when the size is
// adjusted too.
template <typename T>
void markerCornerResiduals(const T* camera_from_world,
                           const T* world_from_marker,
                           const T& s,
                           const double* intrinsics,
                           const double* corners,
                           T* residuals) {
  const T corner_x[4] = {-s, s, s, -s};
  const T corner_y[4] = {-s, -s, s, s};
  for (int i = 0; i < 4; ++i) {
    const T corner_in_marker[3] = {corner_x[i], corner_y[i], T(0.0)};
    T corner_in_world[3];
    ceres::AngleAxisRotatePoint(world_from_marker, corner_in_marker, corner_in_world);
    for (int k = 0; k < 3; ++k) corner_in_world[k] += world_from_marker[3 + k];
    T corner_in_camera[3];
    ceres::AngleAxisRotatePoint(camera_from_world, corner_in_world, corner_in_camera);
    for (int k = 0; k < 3; ++k) corner_in_camera[k] += camera_from_world[3 + k];

    const T x = corner_in_camera[0] / corner_in_camera[2];
    const T y = corner_in_camera[1] / corner_in_camera[2];
    T u, v;
    projectNormalised(intrinsics, x, y, u, v);
    residuals[2 * i] = u - T(corners[2 * i]);
    residuals[2 * i + 1] = v - T(corners[2 * i + 1]);
  }
}

// Reprojection error of one edge, eight residuals in pixels (u and v of the
// four corners, in the detector's order):
//
//   corner_in_world  = R(w_m) * corner_in_marker + t_m
//   corner_in_camera = R(w_c) * corner_in_world  + t_c
//   (u, v)           = projectPoint(camera, corner_in_camera)
//   residual[2i], residual[2i+1] = u - u_i, v - v_i
//
// The residuals are not divided by the pixel noise: the caller scales the
// solver's covariance by sigma_u^2 instead, which is the same thing for a
// Gaussian model and keeps the Huber threshold in pixels.
//
// Two call forms. With (camera_from_world, residuals) the marker pose given
// at construction enters as a constant, so only the view moves (one-view
// optimisation); with (camera_from_world, world_from_marker, residuals) both
// are parameter blocks (bundle adjustment). The functor keeps its own copy of
// everything else (corners, marker size, intrinsics): it reads nothing that
// could change or move while Ceres holds it.
struct MarkerReprojectionError2 {
  MarkerReprojectionError2(const CameraModel& camera,
                           double marker_half_size,
                           const Corners& observed,
                           const Pose6& world_from_marker = Pose6::Zero())
      : half_size(marker_half_size) {
    const std::array<double, 9> c = camera.coefficients();
    for (int i = 0; i < 9; ++i) intrinsics[i] = c[i];
    for (int i = 0; i < 8; ++i) corners[i] = observed.data()[i];
    for (int i = 0; i < 6; ++i) marker_pose[i] = world_from_marker[i];
  }

  // The residual of edge `edgeId` of `graph`, with the size of its marker
  // and its pose as the constant of the one-view form.
  static MarkerReprojectionError2* forEdge(const CMGraph& graph, int edgeId) {
    const GraphEdge& edge = graph.edges[edgeId];
    const GraphNode& marker = graph.markers[edge.marker];
    return new MarkerReprojectionError2(graph.settings.camera, graph.halfSizeOf(marker.name),
                                        edge.corners, marker.pose);
  }

  // The cost of edge `edgeId` with the view and the marker pose as
  // parameter blocks, and of the one-view form (the view alone).
  static ceres::CostFunction* Create(const CMGraph& graph, int edgeId) {
    return new ceres::AutoDiffCostFunction<MarkerReprojectionError2, 8, 6, 6>(
        forEdge(graph, edgeId));
  }
  static ceres::CostFunction* CreateForView(const CMGraph& graph, int edgeId) {
    return new ceres::AutoDiffCostFunction<MarkerReprojectionError2, 8, 6>(forEdge(graph, edgeId));
  }

  template <typename T>
  bool operator()(const T* camera_from_world, T* residuals) const {
    T world_from_marker[6];
    for (int i = 0; i < 6; ++i) world_from_marker[i] = T(marker_pose[i]);
    return (*this)(camera_from_world, world_from_marker, residuals);
  }

  template <typename T>
  bool operator()(const T* camera_from_world, const T* world_from_marker, T* residuals) const {
    markerCornerResiduals(camera_from_world, world_from_marker, T(half_size), intrinsics, corners,
                          residuals);
    return true;
  }

  double intrinsics[9];   // fx fy cx cy k1 k2 p1 p2 k3
  double half_size;       // of the marker square, map units
  double corners[8];      // observed u0 v0 u1 v1 u2 v2 u3 v3, pixels
  double marker_pose[6];  // world_from_marker of the one-view form
};

// The residuals of MarkerReprojectionError2 (equal to rounding) with
// hand-written Jacobians, which cost a fraction of the automatic ones: the
// adjustments spend most of their time evaluating this term. By the chain
// rule, per corner,
//
//   d(u,v)/d(pose) = d(u,v)/d(x,y) * d(x,y)/d(corner_in_camera)
//                    * d(corner_in_camera)/d(pose)
//   d(x,y)/d(X,Y,Z) = [1/Z 0 -x/Z; 0 1/Z -y/Z]
//   d(R(w) q)/dw_k  = dR/dw_k q,   d(corner_in_camera)/d(t_c) = I,
//   d(corner_in_camera)/d(t_m) = R(w_c)
//
// with R(w) = I + a [w]x + b [w]x^2 (Rodrigues), a = sin(t)/t,
// b = (1 - cos(t))/t^2, t = |w|, and
//
//   dR/dw_k = c w_k [w]x + a [e_k]x + d w_k [w]x^2 + b ([e_k]x [w]x + [w]x [e_k]x),
//   c = a'(t)/t = (t cos(t) - sin(t))/t^3,  d = b'(t)/t = (t sin(t) - 2 (1 - cos(t)))/t^4.
//
// The derivatives are those of the rotation vector itself (no local
// parametrisation), as the automatic ones are; smooth at t = pi, and at
// t = 0, where c and d are taken from their Taylor series.
//
// The 8,6,6 form takes the view's camera_from_world and the marker's
// world_from_marker as parameter blocks; the 8,6 form the view alone, the
// marker's corners placed in the world once, when it is made.
class MarkerReprojectionCost final : public ceres::SizedCostFunction<8, 6, 6> {
 public:
  MarkerReprojectionCost(const CameraModel& camera,
                         double marker_half_size,
                         const Corners& observed);
  static ceres::CostFunction* Create(const CMGraph& graph, int edgeId);
  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override;

 private:
  double intrinsics_[9];  // fx fy cx cy k1 k2 p1 p2 k3
  double half_size_;      // of the marker square, map units
  double corners_[8];     // observed u0 v0 u1 v1 u2 v2 u3 v3, pixels
};

class MarkerReprojectionViewCost final : public ceres::SizedCostFunction<8, 6> {
 public:
  MarkerReprojectionViewCost(const CameraModel& camera,
                             double marker_half_size,
                             const Corners& observed,
                             const Pose6& world_from_marker);
  static ceres::CostFunction* Create(const CMGraph& graph, int edgeId);
  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override;

 private:
  double intrinsics_[9];
  double corners_[8];
  double corner_in_world_[4][3];
};

// Prior of the fixed marker, six residuals: the component-wise difference to
// the prior pose, rotation entries divided by weight(0,0) = p_ang and
// translation entries by weight(3,3) = p_pos. With the defaults a deviation of
// 0.0001 rad or 0.01 units costs as much as one pixel of reprojection error.
// The difference is taken on the rotation vector, not on the rotation group,
// which is adequate because the fixed marker stays near the identity.
struct FixedMarkerError {
  explicit FixedMarkerError(const PriorPose* prior) : prior(prior) {}

  static ceres::CostFunction* Create(const PriorPose* prior) {
    return new ceres::AutoDiffCostFunction<FixedMarkerError, 6, 6>(new FixedMarkerError(prior));
  }

  template <typename T>
  bool operator()(const T* world_from_marker, T* residuals) const {
    const double w_ang = prior->weight(0, 0);
    const double w_pos = prior->weight(3, 3);
    for (int i = 0; i < 3; ++i)
      residuals[i] = (world_from_marker[i] - T(prior->pose[i])) / T(w_ang);
    for (int i = 3; i < 6; ++i)
      residuals[i] = (world_from_marker[i] - T(prior->pose[i])) / T(w_pos);
    return true;
  }

  const PriorPose* prior;
};

// A detection as a relative pose between its view and its marker, for the
// relaxation of a map whose loop closed: six residuals, the rotation of
//   camera_from_marker_measured^-1 * camera_from_world * world_from_marker
// as a rotation vector (twice the vector part of its unit quaternion, whose
// sign is chosen positive) divided by `rotationSigma`, and the difference of
// the predicted and measured translations divided by `translationSigma`.
struct RelativePoseError {
  RelativePoseError(const Pose6& camera_from_marker, double rotationSigma, double translationSigma)
      : rotationWeight(1 / rotationSigma), translationWeight(1 / translationSigma) {
    double q[4];
    ceres::AngleAxisToQuaternion(camera_from_marker.data(), q);
    measuredInverse[0] = q[0];
    for (int i = 1; i < 4; ++i) measuredInverse[i] = -q[i];
    for (int i = 0; i < 3; ++i) measuredTranslation[i] = camera_from_marker[3 + i];
  }

  static ceres::CostFunction* Create(const Pose6& camera_from_marker,
                                     double rotationSigma,
                                     double translationSigma) {
    return new ceres::AutoDiffCostFunction<RelativePoseError, 6, 6, 6>(
        new RelativePoseError(camera_from_marker, rotationSigma, translationSigma));
  }

  template <typename T>
  bool operator()(const T* camera_from_world, const T* world_from_marker, T* residuals) const {
    T qc[4], qm[4], q[4];
    ceres::AngleAxisToQuaternion(camera_from_world, qc);
    ceres::AngleAxisToQuaternion(world_from_marker, qm);
    ceres::QuaternionProduct(qc, qm, q);
    T t[3];
    ceres::QuaternionRotatePoint(qc, world_from_marker + 3, t);
    for (int i = 0; i < 3; ++i) t[i] += camera_from_world[3 + i];
    const T qi[4] = {T(measuredInverse[0]), T(measuredInverse[1]), T(measuredInverse[2]),
                     T(measuredInverse[3])};
    T e[4];
    ceres::QuaternionProduct(qi, q, e);
    const T sign = e[0] < T(0) ? T(-1) : T(1);
    for (int i = 0; i < 3; ++i) residuals[i] = T(2 * rotationWeight) * sign * e[1 + i];
    for (int i = 0; i < 3; ++i) {
      residuals[3 + i] = T(translationWeight) * (t[i] - T(measuredTranslation[i]));
    }
    return true;
  }

  double measuredInverse[4];
  double measuredTranslation[3];
  double rotationWeight;
  double translationWeight;
};

// Pose inversion camera_from_world -> world_from_camera:
//   out[3..5] = -R^T t,   out[0..2] = rotation vector of R^T (angle in [0, pi]).
// Never part of a problem: its Jacobian J carries a camera pose covariance C
// over to the view pose as J C J^T.
struct InversePoseFunctor {
  template <typename T>
  bool operator()(const T* pose, T* inverse) const {
    T R[9];  // column-major
    ceres::AngleAxisToRotationMatrix(pose, R);
    // A column-major R read as row-major is R^T.
    const T* Rt_row_major = R;
    T Rt[9];  // column-major R^T
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Rt[c * 3 + r] = Rt_row_major[r * 3 + c];
    for (int r = 0; r < 3; ++r) {
      inverse[3 + r] =
          -(Rt[0 * 3 + r] * pose[3] + Rt[1 * 3 + r] * pose[4] + Rt[2 * 3 + r] * pose[5]);
    }
    ceres::RotationMatrixToAngleAxis(Rt, inverse);
    return true;
  }
};

}  // namespace cmg
