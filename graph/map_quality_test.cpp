// What a map says of its own quality: the a-posteriori corner noise (sigma0)
// of the last adjustment against the noise the scene was made with, and
// covariances scaled to it (sigma_u=auto) against those of a run that was
// told the true noise.
#include <gtest/gtest.h>

#include "graph/growth.h"
#include "graph/map_export.h"
#include "scenes/map_score.h"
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

}  // namespace
}  // namespace cmg
