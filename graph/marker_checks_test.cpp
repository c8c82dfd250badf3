// The checks of a map's markers on the renderer's room printed in two sizes
// and mapped as if all were of one: every marker of the other size whose
// sightings come from directions far enough apart is named with the size it
// has, and no marker of the configured size is.
#include "graph/marker_checks.h"

#include <gtest/gtest.h>

#include "graph/growth.h"
#include "scenes/room_scene.h"
#include "testing/capture.h"

namespace cmg {
namespace {

struct TwoSizes {
  double otherHalfSize;
  unsigned seed;
};

class MarkerChecksTwoSizes : public ::testing::TestWithParam<TwoSizes> {};

TEST_P(MarkerChecksTwoSizes, NamesTheMarkersOfTheOtherSize) {
  room::RoomOptions options;
  options.markersPerWall = 5;
  options.views = 80;
  options.jitter = 0.6;
  options.pixelNoise = 0.3;
  options.seed = GetParam().seed;
  // Every third marker but the fixed one is printed in the other size; the
  // views are spread so that most markers are seen from directions apart.
  for (int m = 2; m < 4 * options.markersPerWall; m += 3) {
    options.halfSizes[m] = GetParam().otherHalfSize;
  }
  room::RoomScene scene = room::makeRoomScene(options);
  GraphSettings settings;
  settings.camera = scene.camera;
  settings.marker_half_size = options.marker_half_size;  // no sizes file
  settings.verbose = false;
  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  // The rooms were picked for how many markers of the other size the
  // frame-by-frame growth shows from directions apart: a view that sees one
  // marker alone may stand in either of its two poses, which moves the
  // spread of that marker by tens of degrees.
  growth.map_start = MapStart::Incremental;
  CMGraph graph(settings);
  {
    const korvid_testing::OutputCapture quiet;
    BatchProcess(graph, settings.camera, scene.frames, growth);
  }
  const std::vector<MarkerCheck> checks = checkMarkers(graph);
  ASSERT_EQ(checks.size(), graph.markers.size());
  int judged = 0;
  for (const MarkerCheck& check : checks) {
    const std::string& name = graph.markers[check.marker].name;
    int index = 0;
    while (scene.markerNames[index] != name) ++index;
    const double truth = scene.halfSizes[index];
    const bool other = truth != options.marker_half_size;
    if (!other) {
      EXPECT_FALSE(check.suspicious()) << describeMarkerCheck(graph, check);
      EXPECT_NEAR(check.fittedHalfSize, truth, 0.05 * truth) << name;
      continue;
    }
    if (check.spreadDeg < MarkerCheck::kMinSpreadDeg) continue;
    ++judged;
    EXPECT_TRUE(check.wrongSize) << name << " fits " << check.fittedHalfSize;
    EXPECT_NEAR(check.fittedHalfSize, truth, 0.05 * truth) << name;
    EXPECT_NE(describeMarkerCheck(graph, check)
                  .find("suspicious marker " + name + ": its corners fit a side of"),
              std::string::npos);
  }
  EXPECT_GE(judged, 3) << "too few markers of the other size seen from directions apart";
}

INSTANTIATE_TEST_SUITE_P(Rooms,
                         MarkerChecksTwoSizes,
                         ::testing::Values(TwoSizes{0.13, 1},
                                           TwoSizes{0.13, 2},
                                           TwoSizes{0.13, 5},
                                           TwoSizes{0.075, 3},
                                           TwoSizes{0.075, 4},
                                           TwoSizes{0.075, 6}));

}  // namespace
}  // namespace cmg
