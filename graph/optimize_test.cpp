// Bundle adjustment, one-view optimisation, covariance and the batch driver
// on synthetic scenes with known truth.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/log.h"
#include "graph/adjustment.h"
#include "graph/cm_graph.h"
#include "graph/growth.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"
#include "testing/poses.h"

namespace cmg {
namespace {

using korvid_testing::OutputCapture;
using korvid_testing::pose6;
using korvid_testing::rotationError;

// The graph built the way the batch mode builds it, without optimising:
// initial poses come from the (possibly noisy) observation poses.
CMGraph graphFromScene(SyntheticScene& scene,
                       const SceneOptions& options,
                       double p_ang = 0.0001,
                       double p_pos = 0.01) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.camera = options.camera;
  graph.settings.marker_half_size = options.marker_half_size;
  graph.addFixedMarker(scene.markerNames[0], p_ang, p_pos);
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    EXPECT_EQ(cmg::addView(graph, "v" + std::to_string(k), scene.frames[k], true),
              static_cast<int>(k));
  }
  return graph;
}

// Maximum pose errors of markers and views against the scene's truth.
struct PoseErrors {
  double rotation = 0, translation = 0;
};
PoseErrors poseErrors(const CMGraph& graph, const SyntheticScene& scene) {
  PoseErrors e;
  for (std::size_t i = 0; i < scene.markerNames.size(); ++i) {
    const GraphNode& m = graph.markers[graph.markerIndex.at(scene.markerNames[i])];
    e.rotation = std::max(e.rotation, rotationError(m.pose, scene.world_from_marker[i]));
    e.translation =
        std::max(e.translation, (m.pose.tail<3>() - scene.world_from_marker[i].tail<3>()).norm());
  }
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    const int k = std::stoi(graph.views[v].name.substr(1));
    e.rotation =
        std::max(e.rotation, rotationError(graph.views[v].pose, scene.world_from_camera[k]));
    e.translation =
        std::max(e.translation,
                 (graph.views[v].pose.tail<3>() - scene.world_from_camera[k].tail<3>()).norm());
  }
  return e;
}

SceneOptions smallScene() {
  SceneOptions o = SceneOptions::wall(6, 8, 3).withNoise(0, 0.03, 0.03).withSeed(7);
  return o;
}

TEST(GlobalBA, ExactObservationsRecoverEveryPose) {
  const SceneOptions options = smallScene();
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = graphFromScene(scene, options);
  const PoseErrors before = poseErrors(graph, scene);
  ASSERT_GT(before.translation, 1e-3);  // the initial guess is really off

  OutputCapture capture;
  graph.settings.verbose = true;
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 100, 10, 1e-15, false));
  const PoseErrors after = poseErrors(graph, scene);
  EXPECT_LT(after.rotation, 1e-6);
  EXPECT_LT(after.translation, 1e-6);
  EXPECT_LT(graph.markers[0].pose.norm(), 1e-6);
  // The summary lines end with a final cost per residual of zero.
  std::smatch m;
  const std::string out = capture.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(BA: exitflag=\d, #iter=\d+, time=\d+\.\d{6} ms
    norm\(err\)/size\(err\) = \d+\.\d{6} -> (\d+\.\d{6})
)"))) << out;
  EXPECT_EQ(m[1], "0.000000");
  // Covariances were not asked for: all still as addView and addFixedMarker left them.
  for (std::size_t i = 1; i < graph.markers.size(); ++i)
    EXPECT_EQ(graph.markers[i].covariance, Matrix6::Identity());
  for (const GraphNode& v : graph.views) EXPECT_EQ(v.covariance, Matrix6::Identity());
}

// Residuals of the whole problem as an independent reference: Eigen's own
// rotations, marker poses then camera_from_world poses in one vector.
Eigen::VectorXd allResiduals(const CMGraph& graph, const Eigen::VectorXd& x) {
  const int M = static_cast<int>(graph.markers.size());
  Eigen::VectorXd r(8 * graph.edges.size() + 6);
  const auto iso = [&x](int block) {
    const Eigen::Vector3d w = x.segment<3>(6 * block);
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    if (w.norm() > 0) T.linear() = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
    T.translation() = x.segment<3>(6 * block + 3);
    return T;
  };
  const double s = graph.settings.marker_half_size;
  const double cx[4] = {-s, s, s, -s}, cy[4] = {-s, -s, s, s};
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    const GraphEdge& edge = graph.edges[e];
    const Eigen::Isometry3d camera_from_marker = iso(M + edge.view) * iso(edge.marker);
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector3d p = camera_from_marker * Eigen::Vector3d(cx[i], cy[i], 0);
      r[8 * e + 2 * i] =
          graph.settings.camera.fx * p.x() / p.z() + graph.settings.camera.cx - edge.corners(0, i);
      r[8 * e + 2 * i + 1] =
          graph.settings.camera.fy * p.y() / p.z() + graph.settings.camera.cy - edge.corners(1, i);
    }
  }
  const int f = graph.fixedMarker;
  r.tail<3>() = x.segment<3>(6 * f + 3) / graph.prior.weight(3, 3);
  r.segment<3>(r.size() - 6) = x.segment<3>(6 * f) / graph.prior.weight(0, 0);
  return r;
}

template <typename F>
Eigen::MatrixXd numericJacobian(const F& f, const Eigen::VectorXd& x, double h) {
  const Eigen::VectorXd f0 = f(x);
  Eigen::MatrixXd J(f0.size(), x.size());
  for (int j = 0; j < x.size(); ++j) {
    Eigen::VectorXd xp = x, xm = x;
    xp[j] += h;
    xm[j] -= h;
    J.col(j) = (f(xp) - f(xm)) / (2 * h);
  }
  return J;
}

Eigen::VectorXd inverted(const Eigen::VectorXd& camera_from_world) {
  const Eigen::Vector3d w = camera_from_world.head<3>();
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  if (w.norm() > 0) T.linear() = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
  T.translation() = camera_from_world.tail<3>();
  const Eigen::Isometry3d inv = T.inverse();
  const Eigen::AngleAxisd aa(inv.linear());
  Eigen::VectorXd out(6);
  out << aa.angle() * aa.axis(), inv.translation();
  return out;
}

// At an exact solution the covariance is sigma_u^2 (J^T J)^-1 with J the
// Jacobian of all residuals; compare every block with a numeric Jacobian.
TEST(GlobalBA, CovarianceMatchesTheInverseOfANumericNormalMatrix) {
  const SceneOptions options = smallScene();
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = graphFromScene(scene, options);
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 100, 10, 1e-15, false));
  const double sigma_u = 0.3;
  // The prior's gauge, whose normal matrix holds the prior as a measurement;
  // the fixed marker's gauge is checked against this one in map_quality_test.
  graph.settings.solvers.covariance_gauge = CovarianceGauge::Prior;
  ASSERT_TRUE(cmg::globalBA(graph, sigma_u, 1, 10, 0.01, true));

  const int M = static_cast<int>(graph.markers.size());
  const int V = static_cast<int>(graph.views.size());
  Eigen::VectorXd x(6 * (M + V));
  for (int m = 0; m < M; ++m) x.segment<6>(6 * m) = graph.markers[m].pose;
  for (int v = 0; v < V; ++v) {
    x.segment<6>(6 * (M + v)) = matrixToPose(inversePoseMatrix(graph.views[v].pose));
  }
  const Eigen::MatrixXd J =
      numericJacobian([&](const Eigen::VectorXd& p) { return allResiduals(graph, p); }, x, 1e-7);
  const Eigen::MatrixXd cov = sigma_u * sigma_u * (J.transpose() * J).inverse();

  for (int m = 0; m < M; ++m) {
    const Matrix6 expected = cov.block<6, 6>(6 * m, 6 * m);
    EXPECT_LT((graph.markers[m].covariance - expected).norm(), 1e-5 * expected.norm())
        << "marker " << m;
  }
  for (int v = 0; v < V; ++v) {
    const Eigen::VectorXd c = x.segment<6>(6 * (M + v));
    const Eigen::MatrixXd G = numericJacobian(inverted, c, 1e-7);
    const Matrix6 expected = G * cov.block<6, 6>(6 * (M + v), 6 * (M + v)) * G.transpose();
    EXPECT_LT((graph.views[v].covariance - expected).norm(), 1e-5 * expected.norm())
        << "view " << v;
  }
  // The fixed marker's covariance is the estimate now, no longer the prior weights.
  EXPECT_NE(graph.markers[0].covariance, graph.prior.weight);
}

// With corner noise of sigma pixels the estimates scatter as the covariance
// predicts: over many noisy scenes the squared Mahalanobis distance of each
// marker pose to the truth averages 6, the number of pose parameters.
// The covariance treats the prior as a measurement with noise sigma_u in its
// own units, while the synthetic fixed marker sits exactly at the origin; a
// stiff prior keeps that assumed prior noise negligible here.
TEST(GlobalBA, NoisyCornersScatterAsTheCovariancePredicts) {
  const double sigma = 0.5;
  double sum = 0;
  int count = 0;
  double worst = 0;
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SceneOptions options = smallScene();
    options.pixelNoise = sigma;
    options.seed = seed;
    SyntheticScene scene = makeSyntheticScene(options);
    CMGraph graph = graphFromScene(scene, options, 1e-5, 1e-5);
    ASSERT_TRUE(cmg::globalBA(graph, sigma, 100, 10, 1e-12, false));
    ASSERT_TRUE(cmg::globalBA(graph, sigma, 1, 10, 1e-12, true));
    for (int m = 1; m < static_cast<int>(graph.markers.size()); ++m) {
      const int truth =
          std::stoi(graph.markers[m].name.substr(graph.markers[m].name.find('.') + 1));
      Pose6 d = graph.markers[m].pose - scene.world_from_marker[truth];
      const double d2 = d.dot(graph.markers[m].covariance.ldlt().solve(d));
      sum += d2;
      worst = std::max(worst, d2);
      ++count;
    }
  }
  // The mean of 125 chi-square(6) draws has a standard deviation of 0.3.
  EXPECT_NEAR(sum / count, 6.0, 1.5);
  EXPECT_LT(worst, 40.0);
}

// A non-finite observation makes the solver fail: the views keep their poses,
// and nothing is printed.
TEST(GlobalBA, SolverFailureLeavesViewsUnchanged) {
  const SceneOptions options = smallScene();
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = graphFromScene(scene, options);
  graph.settings.verbose = true;
  graph.edges[3].corners(1, 2) = std::numeric_limits<double>::quiet_NaN();
  std::vector<Pose6> before;
  for (const GraphNode& v : graph.views) before.push_back(v.pose);
  OutputCapture capture;
  EXPECT_FALSE(cmg::globalBA(graph, 0.2, 20, 10, 0.01, true));
  for (std::size_t v = 0; v < graph.views.size(); ++v) EXPECT_EQ(graph.views[v].pose, before[v]);
  EXPECT_EQ(capture.out(), "");

  const int v = graph.edges[3].view;
  const Pose6 viewBefore = graph.views[v].pose;
  EXPECT_FALSE(cmg::optimizeOneViewPose(graph, v, 20, 0.2, 10, 0.01));
  EXPECT_EQ(graph.views[v].pose, viewBefore);
  EXPECT_EQ(capture.out(), "");
}

// The hand-written corner Jacobians and the automatic ones lead the whole
// adjustment, its covariances and a one-view adjustment of noisy corners to
// the same poses: they differ by rounding only.
TEST(GlobalBA, AnalyticAndAutomaticCornerJacobiansGiveTheSameMap) {
  SceneOptions options = smallScene();
  options.pixelNoise = 0.5;
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graphs[2] = {graphFromScene(scene, options), graphFromScene(scene, options)};
  graphs[1].settings.solvers.corner_jacobians = CornerJacobians::Automatic;
  for (CMGraph& graph : graphs) {
    ASSERT_TRUE(cmg::globalBA(graph, 0.5, 100, 10, 1e-15, false));
    ASSERT_TRUE(cmg::globalBA(graph, 0.5, 1, 10, 1e-15, true));
    graph.views[2].pose.tail<3>() += Eigen::Vector3d(0.02, -0.03, 0.05);
    ASSERT_TRUE(cmg::optimizeOneViewPose(graph, 2, 50, 0.5, 10, 1e-15));
  }
  for (std::size_t m = 0; m < graphs[0].markers.size(); ++m) {
    EXPECT_LT((graphs[0].markers[m].pose - graphs[1].markers[m].pose).norm(), 1e-9) << m;
    EXPECT_TRUE(graphs[0].markers[m].covariance.isApprox(graphs[1].markers[m].covariance, 1e-6))
        << m;
  }
  for (std::size_t v = 0; v < graphs[0].views.size(); ++v) {
    EXPECT_LT((graphs[0].views[v].pose - graphs[1].views[v].pose).norm(), 1e-9) << v;
  }
}

TEST(GlobalBA, OneViewOfTheFixedMarker) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.marker_half_size = 0.1;
  graph.addFixedMarker("A", 0.0001, 0.01);
  const Pose6 world_from_camera = pose6(0.1, 0.2, -0.1, 0.05, -0.02, -0.8);
  FrameObservations frame = {
      observeMarker(graph.settings.camera, 0.1, "A", Pose6::Zero(), world_from_camera)};
  frame[0].pose.tail<3>() *= 1.05;  // a poor initial pose
  ASSERT_EQ(cmg::addView(graph, "v0", frame, true), 0);
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 50, 10, 1e-15, true));
  EXPECT_LT(graph.markers[0].pose.norm(), 1e-9);
  EXPECT_LT((graph.views[0].pose - world_from_camera).norm(), 1e-8);
}

TEST(OptimizeOneViewPose, MovesOnlyTheViewAndReportsAtInfoLevel) {
  SceneOptions options = smallScene();
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = graphFromScene(scene, options);
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 100, 10, 1e-15, false));
  const auto markersBefore = graph.markers;
  graph.views[2].pose.tail<3>() += Eigen::Vector3d(0.02, -0.03, 0.05);
  graph.settings.verbose = true;
  OutputCapture capture;
  ASSERT_TRUE(cmg::optimizeOneViewPose(graph, 2, 50, 0.2, 10, 1e-15));
  EXPECT_LT((graph.views[2].pose - scene.world_from_camera[2]).norm(), 1e-7);
  for (std::size_t m = 0; m < markersBefore.size(); ++m)
    EXPECT_EQ(graph.markers[m].pose, markersBefore[m].pose);
  EXPECT_NE(graph.views[2].covariance, Matrix6::Identity());
  EXPECT_TRUE(graph.views[2].covariance.isApprox(graph.views[2].covariance.transpose(), 1e-12));
  EXPECT_EQ(capture.out().rfind("BA: exitflag=", 0), 0u) << capture.out();

  gLogLevel = 1;
  OutputCapture quiet;
  EXPECT_TRUE(cmg::optimizeOneViewPose(graph, 2, 50, 0.2, 10, 1e-15));
  EXPECT_FALSE(cmg::optimizeOneViewPose(graph, -1, 50, 0.2, 10, 1e-15));
  gLogLevel = 2;
  EXPECT_EQ(quiet.out(), "");
}

// A new view adjusted locally: it and the markers it sees move, and so may
// the latest views of those markers; the fixed marker, every other marker
// and every view outside the window keep their poses to the bit.
TEST(LocalBA, MovesOnlyTheWindow) {
  SceneOptions options = SceneOptions::wall(12, 30, 4).noisy();
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = graphFromScene(scene, options);
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 100, 10, 1e-10, false));
  const int v = static_cast<int>(graph.views.size()) - 1;
  const Pose6 adjusted = graph.views[v].pose;
  graph.views[v].pose.tail<3>() += Eigen::Vector3d(0.03, -0.02, 0.04);
  const CMGraph old = graph;
  const int window = 2;
  ASSERT_TRUE(cmg::localBA(graph, v, window, 50, 10, 1e-10));
  // The window's markers keep only the window's sightings, so its optimum
  // is near the map's, not at it.
  EXPECT_LT((graph.views[v].pose - adjusted).norm(),
            0.25 * Eigen::Vector3d(0.03, -0.02, 0.04).norm());

  std::set<int> seen, inWindow = {v};
  for (const int id : graph.views[v].edgeIds) {
    const int m = graph.edges[id].marker;
    if (m == graph.fixedMarker) continue;
    seen.insert(m);
    const std::vector<int>& sightings = graph.markers[m].edgeIds;
    int taken = 0;
    for (auto it = sightings.rbegin(); it != sightings.rend() && taken < window; ++it) {
      if (static_cast<int>(graph.edges[*it].view) == v) continue;
      inWindow.insert(graph.edges[*it].view);
      ++taken;
    }
  }
  ASSERT_FALSE(seen.empty());
  int windowMoved = 0;
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (!seen.count(static_cast<int>(m))) {
      EXPECT_EQ(graph.markers[m].pose, old.markers[m].pose) << graph.markers[m].name;
    }
  }
  EXPECT_EQ(graph.markers[graph.fixedMarker].pose, old.markers[graph.fixedMarker].pose);
  for (std::size_t w = 0; w < graph.views.size(); ++w) {
    if (inWindow.count(static_cast<int>(w))) {
      windowMoved += graph.views[w].pose != old.views[w].pose ? 1 : 0;
    } else {
      EXPECT_EQ(graph.views[w].pose, old.views[w].pose) << graph.views[w].name;
    }
  }
  EXPECT_GT(windowMoved, 1);
}

// The window is held by the markers outside it and by the earlier sightings
// of its own markers. A part of the map tied to nothing held (never to the
// fixed marker) would float free: localBA declines and leaves the map as it
// was.
TEST(LocalBA, HeldByEarlierSightingsAndDeclinesAFloatingWindow) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.marker_half_size = 0.1;
  graph.addFixedMarker("A", 1e-4, 1e-2);
  const std::map<std::string, Pose6> world = {{"A", Pose6::Zero()},
                                              {"B", pose6(0, 0.1, 0, 0.3, 0, 0)},
                                              {"C", pose6(0.1, 0, 0, 0.6, 0.05, 0)}};
  const auto frame = [&](std::initializer_list<const char*> names, double x) {
    FrameObservations f;
    for (const char* name : names) {
      f.push_back(observeMarker(graph.settings.camera, 0.1, name, world.at(name),
                                pose6(0, 0, 0.05, x, 0.02, -1.2)));
    }
    return f;
  };
  FrameObservations f0 = frame({"A", "B"}, 0.15), f1 = frame({"B", "C"}, 0.45),
                    f2 = frame({"B", "C"}, 0.5);
  ASSERT_EQ(cmg::addView(graph, "v0", f0, true), 0);
  ASSERT_EQ(cmg::addView(graph, "v1", f1, true), 1);
  ASSERT_EQ(cmg::addView(graph, "v2", f2, true), 2);
  // Views 1 and 2 see only B and C; B's sighting in view 0 holds them.
  const Pose6 view0 = graph.views[0].pose, view2 = graph.views[2].pose;
  graph.views[2].pose.tail<3>() += Eigen::Vector3d(0.01, 0, 0);
  EXPECT_TRUE(cmg::localBA(graph, 2, 1, 50, 10, 1e-10));
  EXPECT_EQ(graph.views[0].pose, view0);
  EXPECT_LT((graph.views[2].pose - view2).norm(), 1e-6);

  // D and E, seen only by views 3 and 4, which see nothing else.
  const int d = graph.newMarker("D", pose6(0, 0, 0, 0, 1, 0), Matrix6::Identity());
  const int e = graph.newMarker("E", pose6(0, 0, 0, 0.3, 1, 0), Matrix6::Identity());
  for (const double x : {0.0, 0.2}) {
    const int v = graph.newView("v", pose6(0, 0, 0, x, 1, -1.2), Matrix6::Identity());
    for (const int m : {d, e}) {
      const MarkerObservation obs = observeMarker(graph.settings.camera, 0.1, graph.markers[m].name,
                                                  graph.markers[m].pose, graph.views[v].pose);
      graph.newEdge(v, m, obs.corners);
    }
  }
  const CMGraph old = graph;
  EXPECT_FALSE(cmg::localBA(graph, 4, 5, 50, 10, 1e-10));
  for (std::size_t v = 0; v < graph.views.size(); ++v)
    EXPECT_EQ(graph.views[v].pose, old.views[v].pose);
  for (std::size_t m = 0; m < graph.markers.size(); ++m)
    EXPECT_EQ(graph.markers[m].pose, old.markers[m].pose);
}

// An edge listed under the wrong view is reported and left out; the view is
// still solved from its own edges.
TEST(OptimizeOneViewPose, SkipsAnEdgeOfAnotherView) {
  SceneOptions options = smallScene();
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = graphFromScene(scene, options);
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 100, 10, 1e-15, false));
  graph.views[2].edgeIds.push_back(graph.views[0].edgeIds[0]);
  OutputCapture capture;
  EXPECT_TRUE(cmg::optimizeOneViewPose(graph, 2, 50, 0.2, 10, 1e-15));
  EXPECT_EQ(capture.err(), "[cmg::CMGraph::optimizeOneViewPose error] what?!\n");
  EXPECT_LT((graph.views[2].pose - scene.world_from_camera[2]).norm(), 1e-7);
}

TEST(LocateView, FindsThePoseAndLeavesTheGraphAsItWas) {
  SceneOptions options = smallScene();
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph = graphFromScene(scene, options);
  ASSERT_TRUE(cmg::globalBA(graph, 0.2, 100, 10, 1e-15, false));
  // Drop the edge lists in an order that is not purely creation order.
  std::swap(graph.markers[1].edgeIds.front(), graph.markers[1].edgeIds.back());
  const CMGraph before = graph;

  // A new camera that sees two known markers and one the map does not know.
  const Pose6 world_from_camera = pose6(0.05, -0.1, 0.02, 0.2, 0.1, -1.1);
  FrameObservations frame;
  for (const int m : {1, 2}) {
    frame.push_back(observeMarker(graph.settings.camera, options.marker_half_size,
                                  scene.markerNames[m], scene.world_from_marker[m],
                                  world_from_camera));
    frame.back().pose.tail<3>() *= 1.03;
  }
  const MarkerObservation stranger =
      observeMarker(graph.settings.camera, options.marker_half_size, "Tag36h11.99",
                    scene.world_from_marker[3], world_from_camera);
  frame.push_back(stranger);
  GraphNode result;
  ASSERT_TRUE(cmg::locateView(graph, frame, result, 0.2, 50, 10, 1e-15));
  EXPECT_LT((result.pose - world_from_camera).norm(), 1e-6);
  EXPECT_EQ(result.name, "vNow");
  EXPECT_EQ(result.edgeIds.size(), 2u);

  ASSERT_EQ(graph.markers.size(), before.markers.size());
  ASSERT_EQ(graph.views.size(), before.views.size());
  ASSERT_EQ(graph.edges.size(), before.edges.size());
  EXPECT_EQ(graph.markerIndex, before.markerIndex);
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    EXPECT_EQ(graph.markers[m].edgeIds, before.markers[m].edgeIds);
    EXPECT_EQ(graph.markers[m].pose, before.markers[m].pose);
  }
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    EXPECT_EQ(graph.views[v].edgeIds, before.views[v].edgeIds);
  }

  // Nothing known: false, result untouched.
  FrameObservations unknown = {stranger};
  GraphNode untouched;
  untouched.name = "keep";
  EXPECT_FALSE(cmg::locateView(graph, unknown, untouched, 0.2, 50, 10, 0.01));
  EXPECT_EQ(untouched.name, "keep");
  EXPECT_EQ(graph.views.size(), before.views.size());
}

// --- batch processing ----------------------------------------------------------

class Batch : public ::testing::Test {
 protected:
  Batch() {
    graph.settings.marker_half_size = 0.1;
    settings.fixed_marker_name = "A";
    world["A"] = Pose6::Zero();
    world["B"] = pose6(0, 0.1, 0, 0.3, 0, 0);
    world["C"] = pose6(0.1, 0, 0, 0.6, 0.05, 0);
  }

  FrameObservations frame(std::initializer_list<const char*> names, double x) {
    const Pose6 world_from_camera = pose6(0, 0, 0.05, x, 0.02, -1.2);
    FrameObservations f;
    for (const char* name : names) {
      f.push_back(
          observeMarker(graph.settings.camera, 0.1, name, world.at(name), world_from_camera));
    }
    return f;
  }

  std::string run(std::vector<FrameObservations>& frames) {
    OutputCapture capture;
    cmg::BatchProcess(graph, graph.settings.camera, frames, settings);
    return capture.out();
  }

  CMGraph graph;
  GrowthSettings settings;
  std::map<std::string, Pose6> world;
};

TEST_F(Batch, DelayedFrameConnectsOnTheSecondPassAndKeepsItsPosition) {
  std::vector<FrameObservations> frames = {frame({"B"}, 0.3), frame({"A", "B"}, 0.15)};
  const std::string out = run(frames);
  ASSERT_EQ(graph.views.size(), 2u);
  EXPECT_EQ(graph.views[0].name, "v1");
  EXPECT_EQ(graph.views[1].name, "v0");
  EXPECT_NE(out.find("--------------------delayed view 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("#markers=  2, #views=  1, #edges=   2 | #parameters=   18, #residuals=    22 "
                     "--------------------added view 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("#markers=  2, #views=  2, #edges=   3 | #parameters=   24, #residuals=    30 "
                     "--------------------added delayed view 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("========================compute all covariance\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\n\[BatchProcess\.optimizePose covariance\] \d+(\.\d+)?(e[-+]\d+)?ms\n)")))
      << out;
  for (const auto& name : {"A", "B"}) {
    EXPECT_LT((graph.markers[graph.markerIndex.at(name)].pose - world.at(name)).norm(), 1e-6)
        << name;
  }
}

// With one retry pass: frame 0 could connect only through C, which frame 1
// brings in on the second pass; by then frame 0 has been dropped.
TEST_F(Batch, DelayedFrameThatNeverConnectsIsDropped) {
  settings.retry_until_stable = false;
  std::vector<FrameObservations> frames = {frame({"C"}, 0.6), frame({"B", "C"}, 0.45),
                                           frame({"A", "B"}, 0.15), FrameObservations{}};
  const std::string out = run(frames);
  EXPECT_NE(out.find("view 0 is not connected to the current graph, ignored!\n"),
            std::string::npos);
  EXPECT_NE(out.find("view 3 is not connected to the current graph, ignored!\n"),
            std::string::npos);
  EXPECT_NE(out.find("added delayed view 1\n"), std::string::npos);
  ASSERT_EQ(graph.views.size(), 2u);
  EXPECT_EQ(graph.views[1].name, "v1");
  EXPECT_EQ(graph.markers.size(), 3u);
}

// By default the passes go on while one adds a frame: frame 0 joins on the
// third, and only the frame that can never connect is reported, once.
TEST_F(Batch, RetriesWhileAPassAddsAFrame) {
  std::vector<FrameObservations> frames = {frame({"C"}, 0.6), frame({"B", "C"}, 0.45),
                                           frame({"A", "B"}, 0.15), FrameObservations{}};
  const std::string out = run(frames);
  EXPECT_EQ(out.find("view 0 is not connected"), std::string::npos) << out;
  EXPECT_LT(out.find("added delayed view 1\n"), out.find("added delayed view 0\n"));
  const std::string never = "view 3 is not connected to the current graph, ignored!\n";
  EXPECT_NE(out.find(never), std::string::npos);
  EXPECT_EQ(out.find(never), out.rfind(never));
  ASSERT_EQ(graph.views.size(), 3u);
  EXPECT_EQ(graph.views[2].name, "v0");
  for (const auto& name : {"A", "B", "C"}) {
    EXPECT_LT((graph.markers[graph.markerIndex.at(name)].pose - world.at(name)).norm(), 1e-6)
        << name;
  }
}

// The whole map is adjusted whenever it has grown by the ratio since its
// last whole adjustment, and the growth ends where a whole adjustment after
// every view ends.
TEST(GrowthSchedule, WholeAdjustmentWhenTheMapHasGrownByTheRatio) {
  SceneOptions options = SceneOptions::wall(12, 40, 4).withNoise(0.3);
  SyntheticScene scene = makeSyntheticScene(options);
  GrowthSettings settings;
  settings.global_growth_ratio = 0.5;
  settings.local_min_views = 0;
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.camera = options.camera;
  graph.settings.marker_half_size = options.marker_half_size;
  graph.addFixedMarker(scene.markerNames[0], settings.p_ang, settings.p_pos);
  std::vector<std::size_t> wholeAt;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    const std::size_t last = graph.growth.viewsAtLastGlobal;
    ASSERT_EQ(cmg::addViewAndAdjust(graph, "v" + std::to_string(k), scene.frames[k], settings),
              static_cast<int>(k));
    if (graph.growth.viewsAtLastGlobal != last) wholeAt.push_back(graph.growth.viewsAtLastGlobal);
  }
  const std::vector<std::size_t> expected = {1, 2, 3, 5, 8, 12, 18, 27};
  EXPECT_EQ(wholeAt, expected);
  ASSERT_TRUE(cmg::finalAdjustment(graph, settings, 1));

  SyntheticScene again = makeSyntheticScene(options);
  CMGraph every;
  every.settings.verbose = false;
  every.settings.camera = options.camera;
  every.settings.marker_half_size = options.marker_half_size;
  settings.local_adjustment = false;
  every.addFixedMarker(again.markerNames[0], settings.p_ang, settings.p_pos);
  for (std::size_t k = 0; k < again.frames.size(); ++k) {
    cmg::addViewAndAdjust(every, "v" + std::to_string(k), again.frames[k], settings);
    EXPECT_EQ(every.growth.viewsAtLastGlobal, k + 1);
  }
  ASSERT_TRUE(cmg::finalAdjustment(every, settings, 1));
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    EXPECT_LT((graph.markers[m].pose - every.markers[m].pose).norm(), 1e-4)
        << graph.markers[m].name;
  }
}

TEST_F(Batch, EmptyFrameListKeepsTheFixedMarkerAlone) {
  std::vector<FrameObservations> frames;
  graph.settings.solvers.covariance_gauge = CovarianceGauge::Prior;
  run(frames);
  ASSERT_EQ(graph.markers.size(), 1u);
  EXPECT_EQ(graph.markers[0].name, "A");
  EXPECT_TRUE(graph.views.empty());
  // In the prior's gauge the covariance of the prior alone is the square of
  // its weights, scaled.
  const double s2 = settings.sigma_u * settings.sigma_u;
  EXPECT_NEAR(graph.markers[0].covariance(0, 0), s2 * 1e-8, 1e-20);
  EXPECT_NEAR(graph.markers[0].covariance(5, 5), s2 * 1e-4, 1e-16);
}

TEST_F(Batch, QuietGraphPrintsOnlyTheDroppedFrames) {
  graph.settings.verbose = false;
  settings.do_covariance_estimation = false;
  std::vector<FrameObservations> frames = {frame({"C"}, 0.6), frame({"A", "B"}, 0.15)};
  EXPECT_EQ(run(frames), "view 0 is not connected to the current graph, ignored!\n");
  EXPECT_EQ(graph.markers[1].covariance, Matrix6::Identity());
}

// --- one bad frame among good ones -----------------------------------------------

// A frame whose numbers are finite but absurd (a pose of enormous magnitude, a
// corner far outside any image) or that holds a non-finite number. It must be
// refused whole: it must neither put a non-finite pose into the map nor stop
// the later bundle adjustments from refining the good frames.
struct BadFrameCase {
  const char* label;
  enum Field { kTranslationOfAll, kTranslationOfNewMarker, kCorner } field;
  double value;
  // False: the frame is finite throughout (a pose of enormous magnitude still
  // projects to finite pixels), joins, and must leave the map finite.
  bool refused;
};

class BadFrame : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrame, IsRefusedAndChangesNothing) {
  const BadFrameCase& c = GetParam();
  const SceneOptions options = smallScene();  // noisy: the adjustments have work to do
  const SyntheticScene scene = makeSyntheticScene(options);
  const auto run = [&](std::vector<FrameObservations> frames, std::string* out) {
    CMGraph graph;
    graph.settings.verbose = false;
    graph.settings.marker_half_size = options.marker_half_size;
    GrowthSettings settings;
    settings.fixed_marker_name = scene.markerNames[0];
    OutputCapture capture;
    cmg::BatchProcess(graph, options.camera, frames, settings);
    *out = capture.out();
    return graph;
  };

  FrameObservations bad = scene.frames[3];
  switch (c.field) {
    case BadFrameCase::kTranslationOfAll:
      for (MarkerObservation& o : bad) o.pose.tail<3>() *= c.value;
      break;
    case BadFrameCase::kTranslationOfNewMarker: {
      MarkerObservation o = bad.front();
      o.name = "Tag36h11.77";
      o.pose.tail<3>() << 0, 0, c.value;
      bad.push_back(o);
      break;
    }
    case BadFrameCase::kCorner:
      bad.front().corners(0, 1) = c.value;
      break;
  }
  std::vector<FrameObservations> frames = scene.frames;
  frames.insert(frames.begin() + 4, bad);

  std::string cleanOut, out;
  const CMGraph clean = run(scene.frames, &cleanOut);
  const CMGraph graph = run(frames, &out);
  const bool refused =
      out.find("[CMGraph::BatchProcess warn] frame 4 refused: ") != std::string::npos;
  EXPECT_EQ(refused, c.refused) << out;

  // Everything in the map is finite; when the frame is refused the map is the
  // one the good frames make alone.
  for (const auto* nodes : {&graph.markers, &graph.views}) {
    for (const GraphNode& n : *nodes) {
      EXPECT_TRUE(n.pose.allFinite()) << n.name;
      EXPECT_TRUE(n.covariance.allFinite()) << n.name;
    }
  }
  if (!c.refused) return;
  EXPECT_EQ(graph.markerIndex.count("Tag36h11.77"), 0u);
  for (const GraphNode& m : clean.markers) {
    const GraphNode& same = graph.markers[graph.markerIndex.at(m.name)];
    EXPECT_LT((same.pose - m.pose).norm(), 1e-9) << m.name;
  }
  std::vector<const GraphNode*> goodViews;
  for (const GraphNode& v : graph.views) {
    EXPECT_NE(v.name, "v4") << "the bad frame joined the map";
    if (v.name != "v4") goodViews.push_back(&v);
  }
  ASSERT_EQ(goodViews.size(), clean.views.size());
  for (std::size_t v = 0; v < goodViews.size(); ++v) {
    EXPECT_LT((goodViews[v]->pose - clean.views[v].pose).norm(), 1e-9) << goodViews[v]->name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    BadFrame,
    ::testing::Values(
        BadFrameCase{"HugeTranslation", BadFrameCase::kTranslationOfAll, 1e300, false},
        BadFrameCase{"HugeNewMarker", BadFrameCase::kTranslationOfNewMarker, 1e300, false},
        BadFrameCase{"NanTranslation", BadFrameCase::kTranslationOfAll, std::nan(""), true},
        BadFrameCase{"InfiniteNewMarker", BadFrameCase::kTranslationOfNewMarker, HUGE_VAL, true},
        BadFrameCase{"HugeCorner", BadFrameCase::kCorner, 1e300, true},
        BadFrameCase{"InfiniteCorner", BadFrameCase::kCorner, HUGE_VAL, true}),
    [](const ::testing::TestParamInfo<BadFrameCase>& info) { return info.param.label; });

}  // namespace
}  // namespace cmg
