// What a map says of its own quality: the a-posteriori corner noise (sigma0)
// of the last adjustment against the noise the scene was made with, and
// covariances scaled to it (sigma_u=auto) against those of a run that was
// told the true noise.
#include <gtest/gtest.h>

#include "graph/adjustment.h"
#include "graph/growth.h"
#include "graph/map_export.h"
#include "scenes/map_score.h"
#include "scenes/room_scene.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"

namespace cmg {
namespace {

// The batch mode's map of `scene`, its covariances taken at sigma_u.
CMGraph mapOf(const SyntheticScene& scene, const GraphSettings& settings, double sigma_u) {
  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  growth.sigma_u = sigma_u;
  CMGraph graph(settings);
  std::vector<FrameObservations> frames = scene.frames;
  const korvid_testing::OutputCapture quiet;
  BatchProcess(graph, settings.camera, frames, growth);
  return graph;
}

TEST(MapQuality, Sigma0MeetsTheTrueNoiseAndScalesTheCovariances) {
  GraphSettings settings;
  settings.marker_half_size = 0.1;
  settings.verbose = false;
  constexpr double kGuess = 0.2;  // sigma_u's default, wrong for two of the noise levels
  for (const double noise : {0.05, 0.3, 1.0}) {
    double scaledNees = 0, guessedNees = 0, knownNees = 0;
    for (const unsigned seed : {1u, 2u, 3u}) {
      const SyntheticScene scene =
          makeSyntheticScene(SceneOptions::wall(12, 40, 4).withNoise(noise).withSeed(seed));
      NamedPoses truth;
      for (std::size_t m = 0; m < scene.markerNames.size(); ++m)
        truth.emplace(scene.markerNames[m], scene.world_from_marker[m]);
      const std::string& fixed = scene.markerNames[0];

      CMGraph graph = mapOf(scene, settings, kGuess);
      const double sigma0 = reprojectionSummary(graph).sigma0;
      // Eight coordinates per detection, hundreds of detections: sigma0
      // meets the noise to a few per cent.
      EXPECT_NEAR(sigma0, noise, 0.12 * noise) << "noise " << noise << " seed " << seed;
      guessedNees += scoreMap(graph, truth, fixed).meanNees;
      scaleCovariances(graph, (sigma0 / kGuess) * (sigma0 / kGuess));
      scaledNees += scoreMap(graph, truth, fixed).meanNees;
      knownNees += scoreMap(mapOf(scene, settings, noise), truth, fixed).meanNees;
    }
    // Scaled to sigma0, the covariances are those of a run told the true
    // noise; the guess alone is off by the square of its error.
    EXPECT_NEAR(scaledNees / knownNees, 1, 0.25) << "noise " << noise;
    const double guessRatio = (noise / kGuess) * (noise / kGuess);
    EXPECT_NEAR(guessedNees / knownNees, guessRatio, 0.25 * guessRatio) << "noise " << noise;
  }
}

// The room of the renderer, its corners with a known noise: scaled to sigma0
// and taken with the fixed marker held, the covariances account for the
// markers' errors (NEES near 3) whatever sigma_u said.
TEST(MapQuality, CovariancesHeldAtTheFixedMarkerAccountForTheErrors) {
  constexpr double kGuess = 2.0;  // far from every noise below
  for (const double noise : {0.1, 0.6}) {
    double nees = 0;
    int runs = 0;
    for (const unsigned seed : {1u, 2u, 3u}) {
      room::RoomOptions options;
      options.markersPerWall = 5;
      options.views = 60;
      options.pixelNoise = noise;
      options.seed = seed;
      room::RoomScene scene = room::makeRoomScene(options);
      GraphSettings settings;
      settings.camera = scene.camera;
      settings.verbose = false;
      GrowthSettings growth;
      growth.fixed_marker_name = scene.markerNames[0];
      growth.sigma_u = kGuess;
      CMGraph graph(settings);
      {
        const korvid_testing::OutputCapture quiet;
        BatchProcess(graph, settings.camera, scene.frames, growth);
      }
      ASSERT_EQ(graph.markers.size(), scene.markerNames.size()) << "seed " << seed;
      EXPECT_EQ(graph.markers[graph.fixedMarker].covariance, Matrix6::Zero());
      const double sigma0 = reprojectionSummary(graph).sigma0;
      scaleCovariances(graph, (sigma0 / kGuess) * (sigma0 / kGuess));
      const MapScore score = scoreMap(graph, scene.markers, growth.fixed_marker_name);
      EXPECT_EQ(score.neesMarkers, static_cast<int>(scene.markerNames.size()) - 1);
      nees += score.meanNees;
      ++runs;
    }
    // Twenty markers, three seeds: the mean of 57 chi-square values of three
    // degrees of freedom, correlated through the views they share, lies within
    // 2 and 4.5 by a margin.
    EXPECT_GT(nees / runs, 2.0) << "noise " << noise;
    EXPECT_LT(nees / runs, 4.5) << "noise " << noise;
  }
}

// The corners say nothing of where the world frame is: in the prior's gauge
// a marker's position covariance is the one relative to the fixed marker
// plus the prior's uncertainty carried to the marker, sigma^2 (p_pos^2 I +
// p_ang^2 [p]x [p]x^T) for a marker at p.
TEST(MapQuality, ThePriorsGaugeAddsThePriorsUncertainty) {
  SceneOptions options = SceneOptions::wall(12, 40, 4).withNoise(0.3);
  SyntheticScene scene = makeSyntheticScene(options);
  GraphSettings settings;
  settings.verbose = false;
  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  growth.sigma_u = 0.3;
  CMGraph graph = mapOf(scene, settings, growth.sigma_u);
  const auto covariances = [&graph, &growth](CovarianceGauge gauge) {
    graph.settings.solvers.covariance_gauge = gauge;
    const korvid_testing::OutputCapture quiet;
    EXPECT_TRUE(globalBA(graph, growth.sigma_u, 1, GrowthSettings::kHuberParameter,
                         GrowthSettings::kFinalFunctionTolerance, true));
    std::vector<Eigen::Matrix3d> blocks;
    for (const GraphNode& marker : graph.markers)
      blocks.push_back(marker.covariance.bottomRightCorner<3, 3>());
    return blocks;
  };
  const std::vector<Eigen::Matrix3d> fixed = covariances(CovarianceGauge::FixedMarker);
  const std::vector<Eigen::Matrix3d> prior = covariances(CovarianceGauge::Prior);
  const double s2 = growth.sigma_u * growth.sigma_u;
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (static_cast<int>(m) == graph.fixedMarker) continue;
    const Eigen::Vector3d p = graph.markers[m].pose.tail<3>();
    Eigen::Matrix3d cross;
    cross << 0, -p.z(), p.y(), p.z(), 0, -p.x(), -p.y(), p.x(), 0;
    const Eigen::Matrix3d added = s2 * (growth.p_pos * growth.p_pos * Eigen::Matrix3d::Identity() +
                                        growth.p_ang * growth.p_ang * cross * cross.transpose());
    EXPECT_LT((prior[m] - fixed[m] - added).norm(), 0.01 * added.norm())
        << graph.markers[m].name << "\n"
        << prior[m] - fixed[m] << "\n"
        << added;
  }
}

}  // namespace
}  // namespace cmg
