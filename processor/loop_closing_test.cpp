// Halls whose maps need the loop closing of the frame-by-frame growth (the relaxation of a
// closed loop and the turn of a map grown from a mirrored first sighting of
// the fixed marker): with the defaults the batch mode's map ends at the
// floor (the same observations adjusted from the truth), with
// loop_relaxation=false well above it. And a sparse corridor walked out and
// back in order, where long stretches of frames see one far, oblique marker
// at a pixel of corner noise: without ambiguity_evidence a marker placed from
// a sighting that only seemed to tell its two poses apart kinks the map far
// above its floor; with it the map comes out clearly nearer. Neither reaches
// the floor on every seed: where no sighting tells a marker's basins apart,
// noise decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/growth.h"
#include "scenes/corridor_scene.h"
#include "scenes/hall_scene.h"
#include "scenes/map_score.h"
#include "testing/capture.h"
#include "testing/sanitizer.h"

namespace {

struct LoopHall {
  // The small hall runs the same code in a fraction of the time: the
  // sanitizer build, some twenty times slower, runs it alone.
  bool large = false;
  const char* name;
  hall::HallOptions options;
};

hall::HallOptions hallOf(hall::HallShape shape,
                         int markers,
                         int frames,
                         double perimeter,
                         double noise,
                         int maxPerFrame,
                         unsigned seed) {
  hall::HallOptions o;
  o.shape = shape;
  o.markers = markers;
  o.frames = frames;
  o.perimeter = perimeter;
  o.pixelNoise = noise;
  o.maxPerFrame = maxPerFrame;
  o.seed = seed;
  return o;
}

cmg::NamedPoses named(const std::vector<std::string>& names, const hall::PoseList& poses) {
  cmg::NamedPoses out;
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace(names[i], poses[i]);
  return out;
}

struct Scores {
  cmg::MapScore map, floor;
};

// The batch mode's map of the hall with `growth` (its fixed marker and corner
// noise filled in), and the floor, both scored against the truth.
Scores mapHall(const hall::HallScene& scene,
               const hall::HallOptions& options,
               cmg::GrowthSettings growth,
               cmg::CornerJacobians jacobians = cmg::CornerJacobians::Analytic) {
  cmg::GraphSettings graphSettings;
  graphSettings.solvers.corner_jacobians = jacobians;
  graphSettings.camera = options.camera;
  graphSettings.marker_half_size = options.marker_half_size;
  graphSettings.verbose = false;
  growth.fixed_marker_name = scene.markerNames[0];
  growth.sigma_u = options.pixelNoise;
  const cmg::NamedPoses markerTruth = named(scene.markerNames, scene.world_from_marker);
  std::vector<std::string> viewNames;
  for (std::size_t k = 0; k < scene.frames.size(); ++k)
    viewNames.push_back("v" + std::to_string(k));
  const cmg::NamedPoses viewTruth = named(viewNames, scene.world_from_camera);

  const korvid_testing::OutputCapture silence;
  std::vector<cmg::FrameObservations> frames = scene.frames;
  cmg::CMGraph graph(graphSettings);
  cmg::BatchProcess(graph, options.camera, frames, growth);
  Scores scores;
  scores.map = cmg::scoreMap(graph, markerTruth, growth.fixed_marker_name, &viewTruth);
  cmg::CMGraph floor;
  std::string error;
  EXPECT_TRUE(
      cmg::adjustAtTruth(scene.frames, markerTruth, viewTruth, graphSettings, growth, floor, error))
      << error;
  scores.floor = cmg::scoreMap(floor, markerTruth, growth.fixed_marker_name, &viewTruth);
  return scores;
}

class LoopClosing : public ::testing::TestWithParam<LoopHall> {};

TEST_P(LoopClosing, TheDefaultsReachTheFloorWhereTheEarlierGrowthDidNot) {
#ifdef KORVID_ADDRESS_SANITIZER
  if (GetParam().large)
    GTEST_SKIP() << "minutes under the sanitizers; the small hall runs the same code";
#endif
  const hall::HallOptions& options = GetParam().options;
  const hall::HallScene scene = hall::makeHallScene(options);
  cmg::GrowthSettings incremental;
  incremental.map_start = cmg::MapStart::Incremental;
  const Scores on = mapHall(scene, options, incremental);
  EXPECT_EQ(on.map.missingMarkers, 0);
  EXPECT_LT(on.map.meanPositionError, 1.2 * on.floor.meanPositionError);
  EXPECT_LT(on.map.meanNees, 1.3 * on.floor.meanNees);
  cmg::GrowthSettings earlier = incremental;
  earlier.loop_relaxation = false;
  const Scores off = mapHall(scene, options, earlier);
  EXPECT_GT(off.map.meanPositionError, 3 * off.floor.meanPositionError)
      << "the hall no longer needs the loop closing";
}

using hall::HallShape;
INSTANTIATE_TEST_SUITE_P(
    Halls,
    LoopClosing,
    // The fixed marker's first sighting comes back mirrored (1 px of corner
    // noise, seen obliquely from three units away).
    ::testing::Values(
        LoopHall{false, "SmallSeed3", hallOf(HallShape::Rectangle, 40, 200, 21, 1.0, 6, 3)},
        LoopHall{true, "DenseSeed3", hallOf(HallShape::Rectangle, 120, 600, 30, 1.0, 6, 3)}),
    [](const ::testing::TestParamInfo<LoopHall>& info) { return std::string(info.param.name); });

struct SparseHall {
  // The other seeds run the same code: the sanitizer build runs the first alone.
  bool large = false;
  const char* name;
  hall::HallOptions options;
};

class AmbiguityEvidence : public ::testing::TestWithParam<SparseHall> {};

TEST_P(AmbiguityEvidence, BringsTheMapNearerItsFloor) {
#ifdef KORVID_ADDRESS_SANITIZER
  if (GetParam().large) GTEST_SKIP() << "minutes under the sanitizers; seed 1 runs the same code";
#endif
  hall::HallOptions options = GetParam().options;
  options.minPerFrame = 1;
  const hall::HallScene scene = hall::makeHallScene(options);
  cmg::GrowthSettings incremental;
  incremental.map_start = cmg::MapStart::Incremental;
  // Whether the frame-by-frame growth folds this hall turns on rounding: the
  // hand-written derivatives of the corner cost, equal to the automatic
  // ones to 1e-9, fold seed 1 with the evidence and not without it. The
  // earlier growth is measured as it was, with automatic derivatives.
  const cmg::CornerJacobians automatic = cmg::CornerJacobians::Automatic;
  cmg::GrowthSettings evidence = incremental;
  evidence.ambiguity_evidence = true;
  const Scores on = mapHall(scene, options, evidence, automatic);
  const Scores off = mapHall(scene, options, incremental, automatic);
  EXPECT_EQ(on.map.missingMarkers, 0);
  EXPECT_GT(off.map.meanPositionError, 5 * off.floor.meanPositionError)
      << "the hall no longer needs ambiguity_evidence";
  EXPECT_LT(on.map.meanPositionError, 0.75 * off.map.meanPositionError)
      << "floor " << on.floor.meanPositionError;
}

INSTANTIATE_TEST_SUITE_P(
    Halls,
    AmbiguityEvidence,
    ::testing::Values(
        SparseHall{false, "Seed1", hallOf(HallShape::OutAndBack, 30, 300, 40, 1.0, 4, 1)},
        SparseHall{true, "Seed2", hallOf(HallShape::OutAndBack, 30, 300, 40, 1.0, 4, 2)},
        SparseHall{true, "Seed3", hallOf(HallShape::OutAndBack, 30, 300, 40, 1.0, 4, 3)}),
    [](const ::testing::TestParamInfo<SparseHall>& info) { return std::string(info.param.name); });

// Sparse surveys where the frame-by-frame growth folds the map: a corridor
// walked out and back along its sides, and one walked with the camera
// sweeping forward, where a frame sees one to three far, oblique markers at a
// pixel of corner noise. The joint start brings each to its floor; so it
// does with the frames shuffled, as a photo set in any order would come,
// where no sequence is assumed.
struct Survey {
  bool large = false;
  const char* name;
  hall::HallOptions options;
  bool shuffled = false;
};

class JointStart : public ::testing::TestWithParam<Survey> {};

TEST_P(JointStart, ReachesTheFloorWhereTheIncrementalGrowthFolds) {
#ifdef KORVID_ADDRESS_SANITIZER
  if (GetParam().large)
    GTEST_SKIP() << "minutes under the sanitizers; the first survey runs the same code";
#endif
  const hall::HallOptions& options = GetParam().options;
  hall::HallScene scene = hall::makeHallScene(options);
  if (GetParam().shuffled) {
    std::vector<std::size_t> order(scene.frames.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::mt19937 rng(options.seed);
    std::shuffle(order.begin() + 1, order.end(), rng);
    hall::HallScene shuffled = scene;
    for (std::size_t k = 0; k < order.size(); ++k) {
      shuffled.frames[k] = scene.frames[order[k]];
      shuffled.world_from_camera[k] = scene.world_from_camera[order[k]];
    }
    scene = shuffled;
  }
  const Scores joint = mapHall(scene, options, cmg::GrowthSettings());
  EXPECT_EQ(joint.map.missingMarkers, 0);
  EXPECT_LT(joint.map.meanPositionError, 1.2 * joint.floor.meanPositionError);
  EXPECT_LT(joint.map.meanNees, 1.3 * joint.floor.meanNees);
  if (GetParam().shuffled) return;
  cmg::GrowthSettings incremental;
  incremental.map_start = cmg::MapStart::Incremental;
  const Scores earlier = mapHall(scene, options, incremental);
  EXPECT_GT(earlier.map.meanPositionError, 3 * earlier.floor.meanPositionError)
      << "the survey no longer needs the joint start";
}

// The sparse corridor of AmbiguityEvidence.
hall::HallOptions sides(unsigned seed) {
  hall::HallOptions o = hallOf(HallShape::OutAndBack, 30, 300, 40, 1.0, 4, seed);
  o.minPerFrame = 1;
  return o;
}

hall::HallOptions sweptCorridor(double length, int frames, double noise, unsigned seed) {
  hall::HallOptions o = hall::corridorOptions(hall::HallShape::Corridor);
  o.length = length;
  o.frames = frames;
  o.pixelNoise = noise;
  o.seed = seed;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Surveys,
    JointStart,
    ::testing::Values(Survey{false, "SidesSeed1", sides(1)},
                      Survey{true, "SidesSeed2", sides(2)},
                      Survey{true, "SidesSeed3", sides(3)},
                      Survey{true, "SidesShuffled", sides(2), true},
                      Survey{true, "SweptCorridorSeed1", sweptCorridor(30, 600, 1.0, 1)},
                      Survey{true, "SweptCorridorSeed2", sweptCorridor(30, 600, 1.0, 2)}),
    [](const ::testing::TestParamInfo<Survey>& info) { return std::string(info.param.name); });

}  // namespace
