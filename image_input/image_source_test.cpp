/*
 * Tests the frame loop of ImageSource through two fake sources that log every call into the
 * processor's event list, so the order of done, grab, file, process and pass-end calls can be
 * checked exactly. The key-wait pacing is checked apart from the loop. Death and fatal-error tests
 * cover Ctrl+C and a missing X display. URLs without a known scheme are checked to yield no
 * source.
 */
#include "image_input/image_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <limits>

#include "image_input/test_media.h"
#include "testing/capture.h"

namespace ImageHelper {
namespace {

using image_input_testing::RecordingProcessor;
using korvid_testing::fatalLine;

// A source of `count` numbered frames that logs every call into the same
// event list as the processor, so the order of the calls can be checked.
class NumberedSource : public ImageSource {
 public:
  // `events_` holds a reference, so the vector passed in must outlive the source.
  NumberedSource(int count, std::vector<std::string>& events) : count_(count), events_(events) {}
  bool done() override {
    events_.push_back("done");
    // With a count of 0 this is true on the first call, so run returns before any grab.
    return next_ >= count_;
  }
  void grab(cv::Mat& frame) override {
    events_.push_back("grab " + std::to_string(next_));
    frame = image_input_testing::frameWithNumber(next_);
    // `run` stores its pause argument before the first grab, so a paused run keeps delivering
    // frame 0.
    if (!pause) ++next_;
  }
  std::string name() override { return "NumberedSource"; }

 private:
  int count_;
  int next_ = 0;
  std::vector<std::string>& events_;
};

// A looping set of `count` numbered files, as a photo set plays them: each
// grab names its file, and moving on past the last one ends a pass.
class NumberedFiles : public ImageSource {
 public:
  NumberedFiles(int count, std::vector<std::string>& events) : count_(count), events_(events) {}
  bool done() override { return false; }
  void grab(cv::Mat& frame) override {
    events_.push_back("grab " + std::to_string(next_));
    frame = image_input_testing::frameWithNumber(next_);
    grabbed_ = next_;
    // Wrapping to 0 raises the pass count, which run sees as a change in completedPasses across
    // this grab and reports to the processor after the frame is processed.
    if (!pause && ++next_ == count_) {
      next_ = 0;
      ++passes_;
    }
  }
  std::string name() override { return "NumberedFiles"; }
  bool grabbedFile(std::string& path, int& setSize) const override {
    path = "f" + std::to_string(grabbed_);
    setSize = count_;
    return true;
  }
  long completedPasses() const override { return passes_; }

 private:
  int count_;
  int next_ = 0;
  // -1 until the first grab.
  int grabbed_ = -1;
  long passes_ = 0;
  std::vector<std::string>& events_;
};

TEST(FrameLoop, NamesEachFrameFileAndReportsPassEndsUntilTheProcessorStops) {
  RecordingProcessor processor;
  processor.stopAtPassEnd = 2;
  NumberedFiles source(2, processor.events);
  // This source is never done, so only the processor's answer at a pass end can stop the loop;
  // with stopAtPassEnd 2 it stops after the second "pass end".
  source.run(&processor, -1, false, false, true, false);
  EXPECT_EQ(processor.events,
            (std::vector<std::string>{"grab 0", "file f0 2", "process 0", "grab 1", "file f1 2",
                                      "process 1", "pass end", "grab 0", "file f0 2", "process 0",
                                      "grab 1", "file f1 2", "process 1", "pass end"}));
}

TEST(FrameLoop, WithoutWindowProcessesEveryFrameAndReadsNoKey) {
  RecordingProcessor processor;
  NumberedSource source(3, processor.events);
  source.run(&processor, -1, false, false, true, false);
  // done is asked once before the loop and once after each frame: 3 frames give 4 "done" events,
  // the last one true.
  EXPECT_EQ(processor.events,
            (std::vector<std::string>{"done", "grab 0", "process 0", "done", "grab 1", "process 1",
                                      "done", "grab 2", "process 2", "done"}));
  EXPECT_FALSE(source.display);
  EXPECT_FALSE(source.pause);
}

TEST(FrameLoop, StoresItsArgumentsAndReturnsAtOnceWhenDone) {
  RecordingProcessor processor;
  NumberedSource source(0, processor.events);
  source.pause = false;
  source.loop = false;
  // The pause and loop fields set above are overwritten by run's arguments even though no frame is
  // grabbed.
  source.run(&processor, 30, true, true, true, false);
  EXPECT_EQ(processor.events, std::vector<std::string>{"done"});
  EXPECT_TRUE(source.pause);
  EXPECT_TRUE(source.loop);
}

TEST(FrameLoop, NullProcessorIsAllowed) {
  std::vector<std::string> events;
  NumberedSource source(2, events);
  source.run(nullptr, -1, false, false, true, false);
  EXPECT_EQ(events.back(), "done");
  // done, grab 0, done, grab 1, done: with no processor, no file or process events are logged.
  EXPECT_EQ(events.size(), 5u);
}

TEST(FrameLoop, VerbosePrintsTheProcessDuration) {
  RecordingProcessor processor;
  NumberedSource source(2, processor.events);
  testing::internal::CaptureStdout();
  source.run(&processor, -1, true, false, true, false);
  const std::string out = testing::internal::GetCapturedStdout();
  // One duration line per frame, for the 2 frames.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.rfind("[ImageSource::run] process duration = ", 0), 0u) << out;
  EXPECT_NE(out.find(" ms\n"), std::string::npos) << out;
}

TEST(KeyWait, PacesToThePeriodWithAMinimumOfEightMilliseconds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool camera;
    double period;
    double dt;
    int wait;
  };
  // 1000/-1 gives -1000 - 2 = -1002, raised to 8; 1000 - 0.4 = 999.6 truncates to 999; 1000/0 is
  // infinite and 1e12 exceeds INT_MAX, so both give 0; a camera gets 8 even with an infinite
  // period.
  const Case cases[] = {
      {false, 1000.0 / -1, 2.0, 8},                          // live default: as fast as possible
      {false, 100.0, 30.0, 70},                              // 10 fps
      {false, 100.0, 95.0, 8},                               // slower than the period
      {false, 1000.0, 0.4, 999},                             // truncated toward zero
      {false, 1000.0 / 0.0, 5.0, 0},                         // fps 0: wait for a key without limit
      {false, nan, 5.0, 0},          {false, 1e12, 0.0, 0},  // beyond an int: as good as unbounded
      {true, 1000.0 / 30, 1.0, 8},   {true, inf, 1.0, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyWaitMs(c.camera, c.period, c.dt), c.wait)
        << "camera " << c.camera << " period " << c.period << " dt " << c.dt;
  }
}

// Ctrl+C only raises a flag; without a window the loop looks at it after
// every frame and ends the process with status 2 without finishing anything.
TEST(FrameLoop, InterruptEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto interruptedRun = [] {
    dup2(2, 1);  // the death test matches standard error only
    std::vector<std::string> events;
    NumberedSource source(1000, events);
    RecordingProcessor processor;
    // Without a window and with interruptEndsLoop false, the raised flag ends the process after
    // this frame, so neither the next action nor the line after run may print.
    processor.actions[3] = [] { std::raise(SIGINT); };
    // Standard output now goes to standard error, so this line or "run returned" would follow the
    // fatal message and break the match anchored by $.
    processor.actions[4] = [] { std::cout << "processed after the interrupt" << std::endl; };
    source.run(&processor, -1, false, false, true, false);
    std::cout << "run returned" << std::endl;
  };
  EXPECT_EXIT(interruptedRun(), ::testing::ExitedWithCode(2),
              "\nUser interrupt by Ctrl\\+C, exit!\n$");
}

TEST(FrameLoop, NoDisplayIsAClearFatalError) {
  const auto runWithDisplay = [](const char* display) {
    if (display == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display, 1);
    }
    std::vector<std::string> events;
    NumberedSource source(3, events);
    RecordingProcessor processor;
    // display is true, so run must open a window and fails before any frame.
    source.run(&processor, -1, false, false, true, true);
  };
  // DISPLAY is restored at the end so that later tests see the environment unchanged.
  const char* const before = std::getenv("DISPLAY");
  const std::string saved = before ? before : "";
  int status = 0;
  EXPECT_EQ(fatalLine([&] { runWithDisplay(nullptr); }, &status),
            "[ImageSource::run error] cannot open the window \"frame\": no X display "
            "(DISPLAY is not set), exit!");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(fatalLine([&] { runWithDisplay(":4093"); }),
            "[ImageSource::run error] cannot open the window \"frame\": cannot connect to "
            "the X display \":4093\", exit!");
  if (before) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST(CreateImageSource, RejectsUrlsWithoutAKnownScheme) {
  struct Case {
    const char* url;
    const char* err;
  };
  // "camera:/0" lacks "://"; the scheme is compared case-sensitively, so "Photo" is unknown;
  // "://x" gives an empty scheme.
  const Case cases[] = {
      {"camera:/0", "[ImageSource error] invalid image source url!\n"},
      {"frames.txt", "[ImageSource error] invalid image source url!\n"},
      {"Photo://shots/", "[ImageSource error] unknown url header: Photo\n"},
      {"://x", "[ImageSource error] unknown url header: \n"},
      {"rtsp://host/stream", "[ImageSource error] unknown url header: rtsp\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const ImageSourcePtr source = createImageSource(c.url);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.url;
    EXPECT_FALSE(source) << c.url;
  }
}

}  // namespace
}  // namespace ImageHelper
