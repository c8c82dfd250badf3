/*
 * Tests kcli::Parser end to end: each case builds a fresh parser with one option of every kind and
 * operands, runs it on an argument list, and checks the values bound, the status returned and what
 * reached standard output and standard error. Option spellings, "--", repeated options, the error
 * messages with status 2, and help and version with status 0 are covered.
 */
#include "base/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/capture.h"

namespace {

// A parser with a number, a whole number, a text, a flag and operands, run on
// `args`; what it printed and the status it ended with, if any.
struct Parsed {
  // Empty when the tool goes on, 0 after --help or --version, 2 after an error.
  std::optional<int> status;
  std::string out, err;
  // Defaults differ from every value a case sets, so a test can tell an option that was never
  // taken, as after "--".
  double number = 1;
  int whole = 2;
  std::string text = "t";
  bool flag = false;
  std::vector<std::string> operands;
};

// The tool name is put in front as argv[0], which the parser skips; only the parse itself runs
// under the output capture.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  kcli::Parser parser("korvid-x", "usage: korvid-x [options] FILE...", "Does x.");
  parser.number("--number", p.number, kcli::Range::any(), "a number");
  parser.whole("-w,--whole", p.whole, 0, 100, "a whole number");
  parser.text("--text", p.text, "a text");
  parser.app.add_flag("--flag", p.flag, "a flag");
  parser.app.add_option("FILE", p.operands, "files");
  args.insert(args.begin(), "korvid-x");
  std::vector<const char*> argv;
  // The c_str pointers stay valid because args is not changed after the insertion and outlives the
  // parse.
  for (const std::string& a : args) argv.push_back(a.c_str());
  korvid_testing::OutputCapture capture;
  p.status = parser.parse(static_cast<int>(argv.size()), argv.data());
  p.out = capture.out();
  p.err = capture.err();
  return p;
}

TEST(CommandLine, ValuesJoinedOrSeparateAnywhere) {
  // Three orders and spellings of the same values; in the third, whole is set to 7 and then by
  // "-w10", so the last value wins and gives 10, while in the first two "010" must read as ten,
  // not eight.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"a", "--number", "-2.5", "b", "--whole", "010", "--text", "x y", "--flag"},
           {"a", "--number=-2.5", "b", "--whole=010", "--text=x y", "--flag"},
           {"--whole", "7", "a", "-w10", "--number", "-2.5", "b", "--flag", "--text", "x y"}}) {
    const Parsed p = parse(args);
    EXPECT_FALSE(p.status) << p.err;
    EXPECT_DOUBLE_EQ(p.number, -2.5);
    // Decimal, and the last of a repeated option counts.
    EXPECT_EQ(p.whole, 10);
    EXPECT_EQ(p.text, "x y");
    EXPECT_TRUE(p.flag);
    EXPECT_EQ(p.operands, (std::vector<std::string>{"a", "b"}));
  }
  // After "--", even "--number" and a lone "-" are operands, so number keeps its default of 1.
  const Parsed dashes = parse({"--", "--number", "-"});
  EXPECT_FALSE(dashes.status) << dashes.err;
  EXPECT_EQ(dashes.operands, (std::vector<std::string>{"--number", "-"}));
  EXPECT_DOUBLE_EQ(dashes.number, 1);
}

// Every case must end with status 2, an error line starting with the message, the hint at --help,
// and nothing on standard output.
TEST(CommandLine, ErrorsNameTheOptionAndEndWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus", "a"}, "unknown option --bogus"},
      {{"a", "--bogus=3"}, "unknown option --bogus"},
      {{"--number", "abc"}, "--number: \"abc\" is not a number; expected a finite number"},
      {{"--number=nan"}, "--number: \"nan\" is not a number"},
      {{"--number=1e999"}, "--number: \"1e999\" is not a number"},
      {{"--number=0x10"}, "--number: \"0x10\" is not a number"},
      {{"--whole=101"}, "--whole: \"101\" is out of range; expected a whole number from 0 to 100"},
      {{"--whole=2.5"}, "--whole: \"2.5\" is not a whole number"},
      {{"--whole"}, "--whole"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.status) << c.args[0];
    EXPECT_EQ(*p.status, 2) << c.args[0];
    // rfind with position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(p.err.rfind("[korvid-x error] " + c.message, 0), 0u) << p.err;
    EXPECT_NE(p.err.find("\nrun korvid-x --help for usage\n"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

TEST(CommandLine, HelpAndVersionEndWithStatusZero) {
  // Help wins even with an operand before it and an unknown option after it.
  const Parsed help = parse({"a", "--help", "--bogus"});
  ASSERT_TRUE(help.status);
  EXPECT_EQ(*help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: korvid-x [options] FILE...\n\nDoes x.\n", 0), 0u) << help.out;
  // X, N and TEXT are the helpers' default type names; "FILE ..." shows that the operand takes
  // more than one value.
  for (const char* option : {"--number X", "-w,--whole N", "--text TEXT", "--flag", "FILE ..."}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
  }
  const Parsed version = parse({"--version"});
  ASSERT_TRUE(version.status);
  EXPECT_EQ(*version.status, 0);
  // Version prints the tool name, a space and KORVID_VERSION on one line.
  EXPECT_EQ(version.out, std::string("korvid-x ") + KORVID_VERSION + "\n");
}

}  // namespace
