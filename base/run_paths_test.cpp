// The paths of a run compared with each other: one table of pairs that name
// one file (or not), and the clashes and unwritable places as a run sees them.
#include "base/run_paths.h"

#include <gtest/gtest.h>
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
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {"map.txt", ""},
      {"f.txt", ""},  // replaced
      {"sub/map.txt", ""},
      {"subLink/map.txt", ""},
      {dir_.file("map.txt"), ""},
      {"sub", "it is a folder"},
      {"sub/", "it is a folder"},
      {"", "no file is named"},
      {"no/such/map.txt", "its folder \"no/such\" does not exist"},
      {"f.txt/map.txt", "its folder \"f.txt\" is not a folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(kpath::whyNotWritable(c.path), c.why) << c.path;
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
