#include "graph/background_adjuster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <utility>

#include "base/log.h"
#include "graph/growth.h"
#include "graph/marker_checks.h"
#include "scenes/hall_scene.h"
#include "scenes/map_score.h"
#include "scenes/synthetic_scene.h"

namespace {

using cmg::CMGraph;
using cmg::GrowthSettings;
using cmg::Pose6;

cmg::SceneOptions sceneOptions(unsigned seed, int views) {
  cmg::SceneOptions options = cmg::SceneOptions::wall(30, views, 4, 2).noisy().withSeed(seed);
  return options;
}

CMGraph emptyGraph(const cmg::SyntheticScene& scene,
                   const cmg::SceneOptions& options,
                   const GrowthSettings& growth) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.camera = options.camera;
  graph.settings.marker_half_size = options.marker_half_size;
  graph.settings.pose_ambiguity = true;
  graph.addFixedMarker(scene.markerNames[0], growth.p_ang, growth.p_pos);
  return graph;
}

// The live growth with a small threshold, so that a short run defers
// several whole adjustments.
GrowthSettings liveGrowth(const cmg::SyntheticScene& scene) {
  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  growth.max_iter_per_opt = 8;
  growth.local_min_views = 20;
  growth.global_growth_ratio = 0.1;
  return growth;
}

// Distance between two poses as rigid motions: the largest entry of the
// difference of their matrices.
double poseDistance(const Pose6& a, const Pose6& b) {
  return (cmg::poseToMatrix(a) - cmg::poseToMatrix(b)).cwiseAbs().maxCoeff();
}

Pose6 moved(const Eigen::Matrix4d& motion, const Pose6& pose) {
  return cmg::matrixToPose(motion * cmg::poseToMatrix(pose));
}

// A rigid motion of the whole map taken in from a copy moves every node by
// it: the old ones, one that a local adjustment moved after the copy, and
// the views and markers added since. A motion that differs from node to
// node keeps every new view where it was relative to the marker that placed
// it.
TEST(TakeInAdjustment, CarriesNewNodesAlongWithTheNodeTheyHangOn) {
  gLogLevel = 1;
  const cmg::SceneOptions options = sceneOptions(7, 60);
  cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  const GrowthSettings growth = liveGrowth(scene);
  CMGraph graph = emptyGraph(scene, options, growth);
  for (int k = 0; k < 40; ++k)
    cmg::addViewAndAdjust(graph, "v" + std::to_string(k), scene.frames[k], growth);
  const CMGraph copy = graph;
  cmg::PoseList viewsBefore, markersBefore;
  for (const cmg::GraphNode& view : copy.views) viewsBefore.push_back(view.pose);
  for (const cmg::GraphNode& marker : copy.markers) markersBefore.push_back(marker.pose);
  for (int k = 40; k < 60; ++k) cmg::addView(graph, "v" + std::to_string(k), scene.frames[k], true);
  ASSERT_GT(graph.markers.size(), copy.markers.size());
  ASSERT_EQ(graph.views.size(), 60u);
  graph.views[5].pose(4) += 0.01;  // a local adjustment after the copy

  Pose6 twist;
  twist << 0.05, -0.1, 0.2, 0.3, -0.2, 0.1;
  const Eigen::Matrix4d motion = cmg::poseToMatrix(twist);
  {
    CMGraph adjusted = copy;
    for (cmg::GraphNode& view : adjusted.views) view.pose = moved(motion, view.pose);
    for (cmg::GraphNode& marker : adjusted.markers) marker.pose = moved(motion, marker.pose);
    CMGraph taken = graph;
    cmg::takeInAdjustment(taken, viewsBefore, markersBefore, adjusted);
    for (std::size_t v = 0; v < graph.views.size(); ++v) {
      EXPECT_LT(poseDistance(taken.views[v].pose, moved(motion, graph.views[v].pose)), 1e-12) << v;
    }
    for (std::size_t m = 0; m < graph.markers.size(); ++m) {
      EXPECT_LT(poseDistance(taken.markers[m].pose, moved(motion, graph.markers[m].pose)), 1e-12)
          << m;
    }
  }

  // Every node of the copy moved by a motion of its own.
  CMGraph adjusted = copy;
  std::mt19937 rng(3);
  std::normal_distribution<double> normal(0, 0.05);
  const auto randomMotion = [&] {
    Pose6 p;
    for (int i = 0; i < 6; ++i) p(i) = normal(rng);
    return cmg::poseToMatrix(p);
  };
  for (cmg::GraphNode& view : adjusted.views) view.pose = moved(randomMotion(), view.pose);
  for (cmg::GraphNode& marker : adjusted.markers) marker.pose = moved(randomMotion(), marker.pose);
  CMGraph taken = graph;
  cmg::takeInAdjustment(taken, viewsBefore, markersBefore, adjusted);
  for (std::size_t v = 0; v < copy.views.size(); ++v) {
    if (v == 5) continue;
    EXPECT_EQ(taken.views[v].pose, adjusted.views[v].pose) << v;
  }
  for (std::size_t m = 0; m < copy.markers.size(); ++m) {
    EXPECT_EQ(taken.markers[m].pose, adjusted.markers[m].pose) << m;
  }
  int checked = 0;
  for (std::size_t v = copy.views.size(); v < graph.views.size(); ++v) {
    const int anchor = graph.edges[graph.views[v].edgeIds.front()].marker;
    if (anchor >= static_cast<int>(copy.markers.size())) continue;
    const auto relative = [&](const CMGraph& g) {
      return cmg::matrixToPose(cmg::inversePoseMatrix(g.markers[anchor].pose) *
                               cmg::poseToMatrix(g.views[v].pose));
    };
    EXPECT_LT(poseDistance(relative(taken), relative(graph)), 1e-12) << v;
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

// How a run lets the worker's adjustments overlap the growth.
enum class Pace { Free, WaitEachAdjustment, DropAtTheEnd };

// The growth as the live mode runs it: a finished whole adjustment taken in
// before each frame, a due one started after it.
CMGraph growInBackground(cmg::SyntheticScene& scene,
                         const cmg::SceneOptions& options,
                         const GrowthSettings& growth,
                         Pace pace,
                         int* started = nullptr) {
  CMGraph graph = emptyGraph(scene, options, growth);
  graph.growth.deferWholeAdjustments = true;
  cmg::BackgroundAdjuster adjuster(growth);
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    adjuster.update(graph);
    cmg::FrameObservations frame = scene.frames[k];
    cmg::addViewAndAdjust(graph, "v" + std::to_string(k), frame, growth);
    adjuster.update(graph);
    while (pace == Pace::WaitEachAdjustment && adjuster.running()) {
      std::this_thread::yield();
      adjuster.update(graph);
    }
  }
  if (started != nullptr) *started = adjuster.started();
  // Dropped: the adjuster stops its worker and the map stays as it was.
  if (pace == Pace::DropAtTheEnd) return graph;
  adjuster.finish(graph);
  EXPECT_EQ(adjuster.takenIn(), adjuster.started());
  EXPECT_EQ(graph.growth.dueAdjustment, cmg::WholeAdjustment::None);
  return graph;
}

// The largest distance between the poses of two maps of the same nodes.
double largestDistance(const CMGraph& a, const CMGraph& b) {
  double worst = 0;
  for (std::size_t m = 0; m < a.markers.size(); ++m) {
    worst = std::max(worst, poseDistance(a.markers[m].pose, b.markers[m].pose));
  }
  for (std::size_t v = 0; v < a.views.size(); ++v) {
    worst = std::max(worst, poseDistance(a.views[v].pose, b.views[v].pose));
  }
  return worst;
}

// The whole adjustments run beside the growth and are taken in: a run that
// waits for each is the growth that runs each where it was deferred; after
// the last adjustment every run ends at the synchronous growth's map,
// whether the worker's results come late or at once; and so it is run after
// run.
TEST(BackgroundAdjuster, EndsAtTheMapOfTheSynchronousGrowth) {
  gLogLevel = 1;
  for (const unsigned seed : {1u, 2u}) {
    const cmg::SceneOptions options = sceneOptions(seed, 160);
    cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
    const GrowthSettings growth = liveGrowth(scene);

    CMGraph synchronous = emptyGraph(scene, options, growth);
    // Each deferred whole adjustment run at once, on the growth's own loop.
    CMGraph inPlace = emptyGraph(scene, options, growth);
    inPlace.growth.deferWholeAdjustments = true;
    int deferred = 0;
    for (std::size_t k = 0; k < scene.frames.size(); ++k) {
      cmg::FrameObservations frame = scene.frames[k];
      cmg::addViewAndAdjust(synchronous, "v" + std::to_string(k), frame, growth);
      frame = scene.frames[k];
      cmg::addViewAndAdjust(inPlace, "v" + std::to_string(k), frame, growth);
      if (inPlace.growth.dueAdjustment != cmg::WholeAdjustment::None) ++deferred;
      cmg::wholeAdjustment(
          inPlace, std::exchange(inPlace.growth.dueAdjustment, cmg::WholeAdjustment::None), growth);
    }
    ASSERT_TRUE(cmg::finalAdjustment(synchronous, growth, 16));

    for (const Pace pace : {Pace::Free, Pace::WaitEachAdjustment, Pace::Free, Pace::DropAtTheEnd}) {
      int started = 0;
      CMGraph background = growInBackground(scene, options, growth, pace, &started);
      EXPECT_GE(started, 3) << seed;
      if (pace == Pace::DropAtTheEnd) continue;
      if (pace == Pace::WaitEachAdjustment) {
        EXPECT_EQ(started, deferred);
        EXPECT_LT(largestDistance(background, inPlace), 1e-12) << seed;
      }
      ASSERT_TRUE(cmg::finalAdjustment(background, growth, 16));
      ASSERT_EQ(background.views.size(), synchronous.views.size());
      ASSERT_EQ(background.markers.size(), synchronous.markers.size());
      for (std::size_t m = 0; m < synchronous.markers.size(); ++m) {
        ASSERT_EQ(background.markers[m].name, synchronous.markers[m].name);
      }
      const double worst = largestDistance(background, synchronous);
      // The last adjustment stops where the cost changes by 1e-10 of itself:
      // two starts end some micrometres apart, a thousandth of the noise.
      EXPECT_LT(worst, 1e-5) << "seed " << seed << ", pace " << static_cast<int>(pace);
    }
  }
}

// A live map that folds (a corridor walked out and back, one to four
// markers a frame, seen far and askew) is started again jointly beside the
// growth, and the growth goes on from the right map; the frame-by-frame
// growth alone stays folded.
TEST(BackgroundAdjuster, StartsAFoldedMapAgainJointly) {
  gLogLevel = 1;
  hall::HallOptions options;
  options.shape = hall::HallShape::OutAndBack;
  options.markers = 30;
  options.frames = 300;
  options.perimeter = 40;
  options.pixelNoise = 1.0;
  options.minPerFrame = 1;
  options.maxPerFrame = 4;
  options.seed = 2;
  const hall::HallScene scene = hall::makeHallScene(options);
  cmg::NamedPoses markerTruth, viewTruth;
  for (std::size_t m = 0; m < scene.markerNames.size(); ++m)
    markerTruth[scene.markerNames[m]] = scene.world_from_marker[m];
  for (std::size_t k = 0; k < scene.frames.size(); ++k)
    viewTruth["v" + std::to_string(k)] = scene.world_from_camera[k];

  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  growth.sigma_u = options.pixelNoise;
  cmg::GraphSettings graphSettings;
  graphSettings.camera = options.camera;
  graphSettings.marker_half_size = options.marker_half_size;
  graphSettings.verbose = false;
  CMGraph floor;
  std::string error;
  ASSERT_TRUE(
      cmg::adjustAtTruth(scene.frames, markerTruth, viewTruth, graphSettings, growth, floor, error))
      << error;
  const double floorError =
      cmg::scoreMap(floor, markerTruth, growth.fixed_marker_name).meanPositionError;

  for (const cmg::MapStart start : {cmg::MapStart::Incremental, cmg::MapStart::Joint}) {
    growth.map_start = start;
    CMGraph graph(graphSettings);
    graph.settings.pose_ambiguity = true;
    graph.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);
    graph.growth.deferWholeAdjustments = true;
    cmg::BackgroundAdjuster adjuster(growth);
    for (std::size_t k = 0; k < scene.frames.size(); ++k) {
      cmg::FrameObservations frame = scene.frames[k];
      cmg::addViewAndAdjust(graph, "v" + std::to_string(k), frame, growth);
      do {
        adjuster.update(graph);
      } while (adjuster.running());
    }
    adjuster.finish(graph);
    ASSERT_TRUE(cmg::finalAdjustment(graph, growth, 16));
    const cmg::MapScore score = cmg::scoreMap(graph, markerTruth, growth.fixed_marker_name);
    EXPECT_EQ(score.missingMarkers, 0);
    if (start == cmg::MapStart::Incremental) {
      EXPECT_EQ(adjuster.jointTries(), 0);
      EXPECT_TRUE(cmg::checkFold(graph).folded());
      EXPECT_GT(score.meanPositionError, 3 * floorError) << "the corridor no longer folds";
    } else {
      EXPECT_GE(adjuster.jointStarts(), 1);
      EXPECT_FALSE(cmg::checkFold(graph).folded());
      EXPECT_LT(score.meanPositionError, 1.2 * floorError);
    }
  }
}

}  // namespace
