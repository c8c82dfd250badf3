// Runs the built korvid executable as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testing/subprocess.h"

namespace {

using korvid_testing::ProcessResult;
using korvid_testing::runKorvid;
using korvid_testing::runProcess;
using korvid_testing::splitLines;
using korvid_testing::TempDir;

TEST(Korvid, WithoutFileRunsOnDefaultsAndPicksLiveMode) {
  TempDir dir;
  // In the sanitizer build: probing for camera 0 makes libgphoto2's port
  // drivers (unloaded before exit, so the stacks cannot be matched by a
  // suppression) keep allocations that the leak check would report at the
  // exit on failure. They are not ours; other builds ignore the variable.
  const ProcessResult r = runKorvid(dir, {}, {"ASAN_OPTIONS=detect_leaks=0"});
  const auto lines = splitLines(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(\[main\] \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
      << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "[iniLoad] try from: korvid.ini");
  EXPECT_EQ(lines[3], "... but not found!");
  EXPECT_EQ(lines[4], "[iniLoad] from environmental variables with prefix=korvid_:");
  EXPECT_EQ(lines[5], "");
  // The live mode opens camera device 0, which a test machine does not have.
  EXPECT_NE(r.out.find("[ImageSource_Camera] open from device: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[ImageSource_Camera error] failed to open!"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 255);
}

TEST(Korvid, FileArgumentEnvironmentAndModes) {
  TempDir dir;
  dir.write("my.ini", "input=frames.txt\r\nfx=500\r\noutput=map.txt\r\n");
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* mode;
    const char* printed;
  } cases[] = {
      {{"my.ini"}, {}, "cannot open input file: frames.txt", "input=frames.txt\n"},
      {{"my.ini", "ignored.ini"}, {}, "cannot open input file: frames.txt", "fx=500\n"},
      {{"my.ini"},
       {"korvid_input=video://x.avi"},
       "[ImageSource_Video error] failed to open!",
       "${input}=video://x.avi\n"},
      {{"my.ini"},
       {"input=camera://9"},
       "[ImageSource_Camera error] failed to open!",
       "${input}=camera://9\n"},
      {{"my.ini"}, {"korvid_input="}, "cannot open input file: \n", "${input}=\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = runKorvid(dir, c.args, c.env);
    EXPECT_NE(r.out.find("[iniLoad] try from: my.ini\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.mode), std::string::npos) << r.err;
  }
}

// A setting that cannot be used stops the run before any work, with one line
// that names the file, the key, the value and what was expected; a frame
// file that does not exist shows that nothing was read.
struct BadSetting {
  std::string line;  // of the configuration file
  const char* message;
  bool stops;  // before any work; otherwise the run goes on to the missing frame file
};

class KorvidBadSettings : public ::testing::TestWithParam<BadSetting> {};

TEST_P(KorvidBadSettings, StopBeforeAnyWork) {
  TempDir dir;
  dir.write("my.ini", "input=none.txt\noutput=map.txt\n" + GetParam().line + "\n");
  const ProcessResult r = runKorvid(dir, {"my.ini"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE((r.out + r.err).find(GetParam().message), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("cannot open input file") == std::string::npos, GetParam().stops) << r.err;
  EXPECT_EQ(r.out.find("calib:") == std::string::npos, GetParam().stops) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    KorvidBadSettings,
    ::testing::Values(
        BadSetting{"fx=abc",
                   "[settings error] my.ini: fx=\"abc\" is not a number; expected a finite number "
                   "above 0 and at most 1e+07\n",
                   true},
        BadSetting{"fx=-500", "my.ini: fx=\"-500\" is out of range", true},
        BadSetting{"marker_half_size=0", "marker_half_size=\"0\" is out of range", true},
        BadSetting{"p_ang=0", "p_ang=\"0\" is out of range", true},
        BadSetting{"max_iter_per_opt=-1", "max_iter_per_opt=\"-1\" is out of range", true},
        BadSetting{"do_covariance_estimation=maybe", "is not a truth value", true},
        BadSetting{"linear_solver=fast", "linear_solver=\"fast\" is not known", true},
        // Keys korvid does not know are named, and the run goes on.
        BadSetting{"fxx=600",
                   "[settings warn] my.ini: key \"fxx\" is not known to korvid and is ignored "
                   "(did you mean \"fx\"?)\n",
                   false},
        BadSetting{"fx = 600", "key \"fx \" has blanks around '=', so it is not \"fx\"", false}));

TEST(Korvid, SettingsFromTheEnvironmentAreNamedSo) {
  TempDir dir;
  dir.write("my.ini", "input=video://x.avi\n");
  const ProcessResult r = runKorvid(dir, {"my.ini"}, {"korvid_hammingThresh=-1"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "[settings error] environment: hammingThresh=\"-1\" is out of range; expected a whole "
            "number from 0 to 2147483647\n");
  EXPECT_EQ(r.out.find("ImageSource_Video"), std::string::npos) << r.out;
}

// A device is not read at all, in a process whose memory is limited to 2 GB;
// a regular file is read no further than a configuration can be long.
TEST(Korvid, ADeviceOrAnOverlongFileAsConfigurationIsRefused) {
  TempDir dir;
  const ProcessResult r =
      runProcess({korvid_testing::builtPath("shell/korvid"), "/dev/zero"}, dir.path(), {}, 2048);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[iniLoad error] /dev/zero: not a regular file\n");
  dir.write("long.ini", std::string((1 << 20) + 1, '#'));
  const ProcessResult l =
      runProcess({korvid_testing::builtPath("shell/korvid"), "long.ini"}, dir.path(), {}, 2048);
  EXPECT_EQ(l.status, 255);
  EXPECT_EQ(l.err,
            "[iniLoad error] long.ini: longer than 1048576 bytes, not a configuration file\n");
}

TEST(Korvid, ControlBytesOfTheConfigurationAreNotEchoed) {
  TempDir dir;
  dir.write("my.ini", "input=none.txt\nfixed_marker_name=\x1b[2Jx\n");
  const ProcessResult r = runKorvid(dir, {"my.ini"});
  EXPECT_NE(r.out.find("fixed_marker_name=\\x1b[2Jx\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// "--" ends the options: the argument after it is the configuration file,
// whatever it looks like.
TEST(Korvid, TheArgumentAfterTwoDashesIsTheConfiguration) {
  TempDir dir;
  dir.write("-my.ini", "input=frames.txt\noutput=map.txt\n");
  dir.write("my.ini", "input=other.txt\noutput=map.txt\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--", "-my.ini"}, {"--", "-my.ini", "ignored.ini"}}) {
    const ProcessResult r = runKorvid(dir, args);
    EXPECT_NE(r.out.find("[iniLoad] try from: -my.ini\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "[load_all_frames error] cannot open input file: frames.txt\n");
  }
  const ProcessResult r = runKorvid(dir, {"--", "my.ini"});
  EXPECT_EQ(r.err, "[load_all_frames error] cannot open input file: other.txt\n");
}

// A key set twice in one file: the last line wins, as it always did, and a
// warning names the key and both lines.
TEST(Korvid, AKeySetTwiceIsNamed) {
  TempDir dir;
  dir.write("my.ini", "input=frames.txt\noutput=map.txt\n# fx\nfx=400\nfx=x\nfx=600\n");
  const ProcessResult r = runKorvid(dir, {"my.ini"});
  EXPECT_NE(r.out.find("[settings warn] my.ini: key \"fx\" is set on line 4 and again on line 5; "
                       "line 5 is used\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[settings warn] my.ini: key \"fx\" is set on line 5 and again on line 6; "
                       "line 6 is used\n"),
            std::string::npos)
      << r.out;
  // The value of the last line counts: "x" of line 5 is no problem.
  EXPECT_EQ(r.err, "[load_all_frames error] cannot open input file: frames.txt\n");
  EXPECT_NE(r.out.find("k=600 500 320 240"), std::string::npos) << r.out;

  // A key of 400 KB is named by its start and its length.
  const std::string huge(400 * 1024, 'k');
  dir.write("my.ini", "input=frames.txt\n" + huge + "=1\n" + huge + "=2\n");
  const ProcessResult h = runKorvid(dir, {"my.ini"});
  EXPECT_NE(h.out.find("[settings warn] my.ini: key \"" + huge.substr(0, 60) + "...\" (" +
                       std::to_string(huge.size()) +
                       " bytes) is set on line 2 and again on line 3; line 3 is used\n"),
            std::string::npos);
}

// Values that name no file or no camera stop the run before any work; the
// lines they give escape control bytes.
TEST(Korvid, UnusableInputsAreRefusedInOneLine) {
  TempDir dir;
  const struct {
    std::string ini;
    const char* message;
  } cases[] = {
      {"input=camera://abc\n",
       "[settings error] my.ini: input=\"camera://abc\" names no camera: \"abc\" is not a device "
       "number; expected camera://N, N from 0 (camera://0?w=1280)\n"},
      {"input=camera://1x?w=640\n", "input=\"camera://1x?w=640\" names no camera"},
      {std::string("input=fr") + '\0' + "ames.txt\noutput=map.txt\n",
       "[settings error] my.ini: input=\"fr\\x00ames.txt\" holds a NUL byte, which no file name "
       "can\n"},
      {"input=frames.txt\noutput=no\x1b[2J/map.txt\n",
       "output=\"no\\x1b[2J/map.txt\" cannot be written: its folder \"no\\x1b[2J\" does not "
       "exist\n"},
      {"input=fr\x1b[2James.txt\noutput=map.txt\n",
       "[load_all_frames error] cannot open input file: fr\\x1b[2James.txt\n"},
  };
  for (const auto& c : cases) {
    dir.write("my.ini", c.ini);
    const ProcessResult r = runKorvid(dir, {"my.ini"});
    EXPECT_EQ(r.status, 255) << c.ini;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ImageSource_Camera"), std::string::npos) << r.out;
  }
}

// The live mode's files: nothing it writes may be a photo of the set (after
// links), the list file or one of its images, nor the video; checked before
// the source opens, so no window is needed.
TEST(Korvid, TheLiveModeWritesNoneOfItsPhotos) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("shots"));
  dir.write("shots/v0.jpg", "not decoded");
  dir.write("shots/v5.jpg", "not decoded");
  dir.write("images.txt", "shots/v0.jpg\nshots/v5.jpg\n");
  dir.write("clip.avi", "not decoded");
  dir.write("map.txt", "a good map\n");
  const struct {
    std::string ini;
    const char* message;
  } cases[] = {
      {"input=photo://shots/\noutput=shots/v0.jpg\n",
       "[settings error] my.ini: output=\"shots/v0.jpg\" names the same file as "
       "input=\"shots/v0.jpg\", which this run reads\n"},
      {"input=photo://shots/*.jpg\noutput=./shots/../shots/v5.jpg\n",
       "names the same file as input=\"shots/v5.jpg\""},
      {"input=list://images.txt\noutput=images.txt\n",
       "output=\"images.txt\" names the same file as input=\"images.txt\", which this run reads"},
      {"input=list://images.txt\noutput=map.txt\nexport_svg=shots/v5.jpg\n",
       "export_svg=\"shots/v5.jpg\" names the same file as input=\"./shots/v5.jpg\""},
      {"input=list://images.txt\nlocalise_map=map.txt\ntrajectory=shots/v5.jpg\n",
       "trajectory=\"shots/v5.jpg\" names the same file as input=\"./shots/v5.jpg\""},
      {"input=video://clip.avi\noutput=clip.avi\n",
       "output=\"clip.avi\" names the same file as input=\"clip.avi\""},
      {"input=video://clip.avi\noutput=my.ini\n",
       "output=\"my.ini\" names the same file as configuration file=\"my.ini\""},
      {"input=video://clip.avi\noutput=none/map.txt\n",
       "output=\"none/map.txt\" cannot be written: its folder \"none\" does not exist"},
      {"input=video://clip.avi\noutput=map.txt\nexport_json=map.txt.frames\n",
       "<output>.frames=\"map.txt.frames\" names the same file as export_json"},
  };
  for (const auto& c : cases) {
    dir.write("my.ini", c.ini);
    const ProcessResult r = runKorvid(dir, {"my.ini"});
    EXPECT_EQ(r.status, 255) << c.ini;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ImageSource"), std::string::npos) << r.out;
    EXPECT_EQ(korvid_testing::readWholeFile(dir.file("shots/v0.jpg")), "not decoded");
    EXPECT_EQ(korvid_testing::readWholeFile(dir.file("shots/v5.jpg")), "not decoded");
    EXPECT_EQ(korvid_testing::readWholeFile(dir.file("images.txt")),
              "shots/v0.jpg\nshots/v5.jpg\n");
    EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), "a good map\n");
  }
  // A live run without output is a window of detections: warned, it goes on.
  dir.write("my.ini", "input=video://clip.avi\n");
  const ProcessResult r = runKorvid(dir, {"my.ini"});
  EXPECT_NE(r.out.find("[settings warn] no output is named, so the map of this run will not be "
                       "written"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("[ImageSource_Video error] failed to open!"), std::string::npos) << r.err;
}

TEST(Korvid, HelpAndVersion) {
  TempDir dir;
  for (const char* flag : {"-h", "--help"}) {
    const ProcessResult r = runKorvid(dir, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: korvid [CONFIG_FILE]"), std::string::npos);
    EXPECT_NE(r.out.find("korvid_"), std::string::npos);
    EXPECT_EQ(r.out.find("[iniLoad]"), std::string::npos);
  }
  const ProcessResult v = runKorvid(dir, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex("korvid \\d+\\.\\d+\\.\\d+\n"))) << v.out;
}

}  // namespace
