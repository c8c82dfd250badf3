// The covariance of a bundle adjustment through the Schur complement of its
// views. Every reprojection residual joins one view to one marker, so the
// views' blocks of the normal matrix H = JᵀJ are independent of each other;
// eliminating them leaves a dense system of the marker poses only, a few
// hundred parameters even on recordings of many thousand views. Its cost
// grows linearly with the views, where a sparse QR of the whole Jacobian
// takes minutes on such recordings.
#pragma once

#include <Eigen/StdVector>
#include <vector>

#include "graph/cm_graph.h"

namespace ceres {
class Problem;
}

namespace cmg {

using Matrix6Vector = std::vector<Matrix6, Eigen::aligned_allocator<Matrix6>>;

// Fills eliminatedCovariance[i] and keptCovariance[j] with the 6x6 diagonal
// blocks of H⁻¹ for the parameter blocks eliminated[i] and kept[j], unscaled
// (the residuals' own units). H is built from the Jacobian that Ceres'
// covariance uses with apply_loss_function = true: every residual block is
// evaluated with its loss function's correction applied, so the blocks equal
// ceres::Covariance's to rounding.
//
// Requirements, checked: every parameter block has six parameters and no
// manifold; eliminated and kept together list every variable parameter block
// of the problem exactly once (constant blocks may appear in residuals but not
// in the lists); no residual block joins two eliminated blocks.
//
// Returns false when a requirement does not hold, a residual block cannot be
// evaluated, the eliminated blocks' own blocks of H or the Schur complement of
// the kept blocks is not positive definite or has an estimated reciprocal
// condition number below minReciprocalCondition (the bound Ceres' dense SVD
// applies to JᵀJ; none of these matrices is worse conditioned than H, so
// the test is the weaker one), or a result is not finite. The outputs are
// then unspecified.
bool schurCovariance(const ceres::Problem& problem,
                     const std::vector<const double*>& eliminated,
                     const std::vector<const double*>& kept,
                     Matrix6Vector& eliminatedCovariance,
                     Matrix6Vector& keptCovariance,
                     double minReciprocalCondition = 1e-14);

}  // namespace cmg
