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

extern char** environ;

namespace {

using korvid_testing::splitLines;
using korvid_testing::TempDir;

std::string findExecutable(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& folder : ImageHelper::split(path ? path : "/usr/bin:/bin", ':')) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `done` every 20 ms for up to `seconds`.
template <typename Done>
bool waitUntil(Done done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    sleepMs(20);
  }
  return true;
}

// A child process whose standard output and error go to temporary files that
// can be read while it runs. Killed when still running at destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    char outName[] = "/tmp/korvid_window_outXXXXXX";
    char errName[] = "/tmp/korvid_window_errXXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    outPath_ = outName;
    errPath_ = errName;
    pid_ = fork();
    if (pid_ == 0) {
      const int nullFd = open("/dev/null", O_RDONLY);
      dup2(nullFd, 0);
      dup2(outFd, 1);
      dup2(errFd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<char*> envs;
      for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
      envs.push_back(nullptr);
      execve(args[0], args.data(), envs.data());
      _exit(127);
    }
    close(outFd);
    close(errFd);
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return korvid_testing::readWholeFile(outPath_); }
  std::string err() const { return korvid_testing::readWholeFile(errPath_); }

  bool running() {
    if (exited_) return false;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return false;
  }

  // The exit status, or -1000 when the child did not end within `seconds`.
  int wait(double seconds) {
    if (!waitUntil([this] { return !running(); }, seconds)) return -1000;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1000;
  std::string outPath_;
  std::string errPath_;
};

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
  static void SetUpTestSuite() {
    xdotool_ = findExecutable("xdotool");
    const std::string xvfb = findExecutable("Xvfb");
    if (xdotool_.empty() || xvfb.empty()) {
      skipReason_ =
          "Xvfb (package xvfb) or xdotool is missing: the window tests need a virtual X server "
          "and real key events";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      skipReason_ = "no pipe for Xvfb";
      return;
    }
    // -displayfd lets Xvfb pick a free display and report its number, so
    // tests running in parallel never collide. -noreset: the server would
    // otherwise reset whenever its last client (an xdotool call between two
    // demos) disconnects, refusing connections for a moment.
    xvfbPid_ = fork();
    if (xvfbPid_ == 0) {
      close(fds[0]);
      const int nullFd = open("/dev/null", O_RDWR);
      dup2(nullFd, 0);
      dup2(nullFd, 1);
      dup2(nullFd, 2);
      const std::string fd = std::to_string(fds[1]);
      execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset",
            "-screen", "0", "800x600x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      skipReason_.clear();
      startError_ = "Xvfb did not report its display";
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  static void TearDownTestSuite() {
    if (xvfbPid_ > 0) {
      kill(xvfbPid_, SIGTERM);
      waitpid(xvfbPid_, nullptr, 0);
      xvfbPid_ = -1;
    }
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(startError_.empty()) << startError_;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(image_input_testing::writeImage(photos_.file(std::to_string(i) + ".png"), i));
    }
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    }
    env.push_back("DISPLAY=" + display_);
    return env;
  }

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
          const auto result = korvid_testing::runProcess({xdotool_, "search", "--name", "^frame$"},
                                                         ".", environment());
          const auto ids = splitLines(result.out);
          if (ids.empty()) return false;
          window_ = ids.back();
          return true;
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
    korvid_testing::runProcess({xdotool_, "key", "--window", window_, keyName}, ".", environment());
    EXPECT_TRUE(waitUntil([&] { return Trace(child.out()).keyCount(code) > before; }, 5))
        << "key " << keyName << " was not seen\n"
        << child.out();
  }

  static std::string xdotool_;
  static std::string display_;
  static std::string skipReason_;
  static std::string startError_;
  static pid_t xvfbPid_;
  TempDir photos_;
  std::string window_;
};

std::string FrameLoopWindowTest::xdotool_;
std::string FrameLoopWindowTest::display_;
std::string FrameLoopWindowTest::skipReason_;
std::string FrameLoopWindowTest::startError_;
pid_t FrameLoopWindowTest::xvfbPid_ = -1;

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

}  // namespace
