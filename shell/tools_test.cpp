// Every tool's command line as a user meets it: -h/--help, --version with the
// project's version, options as "--name value" and as "--name=value" alike,
// and an unknown option or a bad value named in an error that ends the tool
// with status 2.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/version.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::ProcessResult;
using korvid_testing::readWholeFile;
using korvid_testing::TempDir;

struct ToolCase {
  std::string name;  // as installed, korvid-detect
  std::string path;  // under the build tree
  // The same run twice: options with their values as separate arguments,
  // and joined by '='. Empty for a tool without options that take values.
  std::vector<std::string> spaced, joined;
  std::string written;                // a file both runs write, compared as well as their output
  std::vector<std::string> badValue;  // a run with a value out of range
  std::string badOption;              // the option badValue names
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class Tools : public ::testing::TestWithParam<ToolCase> {
 protected:
  // A map for korvid-score: the batch mode on the example frame file.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const ProcessResult r = korvid_testing::runKorvid(
        *dir_, {korvid_testing::sourcePath("examples/batch/korvid.ini")},
        {"korvid_input=" + korvid_testing::sourcePath("examples/batch/frames.txt"),
         "korvid_output=map.txt", "korvid_verbose=false"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), korvid_testing::builtPath(GetParam().path));
    return korvid_testing::runProcess(args, dir_->path(), {});
  }

  static TempDir* dir_;
};

TempDir* Tools::dir_ = nullptr;

TEST_P(Tools, HelpAndVersion) {
  const ToolCase& tool = GetParam();
  for (const char* flag : {"-h", "--help"}) {
    const ProcessResult help = run({flag});
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_EQ(help.out.rfind("usage: " + tool.name + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
  const ProcessResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, tool.name + " " + KORVID_VERSION + "\n");
}

TEST_P(Tools, UnknownOptionsAndBadValuesAreNamed) {
  const ToolCase& tool = GetParam();
  for (const char* option : {"--no-such-option", "--no-such-option=1"}) {
    const ProcessResult r = run({option});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err, "[" + tool.name + " error] unknown option --no-such-option\nrun " + tool.name +
                         " --help for usage\n");
  }
  if (tool.badValue.empty()) return;
  const ProcessResult bad = run(tool.badValue);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("[" + tool.name + " error] " + tool.badOption + ": ", 0), 0u) << bad.err;
  // An option that needs a value and is given none.
  const ProcessResult none = run({tool.badOption});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find(tool.badOption), std::string::npos) << none.err;
}

TEST_P(Tools, ValuesJoinedOrSeparate) {
  const ToolCase& tool = GetParam();
  if (tool.spaced.empty()) GTEST_SKIP() << tool.name << " has no option that takes a value";
  const ProcessResult spaced = run(tool.spaced);
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  const std::string spacedFile =
      tool.written.empty() ? "" : readWholeFile(dir_->file(tool.written));
  const ProcessResult joined = run(tool.joined);
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.out, spaced.out);
  if (!tool.written.empty()) {
    EXPECT_FALSE(spacedFile.empty()) << tool.written;
    EXPECT_EQ(readWholeFile(dir_->file(tool.written)), spacedFile) << tool.written;
  }
}

const std::string kPhoto = korvid_testing::sourcePath("examples/live/v0.jpg");

INSTANTIATE_TEST_SUITE_P(
    EveryTool,
    Tools,
    ::testing::Values(ToolCase{"korvid", "shell/korvid", {}, {}, "", {}, ""},
                      ToolCase{"korvid-detect",
                               "shell/korvid-detect",
                               {"--families", "4", "--max-pixels", "1e7", "-j", "2", kPhoto},
                               {"--families=4", "--max-pixels=1e7", "--jobs=2", kPhoto},
                               "",
                               {"--max-pixels=0", kPhoto},
                               "--max-pixels"},
                      ToolCase{
                          "korvid-make-frames",
                          "graph/korvid-make-frames",
                          {"--markers", "5", "--frames", "4", "--per-frame", "3", "frames.txt"},
                          {"--markers=5", "--frames=4", "--per-frame=3", "frames.txt"},
                          "frames.txt",
                          {"--markers=0", "frames.txt"},
                          "--markers"},
                      ToolCase{"korvid-score",
                               "graph/korvid-score",
                               {"--fixed", "Tag36h11.0", "--sigma-u", "0.3", "map.txt", "map.txt"},
                               {"--fixed=Tag36h11.0", "--sigma-u=0.3", "map.txt", "map.txt"},
                               "",
                               {"--sigma-u=abc", "map.txt", "map.txt"},
                               "--sigma-u"},
                      ToolCase{"korvid-make-hall",
                               "processor/korvid-make-hall",
                               {"--markers", "20", "--frames", "30", "--noise", "0.2", "hall.txt"},
                               {"--markers=20", "--frames=30", "--noise=0.2", "hall.txt"},
                               "hall.txt",
                               {"--noise=-1", "hall.txt"},
                               "--noise"},
                      ToolCase{"korvid-synth",
                               "synth/korvid-synth",
                               {"room", "room", "--views", "2", "--per-wall", "1", "--supersample",
                                "1", "-q", "--no-ini"},
                               {"room", "room", "--views=2", "--per-wall=1", "--supersample=1",
                                "--quiet", "--no-ini"},
                               "room/v1.png",
                               {"room", "room", "--views=0"},
                               "--views"}),
    [](const ::testing::TestParamInfo<ToolCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace
