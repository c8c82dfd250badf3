// Every tool's command line as a user meets it: -h/--help, --version with the
// project's version, options as "--name value" and as "--name=value" alike,
// and an unknown option or a bad value named in an error that ends the tool
// with status 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/version.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::ProcessResult;
using korvid_testing::readWholeFile;
using korvid_testing::TempDir;

// One row of the parameterized suite, one per installed tool. Every run starts in the suite's
// shared folder, so relative names such as "frames.txt" or "map.txt" resolve inside it, and the
// files one case writes stay there for the cases after it.
struct ToolCase {
  std::string name;  // as installed, korvid-detect
  std::string path;  // under the build tree
  // The same run twice: options with their values as separate arguments,
  // and joined by '='. Empty for a tool without options that take values.
  std::vector<std::string> spaced, joined;
  // The spaced run writes this file, it is read, and then the joined run writes the same path
  // again. An empty name skips both the file comparison and the check that the first read was
  // non-empty.
  std::string written;                // a file both runs write, compared as well as their output
  std::vector<std::string> badValue;  // a run with a value out of range
  // This option is also run alone, with no value after it, so it must be one that takes a value.
  std::string badOption;              // the option badValue names
};

// gtest calls this to print a parameter in failure messages and test listings, so a failing case
// shows the tool's name rather than a byte dump of the struct.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

// All parameterized cases share one folder, made once for the suite, and each run's working folder
// is that folder.
class Tools : public ::testing::TestWithParam<ToolCase> {
 protected:
  // A map for korvid-score: the batch mode on the example frame file.
  static void SetUpTestSuite() {
    // The folder is a raw pointer because SetUpTestSuite and TearDownTestSuite are static; it is
    // deleted in TearDownTestSuite.
    dir_ = new TempDir();
    const ProcessResult r = korvid_testing::runKorvid(
        *dir_, {korvid_testing::sourcePath("examples/batch/korvid.ini")},
        {"korvid_input=" + korvid_testing::sourcePath("examples/batch/frames.txt"),
         "korvid_output=map.txt", "korvid_verbose=false"});
    // Both streams are printed on failure. korvid-score's case reads map.txt from this folder, so
    // this run must succeed first.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() { delete dir_; }

  // The args are taken by value so the built binary's path can be put in front without touching
  // the caller's list.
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
    // rfind with position 0 only matches at index 0, so a result of 0 means a prefix. For example,
    // "usage: korvid-synth room ..." passes for korvid-synth, while text that merely contains the
    // usage line later gives npos.
    EXPECT_EQ(help.out.rfind("usage: " + tool.name + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
  const ProcessResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The whole stdout must be the name, one space, the project's version and a newline, such as
  // "korvid-detect " followed by KORVID_VERSION. Nothing else may be printed.
  EXPECT_EQ(version.out, tool.name + " " + KORVID_VERSION + "\n");
}

TEST_P(Tools, UnknownOptionsAndBadValuesAreNamed) {
  const ToolCase& tool = GetParam();
  // Both spellings must give the same message, which names the option without its "=1".
  for (const char* option : {"--no-such-option", "--no-such-option=1"}) {
    const ProcessResult r = run({option});
    EXPECT_EQ(r.status, 2) << option;
    // stderr must be exactly these two lines, the error and the pointer to --help.
    EXPECT_EQ(r.err, "[" + tool.name + " error] unknown option --no-such-option\nrun " + tool.name +
                         " --help for usage\n");
  }
  // korvid has no badValue, so for it only the unknown-option checks run.
  if (tool.badValue.empty()) return;
  const ProcessResult bad = run(tool.badValue);
  EXPECT_EQ(bad.status, 2);
  // Only the prefix is pinned, for example "[korvid-detect error] --max-pixels: ". The reason that
  // follows is left free.
  EXPECT_EQ(bad.err.rfind("[" + tool.name + " error] " + tool.badOption + ": ", 0), 0u) << bad.err;
  // An option that needs a value and is given none.
  const ProcessResult none = run({tool.badOption});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find(tool.badOption), std::string::npos) << none.err;
}

TEST_P(Tools, ValuesJoinedOrSeparate) {
  const ToolCase& tool = GetParam();
  // korvid has empty lists, so its case is reported as skipped rather than passed.
  if (tool.spaced.empty()) GTEST_SKIP() << tool.name << " has no option that takes a value";
  const ProcessResult spaced = run(tool.spaced);
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  // The file is read now, before the joined run writes over the same path.
  const std::string spacedFile =
      tool.written.empty() ? "" : readWholeFile(dir_->file(tool.written));
  const ProcessResult joined = run(tool.joined);
  ASSERT_EQ(joined.status, 0) << joined.err;
  // Only stdout is compared. korvid-synth's progress lines, which carry elapsed seconds, go to
  // stderr.
  EXPECT_EQ(joined.out, spaced.out);
  if (!tool.written.empty()) {
    // This guards against an empty first read, which could make two empty reads compare equal.
    EXPECT_FALSE(spacedFile.empty()) << tool.written;
    EXPECT_EQ(readWholeFile(dir_->file(tool.written)), spacedFile) << tool.written;
  }
}

// Every tool that writes files checks them before any work: two of its
// files in one place, a file it reads (korvid-synth's scene), a folder that
// is not there. Status 2, one line naming both options, nothing written.
TEST(ToolFiles, NoToolWritesOverItsOwnFiles) {
  // This is a fresh folder of its own, apart from the Tools suite's shared folder.
  TempDir dir;
  const auto run = [&dir](const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), korvid_testing::builtPath(tool));
    return korvid_testing::runProcess(args, dir.path(), {});
  };
  // This builds a two-view room in r/, including r/scene.txt, whose view lines the edits below
  // rely on.
  ASSERT_EQ(run("synth/korvid-synth",
                {"room", "r", "--views", "2", "--per-wall", "1", "--supersample", "1", "-q"})
                .status,
            0);
  // This is the reference text that each case below must leave untouched.
  const std::string scene = readWholeFile(dir.file("r/scene.txt"));
  // The lambda copies the scene and changes the first match only. If `from` is missing, find gives
  // npos and replace throws std::out_of_range, so the test fails loudly instead of testing the
  // unchanged scene.
  const auto replaced = [&scene](const std::string& from, const std::string& to) {
    std::string text = scene;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // This gives a view name with folder parts, which must be refused as no plain file name.
  dir.write("dotdot.txt", replaced("\nview v0 ", "\nview ../../x "));
  // The second view is renamed v0, so both views map to out/v0.png.
  dir.write("twice.txt", replaced("\nview v1 ", "\nview v0 "));
  // This file is no scene, so render must stop at its first line.
  dir.write("keep.txt", "keep\n");
  // Each message is matched as a substring of stderr, so a case may pin just a part of the line.
  const struct {
    std::string tool;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"graph/korvid-make-frames",
       {"--truth", "./f.txt", "f.txt"},
       "[korvid-make-frames error] OUTPUT=\"f.txt\" names the same file as --truth=\"./f.txt\", "
       "which this run also writes\n"},
      {"graph/korvid-make-frames",
       {"none/f.txt"},
       "OUTPUT=\"none/f.txt\" cannot be written: its folder \"none\" does not exist"},
      {"processor/korvid-make-hall",
       {"--views", "h.txt", "h.txt"},
       "[korvid-make-hall error] OUTPUT=\"h.txt\" names the same file as --views=\"h.txt\""},
      {"processor/korvid-make-hall",
       {"--truth", "t.txt", "--ini", "r/../t.txt", "h.txt"},
       "--truth=\"t.txt\" names the same file as --ini=\"r/../t.txt\", which this run also "
       "writes"},
      {"processor/korvid-make-hall",
       {"--truth", "none/t.txt", "h.txt"},
       "--truth=\"none/t.txt\" cannot be written: its folder \"none\" does not exist"},
      {"synth/korvid-synth",
       {"render", "r/scene.txt", "r", "-q"},
       "[korvid-synth error] scene.txt=\"r/scene.txt\" names the same file as "
       "SCENE_FILE=\"r/scene.txt\", which this run reads\n"},
      {"synth/korvid-synth",
       {"render", "keep.txt", "r", "-q"},
       "[korvid-synth error] keep.txt: line "},
      {"synth/korvid-synth",
       {"render", "dotdot.txt", "out", "-q"},
       "the view name \"../../x\" is no plain file name"},
      {"synth/korvid-synth",
       {"render", "twice.txt", "out", "-q", "--no-ini"},
       "view v0=\"out/v0.png\" names the same file as view v0=\"out/v0.png\", which this run "
       "also writes"},
  };
  // After every case the scene must be unchanged, and none of the output files the cases name may
  // exist.
  for (const auto& c : cases) {
    const ProcessResult r = run(c.tool, c.args);
    // On failure the tool and its first argument identify the case.
    EXPECT_EQ(r.status, 2) << c.tool << " " << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(readWholeFile(dir.file("r/scene.txt")), scene);
    EXPECT_FALSE(std::filesystem::exists(dir.file("f.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("h.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/v0.png")));
  }
}

// This example photo from the source tree is the input file of korvid-detect's runs.
const std::string kPhoto = korvid_testing::sourcePath("examples/live/v0.jpg");

// There is one parameter per tool. korvid's empty lists limit it to the help, version and
// unknown-option checks.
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
      // gtest parameter names may hold only letters, digits and underscores, so '-' becomes '_'.
      // For example, korvid-make-frames gives EveryTool/Tools.HelpAndVersion/korvid_make_frames.
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace
