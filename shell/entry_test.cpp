// Runs the built korvid executable as a child process.
#include <gtest/gtest.h>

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
  dir.write("my.ini", "input=frames.txt\r\nfx=500\r\n");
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
