/*
 * Table-driven tests fix the edge cases of the path and string helpers. They cover how split drops
 * empty segments, which lines readDataLine keeps and strips, how dirOf turns '\' into '/' and adds
 * the trailing '/', and that joinPath and isAbsolutePath treat only '/' as a separator.
 */
#include "image_input/path_helpers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ImageHelper {
namespace {

TEST(Split, DropsEmptySegments) {
  struct Case {
    const char* text;
    char ch;
    std::vector<std::string> parts;
  };
  // "w=1&h=2" split on '=' gives three parts, because '&' is no separator here; "=5" and "w=" show
  // that a separator at either end leaves no empty part.
  const Case cases[] = {
      {"", '?', {}},
      {"?", '?', {}},
      {"0", '?', {"0"}},
      {"1?w=1280?h=720", '?', {"1", "w=1280", "h=720"}},
      {"??a???b?", '?', {"a", "b"}},
      {"w=", '=', {"w"}},
      {"=5", '=', {"5"}},
      {"w=1&h=2", '=', {"w", "1&h", "2"}},
      {"a b", '?', {"a b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.ch), c.parts) << '"' << c.text << '"';
}

TEST(ReadDataLine, SkipsCommentsAndEmptyLinesAndOneCarriageReturn) {
  // Only lines that are empty or start with '#' are skipped: " b.png " and "  " come back
  // untouched, and "c.png\r\r\n" loses just one '\r'.
  std::istringstream in(
      "# comment\n"
      "\n"
      "a.png\r\n"
      "\r\n"
      "#x\r\n"
      " b.png \n"
      "c.png\r\r\n"
      "  \n"
      "last");
  std::vector<std::string> lines;
  std::string line;
  while (readDataLine(in, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a.png", " b.png ", "c.png\r", "  ", "last"}));
  // Once the stream is exhausted, readDataLine has emptied `line`, and further calls keep
  // returning false.
  EXPECT_TRUE(line.empty());
  EXPECT_FALSE(readDataLine(in, line));
}

TEST(ReadDataLine, EmptyAndCommentOnlyStreamsGiveNothing) {
  for (const char* text : {"", "\n\n", "#a\n#b", "\r\n#c\r\n"}) {
    std::istringstream in(text);
    // The "stale" value shows that `line` is cleared even when no usable line exists.
    std::string line = "stale";
    EXPECT_FALSE(readDataLine(in, line)) << text;
    EXPECT_EQ(line, "");
  }
}

TEST(DirOf, KeepsTheFolderWithATrailingSeparator) {
  struct Case {
    const char* path;
    const char* dir;
  };
  // dirOf never looks at the disk, so "/data/set" counts its last part as a file name and gives
  // "/data/".
  const Case cases[] = {
      {"a.png", "./"},
      {"", "./"},
      {"/a.png", "/"},
      {"/", "/"},
      {"/data/set/a.png", "/data/set/"},
      {"/data/set/", "/data/set/"},
      {"/data/set", "/data/"},
      {"rel/a.png", "rel/"},
      {"rel\\sub\\a.png", "rel/sub/"},
      {"\\a.png", "/"},
      {"mixed\\dir/a.png", "mixed/dir/"},
      {"shots/*.png", "shots/"},
  };
  for (const Case& c : cases) EXPECT_EQ(dirOf(c.path), c.dir) << '"' << c.path << '"';
}

TEST(JoinPath, AddsOneSeparatorWhereNeitherSideHasOne) {
  struct Case {
    const char* base;
    const char* tail;
    const char* joined;
  };
  // A separator on both sides is kept twice ("dir//a.png"); a trailing '\' is not a separator, so
  // one '/' is still added.
  const Case cases[] = {
      {"dir", "a.png", "dir/a.png"},
      {"dir/", "a.png", "dir/a.png"},
      {"dir", "/a.png", "dir/a.png"},
      {"dir/", "/a.png", "dir//a.png"},
      {"", "a.png", "a.png"},
      {"dir", "", "dir"},
      {"", "", ""},
      {"dir\\", "a.png", "dir\\/a.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.base, c.tail), c.joined) << '"' << c.base << "\" + \"" << c.tail << '"';
  }
}

TEST(IsAbsolutePath, OnlyALeadingSlash) {
  EXPECT_TRUE(isAbsolutePath("/a.png"));
  EXPECT_TRUE(isAbsolutePath("/"));
  EXPECT_FALSE(isAbsolutePath(""));
  EXPECT_FALSE(isAbsolutePath("a/b.png"));
  EXPECT_FALSE(isAbsolutePath("./a.png"));
  // Neither a drive letter nor a leading '\' makes a path absolute.
  EXPECT_FALSE(isAbsolutePath("C:/a.png"));
  EXPECT_FALSE(isAbsolutePath("\\a.png"));
}

}  // namespace
}  // namespace ImageHelper
