// korvid-synth as a user runs it: a room rendered in a shuffled order, and
// the configuration it writes for its images.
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

// The configuration written beside the images names the scene's camera,
// family and marker size and the images themselves; a configuration that is
// there already is the user's and stays as it is.
TEST(KorvidSynth, WritesAConfigurationForItsImagesOnce) {
  TempDir dir;
  const std::vector<std::string> room = {korvid_testing::builtPath("synth/korvid-synth"),
                                         "room",
                                         "out",
                                         "--views",
                                         "3",
                                         "--per-wall",
                                         "2",
                                         "--supersample",
                                         "1",
                                         "--size",
                                         "480x360",
                                         "--fx",
                                         "420",
                                         "--half-size",
                                         "0.15"};
  const auto run = korvid_testing::runProcess(room, dir.path(), {});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string ini = korvid_testing::readWholeFile(dir.file("out/korvid.ini"));
  EXPECT_EQ(ini,
            "# written by korvid-synth: maps the images of this folder into map.txt when korvid\n"
            "# runs here\n"
            "input=photo://./*.png\noutput=map.txt\ntagfamiliesID=4\n"
            "fx=420\nfy=420\ncx=240\ncy=180\nmarker_half_size=0.15\n");
  EXPECT_NE(run.out.find("out/korvid.ini written"), std::string::npos) << run.out;
  // Progress: after the first view (the last one is summed up on stdout).
  EXPECT_NE(run.err.find("[korvid-synth] 1 of 3 views rendered, "), std::string::npos) << run.err;

  dir.write("out/korvid.ini", "# mine\n");
  std::vector<std::string> again = room;
  again.push_back("--quiet");
  const auto second = korvid_testing::runProcess(again, dir.path(), {});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("out/korvid.ini")), "# mine\n");
  EXPECT_EQ(second.err, "[korvid-synth] out/korvid.ini is there already and is left as it is\n");

  std::vector<std::string> none = room;
  none[2] = "none";
  none.push_back("--no-ini");
  ASSERT_EQ(korvid_testing::runProcess(none, dir.path(), {}).status, 0);
  EXPECT_FALSE(std::ifstream(dir.file("none/korvid.ini")).good());
  EXPECT_TRUE(std::ifstream(dir.file("none/v2.png")).good());
}

// Values that cannot be rendered in a desktop's memory are refused before
// any work with a line that names them, status 2 (a bad option, a scene file
// that cannot be used); no image is written.
TEST(KorvidSynth, RefusesWhatCannotBeRendered) {
  TempDir dir;
  dir.write("huge.txt", "camera 500 500 10000 10000 0 0 20000 20000\n");
  dir.write("zero_focal.txt", "camera 0 500 320 240 0 0 640 480\n");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"room", "out", "--blur", "1e6"},
       "[korvid-synth error] --blur: \"1e6\" is out of range; expected a finite number of at "
       "least 0 and at most 100\n"},
      {{"room", "out", "--size", "20000x20000"},
       "[korvid-synth error] --size: \"20000x20000\" is larger than 67108864 pixels, the most "
       "that is rendered\n"},
      {{"render", "huge.txt", "out"},
       "[korvid-synth error] huge.txt: line 1: the camera's image of 20000x20000 pixels is "
       "larger than 67108864 pixels, the most that is rendered\n"},
      {{"render", "zero_focal.txt", "out"},
       "[korvid-synth error] zero_focal.txt: line 1: the camera's focal lengths must be above "
       "0\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), korvid_testing::builtPath("synth/korvid-synth"));
    const auto run = korvid_testing::runProcess(argv, dir.path(), {});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find("\nrun korvid-synth --help")) +
                  (run.err.find("\nrun korvid-synth") == std::string::npos ? "" : "\n"),
              c.error);
    EXPECT_FALSE(std::ifstream(dir.file("out/images.txt")).good());
  }
}

}  // namespace
