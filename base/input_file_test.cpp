// Opening what the user named: only a regular file is read, a pipe never
// blocks, no more than the cap is read, and a byte-order mark is skipped.
#include "base/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "testing/subprocess.h"

namespace {

using kfile::InputProblem;
using korvid_testing::TempDir;

// One parameter row: how to make the path for a kind of name, and the InputProblem that both the
// check and the read must report for it under a cap of 10 bytes.
struct Kind {
  const char* label;
  std::string (*make)(const TempDir&);  // the path to open
  InputProblem problem;
};

// Exactly 10 bytes, equal to the cap, so a file at the cap is accepted.
std::string regular(const TempDir& dir) {
  dir.write("a.txt", "0123456789");
  return dir.file("a.txt");
}
std::string missing(const TempDir& dir) { return dir.file("none.txt"); }
std::string folder(const TempDir& dir) { return dir.path(); }
std::string fifo(const TempDir& dir) {
  const std::string path = dir.file("pipe");
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}
std::string device(const TempDir&) { return "/dev/zero"; }
// Eleven bytes, one over the cap of 10.
std::string tooLarge(const TempDir& dir) {
  dir.write("big.txt", std::string(11, 'x'));
  return dir.file("big.txt");
}
// An empty name, refused before any open.
std::string empty(const TempDir&) { return ""; }

class InputFileKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(InputFileKinds, AreOpenedOrRefusedAtOnce) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  const auto start = std::chrono::steady_clock::now();
  std::string text, error;
  const bool read = kfile::readInputFile(path, 10, "test file", text, error);
  // A FIFO without a writer would block a plain open for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The check and the read must agree on each kind.
  EXPECT_EQ(kfile::checkInputFile(path, 10), GetParam().problem);
  EXPECT_EQ(read, GetParam().problem == InputProblem::kNone);
  if (read) {
    EXPECT_EQ(text, "0123456789");
  } else {
    // A refused read leaves the text empty, and its error is exactly the line from describe().
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(error, kfile::describe(GetParam().problem, path, "test file", 10));
  }
}

// The label names each instance, so a failure reads as the kind that failed, such as fifo.
INSTANTIATE_TEST_SUITE_P(Kinds,
                         InputFileKinds,
                         ::testing::Values(Kind{"regular", regular, InputProblem::kNone},
                                           Kind{"missing", missing, InputProblem::kCannotOpen},
                                           Kind{"folder", folder, InputProblem::kFolder},
                                           Kind{"fifo", fifo, InputProblem::kNotRegular},
                                           Kind{"device", device, InputProblem::kNotRegular},
                                           Kind{"too_large", tooLarge, InputProblem::kTooLarge},
                                           Kind{"empty_name", empty, InputProblem::kCannotOpen}),
                         [](const auto& info) { return std::string(info.param.label); });

// 1 << 20 is exactly 1 MiB and prints as such; 3000 is no multiple of a MiB and prints as bytes.
TEST(InputFile, MessagesNameTheFileAndTheKind) {
  using kfile::describe;
  EXPECT_EQ(describe(InputProblem::kCannotOpen, "c.yaml", "calibration file", 1 << 20),
            "cannot open calibration file c.yaml");
  EXPECT_EQ(describe(InputProblem::kFolder, "d", "calibration file", 1 << 20),
            "d: a folder, not a calibration file");
  EXPECT_EQ(describe(InputProblem::kNotRegular, "/dev/zero", "calibration file", 1 << 20),
            "/dev/zero: not a regular file");
  EXPECT_EQ(describe(InputProblem::kTooLarge, "c.yaml", "calibration file", 1 << 20),
            "c.yaml: larger than 1 MiB, which no calibration file is");
  EXPECT_EQ(describe(InputProblem::kTooLarge, "c.yaml", "list", 3000),
            "c.yaml: larger than 3000 bytes, which no list is");
}

// Readers ask a stream for its size by seeking to its end and back.
TEST(InputFile, StreamReadsSeeksAndTellsItsPosition) {
  TempDir dir;
  std::string content;
  // 100000 digits cycling 0 to 9, so the digit at offset i is i % 10, and the cap below equals the
  // size.
  for (int i = 0; i < 100000; ++i) content += std::to_string(i % 10);
  dir.write("long.txt", content);
  kfile::InputFile file;
  ASSERT_EQ(file.open(dir.file("long.txt"), content.size()), InputProblem::kNone);
  EXPECT_EQ(file.size(), content.size());
  std::istream& in = file.stream();
  char first[70000];
  ASSERT_TRUE(in.read(first, sizeof first));
  EXPECT_EQ(std::string(first, 5), "01234");
  // With blocks of 65536 bytes, the first underflow fills 65536 and the second asks for 34465 and
  // gets 34464, ending at 100000; with 30000 bytes unconsumed, tellg reports 100000 - 30000 =
  // 70000.
  EXPECT_EQ(in.tellg(), std::streampos(70000));
  in.seekg(0, std::ios::end);
  EXPECT_EQ(in.tellg(), std::streampos(100000));
  // 99998 % 10 is 8, so the last two bytes are "89".
  in.seekg(99998);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "89");
  EXPECT_EQ(file.problem(), InputProblem::kNone);
}

// A file that grows past the cap after the check is read no further.
TEST(InputFile, AFileThatGrowsIsCutAtTheCap) {
  TempDir dir;
  dir.write("grows.txt", "abc");
  kfile::InputFile file;
  // A cap of 5 on a 3-byte file; the rewrite grows it to 10 bytes after the check has passed.
  ASSERT_EQ(file.open(dir.file("grows.txt"), 5), InputProblem::kNone);
  dir.write("grows.txt", "abcdefghij");
  std::string text((std::istreambuf_iterator<char>(file.stream())),
                   std::istreambuf_iterator<char>());
  // The buffer asks for cap + 1 = 6 bytes, gets "abcdef", keeps 5 and records kTooLarge.
  EXPECT_EQ(text, "abcde");
  EXPECT_EQ(file.problem(), InputProblem::kTooLarge);
}

// A mark is skipped only when all three bytes are there; two bytes, one byte or an empty text come
// back unchanged.
TEST(InputFile, ByteOrderMarkIsSkippedOnlyWhole) {
  const struct {
    std::string text;
    std::string after;
  } cases[] = {{"\xEF\xBB\xBFkey=1", "key=1"},
               {"key=1", "key=1"},
               {"\xEF\xBBkey", "\xEF\xBBkey"},
               {"\xEF", "\xEF"},
               {"", ""}};
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    kfile::skipByteOrderMark(in);
    // Clears the eofbit set by peeking at the end of a short text, so the rest can still be read.
    in.clear();
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.after);
    // The cases where skipping changed the text are exactly those that start with the whole mark.
    EXPECT_EQ(kfile::startsWithByteOrderMark(c.text), c.text != c.after);
  }
}

}  // namespace
