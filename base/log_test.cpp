#include "base/log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace {

struct Captured {
  std::string out;
  std::string err;
};

template <typename F>
Captured capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Captured c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

void printAllKinds() {
  klog::info("T", "info ", 1.5);
  klog::error("T", "bad ", true);
  klog::errorPlain("T", "capture error, exit!");
  klog::warn("T", "careful");
  klog::debug("T", "detail");
}

TEST(Log, LevelsChooseStreamsAndShapes) {
  struct Case {
    int level;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {0, "[T warn] careful\n", ""},
      {1, "[T warn] careful\n", "[T error] bad 1\n[T] capture error, exit!\n"},
      {2, "[T] info 1.5\n[T warn] careful\n", "[T error] bad 1\n[T] capture error, exit!\n"},
      {3, "[T] info 1.5\n[T warn] careful\n",
       "[T error] bad 1\n[T] capture error, exit!\n[T] detail\n"},
  };
  const int saved = gLogLevel;
  for (const Case& c : cases) {
    gLogLevel = c.level;
    const Captured got = capture(printAllKinds);
    EXPECT_EQ(got.out, c.out) << "level " << c.level;
    EXPECT_EQ(got.err, c.err) << "level " << c.level;
  }
  gLogLevel = saved;
}

TEST(Log, DoublesUseSixSignificantDigits) {
  EXPECT_EQ(klog::concat(1.0 / 3.0, " ", 640.0, " ", 1e-7), "0.333333 640 1e-07");
}

// A record token is the text itself when nothing in it could split the
// record, and a quoted, escaped text otherwise.
TEST(Log, RecordTokensStayOneToken) {
  const std::pair<std::string, std::string> cases[] = {
      {"shots/a.png", "shots/a.png"},
      {"", "\"\""},
      {"a b.png", "\"a b.png\""},
      {"say \"hi\"\\x", "\"say \\\"hi\\\"\\\\x\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("a\x01\x7f") + "\xc3\xa9", "\"a\\x01\\x7f\xc3\xa9\""},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(klog::recordToken(text), token) << text;
}

// Control bytes of what a message quotes (a path, a value) are written as
// \xNN: an error or a warning is always one line and cannot drive the
// terminal. Bytes of UTF-8 letters stay.
TEST(Log, ErrorsAndWarningsEscapeControlBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"map.txt", "map.txt"},
      {"a\nb", "a\\x0ab"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\x7f\t\xc3\xa9", "\\x7f\\x09\xc3\xa9"},
  };
  gLogLevel = 2;
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(klog::printable(text), shown);
    const Captured got = capture([&quoted = text] {
      klog::error("T", "cannot open ", quoted);
      klog::warn("T", quoted);
    });
    EXPECT_EQ(got.err, "[T error] cannot open " + shown + "\n");
    EXPECT_EQ(got.out, "[T warn] " + shown + "\n");
  }
}

TEST(ScopedTimer, PrintsLabelElapsedAndUnit) {
  const std::pair<int, const char*> cases[] = {{1, "s"}, {1000, "ms"}, {7, ""}};
  for (const auto& c : cases) {
    // Not a structured binding: lambdas may capture those only from C++20 on.
    const int factor = c.first;
    const char* const unit = c.second;
    const Captured got = capture([&] {
      gLogLevel = 0;  // timer lines are unconditional
      ScopedTimer timer("[label]", factor);
    });
    gLogLevel = 2;
    const std::regex shape(std::string("\\[label\\] [0-9.e+-]+") + unit + "\n");
    EXPECT_TRUE(std::regex_match(got.out, shape)) << got.out;
  }
}

TEST(InterruptDeathTest, ExitsWithTheSignalNumber) {
  EXPECT_EXIT(
      {
        installInterruptHandler();
        std::raise(SIGINT);
        if (interruptRequested()) exitOnInterrupt();
        std::exit(99);
      },
      ::testing::ExitedWithCode(2), "");
}

TEST(Interrupt, NothingPendingReturns) {
  EXPECT_FALSE(interruptRequested());
  exitOnInterrupt();  // no signal yet: must return
  SUCCEED();
}

}  // namespace
