// The corner reprojection with hand-written Jacobians (see cost_functions.h
// for the derivation).
#include "graph/cost_functions.h"

#include <Eigen/Core>
#include <cmath>

namespace cmg {

namespace {

// [v]x, the matrix of the cross product v x .
Eigen::Matrix3d cross(const Eigen::Vector3d& v) {
  // Filled row by row, so cross(v) * u equals v x u for any u; rotation() builds W = [w]x with it.
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

// R(w) of the rotation vector w, and with `dR` its derivatives dR/dw_k,
// k = 0, 1, 2.
void rotation(const double* w, Eigen::Matrix3d& R, Eigen::Matrix3d* dR) {
  const Eigen::Vector3d v(w[0], w[1], w[2]);
  const double t2 = v.squaredNorm();
  double a, b, c, d;
  // Below 0.05 rad the closed forms of c and d lose a growing share of their
  // digits to cancellation (about 1e-16 / t^2); the series, cut after t^6,
  // are exact to 1e-16 there.
  if (t2 < 0.0025) {
    // Series in t^2, written nested so that each factor corrects the term before it. At t2 = 0
    // they give a = 1, b = 0.5, c = -1/3 and d = -1/12, the limits of the closed forms below.
    a = 1 - t2 / 6 * (1 - t2 / 20 * (1 - t2 / 42));
    b = 0.5 - t2 / 24 * (1 - t2 / 30 * (1 - t2 / 56));
    c = -1.0 / 3 + t2 / 30 * (1 - t2 / 28 * (1 - t2 / 54));
    d = -1.0 / 12 + t2 / 180 * (1 - t2 / 37.333333333333336 * (1 - t2 / 67.5));
  } else {
    const double t = std::sqrt(t2);
    const double s = std::sin(t), co = std::cos(t);
    const double h = std::sin(0.5 * t);
    const double oneMinusCos = 2 * h * h;  // 1 - cos(t) without its cancellation
    a = s / t;
    b = oneMinusCos / t2;
    c = (t * co - s) / (t2 * t);
    d = (t * s - 2 * oneMinusCos) / (t2 * t2);
  }
  const Eigen::Matrix3d W = cross(v);
  const Eigen::Matrix3d W2 = W * W;
  // Rodrigues. For w = (0, 0, pi/2): a = 2/pi and W(1,0) = pi/2, so R(1,0) = 1 = sin(pi/2);
  // W2(0,0) = -t2 and b = 4/pi^2, so R(0,0) = 1 - 1 = 0 = cos(pi/2).
  R = Eigen::Matrix3d::Identity() + a * W + b * W2;
  // Callers pass null when no Jacobian of that block is asked for, which skips the three 3x3
  // derivative matrices.
  if (!dR) return;
  for (int k = 0; k < 3; ++k) {
    const Eigen::Matrix3d E = cross(Eigen::Vector3d::Unit(k));
    // Product rule on a(t) W + b(t) W^2 with dt/dw_k = w_k / t, which turns a'(t) into c w_k and
    // b'(t) into d w_k; dW/dw_k = [e_k]x.
    dR[k] = (c * w[k]) * W + a * E + (d * w[k]) * W2 + b * (E * W + W * E);
  }
}

// The residual of one corner seen at `observed` (u, v) and, with `J`, its
// derivatives with respect to corner_in_camera (2 x 3).
void projectCorner(const double* intrinsics,
                   const Eigen::Vector3d& corner_in_camera,
                   const double* observed,
                   double* residual,
                   Eigen::Matrix<double, 2, 3>* J) {
  // The one division by Z, shared by the residual and every Jacobian entry below.
  const double inverseZ = 1 / corner_in_camera.z();
  const double x = corner_in_camera.x() * inverseZ;
  const double y = corner_in_camera.y() * inverseZ;
  double u, v;
  // Residual = projected pixel minus observed pixel, in pixels and not divided by any noise.
  projectNormalised(intrinsics, x, y, u, v);
  residual[0] = u - observed[0];
  residual[1] = v - observed[1];
  if (!J) return;
  // Order fx fy cx cy k1 k2 p1 p2 k3, as camera.coefficients() fills it; cx and cy drop out of the
  // derivatives.
  const double fx = intrinsics[0], fy = intrinsics[1];
  const double k1 = intrinsics[4], k2 = intrinsics[5], p1 = intrinsics[6], p2 = intrinsics[7],
               k3 = intrinsics[8];
  const double r2 = x * x + y * y;
  const double distortion = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
  const double dDistortion = k1 + r2 * (2 * k2 + 3 * k3 * r2);  // d(distortion)/d(r^2)
  // d(x_d)/dx of x_d = x * distortion + 2 p1 x y + p2 (r^2 + 2 x^2), using d(r^2)/dx = 2x; the p2
  // part gives 2x + 4x = 6x.
  const double dxx = distortion + 2 * x * x * dDistortion + 2 * p1 * y + 6 * p2 * x;
  // d(x_d)/dy and d(y_d)/dx are the same expression, so this one value fills both off-diagonal
  // entries.
  const double dxy = 2 * x * y * dDistortion + 2 * p1 * x + 2 * p2 * y;
  const double dyy = distortion + 2 * y * y * dDistortion + 6 * p1 * y + 2 * p2 * x;
  // d(u,v)/d(x,y) times d(x,y)/d(X,Y,Z).
  const double ux = fx * dxx, uy = fx * dxy, vx = fy * dxy, vy = fy * dyy;
  (*J)(0, 0) = ux * inverseZ;
  (*J)(0, 1) = uy * inverseZ;
  (*J)(0, 2) = -(ux * x + uy * y) * inverseZ;
  (*J)(1, 0) = vx * inverseZ;
  (*J)(1, 1) = vy * inverseZ;
  (*J)(1, 2) = -(vx * x + vy * y) * inverseZ;
}

// Corner order (-1,-1), (1,-1), (1,1), (-1,1) times the half size, the same as
// markerCornerResiduals, so residual 2i pairs with observed corner i.
constexpr double kCornerX[4] = {-1, 1, 1, -1};
constexpr double kCornerY[4] = {-1, -1, 1, 1};

using RowMajor86 = Eigen::Matrix<double, 8, 6, Eigen::RowMajor>;

// The rows of corner i of a view's Jacobian, from d(u,v)/d(corner_in_camera).
void viewRows(const Eigen::Matrix<double, 2, 3>& J,
              const Eigen::Matrix3d* dRc,
              const Eigen::Vector3d& corner_in_world,
              int i,
              double* jacobian) {
  Eigen::Map<RowMajor86> out(jacobian);
  // Rows 2i and 2i+1 only. Rotation columns use dRc[k] on the world corner; translation columns
  // equal J because d(corner_in_camera)/d(t_c) = I.
  for (int k = 0; k < 3; ++k) out.block<2, 1>(2 * i, k) = J * (dRc[k] * corner_in_world);
  out.block<2, 3>(2 * i, 3) = J;
}

}  // namespace

MarkerReprojectionCost::MarkerReprojectionCost(const CameraModel& camera,
                                               double marker_half_size,
                                               const Corners& observed)
    : half_size_(marker_half_size) {
  // Intrinsics and corners are copied, so the cost keeps no reference into the camera or the edge.
  const std::array<double, 9> c = camera.coefficients();
  for (int i = 0; i < 9; ++i) intrinsics_[i] = c[i];
  for (int i = 0; i < 8; ++i) corners_[i] = observed.data()[i];
}

ceres::CostFunction* MarkerReprojectionCost::Create(const CMGraph& graph, int edgeId) {
  const GraphEdge& edge = graph.edges[edgeId];
  // The caller owns the returned cost. The half size is looked up per marker name, so markers of
  // other sizes get their own square.
  return new MarkerReprojectionCost(
      graph.settings.camera, graph.halfSizeOf(graph.markers[edge.marker].name), edge.corners);
}

bool MarkerReprojectionCost::Evaluate(double const* const* parameters,
                                      double* residuals,
                                      double** jacobians) const {
  const double* camera_from_world = parameters[0];
  const double* world_from_marker = parameters[1];
  double* viewJacobian = jacobians ? jacobians[0] : nullptr;
  double* markerJacobian = jacobians ? jacobians[1] : nullptr;
  // dRc and dRm are filled only when Ceres asks for that block; jacobians or any of its entries
  // may be null.
  Eigen::Matrix3d Rc, Rm, dRc[3], dRm[3];
  rotation(camera_from_world, Rc, viewJacobian ? dRc : nullptr);
  rotation(world_from_marker, Rm, markerJacobian ? dRm : nullptr);
  const Eigen::Vector3d tc(camera_from_world[3], camera_from_world[4], camera_from_world[5]);
  const Eigen::Vector3d tm(world_from_marker[3], world_from_marker[4], world_from_marker[5]);
  // J is needed when either block's Jacobian is requested.
  const bool derivatives = viewJacobian || markerJacobian;
  Eigen::Matrix<double, 2, 3> J;
  for (int i = 0; i < 4; ++i) {
    const double mx = kCornerX[i] * half_size_, my = kCornerY[i] * half_size_;
    // The corner's z in the marker frame is 0, so only the first two columns of Rm enter.
    const Eigen::Vector3d corner_in_world = Rm.col(0) * mx + Rm.col(1) * my + tm;
    const Eigen::Vector3d corner_in_camera = Rc * corner_in_world + tc;
    projectCorner(intrinsics_, corner_in_camera, corners_ + 2 * i, residuals + 2 * i,
                  derivatives ? &J : nullptr);
    if (viewJacobian) viewRows(J, dRc, corner_in_world, i, viewJacobian);
    if (markerJacobian) {
      Eigen::Map<RowMajor86> out(markerJacobian);
      // The marker block chains through the camera rotation; d(corner_in_camera)/d(t_m) = Rc, so
      // JR fills the translation columns.
      const Eigen::Matrix<double, 2, 3> JR = J * Rc;
      for (int k = 0; k < 3; ++k) {
        // dRm[k] applied to the marker-frame corner (mx, my, 0).
        out.block<2, 1>(2 * i, k) = JR * (dRm[k].col(0) * mx + dRm[k].col(1) * my);
      }
      out.block<2, 3>(2 * i, 3) = JR;
    }
  }
  // No input makes Evaluate fail; a corner at Z = 0 yields non-finite residuals instead.
  return true;
}

MarkerReprojectionViewCost::MarkerReprojectionViewCost(const CameraModel& camera,
                                                       double marker_half_size,
                                                       const Corners& observed,
                                                       const Pose6& world_from_marker) {
  const std::array<double, 9> c = camera.coefficients();
  for (int i = 0; i < 9; ++i) intrinsics_[i] = c[i];
  for (int i = 0; i < 8; ++i) corners_[i] = observed.data()[i];
  Eigen::Matrix3d Rm;
  rotation(world_from_marker.data(), Rm, nullptr);
  // The marker pose is constant for this form, so the corners are placed in the world once here;
  // later changes to the graph's marker pose do not reach this cost.
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector3d corner_in_world = Rm.col(0) * (kCornerX[i] * marker_half_size) +
                                            Rm.col(1) * (kCornerY[i] * marker_half_size) +
                                            world_from_marker.tail<3>();
    for (int k = 0; k < 3; ++k) corner_in_world_[i][k] = corner_in_world[k];
  }
}

ceres::CostFunction* MarkerReprojectionViewCost::Create(const CMGraph& graph, int edgeId) {
  const GraphEdge& edge = graph.edges[edgeId];
  const GraphNode& marker = graph.markers[edge.marker];
  // marker.pose is read at this call, which fixes the constant the view is fitted against.
  return new MarkerReprojectionViewCost(graph.settings.camera, graph.halfSizeOf(marker.name),
                                        edge.corners, marker.pose);
}

bool MarkerReprojectionViewCost::Evaluate(double const* const* parameters,
                                          double* residuals,
                                          double** jacobians) const {
  const double* camera_from_world = parameters[0];
  double* viewJacobian = jacobians ? jacobians[0] : nullptr;
  Eigen::Matrix3d Rc, dRc[3];
  rotation(camera_from_world, Rc, viewJacobian ? dRc : nullptr);
  const Eigen::Vector3d tc(camera_from_world[3], camera_from_world[4], camera_from_world[5]);
  Eigen::Matrix<double, 2, 3> J;
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector3d corner_in_world(corner_in_world_[i][0], corner_in_world_[i][1],
                                          corner_in_world_[i][2]);
    // The same projection as the two-block form, with only the view block's Jacobian.
    projectCorner(intrinsics_, Rc * corner_in_world + tc, corners_ + 2 * i, residuals + 2 * i,
                  viewJacobian ? &J : nullptr);
    if (viewJacobian) viewRows(J, dRc, corner_in_world, i, viewJacobian);
  }
  return true;
}

}  // namespace cmg
