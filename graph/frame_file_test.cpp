// The frame file reader and writer on streams.
#include "graph/frame_file.h"

#include <gtest/gtest.h>

#include <locale>
#include <sstream>

#include "graph/growth.h"
#include "graph/map_export.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"

namespace {

using cmg::FrameObservations;

// Wraps the text in a string stream and calls the reader without a sieve; `frames` and `error` are
// reused across calls, so each call must replace what an earlier one left.
bool parse(const std::string& text, std::vector<FrameObservations>& frames, std::string& error) {
  std::istringstream in(text);
  return readFrames(in, frames, error);
}

// Two frames: the first has two observations and the second has one. The pose is r0 r1 r2 t0 t1
// t2. The corners matrix holds corner i in column i, with x in row 0 and y in row 1. So
// frames[1][0].corners(1, 1) is y1 = 211. The reader sets no covariance, so it stays zero.
TEST(ReadFrames, TheDocumentedExample) {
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
  EXPECT_TRUE(obs.covariance.isZero());
  EXPECT_EQ(frames[1][0].corners(1, 1), 211);
}

// Layout does not matter, names are taken verbatim, empty frames keep their
// place, and what follows the last frame is ignored.
TEST(ReadFrames, LayoutEmptyFramesAndTrailingTokens) {
  // Frame 0 has 0 observations. Frame 1 has one observation named my/odd:name, with pose 0.1 -2
  // 350 4 5 6 and corners 7 to 14, so y3 = corners(1, 3) = 14. Frame 2 has 0 observations, and
  // "trailing junk 1 2" is never read. CR, tab, blank lines, a leading plus sign and an upper-case
  // exponent all pass.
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

  // The vector still holds three frames from the call above, so the empty result shows that the
  // reader replaces `frames` rather than appending to it.
  ASSERT_TRUE(parse("0", frames, error));
  EXPECT_TRUE(frames.empty());
}

// A comma-decimal global locale does not change how numbers are read.
TEST(ReadFrames, IgnoresTheGlobalLocale) {
  std::vector<FrameObservations> frames;
  std::string error;
  bool ok = false;
  {
    // The locale object sets a comma-decimal global locale for this block only. Under it, a
    // locale-following reader would misread "0.5" and "1.25"; the exact values checked below rule
    // that out.
    korvid_testing::CommaDecimalGlobalLocale comma;
    ok = parse("1 1 A 0.5 0 0 0 0 1 1.25 2 3 4 5 6 7 8", frames, error);
  }
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(frames[0][0].pose[0], 0.5);
  EXPECT_EQ(frames[0][0].corners(0, 0), 1.25);
}

// Tokens after the last frame are never read, so a frame file followed by
// anything (a log appended by mistake, gigabytes of it) costs only its frames.
TEST(ReadFrames, StopsAtTheEndOfTheLastFrame) {
  // After the one frame, the next token left in the stream must be the first token after the
  // frames. This shows the reader consumes nothing past the last corner.
  std::istringstream in("1 1 A 0 0 0 0 0 1 1 2 3 4 5 6 7 8\nanything after the frames");
  std::vector<FrameObservations> frames;
  std::string error;
  ASSERT_TRUE(readFrames(in, frames, error)) << error;
  std::string next;
  in >> next;
  EXPECT_EQ(next, "anything");
}

// A stream that cannot tell its size, as a pipe: counts are not checked
// against it, and nothing is sized from them.
class PipeBuffer : public std::streambuf {
 public:
  // The buffer's get area is set over the owned string, and seekoff is not overridden. The default
  // std::streambuf seek fails, so the reader cannot learn the stream size. The string is moved
  // into the member before setg so that the pointers stay valid for the buffer's life.
  explicit PipeBuffer(std::string text) : text_(std::move(text)) {
    setg(&text_[0], &text_[0], &text_[0] + text_.size());
  }

 private:
  std::string text_;
};

TEST(ReadFrames, EndlessTokensAndUnsizedStreams) {
  std::vector<FrameObservations> frames;
  std::string error;
  // What /dev/zero looks like: one token without end.
  PipeBuffer zeros(std::string(1 << 20, '\0'));
  std::istream zeroStream(&zeros);
  EXPECT_FALSE(readFrames(zeroStream, frames, error));
  EXPECT_EQ(error, "line 1: the frame count is longer than 4096 bytes; this is no frame file");

  // On an unsized stream, a count of 10^12 passes. Frame 0 (empty) and frame 1 (one observation A)
  // are read, and the input runs out at frame 2. Two frames exist at the failure, so frames are
  // appended one by one, not reserved from the count.
  PipeBuffer pipe("1000000000000 0 1 A 0 0 0 0 0 1 1 2 3 4 5 6 7 8");
  std::istream pipeStream(&pipe);
  EXPECT_FALSE(readFrames(pipeStream, frames, error));
  EXPECT_EQ(error, "the file ends before the observation count (frame 2)");
  EXPECT_EQ(frames.size(), 2u);

  // Same layout as above with an honest count of 2: frame 0 is empty and frame 1 holds A, whose y3
  // is 8.
  PipeBuffer good("2 0 1 A 0 0 0 0 0 1 1 2 3 4 5 6 7 8");
  std::istream goodStream(&good);
  ASSERT_TRUE(readFrames(goodStream, frames, error)) << error;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1][0].corners(1, 3), 8);
}

// Seeded noise gives pose and corner values that need many digits. Exact equality after the round
// trip depends on writeFrames printing 17 significant digits.
TEST(ReadFrames, RoundTripsWhatWriteFramesWrites) {
  cmg::SceneOptions options = cmg::SceneOptions().withNoise(0.3, 0.02).withSeed(3);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  std::stringstream file;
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

// One malformed input and the exact error message readFrames must give for it.
struct Malformed {
  const char* text;
  const char* error;
};

class ReadFramesMalformed : public ::testing::TestWithParam<Malformed> {};

// Each case must fail, and the message must match character for character, including frame,
// observation, field and line.
TEST_P(ReadFramesMalformed, SaysWhereAndWhat) {
  std::vector<FrameObservations> frames;
  std::string error;
  EXPECT_FALSE(parse(GetParam().text, frames, error));
  EXPECT_EQ(error, GetParam().error);
}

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

// --- observations that cannot be used ---------------------------------------

TEST(ObservationDefect, NamesWhatIsWrong) {
  // Builds an observation named A with zero rotation, translation (0, 0, t2), and corners copied
  // from xy in storage order. As the square case shows, that order is x0 y0 x1 y1 x2 y2 x3 y3.
  const auto observation = [](std::array<double, 8> xy, double t2) {
    cmg::MarkerObservation o;
    o.name = "A";
    o.pose << 0, 0, 0, 0, 0, t2;
    for (int i = 0; i < 8; ++i) o.corners.data()[i] = xy[i];
    return o;
  };
  // The label for failure output, the observation, and the exact reason expected; an empty reason
  // means usable. The 6 px marker passes because its area, 36, is at least 1 px² and well above 1
  // % of 6², which is 0.36. The identical corners report the first pair, 0 and 1. A t2 of exactly
  // 0 counts as behind the camera.
  const struct {
    const char* label;
    cmg::MarkerObservation o;
    const char* why;  // empty: usable
  } cases[] = {
      {"a square", observation({100, 100, 200, 100, 200, 200, 100, 200}, 1), ""},
      {"a small but real marker", observation({0, 0, 6, 0, 6, 6, 0, 6}, 1), ""},
      {"four identical corners", observation({5, 5, 5, 5, 5, 5, 5, 5}, 1),
       "its corners 0 and 1 coincide"},
      {"a bow tie", observation({100, 100, 200, 200, 200, 100, 100, 200}, 1),
       "its sides cross (the corners are out of order)"},
      {"corners on one line", observation({0, 0, 10, 10, 20, 20, 30, 30}, 1),
       "its area is 0 px^2 (its corners lie on about one line)"},
      {"behind the camera", observation({100, 100, 200, 100, 200, 200, 100, 200}, -0.5),
       "it lies behind the camera (t2 <= 0)"},
      {"in the camera's plane", observation({100, 100, 200, 100, 200, 200, 100, 200}, 0),
       "it lies behind the camera (t2 <= 0)"},
  };
  // The label is streamed with each comparison so that a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(observationDefect(c.o), c.why) << c.label;
}

// One observation with four identical corners pulled a map from 0.3 px to
// tens of pixels; dropped, the map is the map without it, and the frame keeps
// its place (and number).
TEST(DropUnusableObservations, KeepsTheMapOfTheGoodObservations) {
  // A wall scene with 0.3 px noise, built from seed 9. The first marker is the fixed marker of the
  // growth.
  cmg::SceneOptions options = cmg::SceneOptions::wall(6, 12, 3).withNoise(0.3).withSeed(9);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  cmg::GraphSettings settings;
  settings.verbose = false;
  settings.marker_half_size = options.marker_half_size;
  cmg::GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  // Takes the frames by copy and builds a map quietly. It returns the overall reprojection RMS and
  // the number of views.
  const auto rms = [&](std::vector<FrameObservations> frames) {
    korvid_testing::OutputCapture quiet;
    cmg::CMGraph graph(settings);
    cmg::BatchProcess(graph, options.camera, frames, growth);
    return std::make_pair(cmg::reprojectionSummary(graph).overall, graph.views.size());
  };
  const auto clean = rms(scene.frames);
  ASSERT_LT(clean.first, 0.6);

  std::vector<FrameObservations> frames = scene.frames;
  cmg::Corners& corners = frames[4][1].corners;
  // Every column is set to corner 0, which gives four identical corners. eval() copies the column
  // first, so it is not overwritten while being read.
  corners.colwise() = corners.col(0).eval();
  // Flipping the sign of t2 puts the marker behind the camera. This assumes the scene's t2 is
  // positive.
  frames[7][0].pose[5] = -frames[7][0].pose[5];
  ASSERT_GT(rms(frames).first, 2.0);  // what a map was before

  korvid_testing::OutputCapture capture;
  // Exactly the two corrupted observations go, reported in frame order with the "[tag warn]"
  // prefix.
  EXPECT_EQ(dropUnusableObservations(frames, "load_all_frames"), 2u);
  EXPECT_EQ(capture.out(), "[load_all_frames warn] frame 4, marker " + scene.frames[4][1].name +
                               " dropped: its corners 0 and 1 coincide\n"
                               "[load_all_frames warn] frame 7, marker " +
                               scene.frames[7][0].name +
                               " dropped: it lies behind the camera (t2 <= 0)\n");
  // Each damaged frame keeps its place and loses only its bad observation.
  ASSERT_EQ(frames.size(), scene.frames.size());
  EXPECT_EQ(frames[4].size(), scene.frames[4].size() - 1);
  EXPECT_EQ(frames[7].size(), scene.frames[7].size() - 1);
  EXPECT_LT(rms(frames).first, 0.6);
}

// A file full of bad observations names the first twenty and counts the rest.
TEST(DropUnusableObservations, CountsWhatItDoesNotName) {
  // All corners at (3, 3) with t2 = 1, so only the coinciding-corner test fails. Twenty-five
  // one-observation frames carry this observation.
  cmg::MarkerObservation bad;
  bad.name = "T.1";
  bad.pose << 0, 0, 0, 0, 0, 1;
  bad.corners.setConstant(3);
  std::vector<FrameObservations> frames(25, FrameObservations{bad});
  korvid_testing::OutputCapture capture;
  EXPECT_EQ(dropUnusableObservations(frames, "t"), 25u);
  const std::string out = capture.out();
  // Frames 0 to 19 are named one by one, frame 20 is not, and the summary counts 25 − 20 = 5 more.
  EXPECT_NE(out.find("[t warn] frame 19, marker T.1 dropped: its corners 0 and 1 coincide\n"),
            std::string::npos);
  EXPECT_EQ(out.find("frame 20,"), std::string::npos);
  EXPECT_NE(out.find("[t warn] 5 more observations dropped, 25 in all (corners that coincide, "
                     "cross or lie on one line, or markers behind the camera)\n"),
            std::string::npos)
      << out;
  for (const FrameObservations& f : frames) EXPECT_TRUE(f.empty());
}

}  // namespace

namespace {

// Frames of one observation whose marker no frame of two sees, nor is known,
// are left empty and counted; every other frame is read as without a sieve.
TEST(ReadFramesWithASieve, LeavesOutSingleFramesThatCannotJoin) {
  // Every observation uses the same pose (t2 = 1) and a 10 px square.
  const std::string line = " 0 0 0 0 0 1 10 10 20 10 20 20 10 20\n";
  // Frame 0 (D alone) is kept only because frame 5 later pairs D with E, so the decision must wait
  // for the end of the file. Frames 3 and 6 (C alone) are dropped. Frame 4 is kept because F is in
  // `known`.
  const std::string text =
      "7\n"
      "1\nD" +
      line +                                        // D is seen with E later on: kept
      "2\nA" + line + "B" + line + "1\nA" + line +  // kept: A is linked
      "1\nC" + line +                               // dropped: C is seen alone only
      "1\nF" + line +                               // kept: F is known (the fixed marker)
      "2\nD" + line + "E" + line + "1\nC" + line;   // dropped
  std::vector<FrameObservations> plain, sieved;
  std::string error;
  ASSERT_TRUE(parse(text, plain, error)) << error;
  std::istringstream in(text);
  FrameSieve sieve;
  sieve.known = {"F"};
  // Only F is known. Without it, frame 4 would be a third drop.
  ASSERT_TRUE(readFrames(in, sieved, error, sieve)) << error;
  EXPECT_EQ(sieve.dropped, 2u);
  ASSERT_EQ(sieved.size(), plain.size());
  for (std::size_t f = 0; f < plain.size(); ++f) {
    const bool dropped = f == 3 || f == 6;
    // Dropped frames stay in place but are empty. Every other frame must match the plain read
    // field by field, with covariance still zero after the compact form.
    ASSERT_EQ(sieved[f].size(), dropped ? 0u : plain[f].size()) << f;
    for (std::size_t k = 0; k < sieved[f].size(); ++k) {
      EXPECT_EQ(sieved[f][k].name, plain[f][k].name);
      EXPECT_EQ(sieved[f][k].pose, plain[f][k].pose);
      EXPECT_EQ(sieved[f][k].corners, plain[f][k].corners);
      EXPECT_TRUE(sieved[f][k].covariance.isZero());
    }
  }
}

// The map of a recording with frames of one marker each, some that join and
// some that never can, is the map of the same recording read without a sieve.
TEST(ReadFramesWithASieve, GivesTheMapOfAllFrames) {
  // A wall scene with 0.3 px noise, built from seed 4.
  cmg::SceneOptions options = cmg::SceneOptions::wall(6, 10, 3).withNoise(0.3).withSeed(4);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  std::vector<FrameObservations> frames = scene.frames;
  // Six pairs of single-observation frames are appended. The first of each pair sees a marker of
  // the map and joins. The copy renamed Lonely.1 never shares a frame, so the sieve drops it,
  // which gives 6 dropped.
  for (std::size_t f = 0; f < 6; ++f) {
    FrameObservations single{scene.frames[f][0]};
    frames.push_back(single);
    single[0].name = "Lonely.1";
    frames.push_back(single);
  }
  std::ostringstream out;
  writeFrames(out, frames);
  cmg::GraphSettings settings;
  settings.verbose = false;
  settings.marker_half_size = options.marker_half_size;
  cmg::GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  const auto map = [&](bool sieved) {
    std::istringstream in(out.str());
    std::vector<FrameObservations> read;
    std::string error;
    FrameSieve sieve;
    // The sieve is filled even for the plain read, where it goes unused, so `dropped` must stay 0
    // there.
    sieve.known = {growth.fixed_marker_name};
    EXPECT_TRUE(sieved ? readFrames(in, read, error, sieve) : readFrames(in, read, error));
    EXPECT_EQ(sieve.dropped, sieved ? 6u : 0u);
    korvid_testing::OutputCapture quiet;
    cmg::CMGraph graph(settings);
    cmg::BatchProcess(graph, options.camera, read, growth);
    return graph;
  };
  const cmg::CMGraph plain = map(false), sieved = map(true);
  // Only the six frames that join become views, whether the Lonely.1 frames were sieved or not.
  ASSERT_EQ(plain.views.size(), options.views + 6u);
  ASSERT_EQ(sieved.views.size(), plain.views.size());
  // Views and marker poses must be exactly equal. Emptying the sieved frames in place must not
  // change the order or the numbers of the growth.
  for (std::size_t v = 0; v < plain.views.size(); ++v) {
    EXPECT_EQ(sieved.views[v].name, plain.views[v].name);
    EXPECT_EQ(sieved.views[v].pose, plain.views[v].pose);
  }
  ASSERT_EQ(sieved.markers.size(), plain.markers.size());
  for (std::size_t m = 0; m < plain.markers.size(); ++m) {
    EXPECT_EQ(sieved.markers[m].pose, plain.markers[m].pose);
  }
}

}  // namespace
