// The batch mode end to end, through the built korvid executable.
#include <gtest/gtest.h>
#include <signal.h>

#include <Eigen/Geometry>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "graph/frame_file.h"
#include "graph/graph_state.h"
#include "graph/growth.h"
#include "scenes/synthetic_scene.h"
#include "shell/mode_files.h"
#include "testing/poses.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::ProcessResult;
using korvid_testing::rotationError;
using korvid_testing::runKorvid;
using korvid_testing::TempDir;

void writeFrameFile(const TempDir& dir, const std::vector<cmg::FrameObservations>& frames) {
  std::ofstream out(dir.file("frames.txt"));
  writeFrames(out, frames);
}

const char kBaseIni[] = "input=frames.txt\noutput=map.txt\nmarker_half_size=0.1\n";
// The scenes' truth is in the frame of Tag36h11.0, which the world rule
// would not always choose.
const std::string kIni = std::string(kBaseIni) + "fixed_marker_name=Tag36h11.0\n";

// A wall of 10 markers seen by 40 frames with 0.3 px of corner noise and 2 %
// of error on the observation poses; the last frame is moved to the front,
// where it sees no known marker and must wait for the second pass.
TEST(BatchMode, RecoversASyntheticSceneFromItsFrameFile) {
  cmg::SceneOptions options = cmg::SceneOptions::wall(10, 40, 4).noisy().withSeed(5);
  cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  std::rotate(scene.frames.rbegin(), scene.frames.rbegin() + 1, scene.frames.rend());

  TempDir dir;
  // The covariances are those of the scene's corner noise: taken relative
  // to the fixed marker, they no longer carry the prior's uncertainty that
  // made up for the default sigma_u of 0.2 px.
  // The delayed frame is the frame-by-frame growth's.
  dir.write("korvid.ini", std::string(kIni) + "sigma_u=0.3\nmap_start=incremental\n");
  writeFrameFile(dir, scene.frames);
  const ProcessResult r = runKorvid(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("-------------------\ncalib:\nk=500 500 320 240\nd=0 0\n\nmarker_half_size=0.1\n"
                 "verbose=1\n-------------------\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--------------------delayed view 0\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(
          R"(\| #parameters=  3\d\d, #residuals=  1\d\d\d --------------------added delayed view 0\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(
          R"(\n========================compute all covariance\n\[BatchProcess\.optimizePose covariance\] [0-9.e+-]+ms\n\[CMGraph\.BatchProcess\] [0-9.e+-]+ms\n)")))
      << r.out;

  cmg::CMGraph state;
  std::string error;
  ASSERT_TRUE(cmg::readGraphStateFile(dir.file("map.txt"), state, error)) << error;
  ASSERT_EQ(state.markers.size(), 10u);
  ASSERT_EQ(state.views.size(), 40u);
  EXPECT_EQ(state.edges.size(), 160u);
  EXPECT_EQ(state.views.back().name, "v0");  // the delayed frame, added last

  // The fixed marker stays at the identity: its prior lets a deviation of
  // 1e-4 rad or 0.01 units cost one pixel, against 640 noisy corner
  // residuals that agree on the identity.
  EXPECT_EQ(state.markers[0].name, "Tag36h11.0");
  EXPECT_LT(state.markers[0].pose.head<3>().norm(), 1e-4);
  EXPECT_LT(state.markers[0].pose.tail<3>().norm(), 1e-3);

  // With 0.3 px of noise, a corner at 1.2 units and fx = 500 is known to
  // about 0.7 mm sideways, and a marker side of ~80 px gives a depth error of
  // ~4 mm per view, averaged over the ~16 views that see each marker: 1 cm is
  // several sigma. Tilt is the weak direction of a small square: tilting by
  // theta moves its corners by only ~3 theta px, so with 64 corner
  // observations theta is known to ~0.01 rad, and 0.05 rad is five sigma.
  // The covariance written with each marker must account for the actual
  // error: the squared Mahalanobis distance stays inside chi-square(6).
  std::map<std::string, int> truth;
  for (std::size_t m = 0; m < scene.markerNames.size(); ++m)
    truth[scene.markerNames[m]] = static_cast<int>(m);
  for (const cmg::GraphNode& marker : state.markers) {
    const cmg::Pose6& expected = scene.world_from_marker[truth.at(marker.name)];
    EXPECT_LT((marker.pose.tail<3>() - expected.tail<3>()).norm(), 0.01) << marker.name;
    EXPECT_LT(rotationError(marker.pose, expected), 0.05) << marker.name;
    if (marker.name == scene.markerNames[0]) continue;
    cmg::Pose6 d = marker.pose - expected;
    EXPECT_LT(d.dot(marker.covariance.ldlt().solve(d)), 30.0) << marker.name;
  }
}

// The run ends with what became of every frame of the file, by reason.
TEST(BatchMode, CountsTheFramesLeftOutByReason) {
  cmg::SceneOptions options;
  options.markers = 6;
  options.views = 12;
  options.markersPerView = 3;
  options.pixelNoise = 0.3;
  options.seed = 3;
  cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  // A frame of one marker seen nowhere else, and two frames of a pair of
  // markers that no mapped marker is seen with.
  cmg::MarkerObservation stray = scene.frames[0][0];
  stray.name = "Tag36h11.99";
  scene.frames.push_back({stray});
  for (int k = 0; k < 2; ++k) {
    cmg::FrameObservations apart = {scene.frames[1][0], scene.frames[1][1]};
    apart[0].name = "Tag36h11.90";
    apart[1].name = "Tag36h11.91";
    scene.frames.push_back(apart);
  }

  TempDir dir;
  dir.write("korvid.ini", kIni);
  writeFrameFile(dir, scene.frames);
  const ProcessResult r = runKorvid(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[process_batch] 15 frames read: 12 joined the map, 3 left out (1 of one "
                       "marker seen in no other frame, 2 not connected to the map, empty or "
                       "refused)\n"),
            std::string::npos)
      << r.out;
}

// A long recording: 100,000 observations in 20,000 frames, written to a file
// in a folder with a blank and non-ASCII letters and read back through the
// batch mode's reader.
TEST(LoadAllFrames, HundredThousandObservations) {
  constexpr int kFrames = 20000, kPerFrame = 5;
  std::vector<cmg::FrameObservations> frames(kFrames);
  for (int k = 0; k < kFrames; ++k) {
    for (int j = 0; j < kPerFrame; ++j) {
      cmg::MarkerObservation o;
      o.name = "Tag36h11." + std::to_string((k + j) % 587);
      o.pose << 0.001 * j, -0.002 * k, 0.1, k * 1e-3, -j * 0.5, 1.25 + k;
      // A quad a marker can make (corners on one line would be left out).
      const double X[4] = {0, 10, 10, 0}, Y[4] = {0, 0, 10, 10};
      for (int i = 0; i < 4; ++i) {
        o.corners(0, i) = X[i] + k + j / 7.0;
        o.corners(1, i) = Y[i] + 0.5 * i + k;
      }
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
  const std::vector<cmg::FrameObservations> back = load_all_frames(path);
  ASSERT_EQ(back.size(), frames.size());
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

// The map written to standard output through a pipe, as a user who wants it
// in another program would.
TEST(BatchMode, WritesTheMapIntoAPipe) {
  TempDir dir;
  dir.write("korvid.ini", "input=frames.txt\noutput=/dev/stdout\nverbose=false\n");
  dir.write("frames.txt",
            "1\n2\nTag36h11.0 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n"
            "Tag36h11.1 0 0 0 0.3 0 1 420 190 520 190 520 290 420 290\n");
  const ProcessResult r = korvid_testing::runProcess(
      {"/bin/sh", "-c", "\"" + korvid_testing::builtPath("shell/korvid") + "\" | cat > piped.txt"},
      dir.path(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string piped = korvid_testing::readWholeFile(dir.file("piped.txt"));
  EXPECT_NE(piped.find("\n2\nTag36h11.0 "), std::string::npos) << piped;
  // The map ends the stream; the line that sums it up goes to the errors,
  // where it cannot spoil the map for the program that reads it.
  EXPECT_TRUE(std::regex_search(piped, std::regex(R"(\n2\n0 0\n0 1\n$)"))) << piped;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(^map written to /dev/stdout: 2 markers, 1 view, reprojection RMS )")))
      << r.err;
}

const char kTwoMarkers[] =
    "1\n2\nTag36h11.0 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n"
    "Tag36h11.1 0 0 0 0.3 0 1 420 190 520 190 520 290 420 290\n";

// Standard output appended to the frame file the run reads: refused before
// a single line reaches it, whether the map goes there too or elsewhere.
TEST(BatchMode, StandardOutputOntoTheInputIsRefusedBeforeAnyLine) {
  struct Case {
    const char* output;
    const char* error;
  };
  const Case cases[] = {
      {"/dev/stdout",
       "[settings error] korvid.ini: output=\"/dev/stdout\" names the same file as "
       "input=\"frames.txt\", which this run reads\n"},
      {"map.txt",
       "[settings error] standard output=\"/dev/stdout\" names the same file as "
       "input=\"frames.txt\", which this run reads\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("korvid.ini", std::string("input=frames.txt\noutput=") + c.output + "\n");
    dir.write("frames.txt", kTwoMarkers);
    const ProcessResult r = korvid_testing::runProcess(
        {"/bin/sh", "-c", "\"" + korvid_testing::builtPath("shell/korvid") + "\" >> frames.txt"},
        dir.path(), {});
    EXPECT_EQ(r.status, 255) << c.output;
    EXPECT_EQ(r.err, c.error) << c.output;
    EXPECT_EQ(korvid_testing::readWholeFile(dir.file("frames.txt")), kTwoMarkers) << c.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("map.txt"))) << c.output;
  }
}

// The exports are written beside the map and named after the quality line.
TEST(BatchMode, WritesTheExportsAfterTheMap) {
  TempDir dir;
  dir.write("korvid.ini", std::string(kIni) +
                              "verbose=false\nexport_json=map.json\nexport_ply=map.ply\n"
                              "export_svg=map.svg\nexport_html=map.html\n");
  dir.write("frames.txt", kTwoMarkers);
  const ProcessResult r = runKorvid(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(
          R"(\nmap written to map.txt: 2 markers, 1 view, reprojection RMS )"
          R"(\d+\.\d\d px, worst marker Tag36h11\.[01] \(\d+\.\d\d px\), sigma0 \d+\.\d\d px, world Tag36h11\.0, marker side )"
          R"(0\.2\n)"
          R"(suspicious marker Tag36h11\.0: seen from one view only\n)"
          R"(suspicious marker Tag36h11\.1: seen from one view only\n)"
          R"(exports: map.txt.frames, map.json, map.ply, map.svg, map.html\n$)")))
      << r.out;
  const nlohmann::json j =
      nlohmann::json::parse(korvid_testing::readWholeFile(dir.file("map.json")));
  EXPECT_EQ(j["markers"].size(), 2u);
  EXPECT_EQ(j["views"].size(), 1u);
  EXPECT_EQ(j["fixed_marker"], "Tag36h11.0");
  for (const auto& marker : j["markers"]) {
    // One view: no size can be told, and the marker is named for it.
    EXPECT_EQ(marker["check"]["views_apart_deg"], 0.0);
    EXPECT_EQ(marker["check"]["wrong_size"], false);
    EXPECT_EQ(marker["check"]["one_view"], true);
    EXPECT_EQ(marker["check"]["suspicious"], true);
    EXPECT_TRUE(marker["check"]["fitted_side"].is_number());
  }
  EXPECT_NE(korvid_testing::readWholeFile(dir.file("map.ply")).find("element vertex 9\n"),
            std::string::npos);
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.svg")).rfind("<svg", 0), 0u);
  // The page carries the checks' reasons (graph/map_html_test.cpp checks
  // the rest of it, shell/viewer_browser_test.py the page in a browser).
  const std::string page = korvid_testing::readWholeFile(dir.file("map.html"));
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find(R"("check":["seen from one view only","seen from one view only"])"),
            std::string::npos);
}

// An export whose folder does not exist ends the run before any work, with
// one line and status -1: the map is not lost at the end of the run.
TEST(BatchMode, AnExportThatCannotBeWrittenFails) {
  for (const char* key : {"export_json", "export_ply", "export_svg", "export_html"}) {
    TempDir dir;
    dir.write("korvid.ini", std::string(kIni) + key + "=no/such/folder/out\n");
    dir.write("frames.txt", kTwoMarkers);
    const ProcessResult r = runKorvid(dir);
    EXPECT_EQ(r.status, 255) << key;
    EXPECT_EQ(r.err, std::string("[settings error] korvid.ini: ") + key +
                         "=\"no/such/folder/out\" cannot be written: its folder \"no/such/folder\" "
                         "does not exist\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("map.txt"))) << key;
    EXPECT_EQ(r.out.find("[CMGraph.BatchProcess]"), std::string::npos) << key;
  }
}

// An export that names the map's own file (or another export's) would
// replace it: the run says so before any work and the map stays.
TEST(BatchMode, AnExportOverTheMapIsRefused) {
  TempDir dir;
  dir.write("korvid.ini", std::string(kIni) + "export_json=map.json\nexport_svg=./map.txt\n");
  dir.write("frames.txt", kTwoMarkers);
  dir.write("map.txt", "a good map\n");
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[settings error] korvid.ini: output=\"map.txt\" names the same file as "
            "export_svg=\"./map.txt\", which this run also writes\n");
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), "a good map\n");
}

// A saved map localises the frames of a frame file: the map stays as it is
// and the trajectory names each located frame; without a trajectory file the
// run says so.
TEST(BatchMode, LocalisesFramesAgainstASavedMap) {
  TempDir dir;
  dir.write("korvid.ini", std::string(kIni) + "verbose=false\n");
  dir.write("frames.txt", kTwoMarkers);
  ASSERT_EQ(runKorvid(dir).status, 0);
  const std::string map = korvid_testing::readWholeFile(dir.file("map.txt"));
  dir.write("korvid.ini", "input=frames.txt\nlocalise_map=map.txt\ntrajectory=traj.txt\n");
  ProcessResult r = runKorvid(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("trajectory written to traj.txt: 1 of 1 frames located against 2 markers, "
                       "reprojection RMS "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), map);
  const std::vector<std::string> lines =
      korvid_testing::splitLines(korvid_testing::readWholeFile(dir.file("traj.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("v0 ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" Tag36h11.0,Tag36h11.1"), std::string::npos) << lines[1];

  dir.write("korvid.ini", "input=frames.txt\nlocalise_map=map.txt\n");
  r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[localise error] cannot open trajectory file: \n");
  dir.write("korvid.ini", "input=frames.txt\nlocalise_map=frames.txt\ntrajectory=traj.txt\n");
  r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("[localise error] ", 0), 0u) << r.err;
}

// A map written with its observations grows on from where it stood: the
// frames of a second file join it as if all had been mapped at once. Without
// the observations, or together with localise_map, the run says why not.
TEST(BatchMode, ContinuesASavedMap) {
  cmg::SceneOptions options = cmg::SceneOptions::wall(10, 30, 4).noisy().withSeed(3);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  TempDir dir;
  const auto write = [&dir](const std::string& name, const std::vector<cmg::FrameObservations>& f) {
    std::ofstream out(dir.file(name));
    writeFrames(out, f);
  };
  write("all.txt", scene.frames);
  write("first.txt", {scene.frames.begin(), scene.frames.begin() + 20});
  write("rest.txt", {scene.frames.begin() + 20, scene.frames.end()});
  const std::string common = "marker_half_size=0.1\nverbose=false\n";
  dir.write("all.ini", common + "input=all.txt\noutput=all_map.txt\n");
  dir.write("first.ini", common + "input=first.txt\noutput=map.txt\n");
  dir.write("rest.ini", common + "input=rest.txt\noutput=map.txt\ncontinue_map=map.txt\n");
  ASSERT_EQ(runKorvid(dir, {"all.ini"}).status, 0);
  ProcessResult r = runKorvid(dir, {"first.ini"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("exports: map.txt.frames\n"), std::string::npos) << r.out;
  r = runKorvid(dir, {"rest.ini"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("continuing map.txt: 9 markers, 20 views\n"), std::string::npos) << r.out;

  cmg::CMGraph all, continued;
  std::string error;
  ASSERT_TRUE(cmg::readGraphStateFile(dir.file("all_map.txt"), all, error)) << error;
  ASSERT_TRUE(cmg::readGraphStateFile(dir.file("map.txt"), continued, error)) << error;
  ASSERT_EQ(continued.views.size(), 30u);
  ASSERT_EQ(continued.markers.size(), all.markers.size());
  for (const cmg::GraphNode& marker : all.markers) {
    const cmg::GraphNode& other = continued.markers[continued.markerIndex.at(marker.name)];
    EXPECT_LT((other.pose - marker.pose).cwiseAbs().maxCoeff(), 1e-5) << marker.name;
  }
  for (std::size_t v = 0; v < all.views.size(); ++v) {
    EXPECT_EQ(continued.views[v].name, all.views[v].name);
  }

  dir.write("first.ini", common + "input=first.txt\noutput=bare.txt\nsave_observations=false\n");
  ASSERT_EQ(runKorvid(dir, {"first.ini"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("bare.txt.frames")));
  dir.write("rest.ini", common + "input=rest.txt\noutput=x.txt\ncontinue_map=bare.txt\n");
  r = runKorvid(dir, {"rest.ini"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[continue_map error] cannot open bare.txt.frames: a map is continued from its "
            "state file and the observations written beside it\n");

  // A map written again without its observations, beside those of the map
  // that stood there: the two do not belong together.
  dir.write("first.ini", common + "input=first.txt\noutput=map.txt\nsave_observations=false\n");
  ASSERT_EQ(runKorvid(dir, {"first.ini"}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(dir.file("map.txt.frames")));
  dir.write("rest.ini", common + "input=rest.txt\noutput=x.txt\ncontinue_map=map.txt\n");
  r = runKorvid(dir, {"rest.ini"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[continue_map error] map.txt.frames was not written with map.txt (a run stopped "
            "between the two files, or two runs on one map): a map is continued only with the "
            "observations written with it\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.txt")));

  dir.write("rest.ini", common + "input=rest.txt\ncontinue_map=map.txt\nlocalise_map=map.txt\n");
  r = runKorvid(dir, {"rest.ini"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("continue_map=\"map.txt\" cannot be given with localise_map"),
            std::string::npos)
      << r.err;
}

// A device as frame file is not read at all, and a file of endless digits
// no further than one token can reach: the run ends with a clear line in a
// process whose memory is limited to 2 GB.
TEST(BatchMode, ADeviceAsFrameFileIsReadWithABound) {
  TempDir dir;
  dir.write("korvid.ini", "input=/dev/zero\noutput=map.txt\n");
  const ProcessResult r =
      korvid_testing::runProcess({korvid_testing::builtPath("shell/korvid")}, dir.path(), {}, 2048);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[load_all_frames error] /dev/zero: not a regular file\n");
  dir.write("digits.txt", std::string(5000, '7'));
  const ProcessResult d = korvid_testing::runProcess({korvid_testing::builtPath("shell/korvid")},
                                                     dir.path(), {"korvid_input=digits.txt"}, 2048);
  EXPECT_EQ(d.status, 255);
  EXPECT_EQ(d.err,
            "[load_all_frames error] malformed input file: digits.txt: line 1: the frame count is "
            "longer than 4096 bytes; this is no frame file, exit!\n");
}

// One line on standard error that says what and where, status -1, and no
// state file.
struct BadFile {
  const char* text;
  const char* detail;
};

class BatchModeMalformed : public ::testing::TestWithParam<BadFile> {};

TEST_P(BatchModeMalformed, StopsWithOneClearLineAndWritesNothing) {
  TempDir dir;
  dir.write("korvid.ini", kIni);
  dir.write("frames.txt", GetParam().text);
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string("[load_all_frames error] malformed input file: frames.txt: ") +
                       GetParam().detail + ", exit!\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("map.txt")));
  EXPECT_EQ(r.out.find("[CMGraph.BatchProcess]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    BatchModeMalformed,
    ::testing::Values(BadFile{"-3\n", "line 1: the frame count is negative: -3"},
                      BadFile{"", "the file ends before the frame count"},
                      BadFile{"1\n5\nTag36h11.0 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n",
                              "frame 0, line 2: the observation count 5 is larger than the rest of "
                              "the file can hold"},
                      BadFile{"1\n1\nTag36h11.0 0 0 0 0 0 one 270 190 370 190 370 290 270 290\n",
                              "frame 0, observation 0, line 3: field t2 is not a number: \"one\""},
                      BadFile{"1\n1\nTag36h11.0 0 0 0 0 0 1 270 190 370 190 inf 290 270 290\n",
                              "frame 0, observation 0, line 3: field x2 is not finite: \"inf\""},
                      BadFile{"2\n1\nTag36h11.0 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n",
                              "the file ends before the observation count (frame 1)"}));

// A run in which no frame joins writes nothing: a map that stood there stays.
TEST(BatchMode, NoFrameJoinedLeavesTheOldMapAndFails) {
  TempDir dir;
  dir.write("korvid.ini", std::string(kBaseIni) + "fixed_marker_name=Tag16h5.3\n");
  dir.write("frames.txt", "0\n");
  ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[save_graph_states error] no frame joined the map, so map.txt is not written\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("map.txt")));

  dir.write("map.txt", "a good map\n");
  // Frames that see only markers no frame ties to the fixed one: as no
  // frame sees the fixed marker, that is known before the run.
  dir.write("frames.txt",
            "2\n1\nTag36h11.4 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n"
            "1\nTag36h11.5 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n");
  r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[settings error] korvid.ini: fixed_marker_name=\"Tag16h5.3\" names no marker of the "
            "frames in frames.txt: the map grows from the fixed marker, so no frame could join "
            "(the first marker of the first frame is Tag36h11.4)\n");
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), "a good map\n");
  EXPECT_EQ(r.out.find("[CMGraph.BatchProcess]"), std::string::npos);
}

TEST(BatchMode, InputAndOutputThatCannotBeOpened) {
  TempDir dir;
  dir.write("korvid.ini", "input=nothere.txt\noutput=map.txt\n");
  ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[load_all_frames error] cannot open input file: nothere.txt\n");
  EXPECT_NE(r.out.find("calib:"), std::string::npos);

  dir.write("korvid.ini", "input=.\noutput=map.txt\n");
  r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[load_all_frames error] cannot open input file: .\n");

  // Without `output` the state file cannot be opened: said before the batch
  // runs (see MissingOutputStopsBeforeAnyWork).
  dir.write("korvid.ini", "input=frames.txt\n");
  dir.write("frames.txt", "0");
  r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.find("[CMGraph.BatchProcess] "), std::string::npos);
  EXPECT_EQ(r.err, "[save_graph_states error] cannot open output file: \n");

  dir.write("korvid.ini", "input=frames.txt\noutput=no/such/folder/map.txt\n");
  dir.write("frames.txt",
            "1\n2\nTag36h11.0 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n"
            "Tag36h11.1 0 0 0 0.3 0 1 420 190 520 190 520 290 420 290\n");
  r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[settings error] korvid.ini: output=\"no/such/folder/map.txt\" cannot be written: "
            "its folder \"no/such/folder\" does not exist\n");
  EXPECT_EQ(r.out.find("[CMGraph.BatchProcess] "), std::string::npos);

  dir.write("map.txt", "a good map\n");
  dir.write("korvid.ini", kIni);
  dir.write("frames.txt", "1 1 A 0 0 0 0 0 nan 0 0 0 0 0 0 0 0");
  r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), "a good map\n");
}

}  // namespace

namespace {

// A run whose files clash, or one of whose files cannot be written, stops
// before any work with a line that names both keys (or the reason), status
// 255, and every file as it was.
struct FileClash {
  std::string lines;  // added to "input=frames.txt\n"
  std::string message;
  bool readsFrames = false;  // found once the frame file is read, before the batch
};

class BatchModeFileClash : public ::testing::TestWithParam<FileClash> {};

TEST_P(BatchModeFileClash, StopsBeforeAnyWorkAndKeepsEveryFile) {
  TempDir dir;
  dir.write("korvid.ini", "input=frames.txt\n" + GetParam().lines);
  dir.write("frames.txt", kTwoMarkers);
  dir.write("x.txt.frames", kTwoMarkers);
  dir.write("sizes.txt", "Tag36h11.1 0.2\n");
  dir.write("cm.txt", "the saved map\n");
  dir.write("cm.txt.frames", "its observations\n");
  dir.write("map.txt", "a good map\n");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_hard_link(dir.file("frames.txt"), dir.file("hard.txt"));
  std::filesystem::create_symlink("frames.txt", dir.file("soft.txt"));
  std::map<std::string, std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.is_regular_file())
      before[entry.path().string()] = korvid_testing::readWholeFile(entry.path().string());
  }
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("calib:") == std::string::npos, !GetParam().readsFrames) << r.out;
  EXPECT_EQ(r.out.find("[CMGraph.BatchProcess]"), std::string::npos) << r.out;
  std::size_t after = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    ++after;
    EXPECT_EQ(korvid_testing::readWholeFile(entry.path().string()), before[entry.path().string()])
        << entry.path();
  }
  EXPECT_EQ(after, before.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    BatchModeFileClash,
    ::testing::Values(
        FileClash{"output=frames.txt\n",
                  "[settings error] korvid.ini: output=\"frames.txt\" names the same file as "
                  "input=\"frames.txt\", which this run reads\n"},
        FileClash{"output=./sub/../frames.txt\n", "names the same file as input=\"frames.txt\""},
        FileClash{"output=hard.txt\n", "names the same file as input=\"frames.txt\""},
        FileClash{"output=soft.txt\n", "names the same file as input=\"frames.txt\""},
        FileClash{"output=korvid.ini\n",
                  "output=\"korvid.ini\" names the same file as configuration "
                  "file=\"korvid.ini\", which this run reads"},
        FileClash{"output=map.txt\nexport_json=frames.txt\n",
                  "export_json=\"frames.txt\" names the same file as input=\"frames.txt\""},
        FileClash{"output=map.txt\nexport_ply=korvid.ini\n",
                  "export_ply=\"korvid.ini\" names the same file as configuration file"},
        FileClash{"output=map.txt\nmarker_sizes=sizes.txt\nexport_svg=sizes.txt\n",
                  "export_svg=\"sizes.txt\" names the same file as marker_sizes=\"sizes.txt\""},
        FileClash{"output=map.txt\ncontinue_map=cm.txt\nexport_json=cm.txt\n",
                  "export_json=\"cm.txt\" names the same file as continue_map=\"cm.txt\""},
        FileClash{"output=cm.txt.frames\ncontinue_map=cm.txt\n",
                  "output=\"cm.txt.frames\" names the same file as "
                  "<continue_map>.frames=\"cm.txt.frames\", which this run reads"},
        FileClash{"output=x.txt\ninput=x.txt.frames\n",
                  "korvid.ini: <output>.frames=\"x.txt.frames\" names the same file as "
                  "input=\"x.txt.frames\", which this run reads"},
        FileClash{"output=map.txt\nexport_json=map.json\nexport_svg=./map.txt\n",
                  "output=\"map.txt\" names the same file as export_svg=\"./map.txt\", which this "
                  "run also writes"},
        FileClash{"output=map.txt\nexport_json=m.json\nexport_ply=sub/../m.json\n",
                  "export_json=\"m.json\" names the same file as export_ply=\"sub/../m.json\", "
                  "which this run also writes"},
        FileClash{"output=map.txt\nexport_json=map.txt.frames\n",
                  "<output>.frames=\"map.txt.frames\" names the same file as "
                  "export_json=\"map.txt.frames\", which this run also writes"},
        FileClash{"localise_map=cm.txt\ntrajectory=cm.txt\n",
                  "trajectory=\"cm.txt\" names the same file as localise_map=\"cm.txt\", which "
                  "this run reads"},
        FileClash{"localise_map=cm.txt\ntrajectory=frames.txt\n",
                  "trajectory=\"frames.txt\" names the same file as input=\"frames.txt\""},
        FileClash{"localise_map=cm.txt\ntrajectory=korvid.ini\n",
                  "trajectory=\"korvid.ini\" names the same file as configuration file"},
        FileClash{"output=sizes.txt\ncalibration_file=sizes.txt\n",
                  "output=\"sizes.txt\" names the same file as calibration_file=\"sizes.txt\""},
        FileClash{"output=no/such/folder/map.txt\n",
                  "[settings error] korvid.ini: output=\"no/such/folder/map.txt\" cannot be "
                  "written: its folder \"no/such/folder\" does not exist\n"},
        FileClash{"output=map.txt\nexport_svg=no/such/m.svg\n",
                  "export_svg=\"no/such/m.svg\" cannot be written: its folder \"no/such\" does "
                  "not exist"},
        FileClash{"output=sub\n", "output=\"sub\" cannot be written: it is a folder"},
        FileClash{"output=frames.txt/map.txt\n", "its folder \"frames.txt\" is not a folder"},
        FileClash{"localise_map=cm.txt\ntrajectory=no/t.txt\n",
                  "trajectory=\"no/t.txt\" cannot be written: its folder \"no\" does not exist"},
        FileClash{std::string("output=map.txt\0.x\n", 18),
                  "output=\"map.txt\\x00.x\" holds a NUL byte, which no file name can"},
        FileClash{"output=map.txt\ncontinue_map=cm.txt\nlocalise_map=cm.txt\ntrajectory=t.txt\n",
                  "continue_map=\"cm.txt\" cannot be given with localise_map"},
        // A value that only the live mode reads is checked in the batch mode too.
        FileClash{"output=map.txt\ntagfamiliesID=9\n",
                  "[settings error] korvid.ini: tagfamiliesID=\"9\" names no family"},
        FileClash{"output=map.txt\nkey_frame_angle=400\n",
                  "key_frame_angle=\"400\" is out of range"},
        // A frame file none of whose frames sees the fixed marker could map
        // nothing: said before the run, not after it.
        FileClash{"output=map.txt\nfixed_marker_name=Tag16h5.3\n",
                  "[settings error] korvid.ini: fixed_marker_name=\"Tag16h5.3\" names no marker "
                  "of the frames in frames.txt: the map grows from the fixed marker, so no frame "
                  "could join (the first marker of the first frame is Tag36h11.0)\n",
                  true}));

// Without `output` the batch would run to its end for nothing: it stops
// before any work, with the line its end gave.
TEST(BatchMode, MissingOutputStopsBeforeAnyWork) {
  TempDir dir;
  dir.write("korvid.ini", "input=frames.txt\n");
  dir.write("frames.txt", kTwoMarkers);
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[save_graph_states error] cannot open output file: \n");
  EXPECT_EQ(r.out.find("[CMGraph.BatchProcess] "), std::string::npos) << r.out;
}

// The map may grow in place: continue_map and output name one file.
TEST(BatchMode, OutputMayBeTheContinuedMap) {
  TempDir dir;
  dir.write("korvid.ini", std::string(kIni) + "verbose=false\n");
  dir.write("frames.txt", kTwoMarkers);
  ASSERT_EQ(runKorvid(dir).status, 0);
  dir.write("korvid.ini", std::string(kIni) + "verbose=false\ncontinue_map=./map.txt\n");
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("map written to map.txt: 2 markers, 2 views"), std::string::npos) << r.out;
}

// A continued map that no frame joins stays as it was, byte for byte, and
// the run fails as a new map that no frame joins does.
TEST(BatchMode, ContinuingWithoutANewViewLeavesTheMap) {
  TempDir dir;
  dir.write("korvid.ini", std::string(kIni) + "verbose=false\n");
  dir.write("frames.txt", kTwoMarkers);
  ASSERT_EQ(runKorvid(dir).status, 0);
  const std::string map = korvid_testing::readWholeFile(dir.file("map.txt"));
  const std::string observations = korvid_testing::readWholeFile(dir.file("map.txt.frames"));
  // A frame of markers the map does not hold.
  dir.write("more.txt", "1\n1\nTag36h11.7 0 0 0 0 0 1 270 190 370 190 370 290 270 290\n");
  dir.write("korvid.ini", "input=more.txt\noutput=map.txt\ncontinue_map=map.txt\nverbose=false\n");
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[save_graph_states error] no frame joined the map, so map.txt is left as it was\n");
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), map);
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt.frames")), observations);
}

// Lines of the marker sizes file that name no marker of the frames are
// named; the run goes on.
TEST(BatchMode, WarnsAboutSizesOfNoMarker) {
  TempDir dir;
  dir.write("korvid.ini", std::string(kIni) + "verbose=false\nmarker_sizes=sizes.txt\n");
  dir.write("frames.txt", kTwoMarkers);
  dir.write("sizes.txt", "Tag36h11.1 0.2\nTag36h11.77 0.3\nTag25h9.* 0.1\n");
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[settings warn] marker_sizes sizes.txt: Tag36h11.77 names no marker of "
                       "the frames of frames.txt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[settings warn] marker_sizes sizes.txt: Tag25h9.* names no marker of "
                       "the frames of frames.txt\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Tag36h11.1 names no marker"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// sigma_u=auto on corners without noise: the covariances are scaled to the
// floor of 0.01 px, not to the rounding of the fit, and the run says so.
TEST(BatchMode, SigmaUAutoHasAFloor) {
  TempDir dir;
  writeFrameFile(dir, cmg::makeSyntheticScene(cmg::SceneOptions::wall(6, 12, 3)).frames);
  dir.write("korvid.ini", std::string(kIni) + "sigma_u=auto\n");
  const ProcessResult r = runKorvid(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out + r.err,
      std::regex(R"(\[sigma_u warn\] sigma0 \S+ px is below 0\.01 px, which no corner detection )"
                 R"(reaches: covariances scaled to 0\.01 px \(sigma_u=auto\)\n)")))
      << r.out << r.err;
}

// A covariance step that fails (here a sigma_u so large that the scaled
// residuals vanish) leaves covariances that are not those of the map: the
// map is written, and the run says so and does not end with success.
TEST(BatchMode, AFailedCovarianceStepIsAnError) {
  TempDir dir;
  writeFrameFile(
      dir,
      cmg::makeSyntheticScene(cmg::SceneOptions::wall(6, 12, 3).withNoise(0.3).withSeed(3)).frames);
  dir.write("korvid.ini", std::string(kIni) + "sigma_u=1e160\nverbose=false\n");
  const ProcessResult r = runKorvid(dir);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("[save_graph_states error] the covariances of the map could not be "
                       "computed (the covariance step of the last adjustment failed"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("map.txt")));
}

// Ctrl+C that arrives after the last join or adjustment, which it cut
// short, still ends the run: the map is not written, nor a trajectory, and a
// map that stood there stays.
TEST(SaveGraphStates, AnInterruptBeforeTheWriteEndsWithStatusTwo) {
  cmg::SyntheticScene scene = cmg::makeSyntheticScene(cmg::SceneOptions::wall(4, 6, 3));
  cmg::CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.camera = cmg::SceneOptions::wall(4, 6, 3).camera;
  graph.addFixedMarker(scene.markerNames[0], 1e-6, 1e-6);
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    cmg::addView(graph, "v" + std::to_string(k), scene.frames[k], true);
  }
  ASSERT_FALSE(graph.views.empty());
  TempDir dir;
  dir.write("map.txt", "a good map\n");
  MapStart start;
  start.trajectory = dir.file("traj.txt");
  const std::function<void()> writes[] = {[&] { save_graph_states(graph, dir.file("map.txt")); },
                                          [&] { save_trajectory(start, {}, 0, 0); }};
  for (const auto& write : writes) {
    EXPECT_EXIT(
        {
          installInterruptHandler();
          std::raise(SIGINT);
          write();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), "");
  }
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), "a good map\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("map.txt.frames")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("traj.txt")));
}

// Ctrl+C ends the batch mode as it ends the live mode: status 2, the line,
// and no map written; a map that stood there stays.
TEST(BatchMode, CtrlCEndsWithStatusTwoAndWritesNothing) {
  cmg::SceneOptions options = cmg::SceneOptions::wall(40, 400, 4).withNoise(0.3).withSeed(9);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  TempDir dir;
  writeFrameFile(dir, scene.frames);
  dir.write("korvid.ini", std::string(kIni) + "verbose=true\n");
  dir.write("map.txt", "a good map\n");
  korvid_testing::Child korvid({korvid_testing::builtPath("shell/korvid")}, {}, dir.path());
  // Once frames are being added the handler is in place.
  ASSERT_TRUE(korvid_testing::waitUntil(
      [&korvid] { return korvid.out().find("added view") != std::string::npos; }, 60))
      << korvid.out() << korvid.err();
  ASSERT_EQ(::kill(korvid.pid(), SIGINT), 0);
  EXPECT_EQ(korvid.wait(60), 2) << korvid.err();
  EXPECT_NE(korvid.out().find("User interrupt by Ctrl+C, exit!\n"), std::string::npos);
  EXPECT_EQ(korvid.out().find("map written to"), std::string::npos);
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), "a good map\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("map.txt.frames")));
}

// Markers whose printed sizes the settings get badly wrong fold the map:
// it is written all the same, a line says so and names what to try, and
// the status is 3 (folded_map_status=0 gives 0, as earlier versions did).
TEST(BatchMode, AFoldedMapIsWrittenButIsNoSuccess) {
  cmg::SceneOptions options = cmg::SceneOptions::wall(10, 40, 4).noisy().withSeed(5);
  const cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  const struct {
    const char* settings;
    int status;
  } cases[] = {{"", 3}, {"folded_map_status=0\n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    dir.write("sizes.txt", "Tag36h11.1 0.5\nTag36h11.4 0.02\n");
    dir.write("korvid.ini", std::string(kIni) + "marker_sizes=sizes.txt\n" + c.settings);
    writeFrameFile(dir, scene.frames);
    const ProcessResult r = runKorvid(dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("map.txt")));
    EXPECT_NE((r.out + r.err).find("map folded: "), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
