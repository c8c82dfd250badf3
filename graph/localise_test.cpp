// Frames located against a saved map: where the truth has them, with the map
// untouched, and written as a trajectory file.
#include "graph/localise.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <fstream>
#include <sstream>

#include "graph/growth.h"
#include "graph/map_export.h"
#include "scenes/map_score.h"
#include "scenes/room_scene.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"
#include "testing/subprocess.h"

namespace cmg {
namespace {

TEST(Localise, FramesLandWhereTheTruthHasThemAndTheMapStays) {
  SceneOptions options = SceneOptions::wall(12, 40, 4).noisy();
  SyntheticScene scene = makeSyntheticScene(options);
  GraphSettings graphSettings;
  graphSettings.camera = options.camera;
  graphSettings.marker_half_size = options.marker_half_size;
  graphSettings.verbose = false;
  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  growth.sigma_u = 0.3;
  CMGraph map(graphSettings);
  std::vector<FrameObservations> frames = scene.frames;
  {
    korvid_testing::OutputCapture quiet;
    cmg::BatchProcess(map, options.camera, frames, growth);
  }
  ASSERT_EQ(map.views.size(), scene.frames.size());

  CMGraph markers = markersOf(map, graphSettings);
  ASSERT_EQ(markers.markers.size(), map.markers.size());
  EXPECT_TRUE(markers.views.empty());
  const CMGraph before = markers;
  std::vector<FrameObservations> again = scene.frames;
  FrameObservations strangers = {observeMarker(options.camera, options.marker_half_size,
                                               "Tag25h9.3", Pose6::Zero(),
                                               scene.world_from_camera[0])};
  again.push_back(strangers);
  LocatedFrames located;
  {
    korvid_testing::OutputCapture quiet;
    located = localiseFrames(markers, again, growth);
  }
  ASSERT_EQ(located.size(), scene.frames.size()) << "the frame of unknown markers is left out";
  // Within the map's accuracy: about as far from the truth as the map's own
  // views, which the same corners placed together with the markers.
  double locatedError = 0, mapError = 0;
  for (const LocatedFrame& f : located) {
    locatedError +=
        (f.world_from_camera.tail<3>() - scene.world_from_camera[f.frame].tail<3>()).norm();
    const GraphNode& view = map.views[f.frame];
    ASSERT_EQ(view.name, "v" + std::to_string(f.frame));
    mapError += (view.pose.tail<3>() - scene.world_from_camera[f.frame].tail<3>()).norm();
    EXPECT_LT(f.rmsPx, 1.0) << "frame " << f.frame;
    EXPECT_EQ(f.markers.size(), scene.frames[f.frame].size());
    EXPECT_GT(f.covariance(5, 5), 0);
  }
  EXPECT_LT(locatedError, 1.01 * mapError);
  for (std::size_t m = 0; m < markers.markers.size(); ++m) {
    EXPECT_EQ(markers.markers[m].pose, before.markers[m].pose);
  }
  EXPECT_TRUE(markers.views.empty());
  EXPECT_TRUE(markers.edges.empty());

  korvid_testing::TempDir dir;
  std::string error;
  ASSERT_TRUE(writeTrajectoryFile(dir.file("trajectory.txt"), located, error)) << error;
  std::ifstream in(dir.file("trajectory.txt"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("# frame ", 0), 0u);
  int lines = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, used;
    double value = 0;
    int numbers = 0;
    fields >> name;
    while (numbers < 43 && fields >> value) ++numbers;
    fields >> used;
    EXPECT_EQ(name, "v" + std::to_string(located[lines].frame));
    EXPECT_EQ(numbers, 43) << line;
    EXPECT_EQ(used.find(scene.frames[located[lines].frame][0].name.substr(0, 9)), 0u) << used;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<int>(located.size()));

  // The TUM lines: the frame's position, then the camera centre and the
  // turn as a quaternion (x y z w), which rotates as the pose's vector does.
  ASSERT_TRUE(writeTrajectoryFile(dir.file("tum.txt"), located, error, TrajectoryFormat::Tum))
      << error;
  std::ifstream tum(dir.file("tum.txt"));
  std::getline(tum, line);
  EXPECT_EQ(line.rfind("# timestamp tx ty tz qx qy qz qw", 0), 0u) << line;
  lines = 0;
  while (std::getline(tum, line)) {
    std::istringstream fields(line);
    double time = -1, t[3], q[4];
    fields >> time >> t[0] >> t[1] >> t[2] >> q[0] >> q[1] >> q[2] >> q[3];
    ASSERT_TRUE(fields) << line;
    const LocatedFrame& f = located[lines];
    EXPECT_EQ(time, f.frame);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], f.world_from_camera[3 + i], 1e-12);
    const Eigen::Quaterniond quaternion(q[3], q[0], q[1], q[2]);
    EXPECT_NEAR(quaternion.norm(), 1, 1e-12);
    EXPECT_GE(q[3], 0);
    EXPECT_TRUE(quaternion.toRotationMatrix().isApprox(
        rotationFromVector(f.world_from_camera.head<3>()), 1e-12));
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<int>(located.size()));
}

// The renderer's room mapped from one survey, its covariances scaled to
// sigma0, and located from another survey of the same room: with the
// markers' uncertainty added the covariances account for the located
// positions' errors; with the markers taken as exact they are far too small.
TEST(Localise, TheMarkersUncertaintyAccountsForTheLocatedErrors) {
  constexpr double kGuess = 0.2;
  double withMarkers = 0, exact = 0;
  int frames = 0;
  for (const unsigned seed : {1u, 2u, 3u}) {
    room::RoomOptions options;
    options.markersPerWall = 5;
    options.views = 60;
    options.pixelNoise = 0.5;
    options.seed = seed;
    room::RoomScene survey = room::makeRoomScene(options);
    GraphSettings settings;
    settings.camera = survey.camera;
    settings.verbose = false;
    GrowthSettings growth;
    growth.fixed_marker_name = survey.markerNames[0];
    growth.sigma_u = kGuess;
    growth.sigma_u_auto = true;
    CMGraph map(settings);
    {
      const korvid_testing::OutputCapture quiet;
      BatchProcess(map, settings.camera, survey.frames, growth);
    }
    const double sigma0 = reprojectionSummary(map).sigma0;
    scaleCovariances(map, (sigma0 / kGuess) * (sigma0 / kGuess));

    options.seed = 100 + seed;
    room::RoomScene visit = room::makeRoomScene(options);
    CMGraph markers = markersOf(map, settings);
    LocatedFrames located, alone;
    {
      const korvid_testing::OutputCapture quiet;
      located = localiseFrames(markers, visit.frames, growth);
      growth.localise_marker_uncertainty = false;
      alone = localiseFrames(markers, visit.frames, growth);
    }
    ASSERT_GT(located.size(), 50u);
    ASSERT_EQ(located.size(), alone.size());
    for (std::size_t i = 0; i < located.size(); ++i) {
      const Pose6& truth = visit.views.at("v" + std::to_string(located[i].frame));
      const Eigen::Vector3d d = located[i].world_from_camera.tail<3>() - truth.tail<3>();
      withMarkers += positionNees(d, located[i].covariance);
      exact += positionNees(d, alone[i].covariance);
      ++frames;
    }
  }
  // The map keeps each marker's own covariance only, so the markers of a
  // frame are taken as independent; in this room their correlated errors
  // partly cancel in the located pose, and the covariance comes out somewhat
  // wide
  // (NEES about 1.2) where the exact markers' is far too small (about 70).
  EXPECT_GT(withMarkers / frames, 0.8);
  EXPECT_LT(withMarkers / frames, 4.5);
  EXPECT_GT(exact / frames, 10 * withMarkers / frames);
}

}  // namespace
}  // namespace cmg
