// Markers of several sizes: the sizes file, its lookups and errors, and a
// batch map of a wall that mixes two sizes against one of a single size.
#include "graph/marker_sizes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <sstream>

#include "graph/cm_graph.h"
#include "graph/growth.h"
#include "scenes/map_score.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"
#include "testing/subprocess.h"

namespace cmg {
namespace {

TEST(MarkerSizes, AnExactNameBeatsItsFamilyAndTheRestFallBack) {
  std::istringstream in(
      "# NAME SIDE\n"
      "Tag36h11.*   0.2\r\n"
      "\n"
      "Tag36h11.3   0.3   # the large one by the door\n"
      "   Tag16h5.0 0.05\n"
      "frame7 1e-1\n");
  MarkerSizes sizes;
  std::string error;
  ASSERT_TRUE(readMarkerSizes(in, sizes, error)) << error;
  EXPECT_EQ(sizes.halfSize("Tag36h11.3", 0.1), 0.15);
  EXPECT_EQ(sizes.halfSize("Tag36h11.4", 0.1), 0.1);  // 0.2 / 2 from the wildcard
  EXPECT_EQ(sizes.halfSize("Tag36h11.40", 0.5), 0.1);
  EXPECT_EQ(sizes.halfSize("Tag16h5.0", 0.1), 0.025);
  EXPECT_EQ(sizes.halfSize("Tag16h5.1", 0.7), 0.7);  // no wildcard for Tag16h5
  EXPECT_EQ(sizes.halfSize("frame7", 0.7), 0.05);
  EXPECT_EQ(sizes.halfSize("Tag36h11", 0.7), 0.7);  // a family name is no marker of it
  EXPECT_FALSE(sizes.empty());
  EXPECT_TRUE(MarkerSizes().empty());
  EXPECT_EQ(MarkerSizes().halfSize("Tag36h11.3", 0.1), 0.1);
}

TEST(MarkerSizes, NumbersIgnoreACommaDecimalLocale) {
  korvid_testing::CommaDecimalGlobalLocale comma;
  std::istringstream in("Tag36h11.1 0.25\n");
  MarkerSizes sizes;
  std::string error;
  ASSERT_TRUE(readMarkerSizes(in, sizes, error)) << error;
  EXPECT_EQ(sizes.halfSize("Tag36h11.1", 0.1), 0.125);
}

struct BadSizes {
  const char* label;
  const char* text;
  const char* error;
};

class BadSizesFile : public ::testing::TestWithParam<BadSizes> {};

TEST_P(BadSizesFile, NamesTheLineAndWhatIsWrong) {
  std::istringstream in(GetParam().text);
  MarkerSizes sizes;
  std::string error;
  EXPECT_FALSE(readMarkerSizes(in, sizes, error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    MarkerSizes,
    BadSizesFile,
    ::testing::Values(
        BadSizes{"one_field", "# sizes\nTag36h11.0\n",
                 "line 2: expected \"NAME SIDE\" (the side of the black square in map units)"},
        BadSizes{"three_fields", "Tag36h11.0 0.2 m\n",
                 "line 1: expected \"NAME SIDE\" (the side of the black square in map units)"},
        BadSizes{"not_a_number", "Tag36h11.0 0,2\n",
                 "line 1: the side \"0,2\" of Tag36h11.0 is not a number"},
        BadSizes{"zero", "Tag36h11.0 0.2\nTag36h11.1 0\n",
                 "line 2: the side 0 of Tag36h11.1 is not a number above 0"},
        BadSizes{"infinite", "Tag36h11.0 inf\n",
                 "line 1: the side \"inf\" of Tag36h11.0 is not a number"},
        BadSizes{"other_wildcard", "Tag36h11.1* 0.2\n",
                 "line 1: Tag36h11.1* is not a marker name nor a family wildcard such as "
                 "Tag36h11.*"},
        BadSizes{"bare_star", "* 0.2\n",
                 "line 1: * is not a marker name nor a family wildcard such as Tag36h11.*"},
        BadSizes{"twice", "Tag36h11.*  0.2\nTag36h11.0 0.3\n\nTag36h11.* 0.25\n",
                 "line 4: Tag36h11.* is given twice (first on line 1)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MarkerSizes, AFileThatCannotBeOpenedOrReadIsNamed) {
  MarkerSizes sizes;
  std::string error;
  EXPECT_FALSE(readMarkerSizesFile("/nonexistent/sizes.txt", sizes, error));
  EXPECT_EQ(error, "cannot open marker sizes file /nonexistent/sizes.txt");
  EXPECT_FALSE(readMarkerSizesFile("/dev/zero", sizes, error));
  EXPECT_EQ(error, "/dev/zero: not a regular file");
  // A pipe is not waited on.
  korvid_testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  EXPECT_FALSE(readMarkerSizesFile(dir.file("pipe"), sizes, error));
  EXPECT_EQ(error, dir.file("pipe") + ": not a regular file");
  EXPECT_FALSE(readMarkerSizesFile(dir.path(), sizes, error));
  EXPECT_EQ(error, dir.path() + ": a folder, not a marker sizes file");
}

// Some editors start a file with a byte-order mark: the first line is a
// line like the others, a size or a comment.
TEST(MarkerSizes, AByteOrderMarkIsSkipped) {
  for (const std::string text : {"\xEF\xBB\xBFTag36h11.0 0.3\r\nTag36h11.* 0.2\r\n",
                                 "\xEF\xBB\xBF# sizes\nTag36h11.0 0.3\nTag36h11.* 0.2\n"}) {
    korvid_testing::TempDir dir;
    dir.write("sizes.txt", text);
    MarkerSizes sizes;
    std::string error;
    ASSERT_TRUE(readMarkerSizesFile(dir.file("sizes.txt"), sizes, error)) << error;
    EXPECT_EQ(sizes.halfSize("Tag36h11.0", 1), 0.15);
    EXPECT_EQ(sizes.halfSize("Tag36h11.5", 1), 0.1);
  }
}

// A wall of markers, every `every`-th of them (none for 0) printed at 0.6
// times the side of the others, seen with 0.3 px of corner noise; the frames
// hold the poses in map units, as a frame file does.
struct Wall {
  SyntheticScene scene;
  MarkerSizes sizes;
};

Wall wallWithSmallMarkers(int every) {
  SceneOptions options = SceneOptions::wall(12, 40, 4).withSeed(9);
  Wall wall{makeSyntheticScene(options), MarkerSizes()};
  if (every > 0) {
    for (int m = 0; m < options.markers; m += every) {
      wall.sizes.halfSizes[wall.scene.markerNames[m]] = 0.6 * options.marker_half_size;
    }
  }
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (std::size_t k = 0; k < wall.scene.frames.size(); ++k) {
    for (MarkerObservation& obs : wall.scene.frames[k]) {
      const int m = std::stoi(obs.name.substr(obs.name.rfind('.') + 1));
      obs =
          observeMarker(options.camera, wall.sizes.halfSize(obs.name, options.marker_half_size),
                        obs.name, wall.scene.world_from_marker[m], wall.scene.world_from_camera[k]);
      for (int i = 0; i < 8; ++i) obs.corners.data()[i] += noise(rng);
    }
  }
  return wall;
}

MapScore mapWall(Wall wall, const MarkerSizes& sizes) {
  GraphSettings settings;
  settings.verbose = false;
  settings.marker_sizes = sizes;
  CMGraph graph(settings);
  korvid_testing::OutputCapture silence;
  cmg::BatchProcess(graph, settings.camera, wall.scene.frames, GrowthSettings());
  NamedPoses truth;
  for (std::size_t m = 0; m < wall.scene.markerNames.size(); ++m) {
    truth.emplace(wall.scene.markerNames[m], wall.scene.world_from_marker[m]);
  }
  return scoreMap(graph, truth, "Tag36h11.0");
}

// Both sizes are mapped within the accuracy of a wall of either size alone.
TEST(MarkerSizes, AWallOfTwoSizesIsMappedAsWellAsOneOfOneSize) {
  const MapScore large = mapWall(wallWithSmallMarkers(0), MarkerSizes());
  ASSERT_EQ(large.mappedMarkers, 12);
  const Wall allSmall = wallWithSmallMarkers(1);
  const MapScore small = mapWall(allSmall, allSmall.sizes);
  ASSERT_EQ(small.mappedMarkers, 12);
  const Wall two = wallWithSmallMarkers(3);
  const MapScore both = mapWall(two, two.sizes);
  EXPECT_EQ(both.mappedMarkers, 12);
  const double position = std::max(large.meanPositionError, small.meanPositionError);
  const double rotation = std::max(large.meanRotationErrorDeg, small.meanRotationErrorDeg);
  EXPECT_LT(both.meanPositionError, 1.5 * position)
      << "one size: " << large.meanPositionError << ", " << small.meanPositionError;
  EXPECT_LT(both.meanRotationErrorDeg, 1.5 * rotation)
      << "one size: " << large.meanRotationErrorDeg << ", " << small.meanRotationErrorDeg;
  // Taken for markers of one size, the small ones pull the map apart.
  const MapScore ignored = mapWall(two, MarkerSizes());
  EXPECT_GT(ignored.meanPositionError, 5 * both.meanPositionError);
}

}  // namespace
}  // namespace cmg
