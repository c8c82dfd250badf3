#include "processor/pose_from_homography.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "detector/tag_detector.h"
#include "graph/frame_file.h"

namespace {

// Multiplies m by the power of two that brings its largest entry into [1, 2):
// exact, and harmless to the pose, which does not depend on the scale of H
// (nor R0 below); it keeps sums of squares of very large or very small
// entries from overflowing or vanishing.
void normalizeScale(cv::Matx33d& m) {
  double largest = 0;
  for (const double v : m.val) largest = std::max(largest, std::abs(v));
  if (largest > 0 && std::isfinite(largest)) m *= std::ldexp(1.0, -std::ilogb(largest));
}

// The homography from tag points to the pixels of the corners as a camera
// without distortion would see them (fx x + cx, fy y + cy of the normalised
// corners), through the four corners as the detector fits its own.
// False when a corner cannot be undistorted.
bool undistortedHomography(const cmg::CameraModel& camera,
                           const cmg::Corners& corners,
                           cv::Matx33d& H) {
  static const double kTagX[4] = {-1, 1, 1, -1};
  static const double kTagY[4] = {-1, -1, 1, 1};
  april::tag::QuadHomography homography;
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector2d x = cmg::normalisedPoint(camera, corners.col(k));
    if (!x.allFinite()) return false;
    homography.addCorrespondence(kTagX[k], kTagY[k], camera.fx * x.x() + camera.cx,
                                 camera.fy * x.y() + camera.cy);
  }
  homography.compute();
  H = homography.H;
  return true;
}

}  // namespace

void RTfromKH(const cv::Matx33d& K, const cv::Matx33d& H, cv::Matx33d& R, cv::Vec3d& T) {
  const cv::Matx33d Kinv = K.inv(cv::DECOMP_SVD);
  cv::Matx33d M = Kinv * H;
  const double sign = M(2, 2) >= 0 ? 1.0 : -1.0;
  if (std::abs(M(2, 2)) < 1e-8) klog::warn("RTfromKH", "T[3]~0, please check!");
  normalizeScale(M);
  const cv::Vec3d m0(M(0, 0), M(1, 0), M(2, 0));
  const cv::Vec3d m1(M(0, 1), M(1, 1), M(2, 1));
  const double s = sign / std::sqrt(cv::norm(m0) * cv::norm(m1));
  M *= s;
  const cv::Vec3d a(M(0, 0), M(1, 0), M(2, 0));
  const cv::Vec3d b(M(0, 1), M(1, 1), M(2, 1));
  const cv::Vec3d c = a.cross(b);
  cv::Matx33d R0(a[0], b[0], c[0], a[1], b[1], c[1], a[2], b[2], c[2]);
  T = cv::Vec3d(M(0, 2), M(1, 2), M(2, 2));
  normalizeScale(R0);
  cv::Matx33d U, Vt;
  cv::Matx31d W;
  cv::SVD::compute(R0, W, U, Vt);
  R = U * Vt;

  // When the first two columns of M are parallel or vanish (the corners on
  // one line), R0 is singular: it has no single nearest rotation, and the
  // SVD's U * Vt is an arbitrary one or none at all. There is no pose then,
  // which the callers must see.
  const cv::Matx33d E = R.t() * R - cv::Matx33d::eye();
  double error = 0;
  for (const double v : E.val) error = std::max(error, std::abs(v));
  if (!(W(2) > 1e-6 * W(0)) || !(error < 1e-6) || !(cv::determinant(R) > 0)) {
    R = cv::Matx33d::all(std::numeric_limits<double>::quiet_NaN());
    T = cv::Vec3d::all(std::numeric_limits<double>::quiet_NaN());
  }
}

cv::Vec3d rotationVectorOf(const cv::Matx33d& R) {
  double q[3];
  double w;
  const double trace = R(0, 0) + R(1, 1) + R(2, 2);
  if (trace > 0) {
    const double e = std::sqrt(trace + 1);
    w = e / 2;
    q[0] = (R(2, 1) - R(1, 2)) / (2 * e);
    q[1] = (R(0, 2) - R(2, 0)) / (2 * e);
    q[2] = (R(1, 0) - R(0, 1)) / (2 * e);
  } else {
    int i = R(0, 0) < R(1, 1) ? 1 : 0;
    if (R(2, 2) > R(i, i)) i = 2;
    const int j = (i + 1) % 3, k = (j + 1) % 3;
    const double e = std::sqrt(R(i, i) - R(j, j) - R(k, k) + 1);
    q[i] = e / 2;
    w = (R(k, j) - R(j, k)) / (2 * e);
    q[j] = (R(j, i) + R(i, j)) / (2 * e);
    q[k] = (R(k, i) + R(i, k)) / (2 * e);
  }
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
  if (!(n > 0)) return cv::Vec3d(0, 0, 0);
  const double angle = 2 * std::atan2(n, w);
  return cv::Vec3d(q[0], q[1], q[2]) * (angle / n);
}

cmg::FrameObservations buildObservations(const std::vector<april::tag::DetectedTag>& detections,
                                         const cmg::CameraModel& camera,
                                         double marker_half_size,
                                         int hammingThresh,
                                         const cmg::MarkerSizes& sizes,
                                         bool undistortRadial,
                                         std::vector<std::string>* dropped) {
  const bool undistort =
      camera.p1 != 0 || camera.p2 != 0 || camera.k3 != 0 || (undistortRadial && camera.distorted());
  const cv::Matx33d K(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
  cmg::FrameObservations observations;
  for (const april::tag::DetectedTag& tag : detections) {
    if (tag.hammingDist > hammingThresh) continue;
    cmg::MarkerObservation obs;
    obs.name = april::tag::markerName(tag);
    for (int k = 0; k < 4; ++k) {
      obs.corners(0, k) = tag.corners[k].x;
      obs.corners(1, k) = tag.corners[k].y;
    }
    // Checked on the corners alone: the pose of such a quad means nothing.
    const std::string defect = cornersDefect(obs.corners);
    if (!defect.empty()) {
      if (dropped != nullptr) {
        dropped->push_back(obs.name + ": " + defect);
      } else {
        klog::warn("buildObservations", "marker ", klog::recordToken(obs.name),
                   " dropped: ", defect);
      }
      continue;
    }
    cv::Matx33d H = tag.homography;
    if (undistort && !undistortedHomography(camera, obs.corners, H)) {
      obs.pose.setConstant(std::numeric_limits<double>::quiet_NaN());
      observations.push_back(obs);
      continue;
    }
    cv::Matx33d R;
    cv::Vec3d T;
    RTfromKH(K, H, R, T);
    const cv::Vec3d w = rotationVectorOf(R);
    const double s = sizes.halfSize(obs.name, marker_half_size);
    obs.pose << w[0], w[1], w[2], T[0] * s, T[1] * s, T[2] * s;
    observations.push_back(obs);
  }
  return observations;
}
