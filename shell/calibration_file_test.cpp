// Calibration files as OpenCV's calibration and ROS camera drivers write
// them, their errors, how the key calibration_file meets the typed camera
// keys, and the map the batch mode makes from either.
#include "shell/calibration_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <string>

#include "base/config.h"
#include "shell/settings.h"
#include "testing/capture.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::TempDir;

// The numbers of one calibration, five coefficients and an image size.
struct Lens {
  // The defaults are the numbers in kRosCameraInfo's camera_matrix and distortion_coefficients,
  // with its 640x480 size, so expectLens(camera) with no second argument checks a read from either
  // the OpenCV writer or the ROS text.
  double fx = 612.25, fy = 611.75, cx = 318.5, cy = 242.125;
  double k1 = -0.281, k2 = 0.0913, p1 = 0.00123, p2 = -0.00207, k3 = -0.0157;
  int width = 640, height = 480;
};

// Every field is compared with EXPECT_EQ, so the doubles must come back exactly as written. Any
// rounding on the way through the text of the file fails the test rather than passing within a
// tolerance.
void expectLens(const cmg::CameraModel& camera, const Lens& lens = Lens()) {
  EXPECT_EQ(camera.fx, lens.fx);
  EXPECT_EQ(camera.fy, lens.fy);
  EXPECT_EQ(camera.cx, lens.cx);
  EXPECT_EQ(camera.cy, lens.cy);
  EXPECT_EQ(camera.k1, lens.k1);
  EXPECT_EQ(camera.k2, lens.k2);
  EXPECT_EQ(camera.p1, lens.p1);
  EXPECT_EQ(camera.p2, lens.p2);
  EXPECT_EQ(camera.k3, lens.k3);
  EXPECT_EQ(camera.width, lens.width);
  EXPECT_EQ(camera.height, lens.height);
}

// What OpenCV's calibration sample writes, through cv::FileStorage itself.
void writeOpenCvCalibration(const std::string& path, const Lens& lens = Lens()) {
  // cv::FileStorage chooses YAML, XML or JSON from the extension of `path`. It writes the file
  // when `fs` is released at the end of the function, so the file exists only after this call
  // returns.
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  // calibration_time and avg_reprojection_error are keys the reader has no use for. They stay in
  // so that a file with extra keys is still read.
  fs << "calibration_time"
     << "Wed 17 Dec 2025 10:00:00";
  fs << "image_width" << lens.width << "image_height" << lens.height;
  // The camera matrix is row-major [fx 0 cx; 0 fy cy; 0 0 1], the only shape the reader accepts.
  // The coefficients are a 5x1 column in OpenCV's order k1 k2 p1 p2 k3.
  const cv::Mat K = (cv::Mat_<double>(3, 3) << lens.fx, 0, lens.cx, 0, lens.fy, lens.cy, 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(5, 1) << lens.k1, lens.k2, lens.p1, lens.p2, lens.k3);
  fs << "camera_matrix" << K << "distortion_coefficients" << D;
  fs << "avg_reprojection_error" << 0.21;
}

// A camera_info file as ROS's camera_calibration_parsers write it.
const char kRosCameraInfo[] = R"(image_width: 640
image_height: 480
camera_name: narrow_stereo
camera_matrix:
  rows: 3
  cols: 3
  data: [612.25, 0, 318.5, 0, 611.75, 242.125, 0, 0, 1]
distortion_model: plumb_bob
distortion_coefficients:
  rows: 1
  cols: 5
  data: [-0.281, 0.0913, 0.00123, -0.00207, -0.0157]
rectification_matrix:
  rows: 3
  cols: 3
  data: [1, 0, 0, 0, 1, 0, 0, 0, 1]
projection_matrix:
  rows: 3
  cols: 4
  data: [612.25, 0, 318.5, 0, 0, 611.75, 242.125, 0, 0, 0, 1, 0]
)";

// The parameter is a file extension with its leading dot, and it decides which of the three
// cv::FileStorage formats the file is written in.
class OpenCvFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(OpenCvFormats, FileStorageWritesAreReadToTheSameNumbers) {
  TempDir dir;
  // For example, ".json" gives camera.json, so cv::FileStorage writes JSON and the reader must
  // recognise that syntax.
  const std::string path = dir.file(std::string("camera") + GetParam());
  writeOpenCvCalibration(path);
  cmg::CameraModel camera;
  std::string error;
  ASSERT_TRUE(readCalibrationFile(path, camera, error)) << error;
  expectLens(camera);
}

// The name generator skips the first character, so ".yaml" becomes "yaml". A gtest parameter name
// may hold only letters, digits and underscores, and the dot would be refused.
INSTANTIATE_TEST_SUITE_P(Calibration,
                         OpenCvFormats,
                         ::testing::Values(".yaml", ".xml", ".json"),
                         [](const auto& info) { return std::string(info.param + 1); });

// A text on which OpenCV's parser throws a plain std::length_error (found by
// the calibration fuzzer) is refused like any unreadable file, not a crash.
TEST(Calibration, AParserThatThrowsAPlainErrorGivesAnError) {
  // The text starts with the %YAML:1.0 header, which sends it down OpenCV's path. The test checks
  // only that the read fails and that the error names the file, not the wording of the message.
  const std::string text =
      "%YAML:1.0\n---\nimage_width: 640\nimage_height: 480\ncamera_matrix: !!opencv-matrix\n   "
      "rows: 3\n   cols: 3\n   dt: d\n   :atad [ 612.25, 0., 318.5, 0., 611.75, "
      "distortion_coeffD1. ]\ndis8888888888888888888;8888888888888888888888888888888888888888_c\xbb"
      "ematrix\">\n  <rows>torag207, -0.1A7 e]\n>\n";
  cmg::CameraModel camera;
  std::string error;
  EXPECT_FALSE(readCalibrationText(text, "camera.yml", camera, error));
  EXPECT_NE(error.find("camera.yml"), std::string::npos) << error;
}

// OpenCV 4.6's XML parser reads through a null pointer on these texts (found
// by the calibration fuzzer); korvid refuses them and goes on.
TEST(Calibration, AParserThatCrashesGivesAnError) {
  // The text holds embedded nul bytes, so it is kept as an array. The std::string below is built
  // from its size minus the final terminator; building it from the pointer alone would stop at the
  // first nul.
  static const char kNulsInTheDeclaration[] =
      "<?xml version=\0\0\0\0\0\0\0\"1.0\"?>\n<opencv_storage>\n<image_width <rows>5</rows>\n"
      "  <cols>1</cols>\n</opencv_storage>\n";
  const std::string crashers[] = {
      "<?xml v=",
      std::string(kNulsInTheDeclaration, sizeof kNulsInTheDeclaration - 1),
  };
  for (const std::string& text : crashers) {
    // fx is set to a marker value, so the EXPECT_EQ below shows that a failed read leaves the
    // camera as it was.
    cmg::CameraModel camera;
    camera.fx = 123;
    std::string error;
    EXPECT_FALSE(readCalibrationText(text, "camera.xml", camera, error));
    // Both texts must give this same fixed message, not one passed on from the parser.
    EXPECT_EQ(error, "camera.xml: not readable as an OpenCV file: OpenCV's parser failed on it");
    EXPECT_EQ(camera.fx, 123);
  }
  // The reader goes on working after a refusal.
  cmg::CameraModel camera;
  std::string error;
  // After the two refusals a valid XML file must still be read. This file has no image_width or
  // image_height, which is allowed because the size is optional.
  EXPECT_TRUE(readCalibrationText(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n<camera_matrix type_id=\"opencv-matrix\">"
      "<rows>3</rows><cols>3</cols><dt>d</dt><data>500 0 320 0 500 240 0 0 1</data>"
      "</camera_matrix>\n<distortion_coefficients>0 0 0 0 0</distortion_coefficients>\n"
      "</opencv_storage>\n",
      "camera.xml", camera, error))
      << error;
  EXPECT_EQ(camera.fx, 500);
}

// This goes through readCalibrationFile on a real file, whereas the other ROS tests hand the text
// straight to readCalibrationText.
TEST(Calibration, RosCameraInfoIsReadToTheSameNumbers) {
  TempDir dir;
  dir.write("camera.yaml", kRosCameraInfo);
  cmg::CameraModel camera;
  std::string error;
  ASSERT_TRUE(readCalibrationFile(dir.file("camera.yaml"), camera, error)) << error;
  expectLens(camera);
}

TEST(Calibration, NumbersIgnoreACommaDecimalLocale) {
  // While the global locale uses a comma as the decimal separator, "612.25" must still read as
  // 612.25. A locale-dependent conversion would stop at the dot or fail.
  korvid_testing::CommaDecimalGlobalLocale comma;
  cmg::CameraModel camera;
  std::string error;
  ASSERT_TRUE(readCalibrationText(kRosCameraInfo, "camera.yaml", camera, error)) << error;
  expectLens(camera);
}

// Four coefficients (k3 = 0) and OpenCV's rational model with its extra
// terms at 0 are the same lens; a camera_info without an image size leaves
// the size unknown.
TEST(Calibration, ShorterAndLongerCoefficientListsOfTheSameLens) {
  // The matrix is written as a flow map {rows, cols, data}, which the ROS path accepts as well as
  // the block form of kRosCameraInfo.
  const std::string head =
      "camera_matrix: {rows: 3, cols: 3, data: [500, 0, 320, 0, 500, 240, 0, 0, 1]}\n";
  cmg::CameraModel camera;
  std::string error;
  // With four coefficients, k3 defaults to 0. With no image_width or image_height, the size stays
  // 0.
  ASSERT_TRUE(readCalibrationText(
      head + "distortion_coefficients: {rows: 1, cols: 4, data: [-0.2, 0.05, 0.001, 0.002]}\n",
      "four.yaml", camera, error))
      << error;
  EXPECT_EQ(camera.k1, -0.2);
  EXPECT_EQ(camera.p2, 0.002);
  EXPECT_EQ(camera.k3, 0);
  EXPECT_EQ(camera.width, 0);
  // The same `camera` is read into again. The eight-number rational list has k4 = k5 = k6 = 0, so
  // it is accepted, and its fifth number becomes k3: 0 from the previous read turns into 0.01.
  ASSERT_TRUE(readCalibrationText(head + "distortion_model: rational_polynomial\n"
                                         "distortion_coefficients: {rows: 1, cols: 8, data: [-0.2, "
                                         "0.05, 0.001, 0.002, 0.01, 0, 0, 0]}\n",
                                  "eight.yaml", camera, error))
      << error;
  EXPECT_EQ(camera.k3, 0.01);
}

struct BadFile {
  const char* label;
  const char* text;
  // label becomes the test-instance name; text is the whole file given to readCalibrationText.
  const char* error;  // what the message must say after "bad.yaml: "
};

class BadCalibration : public ::testing::TestWithParam<BadFile> {};

// Every bad file must fail with the exact message, prefixed by the name passed in, and must leave
// fx at its marker value.
TEST_P(BadCalibration, IsRefusedWithTheFileAndWhatIsWrong) {
  cmg::CameraModel camera;
  camera.fx = 123;
  std::string error;
  EXPECT_FALSE(readCalibrationText(GetParam().text, "bad.yaml", camera, error));
  EXPECT_EQ(error, std::string("bad.yaml: ") + GetParam().error);
  EXPECT_EQ(camera.fx, 123);  // untouched
}

// These are macros rather than constants so that they join adjacent string literals at compile
// time inside the BadFile initialisers.
#define CAMERA_MATRIX \
  "camera_matrix: {rows: 3, cols: 3, data: [500, 0, 320, 0, 500, 240, 0, 0, 1]}\n"
#define NO_DISTORTION "distortion_coefficients: {rows: 1, cols: 5, data: [0, 0, 0, 0, 0]}\n"

// The cases run from parse errors to shape, range and duplicate checks. For example,
// three_coefficients fails because 3 is not one of 4, 5, 8, 12 or 14, and huge_cols reports 1e300
// printed as 1e+300. The duplicate cases show that a repeated key is caught in plain YAML, OpenCV
// YAML and JSON alike.
INSTANTIATE_TEST_SUITE_P(
    Calibration,
    BadCalibration,
    ::testing::Values(
        BadFile{"empty", " \n", "the file is empty"},
        BadFile{"not_yaml", "camera_matrix: [1, 2\n",
                "not YAML: end of sequence flow not found (line 2)"},
        BadFile{"no_matrix", NO_DISTORTION, "no camera_matrix"},
        BadFile{"three_by_four",
                "camera_matrix: {rows: 3, cols: 4, data: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, "
                "0]}\n" NO_DISTORTION,
                "camera_matrix is 3x4 with 12 numbers; expected 3x3 with 9"},
        BadFile{"skew",
                "camera_matrix: {rows: 3, cols: 3, data: [500, 2, 320, 0, 500, 240, 0, 0, "
                "1]}\n" NO_DISTORTION,
                "camera_matrix has the skew 2; korvid's camera has none"},
        BadFile{"not_a_number",
                "camera_matrix: {rows: 3, cols: 3, data: [500, 0, 320, 0, abc, 240, 0, 0, "
                "1]}\n" NO_DISTORTION,
                "camera_matrix holds something that is not a number"},
        BadFile{"no_distortion", CAMERA_MATRIX,
                "no distortion_coefficients (give [0, 0, 0, 0, 0] for a lens without)"},
        BadFile{"fisheye", CAMERA_MATRIX "distortion_model: equidistant\n" NO_DISTORTION,
                "distortion_model is equidistant, a fisheye lens; korvid models OpenCV's "
                "plumb_bob (k1 k2 p1 p2 k3)"},
        BadFile{"rational",
                CAMERA_MATRIX "distortion_coefficients: {rows: 1, cols: 8, data: [0, 0, 0, 0, 0, "
                              "0.5, 0, 0]}\n",
                "distortion coefficient k4 is 0.5; korvid models k1 k2 p1 p2 k3 only, so the "
                "others must be 0"},
        BadFile{"three_coefficients",
                CAMERA_MATRIX "distortion_coefficients: {rows: 1, cols: 3, data: [0, 0, 0]}\n",
                "distortion_coefficients has 3 numbers; expected 4, 5, 8, 12 or 14 (OpenCV's "
                "k1 k2 p1 p2 [k3 ...])"},
        BadFile{"half_a_size", "image_width: 640\n" CAMERA_MATRIX NO_DISTORTION,
                "only one of image_width and image_height is given"},
        BadFile{"odd_width", "image_width: 640.5\nimage_height: 480\n" CAMERA_MATRIX NO_DISTORTION,
                "image_width is 640.5; expected a whole number of pixels above 0"},
        BadFile{"opencv_garbage", "%YAML:1.0\n---\ncamera_matrix: [\n",
                "not readable as an OpenCV file: line 3: Missing , between the elements"},
        BadFile{"opencv_xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<camera_matrix>\n",
                "not readable as an OpenCV file: line 3: Invalid input"},
        BadFile{"fractional_rows",
                "camera_matrix: {rows: 3.9, cols: 3, data: [500, 0, 320, 0, 500, 240, 0, 0, "
                "1]}\n" NO_DISTORTION,
                "camera_matrix has rows 3.9; expected a whole number from 0 to 1000"},
        BadFile{"huge_cols",
                CAMERA_MATRIX "distortion_coefficients: {rows: 1, cols: 1e300, data: [0]}\n",
                "distortion_coefficients has cols 1e+300; expected a whole "
                "number from 0 to 1000"},
        BadFile{"rows_and_data_disagree",
                "camera_matrix: {rows: 3, cols: 3, data: [500, 0, 320, 0, 500, 240, 0, 0]}\n",
                "camera_matrix is 3x3 but holds 8 numbers"},
        BadFile{"no_cols", "camera_matrix: {rows: 3, data: [500, 0, 320, 0, 500, 240, 0, 0, 1]}\n",
                "camera_matrix has no rows and cols"},
        BadFile{"rows_and_cols_without_data", "camera_matrix: {rows: 3, cols: 3}\n",
                "camera_matrix has no data (a list of numbers)"},
        BadFile{"empty_coefficients", CAMERA_MATRIX "distortion_coefficients: []\n",
                "distortion_coefficients holds no numbers (give [0, 0, 0, 0, 0] for a lens "
                "without)"},
        BadFile{"two_camera_matrices", CAMERA_MATRIX CAMERA_MATRIX NO_DISTORTION,
                "camera_matrix is given twice"},
        BadFile{"two_camera_matrices_opencv",
                "%YAML:1.0\n---\n" CAMERA_MATRIX CAMERA_MATRIX NO_DISTORTION,
                "camera_matrix is given twice"},
        BadFile{"two_widths_json",
                "{\"image_width\": 640, \"image_width\": 320, \"image_height\": 480}",
                "image_width is given twice"}),
    [](const auto& info) { return std::string(info.param.label); });

// Both parsers recurse once per level of nesting: a file of nothing but
// opening brackets would exhaust the stack. Such files are refused before
// either parser sees them, however the nesting is written.
TEST(Calibration, DeepNestingIsRefusedBeforeParsing) {
  // Builds `unit` repeated `times` times, so each case below can be written as a deep run of one
  // opening token.
  const auto repeat = [](const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
  };
  std::string block = "camera_matrix:\n";
  // This makes 100 "a:" keys, each indented two more spaces than the one before. The nesting comes
  // from indentation alone, with no brackets, and it passes 64 levels.
  for (int i = 0; i < 100; ++i) block += std::string(2 * i, ' ') + "a:\n";
  // Each case reaches more than 64 levels in a different syntax: flow lists, the OpenCV YAML
  // header, JSON lists and maps, XML tags, compact "- " lists and block maps.
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"yaml_flow", "camera_matrix: " + repeat("[", 100000)},
      {"opencv_yaml", "%YAML:1.0\n---\ncamera_matrix: " + repeat("[", 50000)},
      {"json", "{\"camera_matrix\": " + repeat("[", 100000)},
      {"json_maps", repeat("{\"a\": ", 50000)},
      {"xml", "<?xml version=\"1.0\"?>\n<opencv_storage>" + repeat("<a>", 50000)},
      {"yaml_compact_lists", "camera_matrix: \n" + repeat("- ", 50000) + "1\n"},
      {"yaml_block_maps", block},
      // Closing brackets inside strings do not hide the opening ones.
      {"quoted_closers", "camera_matrix: " + repeat("[\"]\", ", 5000)},
  };
  for (const auto& c : cases) {
    cmg::CameraModel camera;
    std::string error;
    EXPECT_FALSE(readCalibrationText(c.text, "deep.yaml", camera, error)) << c.label;
    // rfind(prefix, 0) == 0 checks that the error starts with the prefix. The line number that
    // follows is left unchecked.
    EXPECT_EQ(error.rfind("deep.yaml: nested deeper than 64 levels (line ", 0), 0u)
        << c.label << ": " << error;
  }
  // Sixty levels are only unusual: the parsers say what is wrong.
  cmg::CameraModel camera;
  std::string error;
  // Sixty balanced levels stay under the 64 limit, so the depth check passes. The parser then
  // finds nested empty lists where numbers belong and gives the not-a-number message.
  EXPECT_FALSE(readCalibrationText("camera_matrix: " + repeat("[", 60) + repeat("]", 60) + "\n",
                                   "deep.yaml", camera, error));
  EXPECT_EQ(error, "deep.yaml: camera_matrix holds something that is not a number");
}

// A pipe is not waited on, a folder is named as one.
TEST(Calibration, APipeOrAFolderIsRefusedAtOnce) {
  TempDir dir;
  // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it would
  // hang the test. The expected message shows that it is refused as not a regular file.
  ASSERT_EQ(::mkfifo(dir.file("pipe.yaml").c_str(), 0600), 0);
  cmg::CameraModel camera;
  std::string error;
  EXPECT_FALSE(readCalibrationFile(dir.file("pipe.yaml"), camera, error));
  EXPECT_EQ(error, dir.file("pipe.yaml") + ": not a regular file");
  // A directory gets a message of its own, distinct from the not-a-regular-file one.
  EXPECT_FALSE(readCalibrationFile(dir.path(), camera, error));
  EXPECT_EQ(error, dir.path() + ": a folder, not a calibration file");
}

TEST(Calibration, AByteOrderMarkIsSkipped) {
  cmg::CameraModel camera;
  std::string error;
  // EF BB BF is the UTF-8 byte order mark. The ROS text after it must read to the same numbers.
  EXPECT_TRUE(
      readCalibrationText(std::string("\xEF\xBB\xBF") + kRosCameraInfo, "bom.yaml", camera, error))
      << error;
  expectLens(camera);
}

TEST(Calibration, AMissingFileIsNamed) {
  cmg::CameraModel camera;
  std::string error;
  EXPECT_FALSE(readCalibrationFile("/nonexistent/camera.yaml", camera, error));
  // A file that cannot be opened puts its path after the words, unlike the "path: reason" form of
  // the other errors.
  EXPECT_EQ(error, "cannot open calibration file /nonexistent/camera.yaml");
  // A device is not read: /dev/zero would never end.
  EXPECT_FALSE(readCalibrationFile("/dev/zero", camera, error));
  EXPECT_EQ(error, "/dev/zero: not a regular file");
}

// iniMap() and iniOrigins() return shared state that outlives a test. Clearing both before and
// after each test keeps keys from one test out of the next.
class CalibrationSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    iniMap().clear();
    iniOrigins().clear();
  }
  void TearDown() override {
    iniMap().clear();
    iniOrigins().clear();
  }
  TempDir dir_;
};

// The file wins over the typed keys, which are named in a warning.
TEST_F(CalibrationSettings, TheFileWinsOverTypedKeysWithAWarning) {
  writeOpenCvCalibration(dir_.file("camera.yml"));
  // fx and k1 are overridden by the file. sigma_fx is not, so its value 2 gives a variance of 2 *
  // 2 = 4 at intrinsicsCovariance(0, 0).
  iniMap() = {{"calibration_file", dir_.file("camera.yml")},
              {"fx", "500"},
              {"k1", "0.1"},
              {"sigma_fx", "2"}};
  // The origin recorded for calibration_file is what puts "my.ini:" in front of the warning.
  iniOrigins() = {{"calibration_file", "my.ini"}};
  std::vector<SettingsProblem> problems;
  // The warning goes to standard output, which capture.out() returns. It is not a SettingsProblem,
  // so `problems` stays empty.
  korvid_testing::OutputCapture capture;
  const BatchSettings batch = readBatchSettings(&problems);
  const LiveSettings live = readLiveSettings(&problems);
  EXPECT_TRUE(problems.empty());
  expectLens(batch.graph.camera);
  expectLens(live.processor.graph.camera);
  EXPECT_EQ(batch.graph.camera.intrinsicsCovariance(0, 0), 4);
  // Only fx and k1 appear in the list, because sigma_fx is not a key that the file replaces.
  EXPECT_NE(capture.out().find("my.ini: calibration_file=" + dir_.file("camera.yml") +
                               " sets the camera, so fx, k1 are ignored"),
            std::string::npos)
      << capture.out();
  EXPECT_EQ(knownSettingKeys().count("calibration_file"), 1u);
  EXPECT_EQ(knownSettingKeys().count("k3"), 1u);
}

TEST_F(CalibrationSettings, ABadFileIsASettingsProblemThatNamesIt) {
  // The file holds a camera matrix but no coefficients. The problem quotes the setting's value and
  // then carries the reader's own "path: reason" message.
  dir_.write("camera.yaml", CAMERA_MATRIX);
  iniMap() = {{"calibration_file", dir_.file("camera.yaml")}};
  iniOrigins() = {{"calibration_file", "my.ini"}};
  std::vector<SettingsProblem> problems;
  readBatchSettings(&problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(describe(problems[0]), "my.ini: calibration_file=\"" + dir_.file("camera.yaml") +
                                       "\" cannot be used: " + dir_.file("camera.yaml") +
                                       ": no distortion_coefficients (give [0, 0, 0, 0, 0] for a "
                                       "lens without)");
}

// The batch mode maps the example frame file to the same map, bit for bit,
// from the camera typed as keys and from a calibration file written by
// cv::FileStorage with the same numbers.
TEST(CalibrationMap, AFileGivesTheSameMapAsTheTypedKeys) {
  // The same example frames are copied into two folders, so the two runs differ only in how the
  // camera is given.
  const std::string frames =
      korvid_testing::readWholeFile(korvid_testing::sourcePath("examples/batch/frames.txt"));
  Lens lens;
  lens.fx = 500;
  lens.fy = 501.5;
  lens.cx = 320.25;
  lens.cy = 239.75;
  lens.k1 = 0.002;
  lens.k2 = -0.001;
  lens.p1 = 0.0001;
  lens.p2 = -0.0002;
  lens.k3 = 0.0005;
  const std::string common = "input=frames.txt\noutput=map.txt\nmarker_half_size=0.1\n";
  TempDir typed, file;
  typed.write("frames.txt", frames);
  file.write("frames.txt", frames);
  // The typed keys spell out exactly the numbers given to `lens` above.
  typed.write("korvid.ini", common +
                                "fx=500\nfy=501.5\ncx=320.25\ncy=239.75\nk1=0.002\nk2=-0.001\n"
                                "p1=0.0001\np2=-0.0002\nk3=0.0005\n");
  writeOpenCvCalibration(file.file("camera.yml"), lens);
  file.write("korvid.ini", common + "calibration_file=camera.yml\n");
  // Each run is a separate korvid process working in its own folder, and a nonzero status prints
  // its stderr.
  const auto a = korvid_testing::runKorvid(typed);
  const auto b = korvid_testing::runKorvid(file);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string mapA = korvid_testing::readWholeFile(typed.file("map.txt"));
  // The map must not be empty, so two runs that each wrote nothing cannot pass as equal.
  EXPECT_FALSE(mapA.empty());
  // The maps match byte for byte only if the doubles read back from the calibration file equal
  // those parsed from the typed keys.
  EXPECT_EQ(mapA, korvid_testing::readWholeFile(file.file("map.txt")));
}

}  // namespace
