// The paths of a run compared with each other: one table of pairs that name
// one file (or not), and the clashes and unwritable places as a run sees them.
#include "base/run_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/subprocess.h"

namespace {

using korvid_testing::TempDir;
namespace fs = std::filesystem;

// A folder with a file, a subfolder, a symbolic link to the file, a hard
// link to it and a link to the subfolder; the tests run inside it, so
// relative paths count too.
class RunPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("f.txt", "x");
    fs::create_directory(dir_.file("sub"));
    dir_.write("sub/g.txt", "y");
    fs::create_symlink("f.txt", dir_.file("soft.txt"));
    fs::create_hard_link(dir_.file("f.txt"), dir_.file("hard.txt"));
    fs::create_directory_symlink("sub", dir_.file("subLink"));
    // Links whose targets do not exist yet: a write through them creates
    // the target.
    fs::create_symlink("later.txt", dir_.file("dangling.txt"));
    fs::create_symlink("dangling.txt", dir_.file("chain.txt"));
    fs::create_symlink("sub/later.txt", dir_.file("intoSub.txt"));
    fs::create_symlink("no/such/x.txt", dir_.file("nowhere.txt"));
    fs::create_symlink("loopB", dir_.file("loopA"));
    fs::create_symlink("loopA", dir_.file("loopB"));
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }

  TempDir dir_;
  fs::path old_;
};

TEST_F(RunPathsTest, TellsWhetherTwoPathsNameOneFile) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"f.txt", "f.txt", true},
      {"f.txt", "./f.txt", true},
      {"f.txt", "sub/../f.txt", true},
      {"f.txt", "soft.txt", true},  // a symbolic link
      {"f.txt", "hard.txt", true},  // a hard link: same inode
      {"sub/g.txt", "subLink/g.txt", true},
      {"new.txt", "./new.txt", true},  // neither exists yet
      {"sub/new.txt", "subLink/new.txt", true},
      {"sub/new.txt", "sub/x/../new.txt", true},
      {"f.txt", "sub/g.txt", false},
      {"new.txt", "f.txt", false},
      {"f.txt", "", false},  // an empty path names no file
      {"", "", false},
      {"f.txt.frames", "f.txt", false},
      // A dangling link names the file it would create.
      {"dangling.txt", "later.txt", true},
      {"chain.txt", "later.txt", true},
      {"chain.txt", "dangling.txt", true},
      {"intoSub.txt", "subLink/later.txt", true},
      {"subLink/../dangling.txt", "./later.txt", true},
      {"dangling.txt", "sub/later.txt", false},
      {"intoSub.txt", "later.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kpath::sameFile(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(kpath::sameFile(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
  // An absolute path against a relative one.
  EXPECT_TRUE(kpath::sameFile(dir_.file("f.txt"), "soft.txt"));
}

TEST_F(RunPathsTest, NamesEveryClashWithBothKeys) {
  const std::vector<kpath::NamedPath> written = {
      {"output", "map.txt"}, {"output.frames", "map.txt.frames"}, {"export_json", "./map.txt"}};
  const std::vector<kpath::NamedPath> read = {
      {"input", "f.txt"}, {"configuration file", "hard.txt"}, {"continue_map", ""}};
  const auto clashes = kpath::findClashes(written, read);
  ASSERT_EQ(clashes.size(), 1u);
  EXPECT_EQ(kpath::describe(clashes[0]),
            "output=\"map.txt\" names the same file as export_json=\"./map.txt\", which this run "
            "also writes");

  // Through a link whose target does not exist yet: the write through it
  // would replace the other.
  const auto dangling = kpath::findClashes(
      {{"output", "later.txt"}, {"export_json", "chain.txt"}, {"export_ply", "dangling.txt"}}, {});
  ASSERT_EQ(dangling.size(), 3u);
  EXPECT_EQ(kpath::describe(dangling[0]),
            "output=\"later.txt\" names the same file as export_json=\"chain.txt\", which this "
            "run also writes");

  const auto read2 = kpath::findClashes({{"trajectory", "hard.txt"}}, read);
  ASSERT_EQ(read2.size(), 2u);
  EXPECT_EQ(kpath::describe(read2[0]),
            "trajectory=\"hard.txt\" names the same file as input=\"f.txt\", which this run reads");
  EXPECT_EQ(read2[1].other.key, "configuration file");
  EXPECT_TRUE(kpath::findClashes({{"output", "m.txt"}}, read).empty());
  // Control bytes of a path do not reach the terminal.
  const auto odd = kpath::findClashes({{"output", "a\x1b.txt"}}, {{"input", "a\x1b.txt"}});
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(kpath::describe(odd[0]).find('\x1b'), std::string::npos);
}

TEST_F(RunPathsTest, SaysWhyAFileCannotBeWritten) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  // The longest name whose temporary file still fits the folder, and one
  // byte more.
  const long most = ::pathconf(".", _PC_NAME_MAX);
  ASSERT_GT(most, 0);
  const std::string longest(static_cast<std::size_t>(most) - kpath::temporaryNameExtra(), 'n');
  const std::string tooLong = longest + "n";
  const std::string tooLongWhy = "its name of " + std::to_string(tooLong.size()) +
                                 " bytes is too long: the temporary file written beside it adds " +
                                 std::to_string(kpath::temporaryNameExtra()) +
                                 " bytes, and its folder takes " + std::to_string(most) +
                                 " at most";
  struct Case {
    std::string path;
    std::string why;      // whyNotWritable
    std::string whyFile;  // whyNotWritableFile, for a file written beside another
  };
  const Case cases[] = {
      {"map.txt", "", ""},
      {"f.txt", "", ""},  // replaced
      {"sub/map.txt", "", ""},
      {"subLink/map.txt", "", ""},
      {dir_.file("map.txt"), "", ""},
      {"dangling.txt", "", ""},
      {"intoSub.txt", "", ""},
      {"sub", "it is a folder", "it is a folder"},
      {"sub/", "it is a folder", "it is a folder"},
      {"", "no file is named", "no file is named"},
      {"no/such/map.txt", "its folder \"no/such\" does not exist",
       "its folder \"no/such\" does not exist"},
      {"f.txt/map.txt", "its folder \"f.txt\" is not a folder",
       "its folder \"f.txt\" is not a folder"},
      // A dangling link is written where it points.
      {"nowhere.txt", "its folder \"no/such\" does not exist",
       "its folder \"no/such\" does not exist"},
      {"loopA", "it is a loop of symbolic links", "it is a loop of symbolic links"},
      {"loopA/map.txt", "it is a loop of symbolic links", "it is a loop of symbolic links"},
      // A pipe or a device named as an output is written into; beside
      // another file it would hold the run for ever or swallow the file.
      {"pipe", "", "it is a pipe, not a regular file"},
      {"/dev/null", "", "it is a device, not a regular file"},
      {longest, "", ""},
      {tooLong, tooLongWhy, tooLongWhy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kpath::whyNotWritable(c.path), c.why) << c.path;
    EXPECT_EQ(kpath::whyNotWritableFile(c.path), c.whyFile) << c.path;
  }
  // A run's list says which files go beside another.
  const std::vector<std::string> besides =
      kpath::pathProblems({{"--frames", "pipe"}, {"--frames .images", "pipe", true}}, {});
  const std::vector<std::string> expected = {
      "--frames=\"pipe\" names the same file as --frames .images=\"pipe\", which this run also "
      "writes",
      "--frames .images=\"pipe\" cannot be written: it is a pipe, not a regular file"};
  EXPECT_EQ(besides, expected);
  // access() grants root every folder; the mode bits only hold for others.
  if (::geteuid() != 0) {
    fs::create_directory("locked");
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(kpath::whyNotWritable("locked/map.txt"), "its folder \"locked\" is not writable");
    fs::permissions("locked", fs::perms::owner_all);
  }
}

TEST(RunPaths, FindsANulByte) {
  EXPECT_TRUE(kpath::hasNulByte(std::string("map.txt\0.x", 10)));
  EXPECT_FALSE(kpath::hasNulByte("map.txt"));
}

}  // namespace
