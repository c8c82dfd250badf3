// The covariance by the Schur complement of the views: on synthetic maps,
// through the bundle adjustment, it gives the blocks of Ceres' dense SVD
// covariance, with the robust loss active or not; on small linear problems it
// gives the blocks of the inverted normal matrix and refuses what it cannot
// invert or was not built for.
#include "graph/schur_covariance.h"

#include <ceres/ceres.h>
#include <ceres/normal_prior.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "graph/adjustment.h"
#include "graph/cm_graph.h"
#include "scenes/synthetic_scene.h"

namespace cmg {
namespace {

double relativeDifference(const Matrix6& expected, const Matrix6& actual) {
  return (actual - expected).norm() / expected.norm();
}

// --- through the bundle adjustment ----------------------------------------------

struct MapCase {
  const char* name;
  int markers, views, minPerView, maxPerView;
  double huber;      // pixels
  int outlierEvery;  // every n-th edge has one corner moved by 20 pixels; 0: none
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// The map as the batch mode grows it from noisy observations, before any
// adjustment.
CMGraph makeMap(const MapCase& c) {
  SceneOptions options = SceneOptions::wall(c.markers, c.views, c.maxPerView, c.minPerView)
                             .withNoise(0.5, 0.02, 0.02)
                             .withSeed(3);
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = placedGraph(scene, options);
  EXPECT_EQ(graph.views.size(), scene.frames.size());
  for (std::size_t e = 0; c.outlierEvery > 0 && e < graph.edges.size(); e += c.outlierEvery) {
    graph.edges[e].corners(0, e % 4) += 20;
  }
  return graph;
}

// Edges whose squared reprojection error lies beyond the Huber threshold,
// where the loss scales their Jacobian.
int robustEdges(const CMGraph& graph, double huber) {
  int count = 0;
  for (const GraphEdge& edge : graph.edges) {
    const Eigen::Matrix4d camera_from_marker = inversePoseMatrix(graph.views[edge.view].pose) *
                                               poseToMatrix(graph.markers[edge.marker].pose);
    const Eigen::Matrix<double, 3, 4> corners = markerCorners(graph.settings.marker_half_size);
    double squared = 0;
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector3d Xc = camera_from_marker.topLeftCorner<3, 3>() * corners.col(i) +
                                 camera_from_marker.topRightCorner<3, 1>();
      squared += (projectPoint(graph.settings.camera, Xc) - edge.corners.col(i)).squaredNorm();
    }
    if (squared > huber * huber) ++count;
  }
  return count;
}

class AgainstDenseSvd : public ::testing::TestWithParam<MapCase> {};

TEST_P(AgainstDenseSvd, GivesItsMarkerAndViewCovariances) {
  const MapCase& c = GetParam();
  const CMGraph start = makeMap(c);
  CMGraph dense = start;
  CMGraph schur = start;
  ASSERT_TRUE(cmg::globalBA(dense, 0.2, 50, c.huber, 1e-12, true,
                            {LinearSolverMode::Sparse, CovarianceMode::DenseSvd}));
  ASSERT_TRUE(cmg::globalBA(schur, 0.2, 50, c.huber, 1e-12, true,
                            {LinearSolverMode::Sparse, CovarianceMode::Schur}));
  if (c.outlierEvery > 0) {
    EXPECT_GE(robustEdges(dense, c.huber), c.views / 4);
  }

  double largest = 0;
  const auto compare = [&largest](const GraphNode& expected, const GraphNode& actual,
                                  const GraphNode& before) {
    // The same solve, so the covariances are of the same Jacobian.
    ASSERT_EQ(expected.pose, actual.pose) << expected.name;
    ASSERT_NE(expected.covariance, before.covariance) << expected.name;
    const double difference = relativeDifference(expected.covariance, actual.covariance);
    EXPECT_LT(difference, 1e-9) << expected.name;
    largest = std::max(largest, difference);
  };
  for (std::size_t m = 0; m < start.markers.size(); ++m) {
    if (static_cast<int>(m) == start.fixedMarker) {
      // Held while the covariance is taken: exactly zero by either method.
      EXPECT_EQ(dense.markers[m].covariance, Matrix6::Zero());
      EXPECT_EQ(schur.markers[m].covariance, Matrix6::Zero());
      continue;
    }
    compare(dense.markers[m], schur.markers[m], start.markers[m]);
  }
  for (std::size_t v = 0; v < start.views.size(); ++v) {
    compare(dense.views[v], schur.views[v], start.views[v]);
  }
  std::ostringstream text;
  text << largest;
  RecordProperty("largest_relative_difference", text.str());
}

INSTANTIATE_TEST_SUITE_P(Maps,
                         AgainstDenseSvd,
                         ::testing::Values(MapCase{"20 markers, 100 views", 20, 100, 2, 5, 10, 0},
                                           MapCase{"views seeing one to three markers", 10, 40, 1,
                                                   3, 10, 0},
                                           MapCase{"Huber-active outliers", 20, 100, 2, 5, 2, 3}));

// --- small linear problems ------------------------------------------------------

using Matrix86 = Eigen::Matrix<double, 8, 6, Eigen::RowMajor>;

// r = A (x_first - x_second): only differences count, so without a prior
// the whole problem is free to move.
class DifferenceCost : public ceres::SizedCostFunction<8, 6, 6> {
 public:
  explicit DifferenceCost(const Matrix86& A) : A_(A) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    using Vector6Map = Eigen::Map<const Eigen::Matrix<double, 6, 1>>;
    Eigen::Map<Eigen::Matrix<double, 8, 1>> r(residuals);
    r = A_ * (Vector6Map(parameters[0]) - Vector6Map(parameters[1]));
    for (int i = 0; jacobians != nullptr && i < 2; ++i) {
      if (jacobians[i] == nullptr) continue;
      Eigen::Map<Matrix86> J(jacobians[i]);
      J = i == 0 ? A_ : Matrix86(-A_);
    }
    return true;
  }

 private:
  Matrix86 A_;
};

enum class Defect { None, Free, TwoViewsInOneResidual, BlockLeftOut, BlockListedTwice };

struct LinearCase {
  const char* name;
  Defect defect;
};

void PrintTo(const LinearCase& c, std::ostream* os) { *os << c.name; }

// Six views and four markers, each view tied to two or three of them by a
// residual under a Huber loss that most of them exceed. Unless the problem is
// to be free to move, a prior holds marker 0 and two views also see a fifth,
// constant marker.
struct LinearProblem {
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> views =
      std::vector<Pose6, Eigen::aligned_allocator<Pose6>>(6);
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> markers =
      std::vector<Pose6, Eigen::aligned_allocator<Pose6>>(5);
  ceres::Problem problem;
  std::vector<const double*> eliminated, kept;

  explicit LinearProblem(Defect defect) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    const auto random = [&] { return normal(rng); };
    for (Pose6& pose : views) pose = Pose6::NullaryExpr(random);
    for (Pose6& pose : markers) pose = Pose6::NullaryExpr(random);
    const auto tie = [&](double* first, double* second) {
      problem.AddResidualBlock(new DifferenceCost(Matrix86::NullaryExpr(random)),
                               new ceres::HuberLoss(1.0), first, second);
    };
    for (int v = 0; v < 6; ++v) {
      tie(views[v].data(), markers[v % 4].data());
      tie(views[v].data(), markers[(v + 1) % 4].data());
      if (v % 2 == 0) tie(views[v].data(), markers[(v + 2) % 4].data());
    }
    if (defect != Defect::Free) {
      tie(views[0].data(), markers[4].data());
      tie(views[1].data(), markers[4].data());
      problem.SetParameterBlockConstant(markers[4].data());
      problem.AddResidualBlock(
          new ceres::NormalPrior(ceres::Matrix::Identity(6, 6), ceres::Vector::Zero(6)), nullptr,
          markers[0].data());
    }
    if (defect == Defect::TwoViewsInOneResidual) tie(views[0].data(), views[1].data());
    for (const Pose6& pose : views) eliminated.push_back(pose.data());
    for (int m = 0; m < 4; ++m) kept.push_back(markers[m].data());
    if (defect == Defect::BlockLeftOut) kept.pop_back();
    if (defect == Defect::BlockListedTwice) kept.push_back(kept.front());
  }

  // The diagonal blocks of (JᵀJ)⁻¹, views first, by inverting JᵀJ whole.
  Matrix6Vector invertedWhole() {
    ceres::Problem::EvaluateOptions options;
    for (const std::vector<const double*>* list : {&eliminated, &kept}) {
      for (const double* block : *list)
        options.parameter_blocks.push_back(const_cast<double*>(block));
    }
    options.apply_loss_function = true;
    ceres::CRSMatrix crs;
    problem.Evaluate(options, nullptr, nullptr, nullptr, &crs);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(crs.num_rows, crs.num_cols);
    for (int r = 0; r < crs.num_rows; ++r) {
      for (int i = crs.rows[r]; i < crs.rows[r + 1]; ++i) J(r, crs.cols[i]) = crs.values[i];
    }
    const Eigen::MatrixXd inverse = (J.transpose() * J).inverse();
    Matrix6Vector blocks(options.parameter_blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = inverse.block<6, 6>(6 * i, 6 * i);
    return blocks;
  }
};

class LinearProblems : public ::testing::TestWithParam<LinearCase> {};

TEST_P(LinearProblems, InvertTheNormalMatrixOrAreRefused) {
  LinearProblem linear(GetParam().defect);
  Matrix6Vector viewCovariance, markerCovariance;
  const bool ok = schurCovariance(linear.problem, linear.eliminated, linear.kept, viewCovariance,
                                  markerCovariance);
  ASSERT_EQ(ok, GetParam().defect == Defect::None);
  if (!ok) return;
  const Matrix6Vector expected = linear.invertedWhole();
  ASSERT_EQ(viewCovariance.size(), 6u);
  ASSERT_EQ(markerCovariance.size(), 4u);
  for (std::size_t v = 0; v < 6; ++v) {
    EXPECT_LT(relativeDifference(expected[v], viewCovariance[v]), 1e-10) << "view " << v;
  }
  for (std::size_t m = 0; m < 4; ++m) {
    EXPECT_LT(relativeDifference(expected[6 + m], markerCovariance[m]), 1e-10) << "marker " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    LinearProblems,
    ::testing::Values(LinearCase{"anchored", Defect::None},
                      LinearCase{"free to move", Defect::Free},
                      LinearCase{"two views in one residual", Defect::TwoViewsInOneResidual},
                      LinearCase{"a variable block in neither list", Defect::BlockLeftOut},
                      LinearCase{"a block listed twice", Defect::BlockListedTwice}));

}  // namespace
}  // namespace cmg
