// A sparse corridor walked out and back in order, where long stretches of
// frames see one far, oblique marker at a pixel of corner noise: without
// ambiguity_evidence a marker placed from a sighting that only seemed to
// tell its two poses apart kinks the batch mode's map far above its floor
// (the same observations adjusted from the truth); with it the map comes
// out clearly nearer. Neither reaches the floor on every seed: where no
// sighting tells a marker's basins apart, noise decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/growth.h"
#include "scenes/hall_scene.h"
#include "scenes/map_score.h"
#include "testing/capture.h"

namespace {

struct SparseHall {
  const char* name;
  hall::HallShape shape;
  int markers;
  int frames;
  double perimeter;
  double noise;
  unsigned seed;
};

hall::HallOptions optionsOf(const SparseHall& h) {
  hall::HallOptions o;
  o.shape = h.shape;
  o.markers = h.markers;
  o.frames = h.frames;
  o.perimeter = h.perimeter;
  o.pixelNoise = h.noise;
  o.minPerFrame = 1;
  o.maxPerFrame = 4;
  o.seed = h.seed;
  return o;
}

cmg::NamedPoses named(const std::vector<std::string>& names, const hall::PoseList& poses) {
  cmg::NamedPoses out;
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace(names[i], poses[i]);
  return out;
}

// The mean marker position error of the batch mode's map and of the floor.
struct Errors {
  double map = 0, floor = 0;
  int missing = 0;
};

Errors mapHall(const hall::HallScene& scene, const hall::HallOptions& options, bool evidence) {
  cmg::GraphSettings graphSettings;
  graphSettings.camera = options.camera;
  graphSettings.marker_half_size = options.marker_half_size;
  graphSettings.verbose = false;
  cmg::GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  growth.sigma_u = options.pixelNoise;
  growth.ambiguity_evidence = evidence;
  const cmg::NamedPoses markerTruth = named(scene.markerNames, scene.world_from_marker);
  std::vector<std::string> viewNames;
  for (std::size_t k = 0; k < scene.frames.size(); ++k)
    viewNames.push_back("v" + std::to_string(k));
  const cmg::NamedPoses viewTruth = named(viewNames, scene.world_from_camera);

  const korvid_testing::OutputCapture silence;
  std::vector<cmg::FrameObservations> frames = scene.frames;
  cmg::CMGraph graph(graphSettings);
  cmg::BatchProcess(graph, options.camera, frames, growth);
  Errors errors;
  const cmg::MapScore map = cmg::scoreMap(graph, markerTruth, growth.fixed_marker_name);
  errors.map = map.meanPositionError;
  errors.missing = map.missingMarkers;
  cmg::CMGraph floor;
  std::string error;
  EXPECT_TRUE(
      cmg::adjustAtTruth(scene.frames, markerTruth, viewTruth, graphSettings, growth, floor, error))
      << error;
  errors.floor = cmg::scoreMap(floor, markerTruth, growth.fixed_marker_name).meanPositionError;
  return errors;
}

class AmbiguityEvidence : public ::testing::TestWithParam<SparseHall> {};

TEST_P(AmbiguityEvidence, BringsTheMapNearerItsFloor) {
  const hall::HallOptions options = optionsOf(GetParam());
  const hall::HallScene scene = hall::makeHallScene(options);
  const Errors on = mapHall(scene, options, true);
  const Errors off = mapHall(scene, options, false);
  EXPECT_EQ(on.missing, 0);
  EXPECT_GT(off.map, 5 * off.floor) << "the hall no longer needs ambiguity_evidence";
  EXPECT_LT(on.map, 0.75 * off.map) << "floor " << on.floor;
}

using hall::HallShape;
INSTANTIATE_TEST_SUITE_P(
    Halls,
    AmbiguityEvidence,
    ::testing::Values(SparseHall{"Seed1", HallShape::OutAndBack, 30, 300, 40, 1.0, 1},
                      SparseHall{"Seed2", HallShape::OutAndBack, 30, 300, 40, 1.0, 2},
                      SparseHall{"Seed3", HallShape::OutAndBack, 30, 300, 40, 1.0, 3}),
    [](const ::testing::TestParamInfo<SparseHall>& info) { return std::string(info.param.name); });

}  // namespace
