/*
 * Builds poses, measures the angle between two rotations with Eigen, and copies the renderer's
 * intrinsics into the graph's camera model.
 */
#include "testing/poses.h"

#include <Eigen/Geometry>

namespace korvid_testing {

cmg::Pose6 pose6(double w0, double w1, double w2, double t0, double t1, double t2) {
  cmg::Pose6 p;
  p << w0, w1, w2, t0, t1, t2;
  return p;
}

namespace {

Eigen::Matrix3d eigenRotation(const Eigen::Vector3d& w) {
  const double angle = w.norm();
  // A zero rotation vector has no axis; returning the identity avoids dividing by a zero norm.
  if (angle == 0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

}  // namespace

double rotationError(const cmg::Pose6& a, const cmg::Pose6& b) {
  // d is R_a^T R_b; for a = (0,0,0.1) and b = (0,0,0.3) it turns 0.2 rad about z, so angle() gives
  // 0.2.
  const Eigen::Matrix3d d = eigenRotation(a.head<3>()).transpose() * eigenRotation(b.head<3>());
  return Eigen::AngleAxisd(d).angle();
}

cmg::CameraModel cameraModelOf(const synth::Camera& camera) {
  cmg::CameraModel model;
  model.fx = camera.fx;
  model.fy = camera.fy;
  model.cx = camera.cx;
  model.cy = camera.cy;
  model.k1 = camera.k1;
  model.k2 = camera.k2;
  return model;
}

}  // namespace korvid_testing
