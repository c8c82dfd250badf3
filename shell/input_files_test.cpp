// Every file a tool reads, named as a pipe, a device or a folder, is refused
// at once with the file named: none is waited on (a pipe without a writer
// blocks a plain open for ever) nor read without end (/dev/zero). A named
// configuration file must exist.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace {

using korvid_testing::builtPath;
using korvid_testing::Child;
using korvid_testing::readWholeFile;
using korvid_testing::sourcePath;
using korvid_testing::TempDir;

// One case of the suite: the tool to run, its arguments, the environment it adds, the exit status
// it must end with, and a piece of text that must appear somewhere in standard error. The text is
// looked for with find, so a fragment is enough, as the calibration and marker size cases show.
// `label` names the case in test names and in failure output.
struct Refusal {
  const char* label;
  const char* tool;  // under the build tree
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string message;  // on standard error
};

// GoogleTest prints a parameter through a PrintTo found beside its type; printing only the label
// keeps a failure message short instead of printing every field of the case.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

// Every case runs in one shared folder, built once by SetUpTestSuite and removed by
// TearDownTestSuite.
class InputFiles : public ::testing::TestWithParam<Refusal> {
 protected:
  // A folder with a pipe, a sub-folder, a configuration and a map with its
  // observations (from the example frame file).
  static void SetUpTestSuite() {
    // Kept behind a static pointer because the suite set-up and tear-down are static; the folder
    // lives from here to the delete in TearDownTestSuite.
    dir_ = new TempDir();
    // A named pipe, readable and writable by the owner. Opening it for reading with no writer
    // would block, which is what the pipe cases check never happens. A failed ASSERT here returns
    // from the set-up, leaving the later files unmade.
    ASSERT_EQ(::mkfifo(dir_->file("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_->file("sub"));
    // my.ini names an input, none.txt, that is never created, so a run through my.ini that passes
    // every other check stops at load_all_frames. configuration_after_dashes relies on this to
    // show that "my.ini" after "--" is still taken as the configuration.
    dir_->write("my.ini", "input=none.txt\noutput=map.txt\n");
    // A real batch run of the example configuration writes map.txt in the folder, which the score
    // cases read and which is copied to m.txt below.
    const auto r =
        korvid_testing::runKorvid(*dir_, {sourcePath("examples/batch/korvid.ini")},
                                  {"korvid_input=" + sourcePath("examples/batch/frames.txt"),
                                   "korvid_output=map.txt", "korvid_verbose=false"});
    // On failure the run's standard output and standard error are printed with the assertion.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // m.txt is a map whose ".frames" companion is a pipe; continue_map_frames_pipe expects korvid
    // to refuse that companion rather than wait on it.
    std::filesystem::copy_file(dir_->file("map.txt"), dir_->file("m.txt"));
    ASSERT_EQ(::mkfifo(dir_->file("m.txt.frames").c_str(), 0600), 0);
    // Written beside a map: a pipe that would hold the end of the run for
    // ever, and a loop of links in place of the map.
    ASSERT_EQ(::mkfifo(dir_->file("q.txt.frames").c_str(), 0600), 0);
    // loopA and loopB point at each other with relative targets, which resolve inside the folder;
    // output_link_loop names loopA as the output.
    std::filesystem::create_symlink("loopB", dir_->file("loopA"));
    std::filesystem::create_symlink("loopA", dir_->file("loopB"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
};

TempDir* InputFiles::dir_ = nullptr;

// The tool runs with the shared folder as its working directory, so relative operands such as
// "pipe", "sub" and "my.ini" resolve there.
TEST_P(InputFiles, AreRefusedAtOnceWithTheFileNamed) {
  const Refusal& c = GetParam();
  std::vector<std::string> argv = c.args;
  // argv[0] is the tool's path under the build tree, ahead of the case's own arguments.
  argv.insert(argv.begin(), builtPath(c.tool));
  std::vector<std::string> env = c.env;
  // TZ=UTC is added to every case, after the case's own variables.
  env.push_back("TZ=UTC");
  // A device is read no further than a file of its kind can be long, in a
  // process whose memory is limited.
  Child child(argv, env, dir_->path(), 2048);
  // A child that hangs on a pipe or a device is caught here rather than stalling the test run. A
  // status of -1000 marks a child still running after the wait, and the ASSERT ends the case
  // before the status and message are checked.
  const int status = child.wait(60);
  ASSERT_NE(status, -1000) << "still running: " << child.err();
  EXPECT_EQ(status, c.status) << child.out() << child.err();
  // Only containment is checked, so other lines on standard error do not fail a case.
  EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
}

// Paths under the build tree, turned into full paths by builtPath.
const char kKorvid[] = "shell/korvid";
const char kDetect[] = "shell/korvid-detect";
const char kScore[] = "graph/korvid-score";
const char kSynth[] = "synth/korvid-synth";

// The lambda names each instance after its label, so a failure reads as, for example,
// Tools/InputFiles.AreRefusedAtOnceWithTheFileNamed/frame_file_pipe; each label must therefore be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tools,
    InputFiles,
    ::testing::Values(
        Refusal{"configuration_pipe",
                kKorvid,
                {"pipe"},
                {},
                255,
                "[iniLoad error] pipe: not a regular file\n"},
        Refusal{"configuration_folder",
                kKorvid,
                {"sub"},
                {},
                255,
                "[iniLoad error] sub: a folder, not a configuration file\n"},
        Refusal{"configuration_missing",
                kKorvid,
                {"none.ini"},
                {},
                255,
                "[iniLoad error] the configuration file none.ini does not exist\n"},
        Refusal{"configuration_after_dashes",
                kKorvid,
                {"--", "my.ini"},
                {},
                255,
                "[load_all_frames error] cannot open input file: none.txt\n"},
        Refusal{"calibration_pipe",
                kKorvid,
                {"my.ini"},
                {"korvid_calibration_file=pipe"},
                255,
                "pipe: not a regular file"},
        Refusal{"marker_sizes_pipe",
                kKorvid,
                {"my.ini"},
                {"korvid_marker_sizes=pipe"},
                255,
                "pipe: not a regular file"},
        Refusal{"frame_file_pipe",
                kKorvid,
                {"my.ini"},
                {"korvid_input=pipe"},
                255,
                "[load_all_frames error] pipe: not a regular file\n"},
        Refusal{"continue_map_device",
                kKorvid,
                {"my.ini"},
                {"korvid_input=" + sourcePath("examples/batch/frames.txt"),
                 "korvid_continue_map=/dev/zero", "korvid_output=out.txt"},
                255,
                "[continue_map error] /dev/zero: not a regular file\n"},
        Refusal{"output_frames_pipe",
                kKorvid,
                {"my.ini"},
                {"korvid_input=" + sourcePath("examples/batch/frames.txt"), "korvid_output=q.txt"},
                255,
                "[settings error] environment: <output>.frames=\"q.txt.frames\" cannot be written: "
                "it is a pipe, not a regular file\n"},
        Refusal{"output_link_loop",
                kKorvid,
                {"my.ini"},
                {"korvid_input=" + sourcePath("examples/batch/frames.txt"), "korvid_output=loopA"},
                255,
                "output=\"loopA\" cannot be written: it is a loop of symbolic links\n"},
        Refusal{"continue_map_frames_pipe",
                kKorvid,
                {"my.ini"},
                {"korvid_input=" + sourcePath("examples/batch/frames.txt"),
                 "korvid_continue_map=m.txt", "korvid_output=out.txt"},
                255,
                "[continue_map error] m.txt.frames: not a regular file\n"},
        Refusal{"localise_map_device",
                kKorvid,
                {"my.ini"},
                {"korvid_input=" + sourcePath("examples/batch/frames.txt"),
                 "korvid_localise_map=/dev/zero", "korvid_trajectory=t.txt"},
                255,
                "[localise error] /dev/zero: not a regular file\n"},
        Refusal{"list_pipe",
                kKorvid,
                {"my.ini"},
                {"korvid_input=list://pipe"},
                255,
                "[ImageSource_List error] pipe: not a regular file\n"},
        Refusal{"video_pipe",
                kKorvid,
                {"my.ini"},
                {"korvid_input=video://pipe"},
                255,
                "[ImageSource_Video error] pipe: not a regular file\n"},
        Refusal{"detect_image_pipe",
                kDetect,
                {"pipe"},
                {},
                1,
                "cannot read image pipe: not a regular file\n"},
        Refusal{"detect_list_pipe", kDetect, {"list://pipe"}, {}, 1, "pipe: not a regular file\n"},
        Refusal{"detect_video_pipe",
                kDetect,
                {"video://pipe"},
                {},
                1,
                "cannot read image pipe: not a regular file\n"},
        Refusal{"detect_merge_pipe",
                kDetect,
                {"--merge", "out.txt", "pipe"},
                {},
                1,
                "pipe: not a regular file\n"},
        Refusal{"detect_config_pipe",
                kDetect,
                {"--config", "pipe", "x.png"},
                {},
                2,
                "[iniLoad error] pipe: not a regular file\n"},
        Refusal{"score_map_device",
                kScore,
                {"/dev/zero", "map.txt"},
                {},
                1,
                "korvid-score: /dev/zero: not a regular file\n"},
        Refusal{"score_truth_pipe",
                kScore,
                {"map.txt", "pipe"},
                {},
                1,
                "korvid-score: pipe: not a regular file\n"},
        Refusal{"synth_scene_pipe",
                kSynth,
                {"render", "pipe", "out"},
                {},
                2,
                "[korvid-synth error] pipe: not a regular file\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
