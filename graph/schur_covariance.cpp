#include "graph/schur_covariance.h"

#include <ceres/ceres.h>

#include <Eigen/Cholesky>
#include <cstddef>
#include <unordered_map>

namespace cmg {

namespace {

using RowMajorJacobian = Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::RowMajor>;
using JacobianMap = Eigen::Map<const RowMajorJacobian>;

// Where a listed parameter block sits in its list.
struct Slot {
  bool eliminated = false;
  int index = 0;
};

// The block H_vm of one eliminated block v with kept block `kept`; once v is
// eliminated it holds L_v⁻¹ H_vm, with L_v the Cholesky factor of H_vv. Then
// H_mv H_vv⁻¹ H_vn is a plain product of two of them, and so is every term
// of v's covariance.
struct Coupling {
  int kept = 0;
  Matrix6 block = Matrix6::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using Couplings = std::vector<Coupling, Eigen::aligned_allocator<Coupling>>;

// A view sees a handful of markers: a linear search beats any map.
Matrix6& couplingWith(Couplings& couplings, int kept) {
  for (Coupling& coupling : couplings) {
    if (coupling.kept == kept) return coupling.block;
  }
  couplings.emplace_back();
  couplings.back().kept = kept;
  return couplings.back().block;
}

// The negated test also refuses a NaN estimate.
template <typename Factor>
bool factoredWell(const Factor& llt, double minReciprocalCondition) {
  return llt.info() == Eigen::Success && llt.rcond() >= minReciprocalCondition;
}

Matrix6 symmetricPart(const Matrix6& C) { return 0.5 * (C + C.transpose()); }

}  // namespace

bool schurCovariance(const ceres::Problem& problem,
                     const std::vector<const double*>& eliminated,
                     const std::vector<const double*>& kept,
                     Matrix6Vector& eliminatedCovariance,
                     Matrix6Vector& keptCovariance,
                     double minReciprocalCondition) {
  const int eliminatedCount = static_cast<int>(eliminated.size());
  const int keptCount = static_cast<int>(kept.size());
  std::unordered_map<const double*, Slot> slots;
  slots.reserve(eliminated.size() + kept.size());
  const auto enter = [&](const double* block, bool isEliminated, int index) {
    return problem.HasParameterBlock(block) && !problem.IsParameterBlockConstant(block) &&
           problem.ParameterBlockSize(block) == 6 && !problem.HasManifold(block) &&
           slots.emplace(block, Slot{isEliminated, index}).second;
  };
  for (int i = 0; i < eliminatedCount; ++i) {
    if (!enter(eliminated[i], true, i)) return false;
  }
  for (int i = 0; i < keptCount; ++i) {
    if (!enter(kept[i], false, i)) return false;
  }
  // Ceres' covariance is that of every variable block: one left out would
  // make these blocks a conditional covariance instead.
  std::vector<double*> parameterBlocks;
  problem.GetParameterBlocks(&parameterBlocks);
  std::size_t variableCount = 0;
  for (const double* block : parameterBlocks) {
    if (!problem.IsParameterBlockConstant(block)) ++variableCount;
  }
  if (variableCount != slots.size()) return false;

  // H is accumulated residual block by residual block, so no Jacobian of
  // the whole problem is ever held. eliminatedCovariance holds H_vv, then its
  // Cholesky factor, and at last the covariance; S holds H_mm, then the
  // Schur complement and its factor.
  eliminatedCovariance.assign(eliminated.size(), Matrix6::Zero());
  std::vector<Couplings> couplings(eliminated.size());
  Eigen::MatrixXd S = Eigen::MatrixXd::Zero(6 * keptCount, 6 * keptCount);

  struct Column {
    Slot slot;
    const double* jacobian;
  };
  std::vector<ceres::ResidualBlockId> residualBlocks;
  problem.GetResidualBlocks(&residualBlocks);
  std::vector<double*> blocks;
  std::vector<double*> jacobians;
  std::vector<double> jacobianValues;
  std::vector<double> residuals;
  std::vector<Column> columns;
  for (const ceres::ResidualBlockId id : residualBlocks) {
    problem.GetParameterBlocksForResidualBlock(id, &blocks);
    const int rows = problem.GetCostFunctionForResidualBlock(id)->num_residuals();
    residuals.resize(rows);
    jacobianValues.resize(static_cast<std::size_t>(rows) * 6 * blocks.size());
    jacobians.assign(blocks.size(), nullptr);
    columns.clear();
    int eliminatedColumn = -1;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      // Every variable block is listed, so one that is not is constant:
      // Ceres refuses its Jacobian, and the covariance has no column for it.
      const auto slot = slots.find(blocks[b]);
      if (slot == slots.end()) continue;
      if (slot->second.eliminated) {
        if (eliminatedColumn >= 0) return false;  // the views would not be independent
        eliminatedColumn = static_cast<int>(columns.size());
      }
      jacobians[b] = jacobianValues.data() + static_cast<std::size_t>(rows) * 6 * b;
      columns.push_back({slot->second, jacobians[b]});
    }
    if (columns.empty()) continue;
    // The loss function's correction of the Jacobian is the one the solver
    // and ceres::Covariance apply: all three evaluate through the same
    // residual block code.
    double cost = 0;
    if (!problem.EvaluateResidualBlock(id, true, &cost, residuals.data(), jacobians.data())) {
      return false;
    }

    if (eliminatedColumn >= 0) {
      const JacobianMap Jv(columns[eliminatedColumn].jacobian, rows, 6);
      const int v = columns[eliminatedColumn].slot.index;
      eliminatedCovariance[v].noalias() += Jv.transpose() * Jv;
      for (const Column& column : columns) {
        if (column.slot.eliminated) continue;
        const JacobianMap Jm(column.jacobian, rows, 6);
        couplingWith(couplings[v], column.slot.index).noalias() += Jv.transpose() * Jm;
      }
    }
    for (const Column& a : columns) {
      if (a.slot.eliminated) continue;
      const JacobianMap Ja(a.jacobian, rows, 6);
      for (const Column& b : columns) {
        if (b.slot.eliminated) continue;
        const JacobianMap Jb(b.jacobian, rows, 6);
        S.block<6, 6>(6 * a.slot.index, 6 * b.slot.index).noalias() += Ja.transpose() * Jb;
      }
    }
  }

  // With H_vv = L Lᵀ and G_m = L⁻¹ H_vm, view v takes G_mᵀ G_n off block
  // (m, n) of H_mm.
  for (int v = 0; v < eliminatedCount; ++v) {
    Eigen::LLT<Eigen::Ref<Matrix6>> llt(eliminatedCovariance[v]);
    if (!factoredWell(llt, minReciprocalCondition)) return false;
    const auto L = eliminatedCovariance[v].triangularView<Eigen::Lower>();
    for (Coupling& coupling : couplings[v]) L.solveInPlace(coupling.block);
    for (const Coupling& a : couplings[v]) {
      for (const Coupling& b : couplings[v]) {
        S.block<6, 6>(6 * a.kept, 6 * b.kept).noalias() -= a.block.transpose() * b.block;
      }
    }
  }

  // The kept blocks' covariance is S⁻¹; the views need its blocks between
  // any two markers they see, so it is inverted whole (a few hundred rows).
  Eigen::MatrixXd keptSigma;
  if (keptCount > 0) {
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(S);
    if (!factoredWell(llt, minReciprocalCondition)) return false;
    keptSigma = Eigen::MatrixXd::Identity(6 * keptCount, 6 * keptCount);
    llt.solveInPlace(keptSigma);
    if (!keptSigma.allFinite()) return false;
  }
  keptCovariance.resize(kept.size());
  for (int m = 0; m < keptCount; ++m) {
    keptCovariance[m] = symmetricPart(keptSigma.block<6, 6>(6 * m, 6 * m));
  }

  // Σ_vv = H_vv⁻¹ + H_vv⁻¹ H_vm Σ_mm H_mv H_vv⁻¹ = L⁻ᵀ (I + G Σ_mm Gᵀ) L⁻¹,
  // over the markers v sees only.
  for (int v = 0; v < eliminatedCount; ++v) {
    Matrix6 inner = Matrix6::Identity();
    for (const Coupling& a : couplings[v]) {
      Matrix6 sigmaGt = Matrix6::Zero();
      for (const Coupling& b : couplings[v]) {
        sigmaGt.noalias() += keptSigma.block<6, 6>(6 * a.kept, 6 * b.kept) * b.block.transpose();
      }
      inner.noalias() += a.block * sigmaGt;
    }
    const Matrix6& factor = eliminatedCovariance[v];
    const auto L = factor.triangularView<Eigen::Lower>();
    L.transpose().solveInPlace(inner);
    L.solveInPlace<Eigen::OnTheRight>(inner);
    if (!inner.allFinite()) return false;
    eliminatedCovariance[v] = symmetricPart(inner);
  }
  return true;
}

}  // namespace cmg
