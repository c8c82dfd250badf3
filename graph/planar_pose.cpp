/*
 * Finds the two camera_from_marker poses that a square marker's four pixel corners allow, and
 * scores them. planarPoses moves the corners to normalised coordinates and fits a homography from
 * the marker plane. From that homography it takes the image of the centre and the first-order
 * change of the projection there, which gives a rotation up to a two-fold sign choice. For each
 * rotation it solves the translation and measures the pixel error with cornerSquaredError, putting
 * the better fit first. observationCandidates pairs these poses with a front end's pose, and
 * edgeSquaredError scores a map edge with the same error.
 */
#include "graph/planar_pose.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>

namespace cmg {

namespace {

// The homography from marker plane points (x, y) to normalised image points,
// scaled so that H(2,2) = 1, by the direct linear transform on four points.
bool planeHomography(const Eigen::Matrix<double, 2, 4>& plane,
                     const Eigen::Matrix<double, 2, 4>& image,
                     Eigen::Matrix3d& H) {
  // Each point correspondence gives two rows of the linear transform, so A has eight rows and one
  // unknown per entry of H.
  Eigen::Matrix<double, 8, 9> A = Eigen::Matrix<double, 8, 9>::Zero();
  for (int i = 0; i < 4; ++i) {
    const double x = plane(0, i), y = plane(1, i), u = image(0, i), v = image(1, i);
    A.row(2 * i) << x, y, 1, 0, 0, 0, -u * x, -u * y, -u;
    A.row(2 * i + 1) << 0, 0, 0, x, y, 1, -v * x, -v * y, -v;
  }
  const Eigen::JacobiSVD<Eigen::Matrix<double, 8, 9>> svd(A, Eigen::ComputeFullV);
  // The last right singular vector minimises |A h| over unit vectors; for four exact,
  // non-degenerate points it is the null vector of A.
  const Eigen::Matrix<double, 9, 1> h = svd.matrixV().col(8);
  // A vanishing h[8] would send the marker origin to infinity, and dividing by it would overflow.
  if (!h.allFinite() || std::abs(h[8]) < 1e-12) return false;
  H << h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8];
  H /= h[8];
  return H.allFinite();
}

// The translation that best explains the image points with rotation R, by
// linear least squares on u (r3.X + t3) = r1.X + t1 and its v twin.
Eigen::Vector3d translationFor(const Eigen::Matrix3d& R,
                               const Eigen::Matrix<double, 3, 4>& model,
                               const Eigen::Matrix<double, 2, 4>& image) {
  Eigen::Matrix<double, 8, 3> A;
  Eigen::Matrix<double, 8, 1> b;
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector3d RX = R * model.col(i);
    const double u = image(0, i), v = image(1, i);
    // Rearranged as t1 - u t3 = u r3.X - r1.X, so each corner gives two rows that are linear in t:
    // eight equations for three unknowns.
    A.row(2 * i) << 1, 0, -u;
    b[2 * i] = u * RX.z() - RX.x();
    A.row(2 * i + 1) << 0, 1, -v;
    b[2 * i + 1] = v * RX.z() - RX.y();
  }
  // The normal equations are solved by LDLT.
  return (A.transpose() * A).ldlt().solve(A.transpose() * b);
}

Pose6 poseOf(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = t;
  return matrixToPose(T);
}

double rotationAngle(const Pose6& a, const Pose6& b) {
  const Eigen::Matrix3d d =
      rotationFromVector(a.head<3>()).transpose() * rotationFromVector(b.head<3>());
  // Uses trace(d) = 1 + 2 cos(angle). The clamp keeps rounding from pushing the cosine just past
  // ±1, where acos would return NaN.
  const double c = std::max(-1.0, std::min(1.0, (d.trace() - 1) / 2));
  return std::acos(c);
}

}  // namespace

double cornerSquaredError(const CameraModel& camera,
                          double s,
                          const Pose6& camera_from_marker,
                          const Corners& corners) {
  const Eigen::Matrix<double, 3, 4> model = markerCorners(s);
  const Eigen::Matrix3d R = rotationFromVector(camera_from_marker.head<3>());
  double sum = 0;
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d Xc = R * model.col(k) + camera_from_marker.tail<3>();
    // The negated test also treats a NaN depth as behind the camera. Infinity makes such a pose
    // lose every comparison against a finite error.
    if (!(Xc.z() > 0)) return std::numeric_limits<double>::infinity();
    sum += (projectPoint(camera, Xc) - corners.col(k)).squaredNorm();
  }
  return sum;
}

PlanarPoses planarPoses(const CameraModel& camera, double s, const Corners& corners) {
  PlanarPoses result;
  const Eigen::Matrix<double, 3, 4> model = markerCorners(s);
  Eigen::Matrix<double, 2, 4> image;
  // The fit runs in normalised coordinates, but the errors are measured back in pixels through
  // projectPoint.
  for (int k = 0; k < 4; ++k) image.col(k) = normalisedPoint(camera, corners.col(k));
  Eigen::Matrix3d H;
  // Only the x and y rows of the model go into the homography, so the corners are taken as points
  // of the marker plane.
  if (!image.allFinite() || !planeHomography(model.topRows<2>(), image, H)) return result;

  // The image of the marker centre and the Jacobian of the projection there.
  const Eigen::Vector2d v(H(0, 2), H(1, 2));
  Eigen::Matrix2d J;
  // These entries are the derivative of (H x) / (third row of H x) at the origin, using H(2,2) =
  // 1.
  J << H(0, 0) - H(2, 0) * H(0, 2), H(0, 1) - H(2, 1) * H(0, 2), H(1, 0) - H(2, 0) * H(1, 2),
      H(1, 1) - H(2, 1) * H(1, 2);

  // Rv turns the optical axis onto the ray through the centre.
  Eigen::Matrix3d Rv = Eigen::Matrix3d::Identity();
  const double t = v.norm();
  // With the centre on the optical axis there is no rotation axis, so Rv stays the identity.
  if (t > 1e-15) {
    const double norm = std::sqrt(1 + t * t);
    // tan(angle) = t, so for t = 1 the cosine and the sine are both about 0.7071, a 45 degree
    // turn. K is the cross matrix of the axis (-v.y, v.x, 0) / t, so Rv carries (0, 0, 1) to (v,
    // 1) / norm.
    const double cosine = 1 / norm, sine = std::sqrt(1 - 1 / (norm * norm));
    Eigen::Matrix3d K;
    K << 0, 0, v.x() / t, 0, 0, v.y() / t, -v.x() / t, -v.y() / t, 0;
    Rv += sine * K + (1 - cosine) * K * K;
  }
  Eigen::Matrix<double, 2, 3> projector;
  projector << 1, 0, -v.x(), 0, 1, -v.y();
  const Eigen::Matrix2d B = projector * Rv.leftCols<2>();
  const Eigen::Matrix2d A = B.inverse() * J;
  const Eigen::Matrix2d AAt = A * A.transpose();
  // gamma is the larger singular value of A, computed as the square root of the larger eigenvalue
  // of the 2x2 matrix A Aᵀ.
  const double gamma = std::sqrt(
      0.5 *
      (AAt(0, 0) + AAt(1, 1) +
       std::sqrt((AAt(0, 0) - AAt(1, 1)) * (AAt(0, 0) - AAt(1, 1)) + 4 * AAt(0, 1) * AAt(0, 1))));
  // The negated test also refuses a NaN gamma.
  if (!(gamma > 0) || !A.allFinite()) return result;
  const Eigen::Matrix2d R22 = A / gamma;
  const Eigen::Matrix2d h = Eigen::Matrix2d::Identity() - R22.transpose() * R22;
  // The columns of a rotation are unit vectors, so the third-row entries satisfy b² = 1 - |column
  // of R22|². The max stops rounding from making the root negative.
  Eigen::Vector2d b(std::sqrt(std::max(0.0, h(0, 0))), std::sqrt(std::max(0.0, h(1, 1))));
  // Orthogonal columns need b.x b.y = h(0,1), so b.y takes the sign of h(0,1).
  if (h(0, 1) < 0) b.y() = -b.y();
  // The third column is the cross product of the first two, which completes a right-handed
  // rotation.
  const Eigen::Vector3d d = Eigen::Vector3d(R22(0, 0), R22(1, 0), b.x())
                                .cross(Eigen::Vector3d(R22(0, 1), R22(1, 1), b.y()));
  const Eigen::Vector2d c = d.head<2>();
  const double a = d.z();

  Eigen::Matrix3d R[2];
  R[0] << R22(0, 0), R22(0, 1), c.x(), R22(1, 0), R22(1, 1), c.y(), b.x(), b.y(), a;
  // R[1] is diag(1,1,-1) R[0] diag(1,1,-1), so it stays a rotation with the same in-plane block
  // R22.
  R[1] << R22(0, 0), R22(0, 1), -c.x(), R22(1, 0), R22(1, 1), -c.y(), -b.x(), -b.y(), a;
  for (int i = 0; i < 2; ++i) {
    // This turns the solution back from the frame whose axis is the centre ray.
    R[i] = Rv * R[i];
    const Eigen::Vector3d translation = translationFor(R[i], model, image);
    result.pose[i] = poseOf(R[i], translation);
    result.squaredError[i] = cornerSquaredError(camera, s, result.pose[i], corners);
  }
  // When both poses put a corner behind the camera, valid stays false.
  if (!(result.squaredError[0] < std::numeric_limits<double>::infinity()) &&
      !(result.squaredError[1] < std::numeric_limits<double>::infinity())) {
    return result;
  }
  // Orders the pair so that pose[0] has the smaller error; an infinite error always comes second.
  if (result.squaredError[1] < result.squaredError[0]) {
    std::swap(result.pose[0], result.pose[1]);
    std::swap(result.squaredError[0], result.squaredError[1]);
  }
  result.valid = result.pose[0].allFinite();
  return result;
}

std::array<Pose6, 2> observationCandidates(const CameraModel& camera,
                                           double s,
                                           const MarkerObservation& observation) {
  // If no planar pair can be trusted, the front end's pose fills both slots.
  std::array<Pose6, 2> candidates = {observation.pose, observation.pose};
  const PlanarPoses planar = planarPoses(camera, s, observation.corners);
  if (!planar.valid) return candidates;
  // The planar solution nearer the front end's pose is its twin; the other
  // is the alternative, if it is a pose at all.
  const int twin = rotationAngle(planar.pose[0], observation.pose) <=
                           rotationAngle(planar.pose[1], observation.pose)
                       ? 0
                       : 1;
  // The twin fits the corners at least as well as the front end's own pose,
  // which for a small oblique marker can be far off a fit.
  const Pose6& other = planar.pose[1 - twin];
  // The front end's pose is replaced only when the other solution is finite and keeps every corner
  // in front of the camera.
  if (other.allFinite() &&
      planar.squaredError[1 - twin] < std::numeric_limits<double>::infinity()) {
    candidates[0] = planar.pose[twin];
    candidates[1] = other;
  }
  return candidates;
}

double edgeSquaredError(const CMGraph& graph, const GraphEdge& edge) {
  // camera_from_marker is the inverse of the view's pose composed with the marker's pose.
  const Pose6 camera_from_marker = matrixToPose(inversePoseMatrix(graph.views[edge.view].pose) *
                                                poseToMatrix(graph.markers[edge.marker].pose));
  return cornerSquaredError(graph.settings.camera,
                            graph.halfSizeOf(graph.markers[edge.marker].name), camera_from_marker,
                            edge.corners);
}

}  // namespace cmg
