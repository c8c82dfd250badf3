// The settings of both modes as read from the configuration store: defaults,
// keys, the solver names, and what could not be used as written.
#include "shell/settings.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "testing/capture.h"
#include "testing/subprocess.h"

namespace {

// Every test starts and ends with an empty store, so keys written into iniMap by one test never
// reach the next. The readers take their values from that store. iniOrigins is not cleared here,
// so each test that fills it clears it itself.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { iniMap().clear(); }
  void TearDown() override { iniMap().clear(); }
};

// With an empty store both readers return the defaults written in their structs. The modes differ
// in max_iter_per_opt (8 live, 20 batch), while the graph and the other growth fields are the same
// for both.
TEST_F(SettingsTest, DefaultsOfTheTwoModes) {
  const LiveSettings live = readLiveSettings();
  const BatchSettings batch = readBatchSettings();
  EXPECT_EQ(live.input, "camera://0");
  EXPECT_EQ(configuredInput(), "camera://0");
  EXPECT_EQ(live.output, "");
  // The optionals stay unset, so the image source makes its own choice of folder, looping and
  // pausing.
  EXPECT_FALSE(live.outputDir || live.loop || live.pause);
  EXPECT_EQ(live.processor.tagfamiliesID, "0");
  EXPECT_EQ(live.processor.detector_mode, april::tag::DetectorMode::Contour);
  EXPECT_TRUE(live.processor.photo_once);
  EXPECT_TRUE(live.processor.keep_all_frames);
  EXPECT_EQ(live.processor.kept_frames_budget, 10000);
  EXPECT_EQ(live.processor.key_frame_gap, 30);
  EXPECT_TRUE(live.processor.background_adjustment);
  EXPECT_EQ(live.processor.growth.fixed_marker_name, "");
  EXPECT_EQ(live.processor.growth.max_iter_per_opt, 8);
  EXPECT_EQ(batch.input, "");
  EXPECT_EQ(batch.growth.fixed_marker_name, "");
  EXPECT_EQ(batch.growth.max_iter_per_opt, 20);
  // The loop runs over pointers to both modes' graph settings, so each shared default is checked
  // once per mode.
  for (const cmg::GraphSettings* graph : {&live.processor.graph, &batch.graph}) {
    EXPECT_EQ(graph->camera.fx, 500);
    EXPECT_EQ(graph->camera.cy, 240);
    EXPECT_EQ(graph->marker_half_size, 0.1);
    EXPECT_TRUE(graph->verbose);
    EXPECT_EQ(graph->solvers.linear_solver, cmg::LinearSolverMode::Auto);
    // The diagonal holds variances: 0.01 in each of the four entries. KeysSetTheFields shows that
    // sigma_cx=2 puts 4 in the third entry.
    EXPECT_TRUE(
        graph->camera.intrinsicsCovariance.diagonal().isApprox(Eigen::Vector4d::Constant(0.01)));
  }
  for (const cmg::GrowthSettings* growth : {&live.processor.growth, &batch.growth}) {
    EXPECT_EQ(growth->p_ang, 0.0001);
    EXPECT_EQ(growth->p_pos, 0.01);
    EXPECT_EQ(growth->sigma_u, 0.2);
    EXPECT_TRUE(growth->sigma_u_auto);
    EXPECT_TRUE(growth->do_covariance_estimation);
  }
}

// The covariances are stated at the noise the residuals show unless a noise
// is named: sigma_u=0.2 gives the fixed scale of earlier versions.
TEST_F(SettingsTest, ANoiseNamedTakesTheCovariancesOffTheResiduals) {
  // "auto" sets the automatic flag and leaves sigma_u at its default of 0.2. A number clears the
  // flag and becomes sigma_u, so "0.2" and "auto" differ only in the flag.
  const struct {
    const char* value;
    bool automatic;
    double sigma;
  } cases[] = {{"auto", true, 0.2}, {"0.2", false, 0.2}, {"0.5", false, 0.5}};
  for (const auto& c : cases) {
    // Assigning replaces the whole store, so each case sees only its own key.
    iniMap() = {{"sigma_u", c.value}};
    std::vector<SettingsProblem> problems;
    const LiveSettings live = readLiveSettings(&problems);
    // Both readers append to the same vector, so a problem from either mode fails the case.
    const BatchSettings batch = readBatchSettings(&problems);
    EXPECT_TRUE(problems.empty()) << c.value;
    for (const cmg::GrowthSettings* growth : {&live.processor.growth, &batch.growth}) {
      EXPECT_EQ(growth->sigma_u_auto, c.automatic) << c.value;
      EXPECT_EQ(growth->sigma_u, c.sigma) << c.value;
    }
  }
}

// Only the keys given change their fields; the rest keep their defaults (fy stays 500 while fx
// becomes 612.5). Truth values are read whatever their case: "FALSE" turns verbose off.
TEST_F(SettingsTest, KeysSetTheFields) {
  iniMap() = {{"fx", "612.5"},
              {"cy", "7"},
              {"k2", "-0.25"},
              {"p1", "0.001"},
              {"p2", "-0.002"},
              {"k3", "0.03"},
              {"sigma_cx", "2"},
              {"marker_half_size", "0.05"},
              {"verbose", "FALSE"},
              {"fixed_marker_name", "Tag16h5.3"},
              {"max_iter_per_opt", "3"},
              {"ImageSource:loop", "false"},
              {"outputDir", ""},
              {"hammingThresh", "2"},
              {"detector_mode", "classic"},
              {"photo_once", "false"},
              {"keep_all_frames", "false"},
              {"kept_frames_budget", "500"},
              {"key_frame_gap", "0"},
              {"background_adjustment", "false"},
              {"Oz", "-1.5"}};
  const LiveSettings live = readLiveSettings();
  const cmg::CameraModel& camera = live.processor.graph.camera;
  EXPECT_EQ(camera.fx, 612.5);
  EXPECT_EQ(camera.fy, 500);
  EXPECT_EQ(camera.cy, 7);
  EXPECT_EQ(camera.k2, -0.25);
  EXPECT_EQ(camera.p1, 0.001);
  EXPECT_EQ(camera.p2, -0.002);
  EXPECT_EQ(camera.k3, 0.03);
  // With no calibration file the width stays 0, whatever the camera keys say.
  EXPECT_EQ(camera.width, 0);  // no calibration file: the image size is not known
  EXPECT_TRUE(
      camera.intrinsicsCovariance.diagonal().isApprox(Eigen::Vector4d(0.01, 0.01, 4, 0.01)));
  EXPECT_EQ(camera.intrinsicsCovariance(0, 1), 0);
  EXPECT_TRUE(camera.distortionCovariance.diagonal().isApprox(Eigen::Vector2d(0.01, 0.01)));
  EXPECT_EQ(live.processor.graph.marker_half_size, 0.05);
  EXPECT_FALSE(live.processor.graph.verbose);
  EXPECT_EQ(live.processor.growth.fixed_marker_name, "Tag16h5.3");
  EXPECT_EQ(live.processor.growth.max_iter_per_opt, 3);
  // A key that is given sets its optional, even to false or to an empty outputDir. An empty
  // outputDir is stored as a present empty string, not as unset.
  EXPECT_EQ(live.loop, std::optional<bool>(false));
  EXPECT_EQ(live.outputDir, std::optional<std::string>(""));
  // ImageSource:pause was not given, so pause stays unset.
  EXPECT_FALSE(live.pause);
  EXPECT_EQ(live.processor.hammingThresh, 2);
  EXPECT_EQ(live.processor.detector_mode, april::tag::DetectorMode::Classic);
  EXPECT_FALSE(live.processor.photo_once);
  EXPECT_FALSE(live.processor.keep_all_frames);
  EXPECT_EQ(live.processor.kept_frames_budget, 500);
  EXPECT_EQ(live.processor.key_frame_gap, 0);
  EXPECT_FALSE(live.processor.background_adjustment);
  EXPECT_EQ(live.processor.Oz, -1.5);
  // The batch mode reads the same key, so 3 replaces its default of 20 as well.
  EXPECT_EQ(readBatchSettings().growth.max_iter_per_opt, 3);
}

// "sparse" is parsed, while "qr" is unknown, so covariance_algorithm keeps Auto and one problem is
// recorded. With no origin recorded for the key, describe names the source as "configuration".
TEST_F(SettingsTest, SolverNamesAreParsedAndUnknownOnesAreProblems) {
  iniMap() = {{"linear_solver", "sparse"}, {"covariance_algorithm", "qr"}};
  std::vector<SettingsProblem> problems;
  const BatchSettings batch = readBatchSettings(&problems);
  EXPECT_EQ(batch.graph.solvers.linear_solver, cmg::LinearSolverMode::Sparse);
  EXPECT_EQ(batch.graph.solvers.covariance_algorithm, cmg::CovarianceMode::Auto);
  // Only covariance_algorithm is a problem, because linear_solver parsed.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(describe(problems[0]),
            "configuration: covariance_algorithm=\"qr\" is not known; expected auto, dense_svd, "
            "sparse_qr or schur");
}

// Values that cannot be used are found where they are read, named with where
// they were set, their value and what was expected; the field keeps its
// default.
struct Case {
  const char* key;
  // A std::string, so that a case can carry a value of ten million bytes.
  std::string value;
  const char* line;  // empty: no problem
};

// The parameterised suite inherits the fixture, so every case also starts and ends with an empty
// store.
class SettingsProblems : public SettingsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SettingsProblems, AreFoundWhereTheyAreRead) {
  iniMap()[GetParam().key] = GetParam().value;
  // The recorded origin makes describe begin the line with "my.ini".
  iniOrigins()[GetParam().key] = "my.ini";
  std::vector<SettingsProblem> problems;
  const LiveSettings live = readLiveSettings(&problems);
  // The batch reader appends its own findings after the live ones. Only problems[0], the live
  // reader's first problem, is compared.
  readBatchSettings(&problems);  // the same keys again, where the batch mode reads them
  // Cleared here, before any assertion can return early, because TearDown clears only iniMap.
  iniOrigins().clear();
  // An empty expected line means the value must be accepted. The streamed
  // describe(problems.front()) is evaluated only when the expectation fails, that is when problems
  // is not empty.
  if (*GetParam().line == '\0') {
    EXPECT_TRUE(problems.empty()) << describe(problems.front());
    return;
  }
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(describe(problems[0]), GetParam().line);
  // Whatever key failed, fx still holds its default of 500: a value that cannot be used never
  // reaches a field.
  EXPECT_EQ(live.processor.graph.camera.fx, 500);
}

// The cases trace the rules. Blanks around a number are accepted. "1e400" overflows a double and
// is reported as not a number, while "1e308" parses but exceeds fy's limit of 1e+07. A value of
// ten million bytes is cut short, followed by "..." and its length in bytes. Truth values accept
// true, false, 1 and 0 in any case, but not "yes". tagfamiliesID wants one digit per family ("024"
// passes, "-1" fails). Solver names are case-sensitive ("Sparse" fails). A marker name containing
// control bytes is accepted as written.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    SettingsProblems,
    ::testing::Values(
        Case{"fx", "612.5", ""},
        Case{"fx", " 612.5 ", ""},
        Case{"fx", "abc",
             "my.ini: fx=\"abc\" is not a number; expected a finite number above 0 and at most "
             "1e+07"},
        Case{"fx", "nan",
             "my.ini: fx=\"nan\" is not a number; expected a finite number above 0 and at most "
             "1e+07"},
        Case{"fx", "inf",
             "my.ini: fx=\"inf\" is not a number; expected a finite number above 0 and at most "
             "1e+07"},
        Case{"fx", "",
             "my.ini: fx=\"\" is not a number; expected a finite number above 0 and at most 1e+07"},
        Case{"fx", "500px",
             "my.ini: fx=\"500px\" is not a number; expected a finite number above 0 and at most "
             "1e+07"},
        Case{"fx", "0",
             "my.ini: fx=\"0\" is out of range; expected a finite number above 0 and at most "
             "1e+07"},
        Case{"fy", "1e308",
             "my.ini: fy=\"1e308\" is out of range; expected a finite number above 0 and at most "
             "1e+07"},
        Case{"fx", std::string(10000000, '7'),
             "my.ini: fx=\"777777777777777777777777777777777777777777777777777777777777...\" "
             "(10000000 bytes) is not a number; expected a finite number above 0 and at most "
             "1e+07"},
        Case{"cx", "1e400", "my.ini: cx=\"1e400\" is not a number; expected a finite number"},
        Case{"marker_half_size", "-0.1",
             "my.ini: marker_half_size=\"-0.1\" is out of range; expected a finite number above 0"},
        Case{"sigma_u", "0",
             "my.ini: sigma_u=\"0\" is out of range; expected a finite number above 0, or auto"},
        Case{"sigma_u", "nan",
             "my.ini: sigma_u=\"nan\" is not a number; expected a finite number above 0, or "
             "auto"},
        Case{"p_ang", "0", "my.ini: p_ang=\"0\" is out of range; expected a finite number above 0"},
        Case{"sigma_fx", "-1",
             "my.ini: sigma_fx=\"-1\" is out of range; expected a finite number of at least 0"},
        Case{"max_iter_per_opt", "-1",
             "my.ini: max_iter_per_opt=\"-1\" is out of range; expected a whole number from 0 to "
             "1000000"},
        Case{"max_iter_per_opt", "2.5",
             "my.ini: max_iter_per_opt=\"2.5\" is not a whole number; expected a whole number "
             "from 0 to 1000000"},
        Case{"hammingThresh", "-1",
             "my.ini: hammingThresh=\"-1\" is out of range; expected a whole number from 0 to "
             "2147483647"},
        Case{"kept_frames_budget", "0",
             "my.ini: kept_frames_budget=\"0\" is out of range; expected a whole number from 1 to "
             "10000000"},
        Case{"tagTextThickness", "0",
             "my.ini: tagTextThickness=\"0\" is out of range; expected a whole number from 1 to "
             "32767"},
        Case{"verbose", "TRUE", ""},
        Case{"verbose", "yes",
             "my.ini: verbose=\"yes\" is not a truth value; expected true, false, 1 or 0"},
        Case{"ImageSource:loop", "0", ""},
        Case{"ImageSource:loop", "maybe",
             "my.ini: ImageSource:loop=\"maybe\" is not a truth value; expected true, false, 1 "
             "or 0"},
        Case{"photo_once", "0", ""},
        Case{"window", "auto", ""},
        Case{"window", "False", ""},
        Case{"window", "1", ""},
        Case{"window", "none",
             "my.ini: window=\"none\" is not known; expected auto, true or false"},
        Case{"max_frames", "0", ""},
        Case{"max_frames", "-1",
             "my.ini: max_frames=\"-1\" is out of range; expected a whole number from 0 to "
             "2147483647"},
        Case{"tagfamiliesID", "36h11",
             "my.ini: tagfamiliesID=\"36h11\" names no family; expected one digit per family: 0 "
             "Tag16h5, 1 Tag25h7, 2 Tag25h9, 3 Tag36h9, 4 Tag36h11 (for example 4, or 42 for "
             "Tag36h11 and Tag25h9)"},
        Case{"photo_once", "once",
             "my.ini: photo_once=\"once\" is not a truth value; expected true, false, 1 or 0"},
        Case{"tagfamiliesID", "024", ""},
        Case{"tagfamiliesID", "abc",
             "my.ini: tagfamiliesID=\"abc\" names no family; expected one digit per family: 0 "
             "Tag16h5, 1 Tag25h7, 2 Tag25h9, 3 Tag36h9, 4 Tag36h11 (for example 4, or 42 for "
             "Tag36h11 and Tag25h9)"},
        Case{"tagfamiliesID", "-1",
             "my.ini: tagfamiliesID=\"-1\" names no family; expected one digit per family: 0 "
             "Tag16h5, 1 Tag25h7, 2 Tag25h9, 3 Tag36h9, 4 Tag36h11 (for example 4, or 42 for "
             "Tag36h11 and Tag25h9)"},
        Case{"linear_solver", "Sparse",
             "my.ini: linear_solver=\"Sparse\" is not known; expected auto, dense or sparse"},
        Case{"detector_mode", "full", ""},
        Case{"detector_mode", "auto", ""},
        Case{"detector_mode", "contour", ""},
        Case{"detector_mode", "quick",
             "my.ini: detector_mode=\"quick\" is not known; expected contour, auto, fast, full "
             "or classic"},
        Case{"fixed_marker_name", "\x1b[31m", ""}));

// Control bytes in a value are written out as escapes: the escape byte appears as the four
// characters \x1b, not as the raw byte.
TEST_F(SettingsTest, ValuesAreShownWithoutControlBytes) {
  const SettingsProblem problem{"fx", "\x1b[2J1", "is not a number", "environment"};
  EXPECT_EQ(describe(problem), "environment: fx=\"\\x1b[2J1\" is not a number");
}

// Keys that differ only in case get the nearest known key as a hint, while
// "completely_unrelated_words" gets none. A trailing blank and a leading byte-order mark each get
// their own wording. The expected lines follow the keys' byte order, and each names its origin, or
// "configuration" when none is recorded.
TEST_F(SettingsTest, UnknownKeysAreNamedWithTheNearestKnownOne) {
  iniMap() = {{"fx", "500"},
              {"fxx", "1"},
              {"Marker_Half_Size", "0.1"},
              {"input ", "frames.txt"},
              {"\xEF\xBB\xBFinput", "frames.txt"},
              {"completely_unrelated_words", "1"}};
  // Only fxx has a recorded origin, so only its line begins with "my.ini".
  iniOrigins() = {{"fxx", "my.ini"}};
  const std::vector<std::string> warnings = unknownKeyWarnings();
  iniOrigins().clear();
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "configuration: key \"Marker_Half_Size\" is not known to korvid and is ignored (did "
          "you mean \"marker_half_size\"?)",
          "configuration: key \"completely_unrelated_words\" is not known to korvid and is "
          "ignored",
          "my.ini: key \"fxx\" is not known to korvid and is ignored (did you mean \"fx\"?)",
          "configuration: key \"input \" has blanks around '=', so it is not \"input\" and "
          "is ignored",
          "configuration: key \"\xEF\xBB\xBFinput\" starts with a byte-order mark, so it is "
          "not \"input\" and is ignored"}));
  // The known keys include keys that only the live mode reads (ImageSource:pause) and the
  // covariance keys (sigma_k2).
  EXPECT_TRUE(knownSettingKeys().count("ImageSource:pause"));
  EXPECT_TRUE(knownSettingKeys().count("sigma_k2"));
}

// A marker sizes file is read into both modes' graph settings; a bad one is
// a problem that names the file and the line.
TEST_F(SettingsTest, MarkerSizesFile) {
  korvid_testing::TempDir dir;
  // There is a wildcard line for every Tag36h11 marker and an exact line for number 2. The file
  // gives sides, and halfSize returns halves.
  dir.write("sizes.txt", "# sizes\nTag36h11.* 0.3\nTag36h11.2 0.1\n");
  iniMap() = {{"marker_sizes", dir.file("sizes.txt")}};
  std::vector<SettingsProblem> problems;
  const BatchSettings batch = readBatchSettings(&problems);
  const LiveSettings live = readLiveSettings(&problems);
  EXPECT_TRUE(problems.empty());
  // Tag36h11.2 gets 0.1/2 = 0.05 from its exact line, which wins over the wildcard. Tag36h11.7
  // gets 0.3/2 = 0.15 from the wildcard. Tag16h5.7 matches no line, so the fallback 0.1 comes back
  // as given, not halved.
  for (const cmg::GraphSettings* graph : {&batch.graph, &live.processor.graph}) {
    EXPECT_EQ(graph->marker_sizes.halfSize("Tag36h11.2", 0.1), 0.05);
    EXPECT_EQ(graph->marker_sizes.halfSize("Tag36h11.7", 0.1), 0.15);
    EXPECT_EQ(graph->marker_sizes.halfSize("Tag16h5.7", 0.1), 0.1);
  }
  EXPECT_EQ(knownSettingKeys().count("marker_sizes"), 1u);

  dir.write("bad.txt", "Tag36h11.1 0.2\nTag36h11.2 -0.1\n");
  iniMap() = {{"marker_sizes", dir.file("bad.txt")}};
  iniOrigins() = {{"marker_sizes", "my.ini"}};
  problems.clear();
  // Only the batch reader runs, so the bad file gives exactly one problem.
  const BatchSettings bad = readBatchSettings(&problems);
  ASSERT_EQ(problems.size(), 1u);
  // The problem's text nests the file's own error, with its path and line number, after the key
  // and its value.
  EXPECT_EQ(describe(problems[0]), "my.ini: marker_sizes=\"" + dir.file("bad.txt") +
                                       "\" cannot be used: " + dir.file("bad.txt") +
                                       ": line 2: the side -0.1 of Tag36h11.2 is not a number "
                                       "above 0");
  EXPECT_TRUE(bad.graph.marker_sizes.empty());
  iniOrigins().clear();
}

// With the files left unopened, the keys that name files are checked as
// paths only: the camera and the sizes stay as the keys give them, and a
// path that names nothing is no problem.
TEST_F(SettingsTest, FilesOfKeysLeftUnopened) {
  korvid_testing::TempDir dir;
  // The calibration gives fx = 612.25, which replaces the default of 500 when the file is read.
  dir.write("camera.yaml",
            "image_width: 640\nimage_height: 480\ncamera_matrix:\n  rows: 3\n  cols: 3\n"
            "  data: [612.25, 0, 318.5, 0, 611.75, 242.125, 0, 0, 1]\n"
            "distortion_coefficients:\n  rows: 1\n  cols: 5\n  data: [0, 0, 0, 0, 0]\n");
  dir.write("sizes.txt", "Tag36h11.* 0.3\n");
  iniMap() = {{"calibration_file", dir.file("camera.yaml")},
              {"marker_sizes", dir.file("sizes.txt")}};
  std::vector<SettingsProblem> problems;
  EXPECT_EQ(readBatchSettings(&problems).graph.camera.fx, 612.25);
  EXPECT_EQ(readLiveSettings(&problems).processor.graph.camera.fx, 612.25);
  // With kSkip neither file is opened, so fx stays 500 and the sizes stay empty. The path is still
  // recorded in files, where the run's own checks can compare it.
  const BatchSettings batch = readBatchSettings(&problems, SettingsFileAccess::kSkip);
  const LiveSettings live = readLiveSettings(&problems, SettingsFileAccess::kSkip);
  EXPECT_TRUE(problems.empty());
  for (const cmg::GraphSettings* graph : {&batch.graph, &live.processor.graph}) {
    EXPECT_EQ(graph->camera.fx, 500);
    EXPECT_TRUE(graph->marker_sizes.empty());
  }
  EXPECT_EQ(batch.files.calibration_file, dir.file("camera.yaml"));

  // Paths that name nothing are no problem under kSkip. Reading them with kRead gives one problem
  // per key, two in all.
  iniMap() = {{"calibration_file", dir.file("none.yaml")}, {"marker_sizes", dir.file("none")}};
  readBatchSettings(&problems, SettingsFileAccess::kSkip);
  readLiveSettings(&problems, SettingsFileAccess::kSkip);
  EXPECT_TRUE(problems.empty());
  readBatchSettings(&problems);
  EXPECT_EQ(problems.size(), 2u);

  problems.clear();
  // The length 3 keeps the NUL byte inside the path. Even with kSkip such a path is a problem of
  // calibration_file, so paths are checked without being opened.
  iniMap() = {{"calibration_file", std::string("a\0b", 3)}};
  readBatchSettings(&problems, SettingsFileAccess::kSkip);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].key, "calibration_file");
}

}  // namespace
