// What a map says of its own quality: the a-posteriori corner noise (sigma0)
// of the last adjustment against the noise the scene was made with, and
// covariances scaled to it (sigma_u=auto) that account for the actual
// errors whatever sigma_u guessed.
#include <gtest/gtest.h>

#include "graph/growth.h"
#include "graph/map_export.h"
#include "scenes/map_score.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"

namespace cmg {
namespace {

TEST(MapQuality, Sigma0MeetsTheTrueNoiseAndScalesTheCovariances) {
  const double noises[] = {0.05, 0.3, 1.0};
  for (const double noise : noises) {
    double neesSum = 0, guessedNeesSum = 0;
    const unsigned seeds[] = {1, 2, 3};
    for (const unsigned seed : seeds) {
      const SyntheticScene scene =
          makeSyntheticScene(SceneOptions::wall(12, 40, 4).withNoise(noise).withSeed(seed));
      GraphSettings settings;
      settings.marker_half_size = 0.1;
      settings.verbose = false;
      GrowthSettings growth;
      growth.fixed_marker_name = scene.markerNames[0];
      growth.sigma_u = 0.2;  // a guess, wrong for two of the three noise levels
      CMGraph graph(settings);
      std::vector<FrameObservations> frames = scene.frames;
      {
        const korvid_testing::OutputCapture quiet;
        BatchProcess(graph, settings.camera, frames, growth);
      }
      const double sigma0 = reprojectionSummary(graph).sigma0;
      // Eight coordinates per edge, hundreds of edges: sigma0 is known to a
      // few per cent.
      EXPECT_NEAR(sigma0, noise, 0.12 * noise) << "noise " << noise << " seed " << seed;

      NamedPoses truth;
      for (std::size_t m = 0; m < scene.markerNames.size(); ++m)
        truth.emplace(scene.markerNames[m], scene.world_from_marker[m]);
      guessedNeesSum += scoreMap(graph, truth, growth.fixed_marker_name).meanNees;
      scaleCovariances(graph, (sigma0 / growth.sigma_u) * (sigma0 / growth.sigma_u));
      neesSum += scoreMap(graph, truth, growth.fixed_marker_name).meanNees;
    }
    // The NEES of a position is 3 on average when its covariance is right;
    // over 11 markers and three seeds the mean stays well within 2 to 4.5.
    const double nees = neesSum / 3, guessed = guessedNeesSum / 3;
    EXPECT_GT(nees, 2) << "noise " << noise;
    EXPECT_LT(nees, 4.5) << "noise " << noise;
    // The guess alone is off by the square of its error.
    if (noise != 0.3)
      EXPECT_TRUE(guessed < 1 || guessed > 8) << "noise " << noise << " " << guessed;
  }
}

}  // namespace
}  // namespace cmg
