// The map: pose and camera operations, and the nodes and edges of the
// graph. How it grows is in growth.cpp and view_placement.cpp, how it is
// adjusted in adjustment.cpp.
#include "graph/cm_graph.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/log.h"

namespace cmg {

// --- free pose and camera operations ----------------------------------------

Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& w) {
  const double theta = w.norm();
  // Below ten machine epsilons the axis w / theta would be dominated by rounding, so such small
  // vectors return the identity exactly rather than an approximate rotation.
  if (theta > 10 * std::numeric_limits<double>::epsilon()) {
    const Eigen::Vector3d a = w / theta;
    Eigen::Matrix3d a_cross;
    // The comma initializer fills row by row, so a_cross is the skew matrix with a_cross * v = a ×
    // v.
    a_cross << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
    // Rodrigues: for w = (0, 0, pi/2), cos = 0 and sin = 1, so R is the skew matrix plus the
    // z-axis outer product and maps (1,0,0) to (0,1,0).
    return std::cos(theta) * Eigen::Matrix3d::Identity() + std::sin(theta) * a_cross +
           (1 - std::cos(theta)) * a * a.transpose();
  }
  return Eigen::Matrix3d::Identity();
}

Eigen::Matrix4d poseToMatrix(const Pose6& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = rotationFromVector(pose.head<3>());
  T.topRightCorner<3, 1>() = pose.tail<3>();
  return T;
}

Eigen::Matrix4d inversePoseMatrix(const Pose6& pose) {
  const Eigen::Matrix3d Rt = rotationFromVector(pose.head<3>()).transpose();
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Rt;
  T.topRightCorner<3, 1>() = -Rt * pose.tail<3>();
  return T;
}

Pose6 matrixToPose(const Eigen::Matrix4d& T) {
  const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
  // n is |vec| = sin(angle/2) of the unit quaternion, so the vector part divided by n is the unit
  // axis.
  const Eigen::Quaterniond q(R);
  double n = q.vec().norm();
  // stableNorm rescales before squaring, so components near the underflow limit still give a
  // non-zero norm and the axis survives.
  if (n < std::numeric_limits<double>::epsilon()) n = q.vec().stableNorm();
  Pose6 pose;
  // The angle is deliberately not folded into [0, pi]: a quaternion with a
  // negative scalar part gives an angle above pi about the vector part.
  if (n > 0) {
    // For w = cos(pi/4) and vec = (0, 0, sin(pi/4)), atan2 gives pi/4, so the result is (0, 0,
    // pi/2).
    pose.head<3>() = 2 * std::atan2(n, q.w()) * q.vec() / n;
  } else {
    pose.head<3>().setZero();
  }
  pose.tail<3>() = T.topRightCorner<3, 1>();
  return pose;
}

Eigen::Vector3d transformPoint(const Pose6& pose, const Eigen::Vector3d& X) {
  return rotationFromVector(pose.head<3>()) * X + pose.tail<3>();
}

Eigen::Vector2d projectPoint(const CameraModel& camera, const Eigen::Vector3d& Xc) {
  // A point with Z = 0 yields infinities or NaN here.
  const double x = Xc.x() / Xc.z();
  const double y = Xc.y() / Xc.z();
  const std::array<double, 9> c = camera.coefficients();
  Eigen::Vector2d uv;
  projectNormalised(c.data(), x, y, uv.x(), uv.y());
  return uv;
}

Eigen::Vector2d normalisedPoint(const CameraModel& camera, const Eigen::Vector2d& pixel) {
  // Removes the principal point and focal lengths; what remains is still distorted.
  const Eigen::Vector2d distorted((pixel.x() - camera.cx) / camera.fx,
                                  (pixel.y() - camera.cy) / camera.fy);
  Eigen::Vector2d x = distorted;
  if (!camera.distorted()) return x;
  const double k1 = camera.k1, k2 = camera.k2, p1 = camera.p1, p2 = camera.p2, k3 = camera.k3;
  if (p1 == 0 && p2 == 0 && k3 == 0) {
    // Fixed-point iteration x = distorted / d(x), run a fixed 20 times with no convergence test.
    for (int i = 0; i < 20; ++i) {
      const double r2 = x.squaredNorm();
      x = distorted / (1 + r2 * (k1 + k2 * r2));
    }
    return x;
  }
  // Newton's method on distort(x) = distorted, with the Jacobian of the
  // model of projectNormalised (before the focal lengths).
  const auto miss = [&](const Eigen::Vector2d& p, double r2, double d) {
    const double xy = p.x() * p.y();
    return Eigen::Vector2d(p.x() * d + 2 * p1 * xy + p2 * (r2 + 2 * p.x() * p.x()) - distorted.x(),
                           p.y() * d + p1 * (r2 + 2 * p.y() * p.y()) + 2 * p2 * xy - distorted.y());
  };
  for (int i = 0; i < 50; ++i) {
    const double r2 = x.squaredNorm();
    const double d = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double dd = k1 + r2 * (2 * k2 + 3 * k3 * r2);  // d(d)/d(r^2)
    const double xy = x.x() * x.y();
    Eigen::Matrix2d J;
    // Both off-diagonal entries are the same expression, because the derivatives of x' by y and of
    // y' by x coincide.
    J << d + 2 * x.x() * x.x() * dd + 2 * p1 * x.y() + 6 * p2 * x.x(),
        2 * xy * dd + 2 * p1 * x.x() + 2 * p2 * x.y(),
        2 * xy * dd + 2 * p1 * x.x() + 2 * p2 * x.y(),
        d + 2 * x.y() * x.y() * dd + 6 * p1 * x.y() + 2 * p2 * x.x();
    const Eigen::Vector2d step = J.inverse() * miss(x, r2, d);
    // A singular J gives a non-finite step, and the last finite estimate is kept.
    if (!step.allFinite()) break;
    x -= step;
    // Stops once the step is about 1e-16 relative to the point's size.
    if (step.squaredNorm() <= 1e-32 * (1 + x.squaredNorm())) break;
  }
  const double r2 = x.squaredNorm();
  const double d = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
  // A root beyond the radius where the radial model folds back (r d(r)
  // stops growing: 1 + 3 k1 r^2 + 5 k2 r^4 + 7 k3 r^6 <= 0 on the way out)
  // is no point the lens sees, nor is no root at all.
  bool folded = false;
  // Samples r^2 at 32 even fractions up to the root's r^2 and tests the derivative of r·d(r). The
  // test is written as !(… > 0), so a NaN also counts as folded.
  for (int i = 1; i <= 32 && !folded; ++i) {
    const double s = r2 * i / 32;
    folded = !(1 + s * (3 * k1 + s * (5 * k2 + s * 7 * k3)) > 0);
  }
  // The negated comparison treats a NaN residual as failure too.
  if (folded || !(miss(x, r2, d).norm() <= 1e-9 * (1 + distorted.norm()))) {
    x.setConstant(std::numeric_limits<double>::quiet_NaN());
  }
  return x;
}

Eigen::Matrix<double, 3, 4> markerCorners(double s) {
  Eigen::Matrix<double, 3, 4> corners;
  // Rows are x, y and z, so each column is one corner in the plane z = 0.
  corners << -s, s, s, -s,  //
      -s, -s, s, s,         //
      0, 0, 0, 0;
  return corners;
}

double quadPerimeter(const Corners& corners) {
  double sum = 0;
  // (i + 1) % 4 joins corner 3 back to corner 0; a square of side 2 gives 8.
  for (int i = 0; i < 4; ++i) sum += (corners.col(i) - corners.col((i + 1) % 4)).norm();
  return sum;
}

// --- the map -------------------------------------------------------------------

namespace {

GraphNode makeNode(const std::string& name, const Pose6& pose, const Matrix6& covariance) {
  GraphNode node;
  node.pose = pose;
  node.covariance = covariance;
  node.name = name;
  return node;
}

}  // namespace

int CMGraph::newMarker(const std::string& name, const Pose6& pose, const Matrix6& covariance) {
  markers.push_back(makeNode(name, pose, covariance));
  const int index = static_cast<int>(markers.size()) - 1;
  // A repeated name repoints the index while the earlier node stays in markers.
  markerIndex[name] = index;
  if (settings.verbose && gLogLevel >= 2)
    klog::printLine("newMarker m%d: %s\n", index, name.c_str());
  return index;
}

int CMGraph::newView(const std::string& name, const Pose6& pose, const Matrix6& covariance) {
  views.push_back(makeNode(name, pose, covariance));
  const int index = static_cast<int>(views.size()) - 1;
  if (settings.verbose && gLogLevel >= 2) klog::printLine("newView v%d: %s\n", index, name.c_str());
  return index;
}

int CMGraph::newEdge(int view, int marker, const Corners& corners) {
  // The id is the edge's position before the push; views[view] and markers[marker] must already
  // exist.
  const int id = static_cast<int>(edges.size());
  GraphEdge edge;
  edge.view = static_cast<std::uint32_t>(view);
  edge.marker = marker;
  edge.corners = corners;
  edges.push_back(edge);
  views[view].edgeIds.push_back(id);
  markers[marker].edgeIds.push_back(id);
  if (settings.verbose && gLogLevel >= 2) klog::printLine("newEdge v%d->m%d\n", view, marker);
  return id;
}

// Six pose parameters per node: 3 markers and 10 views give 78.
int CMGraph::parameterCount() const { return 6 * static_cast<int>(markers.size() + views.size()); }

int CMGraph::nextViewNumber() const {
  int next = 0;
  for (const GraphNode& view : views) {
    const std::string& name = view.name;
    // At most nine digits after 'v' keeps the number below INT32_MAX, so the + 1 below cannot
    // overflow.
    if (name.size() < 2 || name.size() > 10 || name[0] != 'v') continue;
    // Leading zeros pass, so "v007" counts as 7; for views v0, v7 and "x3" the result is 8.
    if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const long long number = std::stoll(name.substr(1));
    if (number < INT32_MAX) next = std::max(next, static_cast<int>(number) + 1);
  }
  return next;
}

int CMGraph::addFixedMarker(const std::string& name, double p_ang, double p_pos) {
  Matrix6 weight = Matrix6::Zero();
  // The diagonal holds p_ang and p_pos themselves, not their squares.
  weight.diagonal() << p_ang, p_ang, p_ang, p_pos, p_pos, p_pos;
  const int index = newMarker(name, Pose6::Zero(), weight);
  fixedMarker = index;
  // The prior is pinned to the marker's starting pose, the zero pose, which is the identity.
  prior.pose = markers[index].pose;
  prior.weight = weight;
  return index;
}

}  // namespace cmg
