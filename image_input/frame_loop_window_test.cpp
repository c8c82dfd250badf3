// The frame loop with a real window: frame_loop_demo runs under a private
// Xvfb server and gets real key events from xdotool, sent to the window
// "frame". The demo prints "frame <blue>" per processed frame and "key <code>"
// per key, which is what these tests follow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image_input/test_media.h"
#include "testing/subprocess.h"
#include "testing/xvfb.h"

namespace {

using korvid_testing::splitLines;
using korvid_testing::TempDir;

using korvid_testing::Child;
using korvid_testing::sleepMs;
using korvid_testing::VirtualDisplay;
using korvid_testing::waitUntil;

// The demo's output taken apart: the frame numbers in order, and for every
// key line the number of frames printed before it.
struct Trace {
  std::vector<int> frames;
  std::vector<std::pair<int, std::size_t>> keys;  // key code, frames before it
  std::vector<std::string> lines;

  explicit Trace(const std::string& out) : lines(splitLines(out)) {
    for (const std::string& line : lines) {
      if (line.rfind("frame ", 0) == 0) {
        frames.push_back(static_cast<int>(std::lround((std::atoi(line.c_str() + 6) - 10) / 20.0)));
      } else if (line.rfind("key ", 0) == 0) {
        keys.emplace_back(std::atoi(line.c_str() + 4), frames.size());
      }
    }
  }
  // Frames printed after the n-th (0-based) line of key `code`.
  std::vector<int> framesAfterKey(int code, int n = 0) const {
    for (const auto& key : keys) {
      if (key.first == code && n-- == 0) {
        return std::vector<int>(frames.begin() + static_cast<long>(key.second), frames.end());
      }
    }
    return {};
  }
  int keyCount(int code) const {
    int count = 0;
    for (const auto& key : keys) count += key.first == code;
    return count;
  }
  bool hasLine(const std::string& text) const {
    for (const std::string& line : lines) {
      if (line == text) return true;
    }
    return false;
  }
};

class FrameLoopWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_->skipReason.empty()) GTEST_SKIP() << display_->skipReason;
    ASSERT_TRUE(display_->error.empty()) << display_->error;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(image_input_testing::writeImage(photos_.file(std::to_string(i) + ".png"), i));
    }
  }

  std::vector<std::string> environment() const { return display_->environment(); }

  // Starts the demo on the three photos (which start held on the first one)
  // and waits until its window exists and it has shown a few frames. Null
  // (with a test failure) when it does not get there.
  std::unique_ptr<Child> launch(const std::vector<std::string>& options = {}) {
    const std::string demo = korvid_testing::builtPath("image_input/frame_loop_demo");
    if (access(demo.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "not built: " << demo;
      return nullptr;
    }
    std::vector<std::string> argv = {demo, "photo://" + photos_.path() + "/"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto child = std::make_unique<Child>(argv, environment());
    const bool found = waitUntil(
        [&] {
          if (!child->running()) return true;
          window_ = display_->findWindow("frame");
          return !window_.empty();
        },
        15);
    const bool shown =
        found &&
        waitUntil([&] { return !child->running() || Trace(child->out()).frames.size() >= 3; }, 10);
    if (!shown || !child->running()) {
      ADD_FAILURE() << "the demo did not come up with its window\n" << child->out() << child->err();
      return nullptr;
    }
    return child;
  }

  // Sends one key to the window and waits until the loop has handed it to
  // the processor (its "key" line is printed).
  void press(Child& child, const std::string& keyName, int code) {
    const int before = Trace(child.out()).keyCount(code);
    display_->key(window_, keyName);
    EXPECT_TRUE(waitUntil([&] { return Trace(child.out()).keyCount(code) > before; }, 5))
        << "key " << keyName << " was not seen\n"
        << child.out();
  }

  static VirtualDisplay* display_;
  TempDir photos_;
  std::string window_;
};

VirtualDisplay* FrameLoopWindowTest::display_ = nullptr;

TEST_F(FrameLoopWindowTest, QuitKeysEndAPausedSource) {
  const std::pair<const char*, int> keys[] = {{"q", 'q'}, {"Escape", 27}};
  for (const auto& key : keys) {
    auto demo = launch();
    ASSERT_TRUE(demo);
    ASSERT_TRUE(demo);
    press(*demo, key.first, key.second);
    EXPECT_EQ(demo->wait(5), 0) << key.first;
    const Trace trace(demo->out());
    EXPECT_EQ(std::set<int>(trace.frames.begin(), trace.frames.end()), std::set<int>{0})
        << "a paused source shows its first image only";
    EXPECT_TRUE(trace.hasLine("run returned")) << demo->out();
    EXPECT_TRUE(trace.hasLine("[ImageSource_Photo] photo album closed.")) << demo->out();
  }
}

TEST_F(FrameLoopWindowTest, EveryShownFrameIsFollowedByOneKeyCall) {
  auto demo = launch({"--all-keys"});
  ASSERT_TRUE(demo);
  press(*demo, "q", 'q');
  EXPECT_EQ(demo->wait(5), 0);
  std::vector<std::string> calls;
  for (const std::string& line : Trace(demo->out()).lines) {
    if (line.rfind("frame ", 0) == 0 || line.rfind("key ", 0) == 0) calls.push_back(line);
  }
  ASSERT_GE(calls.size(), 6u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].substr(0, 4), i % 2 == 0 ? "fram" : "key ") << "call " << i;
  }
  EXPECT_EQ(calls.back(), "key 113");
  EXPECT_EQ(calls[calls.size() - 3], "key -1") << "no key pressed reads as -1";
}

TEST_F(FrameLoopWindowTest, StepDuringPlaybackStopsOneGrabLater) {
  auto demo = launch({"--pause", "0"});
  ASSERT_TRUE(demo);
  ASSERT_TRUE(waitUntil([&] { return Trace(demo->out()).frames.size() >= 10; }, 5));
  press(*demo, "s", 's');
  ASSERT_TRUE(waitUntil([&] { return Trace(demo->out()).framesAfterKey('s').size() >= 6; }, 5));
  const std::vector<int> after = Trace(demo->out()).framesAfterKey('s');
  EXPECT_EQ(std::set<int>(after.begin() + 1, after.end()), std::set<int>{(after.front() + 1) % 3});
  press(*demo, "q", 'q');
  EXPECT_EQ(demo->wait(5), 0);
}

TEST_F(FrameLoopWindowTest, StepShowsExactlyOneMoreImageThenHolds) {
  auto demo = launch();
  ASSERT_TRUE(demo);
  press(*demo, "s", 's');
  ASSERT_TRUE(waitUntil([&] { return Trace(demo->out()).framesAfterKey('s').size() >= 6; }, 5));
  // The step's own iteration still shows the image grabbed before it advanced.
  std::vector<int> after = Trace(demo->out()).framesAfterKey('s');
  EXPECT_EQ(after.front(), 0);
  EXPECT_EQ(std::set<int>(after.begin() + 1, after.end()), std::set<int>{1});

  press(*demo, "s", 's');
  ASSERT_TRUE(waitUntil([&] { return Trace(demo->out()).framesAfterKey('s', 1).size() >= 6; }, 5));
  after = Trace(demo->out()).framesAfterKey('s', 1);
  EXPECT_EQ(after.front(), 1);
  EXPECT_EQ(std::set<int>(after.begin() + 1, after.end()), std::set<int>{2});
  press(*demo, "q", 'q');
  EXPECT_EQ(demo->wait(5), 0);
}

TEST_F(FrameLoopWindowTest, PauseKeyHoldsAndResumesPlayback) {
  auto demo = launch({"--pause", "0"});
  ASSERT_TRUE(demo);
  ASSERT_TRUE(waitUntil([&] { return Trace(demo->out()).frames.size() >= 10; }, 5));
  press(*demo, "p", 'p');
  ASSERT_TRUE(waitUntil([&] { return Trace(demo->out()).framesAfterKey('p').size() >= 8; }, 5));
  std::vector<int> held = Trace(demo->out()).framesAfterKey('p');
  EXPECT_EQ(std::set<int>(held.begin(), held.end()).size(), 1u) << "paused playback holds";

  press(*demo, "p", 'p');
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::vector<int> resumed = Trace(demo->out()).framesAfterKey('p', 1);
        return std::set<int>(resumed.begin(), resumed.end()).size() == 3;
      },
      5))
      << "playback resumes and loops over all three images";
  press(*demo, "q", 'q');
  EXPECT_EQ(demo->wait(5), 0);
}

// Seconds until `count` frames have been shown after the n-th press of
// `code`, or a negative value when that takes longer than `limit` seconds.
double secondsUntilFramesAfterKey(Child& child, int code, int n, std::size_t count, double limit) {
  const auto start = std::chrono::steady_clock::now();
  if (!waitUntil([&] { return Trace(child.out()).framesAfterKey(code, n).size() >= count; },
                 limit)) {
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(FrameLoopWindowTest, EqualsAndMinusChangeThePace) {
  auto demo = launch({"--pause", "0"});
  ASSERT_TRUE(demo);
  // fps -1 + 1 = 0: an unbounded period, so each frame waits for a key.
  press(*demo, "equal", '=');
  ASSERT_GE(secondsUntilFramesAfterKey(*demo, '=', 0, 1, 5), 0);
  sleepMs(400);
  EXPECT_EQ(Trace(demo->out()).framesAfterKey('=').size(), 1u);
  press(*demo, "x", 'x');
  ASSERT_GE(secondsUntilFramesAfterKey(*demo, 'x', 0, 1, 5), 0);
  sleepMs(400);
  EXPECT_EQ(Trace(demo->out()).framesAfterKey('x').size(), 1u) << "one key, one frame";

  // fps 1: the first frame comes at once, the third two seconds later.
  press(*demo, "equal", '=');
  double seconds = secondsUntilFramesAfterKey(*demo, '=', 1, 3, 6);
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 4.0);

  // fps 1 - 1 = 0 is raised back to 1, so frames keep coming once a second
  // instead of waiting for a key.
  press(*demo, "minus", '-');
  seconds = secondsUntilFramesAfterKey(*demo, '-', 0, 3, 6);
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 4.0);

  press(*demo, "q", 'q');
  EXPECT_EQ(demo->wait(5), 0);
}

TEST_F(FrameLoopWindowTest, VerboseHelpLoopAndPauseReportThemselves) {
  auto demo = launch();
  ASSERT_TRUE(demo);
  press(*demo, "v", 'v');
  press(*demo, "h", 'h');
  press(*demo, "l", 'l');
  // Loop is now off: releasing the pause plays the set once and ends the run.
  press(*demo, "p", 'p');
  EXPECT_EQ(demo->wait(5), 0);
  const Trace trace(demo->out());
  EXPECT_EQ(trace.framesAfterKey('p'), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(trace.hasLine("loop=0")) << demo->out();
  EXPECT_TRUE(trace.hasLine("pause=0")) << demo->out();
  EXPECT_TRUE(trace.hasLine("q,Esc: quit")) << demo->out();
  EXPECT_TRUE(trace.hasLine("s: step one frame forward")) << demo->out();
  EXPECT_NE(demo->out().find("[ImageSource::run] process duration = "), std::string::npos);
  EXPECT_TRUE(trace.hasLine("run returned"));
}

TEST_F(FrameLoopWindowTest, CtrlCEndsWithStatusTwoWithoutFinishing) {
  for (const bool unboundedWait : {false, true}) {
    auto demo = launch();
    ASSERT_TRUE(demo);
    ASSERT_TRUE(demo);
    if (unboundedWait) press(*demo, "equal", '=');
    sleepMs(200);
    kill(demo->pid(), SIGINT);
    EXPECT_EQ(demo->wait(5), 2) << "unbounded wait " << unboundedWait;
    const std::string out = demo->out();
    EXPECT_TRUE(Trace(out).hasLine("User interrupt by Ctrl+C, exit!")) << out;
    EXPECT_EQ(out.find("run returned"), std::string::npos);
    EXPECT_EQ(out.find("photo album closed"), std::string::npos);
  }
}

// Without a window (no display needed): a frame limit ends the loop after
// that many frames, and so does Ctrl+C where it is asked to end the loop,
// which then returns to its caller; with a window it ends the process.
TEST(FrameLoopWithoutWindow, AFrameLimitOrCtrlCEndsTheLoop) {
  TempDir dir;
  ASSERT_TRUE(image_input_testing::writeVideo(dir.file("clip.avi"), 4));
  const std::string demo = korvid_testing::builtPath("image_input/frame_loop_demo");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
  }
  const std::vector<std::string> common = {
      demo, "video://" + dir.file("clip.avi"), "--display", "0", "--pause", "0", "--loop", "1"};

  std::vector<std::string> limited = common;
  limited.insert(limited.end(), {"--max-frames", "10"});
  Child bounded(limited, env);
  ASSERT_EQ(bounded.wait(20), 0) << bounded.err();
  EXPECT_EQ(Trace(bounded.out()).frames.size(), 10u) << bounded.out();
  EXPECT_TRUE(
      Trace(bounded.out()).hasLine("[ImageSource::run] stopped after 10 frames (max_frames)"))
      << bounded.out();
  EXPECT_TRUE(Trace(bounded.out()).hasLine("run returned"));

  std::vector<std::string> endless = common;
  endless.insert(endless.end(), {"--interrupt-ends", "1"});
  Child camera(endless, env);
  ASSERT_TRUE(waitUntil([&] { return Trace(camera.out()).frames.size() >= 12; }, 20))
      << camera.out() << camera.err();
  kill(camera.pid(), SIGINT);
  EXPECT_EQ(camera.wait(10), 0) << camera.err();
  EXPECT_NE(camera.out().find("[ImageSource::run] stopped by Ctrl+C after "), std::string::npos)
      << camera.out();
  EXPECT_TRUE(Trace(camera.out()).hasLine("run returned")) << camera.out();
}

}  // namespace
