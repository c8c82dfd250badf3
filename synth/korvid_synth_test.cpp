// korvid-synth as a user runs it: a room rendered in a shuffled order.
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "detector/tag_family.h"
#include "synth/scene.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::TempDir;

// The photos come in the order of the seed, named so that they sort in it;
// the list follows it, the scene keeps the views in their own order and says
// which view each photo shows, and each photo is the image of that view.
TEST(KorvidSynth, ShuffledRoomNamesEachPhotoAfterItsView) {
  TempDir dir;
  const auto run = korvid_testing::runProcess(
      {korvid_testing::builtPath("synth/korvid-synth"), "room", "out", "--views", "11",
       "--per-wall", "2", "--supersample", "1", "--noise", "2", "--shuffle", "4"},
      dir.path(), {});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::vector<int> order = synth::shuffledOrder(11, 4);
  std::vector<std::string> names;
  for (std::size_t k = 0; k < order.size(); ++k) {
    names.push_back((k < 10 ? "s0" : "s") + std::to_string(k) + "-v" + std::to_string(order[k]) +
                    ".png");
  }
  std::vector<std::string> listed;
  for (const std::string& line :
       korvid_testing::splitLines(korvid_testing::readWholeFile(dir.file("out/images.txt")))) {
    if (!line.empty() && line[0] != '#') listed.push_back(line);
  }
  EXPECT_EQ(listed, names);

  std::ifstream sceneFile(dir.file("out/scene.txt"));
  synth::Scene scene;
  std::string error;
  ASSERT_TRUE(synth::readScene(sceneFile, &scene, &error)) << error;
  const auto family = april::tag::makeFamily(4);
  const synth::Scene room =
      synth::makeRoom("Tag36h11", family->codes, family->gridSize, 2, 11, 0.1, synth::Camera());
  ASSERT_EQ(scene.views.size(), room.views.size());
  for (std::size_t v = 0; v < room.views.size(); ++v) {
    EXPECT_EQ(scene.views[v].first, room.views[v].first);
    EXPECT_LT(cv::norm(scene.views[v].second.t - room.views[v].second.t), 1e-12);
  }
  const std::string text = korvid_testing::readWholeFile(dir.file("out/scene.txt"));
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_NE(text.find("\n# " + names[k] + " v" + std::to_string(order[k]) + "\n"),
              std::string::npos)
        << names[k];
  }

  // A view's image, noise included, does not depend on where it lands.
  synth::RenderOptions options;
  options.supersample = 1;
  options.noiseSigma = 2;
  for (const std::size_t k : {std::size_t{0}, std::size_t{7}}) {
    options.seed = 1 + static_cast<std::uint64_t>(order[k]);
    const cv::Mat expected = synth::renderView(room, room.views[order[k]].second, options);
    const cv::Mat written = cv::imread(dir.file("out/" + names[k]));
    ASSERT_FALSE(written.empty()) << names[k];
    EXPECT_EQ(cv::norm(written, expected, cv::NORM_INF), 0) << names[k];
  }
}

}  // namespace
