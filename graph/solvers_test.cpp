// The dense and sparse solvers of the bundle adjustment and of its covariance:
// parsing their names, agreement on synthetic graphs of several sizes, and
// the edge cases where the sparse methods could differ (no view, a covariance
// that cannot be computed).
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "base/log.h"
#include "graph/adjustment.h"
#include "graph/cm_graph.h"
#include "graph/growth.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"

namespace cmg {
namespace {

TEST(SolverKeys, ParseTheirValuesExactly) {
  struct Case {
    const char* text;
    bool solverOk;
    LinearSolverMode solver;
    bool covarianceOk;
    CovarianceMode covariance;
  };
  const Case cases[] = {
      {"auto", true, LinearSolverMode::Auto, true, CovarianceMode::Auto},
      {"dense", true, LinearSolverMode::Dense, false, CovarianceMode::SparseQr},
      {"sparse", true, LinearSolverMode::Sparse, false, CovarianceMode::SparseQr},
      {"dense_svd", false, LinearSolverMode::Dense, true, CovarianceMode::DenseSvd},
      {"sparse_qr", false, LinearSolverMode::Dense, true, CovarianceMode::SparseQr},
      {"schur", false, LinearSolverMode::Dense, true, CovarianceMode::Schur},
      {"Sparse", false, LinearSolverMode::Dense, false, CovarianceMode::SparseQr},
      {"", false, LinearSolverMode::Dense, false, CovarianceMode::SparseQr},
  };
  for (const Case& c : cases) {
    LinearSolverMode solver = LinearSolverMode::Dense;  // kept on failure
    CovarianceMode covariance = CovarianceMode::SparseQr;
    EXPECT_EQ(parseLinearSolverMode(c.text, solver), c.solverOk) << c.text;
    EXPECT_EQ(solver, c.solver) << c.text;
    EXPECT_EQ(parseCovarianceMode(c.text, covariance), c.covarianceOk) << c.text;
    EXPECT_EQ(covariance, c.covariance) << c.text;
  }
}

// --- agreement -------------------------------------------------------------------

const SolverSettings kDense{LinearSolverMode::Dense, CovarianceMode::DenseSvd};
const SolverSettings kAuto{LinearSolverMode::Auto, CovarianceMode::Auto};
const SolverSettings kSparse{LinearSolverMode::Sparse, CovarianceMode::SparseQr};
const SolverSettings kSchur{LinearSolverMode::Sparse, CovarianceMode::Schur};

struct Size {
  int markers, views, minPerView, maxPerView;
};

void PrintTo(const Size& s, std::ostream* os) {
  *os << s.markers << " markers, " << s.views << " views";
}

// The whole batch mode with noisy observations: growth with a 20-iteration
// adjustment after each view, then the covariance of every pose.
CMGraph runBatch(const Size& size, const SolverSettings& solvers) {
  SceneOptions options =
      SceneOptions::wall(size.markers, size.views, size.maxPerView, size.minPerView)
          .noisy()
          .withSeed(5);
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.marker_half_size = options.marker_half_size;
  graph.settings.solvers = solvers;
  GrowthSettings settings;
  settings.fixed_marker_name = scene.markerNames[0];
  gLogLevel = 1;  // the covariance timer line
  cmg::BatchProcess(graph, options.camera, scene.frames, settings);
  gLogLevel = 2;
  EXPECT_EQ(graph.views.size(), static_cast<std::size_t>(size.views));
  return graph;
}

void expectAgreement(const CMGraph& expected, const CMGraph& actual) {
  ASSERT_EQ(expected.markers.size(), actual.markers.size());
  ASSERT_EQ(expected.views.size(), actual.views.size());
  const auto compare = [](const GraphNode& e, const GraphNode& a) {
    EXPECT_EQ(e.name, a.name);
    EXPECT_LT((e.pose - a.pose).cwiseAbs().maxCoeff(), 1e-6) << e.name;
    EXPECT_NE(e.covariance, Matrix6::Identity()) << e.name;  // really estimated
    EXPECT_LE((e.covariance - a.covariance).norm(), 1e-6 * e.covariance.norm()) << e.name;
  };
  for (std::size_t m = 0; m < expected.markers.size(); ++m) {
    compare(expected.markers[m], actual.markers[m]);
  }
  for (std::size_t v = 0; v < expected.views.size(); ++v) {
    compare(expected.views[v], actual.views[v]);
  }
}

class Agreement : public ::testing::TestWithParam<Size> {};

TEST_P(Agreement, AutoAndSparseGiveTheDensePosesAndCovariances) {
  const CMGraph dense = runBatch(GetParam(), kDense);
  {
    SCOPED_TRACE("auto");
    expectAgreement(dense, runBatch(GetParam(), kAuto));
  }
  {
    SCOPED_TRACE("sparse");
    expectAgreement(dense, runBatch(GetParam(), kSparse));
  }
}

// From below the dense limit (where auto is the dense path) to a few hundred
// parameters; the dense path costs seconds beyond that.
INSTANTIATE_TEST_SUITE_P(Sizes,
                         Agreement,
                         ::testing::Values(Size{4, 8, 2, 3},
                                           Size{10, 30, 2, 6},
                                           Size{16, 50, 2, 6},
                                           Size{25, 60, 3, 5}));

// --- edge cases ------------------------------------------------------------------

class EveryMethod : public ::testing::TestWithParam<SolverSettings> {};

// Only the prior: in the prior's gauge its covariance is the square of its
// weights, scaled.
TEST_P(EveryMethod, PriorAloneHasTheSquaredWeightsAsCovariance) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.addFixedMarker("A", 0.0001, 0.01);
  SolverSettings solvers = GetParam();
  solvers.covariance_gauge = CovarianceGauge::Prior;
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 1, 10, 0.01, true, solvers));
  EXPECT_NEAR(graph.markers[0].covariance(0, 0), 0.04 * 1e-8, 1e-20);
  EXPECT_NEAR(graph.markers[0].covariance(5, 5), 0.04 * 1e-4, 1e-16);
}

// A prior too weak to hold the map leaves the whole map free to move: the
// covariance step fails with its message, the poses of the solve remain and
// every covariance stays as it was.
TEST_P(EveryMethod, CovarianceFailureKeepsTheCovariances) {
  SceneOptions options = SceneOptions::wall(8, 12, 3);
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.camera = options.camera;
  graph.settings.marker_half_size = options.marker_half_size;
  graph.addFixedMarker(scene.markerNames[0], 1e20, 1e20);
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    ASSERT_GE(cmg::addView(graph, "v" + std::to_string(k), scene.frames[k], true), 0);
  }
  graph.views[3].covariance(2, 4) = 7;  // a value no estimate would produce
  const CMGraph before = graph;
  // In the prior's gauge: held at the fixed marker the map is not free.
  SolverSettings solvers = GetParam();
  solvers.covariance_gauge = CovarianceGauge::Prior;
  korvid_testing::OutputCapture capture;
  EXPECT_TRUE(cmg::globalBA(graph, 0.2, 20, 10, 1e-12, true, solvers));
  EXPECT_EQ(capture.err(), "BA: covariance.Compute failed!");
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    EXPECT_EQ(graph.markers[m].covariance, before.markers[m].covariance);
  }
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    EXPECT_EQ(graph.views[v].covariance, before.views[v].covariance);
  }
  // The solve itself went through: exact observations, exact poses.
  EXPECT_LT((graph.views[5].pose - scene.world_from_camera[5]).norm(), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Solvers, EveryMethod, ::testing::Values(kDense, kSparse, kSchur));

}  // namespace
}  // namespace cmg
