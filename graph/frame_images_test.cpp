// The images file beside a frame file or a map: awkward names come back as
// they went in, malformed lines are named, and a map's images follow its
// views through the state file and continue_map only when written with it.
#include "graph/frame_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "graph/graph_state.h"
#include "graph/growth.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"

namespace {

TEST(FrameImages, AwkwardNamesRoundTrip) {
  const std::vector<cmg::FrameImage> images = {
      {"shots/a b.png", -1},    {" lead and trail ", -1},    {"back\\slash\\n.png", -1},
      {"line\nfeed\r.png", -1}, {"#hash.png", -1},           {"-", -1},
      {"walk 2.avi", 0},        {"camera://0", 12345678901}, {"", -1}};
  std::stringstream text;
  cmg::writeFrameImages(text, images, "0123456789abcdef");
  std::vector<cmg::FrameImage> back;
  std::string error, checksum;
  ASSERT_TRUE(cmg::readFrameImages(text, back, error, &checksum)) << error;
  ASSERT_EQ(back.size(), images.size());
  for (std::size_t k = 0; k < images.size(); ++k) {
    EXPECT_EQ(back[k].image, images[k].image) << k;
    EXPECT_EQ(back[k].frame, images[k].known() ? images[k].frame : -1) << k;
  }
  EXPECT_EQ(checksum, "0123456789abcdef");
  EXPECT_EQ(images[6].label(), "walk 2.avi#0");
  // One line per frame: a line feed in a name never splits it.
  const std::string written = text.str();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 10);
}

TEST(FrameImages, MalformedLinesAreNamed) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"image a.png\nphoto b.png\n", "line 2: expected"},
      {"frame x walk.avi\n", "line 1: the frame number"},
      {"frame -1 walk.avi\n", "line 1: the frame number"},
      {"frame 3\n", "line 1: a frame line without its source"},
      {"image a\\t.png\n", "line 1: a backslash"},
      {"image \n", "line 1: an empty path"},
  };
  std::istringstream crlf("image a b.png\r\n-\r\n");
  std::vector<cmg::FrameImage> images;
  std::string error;
  ASSERT_TRUE(cmg::readFrameImages(crlf, images, error)) << error;
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].image, "a b.png");
  EXPECT_FALSE(images[1].known());
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<cmg::FrameImage> images;
    std::string error;
    EXPECT_FALSE(cmg::readFrameImages(in, images, error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
  }
}

TEST(FrameImages, FollowTheViewsOfAContinuedMap) {
  const korvid_testing::OutputCapture quiet;
  const cmg::SceneOptions options = cmg::SceneOptions::wall(6, 8, 3).withNoise(0.3);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  cmg::GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames.front();
  cmg::GraphSettings settings;
  settings.camera = options.camera;
  settings.marker_half_size = options.marker_half_size;
  settings.verbose = false;
  cmg::CMGraph graph(settings);
  std::vector<cmg::FrameObservations> frames = scene.frames;
  cmg::BatchProcess(graph, options.camera, frames, growth);
  ASSERT_GE(graph.views.size(), 2u);
  cmg::setViewImage(graph, graph.views[0].name, {"first photo.png", -1});
  cmg::setViewImage(graph, graph.views[1].name, {"walk.avi", 7});

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvid_images_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string map = (dir / "map.txt").string();
  std::string observations, error;
  ASSERT_TRUE(cmg::writeMapWithObservations(graph, map, true, observations, error)) << error;
  cmg::CMGraph continued(settings);
  ASSERT_TRUE(cmg::readMapToContinue(map, growth, continued, error)) << error;
  EXPECT_EQ(cmg::viewImage(continued, continued.views[0].name).image, "first photo.png");
  const cmg::FrameImage frame = cmg::viewImage(continued, continued.views[1].name);
  EXPECT_EQ(frame.image, "walk.avi");
  EXPECT_EQ(frame.frame, 7);
  for (std::size_t v = 2; v < continued.views.size(); ++v) {
    EXPECT_FALSE(cmg::viewImage(continued, continued.views[v].name).known());
  }

  // Another map written without images leaves the old file beside it,
  // which no longer fits the map and is left aside.
  cmg::CMGraph plain = continued;
  plain.viewImages.clear();
  plain.viewFrames.clear();
  plain.views[0].pose[3] += 1e-4;
  ASSERT_TRUE(cmg::writeMapWithObservations(plain, map, true, observations, error)) << error;
  cmg::CMGraph again(settings);
  ASSERT_TRUE(cmg::readMapToContinue(map, growth, again, error)) << error;
  EXPECT_FALSE(cmg::anyViewImage(again));
  std::filesystem::remove_all(dir);
}

// What stands beside a frame file that is rewritten without images: a file
// or a link goes (the link, not its target), anything else stays and is
// no images file a reader takes.
TEST(FrameImages, RemovedBeforeAFrameFileWithoutImages) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("korvid_stale_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto at = [&dir](const char* name) { return (dir / name).string(); };
  std::ofstream(at("file.txt.images")) << "image old.png\n";
  std::ofstream(at("target.images")) << "image old.png\n";
  fs::create_symlink("target.images", at("link.txt.images"));
  fs::create_directory(at("folder.txt.images"));
  struct Case {
    const char* frames;
    bool gone;  // nothing stands at "<frames>.images" afterwards
  };
  const Case cases[] = {
      {"none.txt", true}, {"file.txt", true}, {"link.txt", true}, {"folder.txt", false}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(cmg::removeFrameImages(at(c.frames), error)) << c.frames << ": " << error;
    EXPECT_EQ(!fs::exists(fs::symlink_status(cmg::imagesPathOf(at(c.frames)))), c.gone) << c.frames;
  }
  EXPECT_TRUE(fs::exists(at("target.images")));
  fs::remove_all(dir);
}

}  // namespace
