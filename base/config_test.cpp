/*
 * Tests the configuration store: line parsing through iniLoadStream on text held in memory,
 * iniLoadFile on a missing file, a folder, a pipe, a device and a file with a byte-order mark, the
 * order in which the environment overrides values, and typed reading with iniGet. The store is
 * process-wide, so each test clears iniMap before and after its use; otherwise keys from one test
 * would leak into the next.
 */
#include "base/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "testing/subprocess.h"

namespace {

// What one load left in the store, and the key lines it echoed on standard output.
struct LoadResult {
  std::map<std::string, std::string> store;
  std::string printed;
};

// Loads under the name "test.ini", copies the store and then clears it again; the return value of
// iniLoadStream is not checked, only its effects.
LoadResult loadText(const std::string& text) {
  iniMap().clear();
  std::istringstream in(text);
  testing::internal::CaptureStdout();
  iniLoadStream(in, "test.ini");
  LoadResult result{iniMap(), testing::internal::GetCapturedStdout()};
  iniMap().clear();
  return result;
}

// name becomes the test's suffix through the lambda at the end of the instantiation; printed is
// the exact standard output.
struct LineCase {
  const char* name;
  const char* text;
  std::map<std::string, std::string> expected;
  const char* printed;
};

class IniLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(IniLineTest, StoresAndPrints) {
  const LineCase& c = GetParam();
  const LoadResult r = loadText(c.text);
  EXPECT_EQ(r.store, c.expected);
  EXPECT_EQ(r.printed, c.printed);
}

// Keys and values are kept verbatim, blanks included; only a '#' in the first column makes a
// comment, so " #k=v" is a key and " # note" has no '=' and is ignored; the first '=' splits, so
// "a=b=c" gives a and "b=c"; with a repeated key both lines are echoed but only the last is
// stored.
INSTANTIATE_TEST_SUITE_P(
    Lines,
    IniLineTest,
    ::testing::Values(
        LineCase{"plain", "fx=500\n", {{"fx", "500"}}, "fx=500\n"},
        LineCase{"empty_value", "output=\n", {{"output", ""}}, "output=\n"},
        LineCase{"leading_eq", "=5\n", {}, "# ignore line:=5\n"},
        LineCase{"no_eq", "just words\n", {}, "# ignore line:just words\n"},
        LineCase{"two_eq", "a=b=c\n", {{"a", "b=c"}}, "a=b=c\n"},
        LineCase{"last_wins", "k=1\nk=2\n", {{"k", "2"}}, "k=1\nk=2\n"},
        LineCase{"comment", "# fx=1\n\n", {}, ""},
        LineCase{"blank_hash_key", " #k=v\n", {{" #k", "v"}}, " #k=v\n"},
        LineCase{"blank_hash_ignored", " # note\n", {}, "# ignore line: # note\n"},
        LineCase{"verbatim_blanks", "key = value\n", {{"key ", " value"}}, "key = value\n"},
        LineCase{"hash_inside", "name=a#b\n", {{"name", "a#b"}}, "name=a#b\n"},
        LineCase{"colon_key",
                 "ImageSource:loop=0\n",
                 {{"ImageSource:loop", "0"}},
                 "ImageSource:loop=0\n"},
        LineCase{"crlf", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, "a=1\nb=2\n"},
        LineCase{"no_final_newline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}, "a=1\nb=2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// stat fails with ENOENT here, so the result is kNotFound and the key set beforehand stays in the
// store.
TEST(IniLoad, OnlyAMissingFileIsNotFound) {
  korvid_testing::TempDir dir;
  iniMap().clear();
  iniMap()["kept"] = "1";
  testing::internal::CaptureStdout();
  EXPECT_EQ(iniLoadFile(dir.file("absent.ini")), IniLoadResult::kNotFound);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[iniLoad] try from: " + dir.file("absent.ini") + "\n... but not found!\n");
  EXPECT_EQ(iniMap().size(), 1u);
  iniMap().clear();
}

// A folder, a pipe or a device is no configuration: refused at once (a pipe
// is not waited on), with the store left as it was.
TEST(IniLoad, AFolderAPipeOrADeviceIsRefused) {
  // A named pipe without a writer would block a reader, so it has to be refused before any read.
  korvid_testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.ini").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path(), "[iniLoad error] " + dir.path() + ": a folder, not a configuration file\n"},
      {dir.file("pipe.ini"), "[iniLoad error] " + dir.file("pipe.ini") + ": not a regular file\n"},
      {"/dev/null", "[iniLoad error] /dev/null: not a regular file\n"},
  };
  for (const auto& c : cases) {
    iniMap().clear();
    iniMap()["kept"] = "1";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(iniLoadFile(c.path), IniLoadResult::kRefused) << c.path;
    testing::internal::GetCapturedStdout();
    // The whole of standard error is compared, so each case must print exactly one error line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    EXPECT_EQ(iniMap().size(), 1u);
  }
  iniMap().clear();
}

// Some editors start the file with a byte-order mark; the first key keeps
// its name.
TEST(IniLoad, AByteOrderMarkIsSkipped) {
  korvid_testing::TempDir dir;
  // The three byte-order mark bytes and the '\r' before each newline must both go, or the first
  // key and every value would keep them.
  dir.write("bom.ini", "\xEF\xBB\xBFinput=frames.txt\r\nfx=500\r\n");
  iniMap().clear();
  testing::internal::CaptureStdout();
  ASSERT_EQ(iniLoadFile(dir.file("bom.ini")), IniLoadResult::kLoaded);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(iniMap(), (std::map<std::string, std::string>{{"input", "frames.txt"}, {"fx", "500"}}));
  iniMap().clear();
}

// A variable named exactly like a key overrides the file when the file loads; the prefixed
// variables loaded afterwards override again.
TEST(IniLoad, EnvironmentPrecedence) {
  korvid_testing::TempDir dir;
  dir.write("k.ini", "input=from_file\nfx=1\n");
  setenv("input", "from_plain_env", 1);
  iniMap().clear();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(iniLoad(dir.file("k.ini")));
  const std::string printed = testing::internal::GetCapturedStdout();
  // Unset right after loading, so that later tests do not see it.
  unsetenv("input");
  EXPECT_NE(printed.find("${input}=from_plain_env\n"), std::string::npos);
  EXPECT_NE(printed.find("fx=1\n"), std::string::npos);
  EXPECT_EQ(iniGet("input", "x"), "from_plain_env");

  // The prefixed variable wins over both; unknown keys are added; a bare
  // prefix with '=' and foreign variables are ignored.
  std::vector<std::string> block = {"PATH=/bin",   "korvid_input=from_prefixed",
                                    "korvid_=zzz", "korvid_outputDir=/out",
                                    "KORVID_fx=9", "korvid_noeq"};
  // The block must end with a null pointer, where iniLoadEnv stops.
  std::vector<char*> envp;
  for (auto& s : block) envp.push_back(s.data());
  envp.push_back(nullptr);
  testing::internal::CaptureStdout();
  iniLoadEnv(envp.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[iniLoad] from environmental variables with prefix=korvid_:\n"
            "${input}=from_prefixed\n"
            "${outputDir}=/out\n");
  EXPECT_EQ(iniGet("input", "x"), "from_prefixed");
  EXPECT_EQ(iniGet("outputDir", "x"), "/out");
  EXPECT_EQ(iniGet("fx", 0.0), 1.0);
  EXPECT_EQ(iniMap().count(""), 0u);
  iniMap().clear();
}

// Traced: "12abc" reads as 12, " 3.7" as the int 3 because extraction stops at '.', and "2.5x" as
// 2.5; "word" is neither true nor false and fails as a bool, so either default comes back; an
// empty string value comes back empty rather than as the default.
TEST(IniGet, TypedValues) {
  iniMap() = {{"t1", "true"}, {"t2", "TRUE"}, {"t3", "tRuE"},  {"f1", "False"}, {"zero", "0"},
              {"one", "1"},   {"two", "2"},   {"word", "yes"}, {"i1", "12abc"}, {"i2", " 3.7"},
              {"d1", "1e-3"}, {"d2", "2.5x"}, {"bad", "abc"},  {"empty", ""},   {"neg", "-4"}};
  EXPECT_TRUE(iniGet("t1", false));
  EXPECT_TRUE(iniGet("t2", false));
  EXPECT_TRUE(iniGet("t3", false));
  EXPECT_FALSE(iniGet("f1", true));
  EXPECT_FALSE(iniGet("zero", true));
  EXPECT_TRUE(iniGet("one", false));
  EXPECT_TRUE(iniGet("absent", true));
  EXPECT_FALSE(iniGet("absent", false));
  EXPECT_EQ(iniGet("i1", 0), 12);
  EXPECT_EQ(iniGet("i2", 0), 3);
  EXPECT_EQ(iniGet("neg", 0), -4);
  EXPECT_DOUBLE_EQ(iniGet("d1", 0.0), 1e-3);
  EXPECT_DOUBLE_EQ(iniGet("d2", 0.0), 2.5);
  EXPECT_EQ(iniGet("absent", 7), 7);
  // Values that do not parse fall back to the default rather than to zero.
  EXPECT_EQ(iniGet("bad", 7), 7);
  EXPECT_EQ(iniGet("empty", 2.5), 2.5);
  EXPECT_EQ(iniGet("empty", "d"), "");
  EXPECT_TRUE(iniGet("word", true));
  EXPECT_FALSE(iniGet("word", false));
  iniMap().clear();
}

// iniGet imbues the classic locale, so '.' stays the decimal point whatever the global locale is.
TEST(IniGet, NumbersIgnoreACommaDecimalLocale) {
  std::locale previous;
  try {
    previous = std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::exception&) {
    // Without that locale installed, a synthetic one with ',' as separator.
    struct Comma : std::numpunct<char> {
      char do_decimal_point() const override { return ','; }
    };
    // The locale owns the facet allocated with new and deletes it when the last locale that uses
    // it goes.
    previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  }
  iniMap() = {{"d", "0.25"}};
  const double value = iniGet("d", 0.0);
  // Restored before checking, so that later tests run in the locale they had before.
  std::locale::global(previous);
  EXPECT_EQ(value, 0.25);
  iniMap().clear();
}

}  // namespace
