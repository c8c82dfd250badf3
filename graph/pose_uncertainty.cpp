/*
 * Propagates the markers' covariances to first order into a view pose that was located on them.
 * Each observed marker with finite corners gives the corner residual's Jacobians in the camera and
 * in the marker. These are summed into H and kept as the cross terms J_cᵀ J_m. Each marker's
 * covariance is mapped through A = -H⁻¹ J_cᵀ J_m. The sum, taken in camera_from_world, is carried
 * over to world_from_camera by the Jacobian of the pose inversion.
 */
#include "graph/pose_uncertainty.h"

#include <ceres/ceres.h>

#include <Eigen/Cholesky>
#include <vector>

#include "graph/cost_functions.h"

namespace cmg {

namespace {

using RowMajor86 = Eigen::Matrix<double, 8, 6, Eigen::RowMajor>;
using RowMajor66 = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;

}  // namespace

Matrix6 markerUncertaintyOfView(const CMGraph& markers,
                                const FrameObservations& observations,
                                const Pose6& world_from_camera) {
  // The residual is written in camera_from_world, so the Jacobians are taken at the inverse of the
  // given pose.
  const Pose6 camera_from_world = matrixToPose(inversePoseMatrix(world_from_camera));
  Matrix6 H = Matrix6::Zero();
  std::vector<Matrix6, Eigen::aligned_allocator<Matrix6>> cross;  // J_c^T J_m
  std::vector<int> used;
  for (const MarkerObservation& obs : observations) {
    const auto it = markers.markerIndex.find(obs.name);
    if (it == markers.markerIndex.end() || !obs.corners.allFinite()) continue;
    const GraphNode& marker = markers.markers[it->second];
    ceres::AutoDiffCostFunction<MarkerReprojectionError2, 8, 6, 6> cost(
        new MarkerReprojectionError2(markers.settings.camera, markers.halfSizeOf(obs.name),
                                     obs.corners));
    double residuals[8];
    // Row-major storage matches the layout Ceres writes its Jacobians in.
    RowMajor86 Jc, Jm;
    double* jacobians[2] = {Jc.data(), Jm.data()};
    const double* parameters[2] = {camera_from_world.data(), marker.pose.data()};
    // A marker whose residual fails or has non-finite Jacobians adds nothing, either to H or to
    // the sum.
    if (!cost.Evaluate(parameters, residuals, jacobians) || !Jc.allFinite() || !Jm.allFinite())
      continue;
    H += Jc.transpose() * Jc;
    cross.push_back(Jc.transpose() * Jm);
    used.push_back(it->second);
  }
  if (used.empty()) return Matrix6::Zero();
  const Eigen::LDLT<Matrix6> ldlt(H);
  // isPositive rejects an H that factors but is not positive definite, for example when too few
  // markers are seen.
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive()) return Matrix6::Zero();
  Matrix6 added = Matrix6::Zero();  // of camera_from_world
  for (std::size_t i = 0; i < used.size(); ++i) {
    const Matrix6 A = -ldlt.solve(cross[i]);
    // Only each marker's own covariance block is used; the markers are taken as independent.
    added += A * markers.markers[used[i]].covariance * A.transpose();
  }
  // Carried over to world_from_camera through the inversion's Jacobian.
  ceres::AutoDiffCostFunction<InversePoseFunctor, 6, 6> inversion(new InversePoseFunctor);
  double inverse[6];
  RowMajor66 J;
  double* jacobians[1] = {J.data()};
  const double* parameters[1] = {camera_from_world.data()};
  if (!inversion.Evaluate(parameters, inverse, jacobians)) return Matrix6::Zero();
  const Matrix6 result = J * added * J.transpose();
  // Rounding can leave the product slightly asymmetric, so the symmetric part is returned.
  return result.allFinite() ? Matrix6(0.5 * (result + result.transpose())) : Matrix6::Zero();
}

}  // namespace cmg
