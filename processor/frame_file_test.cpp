// The frame file reader on streams, and the atomic state file writer.
#include "processor/frame_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <thread>

#include "graph/synthetic_scene.h"
#include "base/config.h"
#include "testing/subprocess.h"

namespace {

using cmg::FrameObservations;

// Feeds literal text to readFrames through a string stream; frames and error come back through the
// references.
bool parse(const std::string& text, std::vector<FrameObservations>& frames, std::string& error) {
  std::istringstream in(text);
  return readFrames(in, frames, error);
}

TEST(ReadFrames, TheDocumentedExample) {
  // Layout: a frame count, then per frame an observation count, then per observation a name, six
  // pose numbers and four x y corner pairs, each pair a column of corners.
  const std::string text =
      "2\n2\n"
      "Tag36h11.0 0.1 0.0 0.0 0.0 0.0 0.5 300 200 340 201 339 241 299 240\n"
      "Tag36h11.1 0.1 0.0 0.0 0.2 0.0 0.5 400 200 440 201 439 241 399 240\n"
      "1\n"
      "Tag36h11.1 0.0 0.1 0.0 0.1 0.0 0.6 380 210 410 211 409 240 379 239\n";
  std::vector<FrameObservations> frames;
  std::string error;
  ASSERT_TRUE(parse(text, frames, error)) << error;
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[0].size(), 2u);
  ASSERT_EQ(frames[1].size(), 1u);
  const cmg::MarkerObservation& obs = frames[0][1];
  EXPECT_EQ(obs.name, "Tag36h11.1");
  EXPECT_EQ(obs.pose, (cmg::Pose6() << 0.1, 0, 0, 0.2, 0, 0.5).finished());
  EXPECT_EQ(obs.corners.col(0), Eigen::Vector2d(400, 200));
  EXPECT_EQ(obs.corners.col(2), Eigen::Vector2d(439, 241));
  EXPECT_EQ(obs.corners.col(3), Eigen::Vector2d(399, 240));
  // The file carries no covariance, so each read observation keeps a zero one.
  EXPECT_TRUE(obs.covariance.isZero());
  // Row 1 is y and column 1 the second corner: 211 in "380 210 410 211".
  EXPECT_EQ(frames[1][0].corners(1, 1), 211);
}

// Layout does not matter, names are taken verbatim, empty frames keep their
// place, and what follows the last frame is ignored.
TEST(ReadFrames, LayoutEmptyFramesAndTrailingTokens) {
  // Three frames with counts 0, 1, 0; +1e-1, -2, 3.5E2, 4, 5, 6 read as pose (0.1, -2, 350, 4, 5,
  // 6), the corners are 7 to 14, and "trailing junk 1 2" follows the last frame.
  const std::string text =
      "3 0\r\n1 my/odd:name\t+1e-1 -2 3.5E2\n\n 4 5 6 7\n8 9 10 11 12 13\n14 0 trailing junk 1 2";
  std::vector<FrameObservations> frames;
  std::string error;
  ASSERT_TRUE(parse(text, frames, error)) << error;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].empty());
  ASSERT_EQ(frames[1].size(), 1u);
  EXPECT_TRUE(frames[2].empty());
  EXPECT_EQ(frames[1][0].name, "my/odd:name");
  EXPECT_EQ(frames[1][0].pose, (cmg::Pose6() << 0.1, -2, 350, 4, 5, 6).finished());
  EXPECT_EQ(frames[1][0].corners(1, 3), 14);

  // The vector still held three frames, so reading "0" replaces its contents rather than
  // appending.
  ASSERT_TRUE(parse("0", frames, error));
  EXPECT_TRUE(frames.empty());
}

// A comma-decimal global locale does not change how numbers are read.
TEST(ReadFrames, IgnoresTheGlobalLocale) {
  struct CommaDecimal : std::numpunct<char> {
    // A comma decimal point would cut a locale-following read of "0.5" at the dot.
    char do_decimal_point() const override { return ','; }
  };
  // global returns the replaced locale for restoring; the locale owns the facet made with new.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  std::vector<FrameObservations> frames;
  std::string error;
  const bool ok = parse("1 1 A 0.5 0 0 0 0 1 1.25 2 3 4 5 6 7 8", frames, error);
  // Restored before any ASSERT, whose early return would leave the comma locale to later tests.
  std::locale::global(previous);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(frames[0][0].pose[0], 0.5);
  EXPECT_EQ(frames[0][0].corners(0, 0), 1.25);
}

TEST(ReadFrames, RoundTripsWhatWriteFramesWrites) {
  cmg::SceneOptions options;
  options.pixelNoise = 0.3;
  options.rotationNoise = 0.02;
  options.seed = 3;
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  std::stringstream file;
  // The exact EXPECT_EQ on noisy doubles needs writeFrames to print digits enough for every value
  // to read back unchanged.
  writeFrames(file, scene.frames);
  std::vector<FrameObservations> frames;
  std::string error;
  ASSERT_TRUE(readFrames(file, frames, error)) << error;
  ASSERT_EQ(frames.size(), scene.frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k].size(), scene.frames[k].size());
    for (std::size_t j = 0; j < frames[k].size(); ++j) {
      EXPECT_EQ(frames[k][j].name, scene.frames[k][j].name);
      EXPECT_EQ(frames[k][j].pose, scene.frames[k][j].pose);
      EXPECT_EQ(frames[k][j].corners, scene.frames[k][j].corners);
    }
  }
}

// A long recording: 100,000 observations in 20,000 frames, written to a file
// in a folder with a blank and non-ASCII letters and read back through the
// configuration key, as the batch mode does.
TEST(ReadFrames, HundredThousandObservations) {
  constexpr int kFrames = 20000, kPerFrame = 5;
  std::vector<FrameObservations> frames(kFrames);
  for (int k = 0; k < kFrames; ++k) {
    for (int j = 0; j < kPerFrame; ++j) {
      cmg::MarkerObservation o;
      // Names cycle through 587 values, so the same name recurs across frames.
      o.name = "Tag36h11." + std::to_string((k + j) % 587);
      // The sixth pose value grows to 1.25 + 19999 = 20000.25 in the last frame.
      o.pose << 0.001 * j, -0.002 * k, 0.1, k * 1e-3, -j * 0.5, 1.25 + k;
      // c % 2 picks the row and c / 2 the corner, so c runs x0, y0 ... y3; j / 7.0 adds fractions
      // like 1/7.
      for (int c = 0; c < 8; ++c) o.corners(c % 2, c / 2) = 0.5 * c + k + j / 7.0;
      frames[k].push_back(o);
    }
  }
  korvid_testing::TempDir dir;
  const std::string folder = dir.file("relevés du hall ü");
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/frames 100k.txt";
  {
    std::ofstream out(path);
    writeFrames(out, frames);
  }
  // load_all_frames reads its path from the "input" key; clearing before any ASSERT keeps the key
  // from later tests.
  iniMap()["input"] = path;
  const std::vector<FrameObservations> back = load_all_frames();
  iniMap().clear();
  ASSERT_EQ(back.size(), frames.size());
  // Samples k = 0, 997, ... 19940; the final check covers frame 19999, which the stride misses.
  for (int k = 0; k < kFrames; k += 997) {
    ASSERT_EQ(back[k].size(), static_cast<size_t>(kPerFrame));
    for (int j = 0; j < kPerFrame; ++j) {
      EXPECT_EQ(back[k][j].name, frames[k][j].name);
      EXPECT_EQ(back[k][j].pose, frames[k][j].pose);
      EXPECT_EQ(back[k][j].corners, frames[k][j].corners);
    }
  }
  EXPECT_EQ(back.back().back().pose, frames.back().back().pose);
}

// Each case pairs an input with the exact message readFrames must set.
struct Malformed {
  const char* text;
  const char* error;
};

class ReadFramesMalformed : public ::testing::TestWithParam<Malformed> {};

// Field names run r0 r1 r2 t0 t1 t2 then x0 y0 to x3 y3: after "A 0 0 0 / 0 0 1" the sixth corner
// value, six, is y2.
TEST_P(ReadFramesMalformed, SaysWhereAndWhat) {
  std::vector<FrameObservations> frames;
  std::string error;
  EXPECT_FALSE(parse(GetParam().text, frames, error));
  EXPECT_EQ(error, GetParam().error);
}

// The messages fit a bound of one token per counted frame and fifteen per observation: "2 0"
// leaves one token for two frames, "1 1 A ... 7" fourteen for one observation, the cut-short frame
// 1 ten; "2 1 A ... 8" passes the frame bound and fails at frame 1's missing count.
// 99999999999999999999 is too large for an integer type and reads as not an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReadFramesMalformed,
    ::testing::Values(
        Malformed{"", "the file ends before the frame count"},
        Malformed{"  \n ", "the file ends before the frame count"},
        Malformed{"two", "line 1: the frame count is not an integer: \"two\""},
        Malformed{"2.0 0 0", "line 1: the frame count is not an integer: \"2.0\""},
        Malformed{"-1", "line 1: the frame count is negative: -1"},
        Malformed{"99999999999999999999 0",
                  "line 1: the frame count is not an integer: \"99999999999999999999\""},
        Malformed{"3 0 0",
                  "line 1: the frame count 3 is larger than the rest of the file can hold"},
        Malformed{"2 0", "line 1: the frame count 2 is larger than the rest of the file can hold"},
        Malformed{"2 1 A 0 0 0 0 0 1 1 2 3 4 5 6 7 8",
                  "the file ends before the observation count (frame 1)"},
        Malformed{"1\n-2", "frame 0, line 2: the observation count is negative: -2"},
        Malformed{"1 2 A 0 0 0 0 0 1 1 2 3 4 5 6 7 8",
                  "frame 0, line 1: the observation count 2 is larger than the rest of the file "
                  "can hold"},
        Malformed{"1 1000000000000 A",
                  "frame 0, line 1: the observation count 1000000000000 is larger than the rest of "
                  "the file can hold"},
        Malformed{"1 1\nA 0 0 0\n0 0 1 1 2 3 4 5 six 7 8",
                  "frame 0, observation 0, line 3: field y2 is not a number: \"six\""},
        Malformed{"1 1 A 0 0 nan 0 0 1 1 2 3 4 5 6 7 8",
                  "frame 0, observation 0, line 1: field r2 is not finite: \"nan\""},
        Malformed{"1 1 A 0 0 0 0 0 -inf 1 2 3 4 5 6 7 8",
                  "frame 0, observation 0, line 1: field t2 is not finite: \"-inf\""},
        Malformed{"1 1 A 0 0 0 0 0 1e999 1 2 3 4 5 6 7 8",
                  "frame 0, observation 0, line 1: field t2 is out of range: \"1e999\""},
        Malformed{"1 1 A 0 0 0 0 0 1 1 2 3 4 5 6 7 8x",
                  "frame 0, observation 0, line 1: field y3 is not a number: \"8x\""},
        // Fifteen tokens are there, but the second frame is cut short.
        Malformed{"2 1 A 0 0 0 0 0 1 1 2 3 4 5 6 7 8 1 B 0 0 0 0 0 1 1 2 3",
                  "frame 1, line 1: the observation count 1 is larger than the rest of the file "
                  "can hold"},
        Malformed{"1 1 A 0 0 0 0 0 1 1 2 3 4 5 6 7",
                  "frame 0, line 1: the observation count 1 is larger than the rest of the file "
                  "can hold"}));

// --- the state file -----------------------------------------------------------

cmg::CMGraph smallGraph() {
  cmg::CMGraph graph;
  // Only a fixed marker, so the state text is short; it starts "1\nTag36h11.0 " as a test below
  // checks.
  graph.verbose = false;
  graph.addFixedMarker("Tag36h11.0", 0.0001, 0.01);
  return graph;
}

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted against directory iteration order; the tests use it to show that no temporary file
  // remains.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteGraphStateFile, ReplacesAnExistingFileAndLeavesNoTemporary) {
  korvid_testing::TempDir dir;
  // The old text is longer than the new state, so any leftover tail would break the whole-file
  // comparison.
  dir.write("map.txt", "an older, much longer map that must disappear completely\n");
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), dir.file("map.txt"), error)) << error;
  std::ostringstream expected;
  smallGraph().writeGraphState(expected);
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), expected.str());
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"map.txt"});
}

TEST(WriteGraphStateFile, WritesThroughASymbolicLink) {
  korvid_testing::TempDir dir;
  std::filesystem::create_directory(dir.file("maps"));
  dir.write("maps/current.txt", "old\n");
  // The relative target resolves from the link's folder, to maps/current.txt.
  std::filesystem::create_symlink("maps/current.txt", dir.file("map.txt"));
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), dir.file("map.txt"), error)) << error;
  // The link stays a link, the target holds the new state (rfind at 0 tests the prefix), and maps
  // gets no temporary.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("map.txt")));
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("maps/current.txt")).rfind("1\nTag36h11.0 ", 0),
            0u);
  EXPECT_EQ(folderEntries(dir.file("maps")), std::vector<std::string>{"current.txt"});
}

// A pipe (or a device such as /dev/stdout) is written into, not replaced by
// a renamed regular file.
TEST(WriteGraphStateFile, WritesIntoAPipeWithoutReplacingIt) {
  korvid_testing::TempDir dir;
  const std::string fifo = dir.file("map.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing blocks until a reader opens it, so reading runs on its own thread,
  // joined before the comparison.
  std::thread reader([&] { received = korvid_testing::readWholeFile(fifo); });
  std::string error;
  EXPECT_TRUE(writeGraphStateFile(smallGraph(), fifo, error)) << error;
  reader.join();
  std::ostringstream expected;
  smallGraph().writeGraphState(expected);
  EXPECT_EQ(received, expected.str());
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"map.fifo"});
}

TEST(WriteGraphStateFile, FailuresReportAndLeaveNothingBehind) {
  korvid_testing::TempDir dir;
  std::filesystem::create_directory(dir.file("taken"));
  std::string error;
  // A missing parent folder, a folder as target and an empty path each fail naming the path; the
  // listing shows none left a file.
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), dir.file("missing/map.txt"), error));
  EXPECT_EQ(error, "cannot open output file: " + dir.file("missing/map.txt"));
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), dir.file("taken"), error));
  EXPECT_EQ(error, "cannot open output file: " + dir.file("taken"));
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), "", error));
  EXPECT_EQ(error, "cannot open output file: ");
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"taken"});
}

}  // namespace
