#include "image_input/video_source.h"

#include <gtest/gtest.h>

#include "image_input/test_media.h"
#include "testing/capture.h"
#include "testing/subprocess.h"

// The capture back-ends that OpenCV's video reader probes (GStreamer,
// libgphoto2's port drivers) keep allocations until exit and are unloaded
// before it, so that no suppression can name them: this process runs
// without the leak check, as the frame loop demo does.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace ImageHelper {
namespace {

using image_input_testing::RecordingProcessor;
using korvid_testing::fatalLine;
using korvid_testing::TempDir;

class VideoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    path_ = dir_.file("clip.avi");
    ASSERT_TRUE(image_input_testing::writeVideo(path_, 6));
  }
  std::shared_ptr<ImageSource_Video> open(const std::string& path) {
    return std::dynamic_pointer_cast<ImageSource_Video>(createImageSource("video://" + path));
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(VideoSourceTest, OpensHeldOnFrameZeroWithTheContainerCount) {
  testing::internal::CaptureStdout();
  {
    auto video = open(path_);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->name(), "ImageSource_Video");
    EXPECT_EQ(video->frameCount, 6);
    EXPECT_EQ(video->frameIndex, 0);
    EXPECT_EQ(image_input_testing::numberOf(video->cache), 0);
    EXPECT_TRUE(video->pause);
    EXPECT_TRUE(video->loop);
    EXPECT_EQ(video->dir, dir_.path() + "/");
    EXPECT_FALSE(video->done());
    video->printInfo();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ImageSource_Video] open video from: " + path_ +
                "\n"
                "[ImageSource_Video] INFO:\n"
                ">>> #frame = 6\n"
                ">>> current frame @ 0\n"
                ">>> frame size = 160x120\n"
                "[ImageSource_Video] video closed.\n");
}

// How a run goes: frames kept in the file, loop and pause at the start, and
// field changes made after a given number of frames.
struct PlaybackCase {
  const char* label;
  int keep;  // frames left in the file (of 10 written); 10 = untouched
  bool loop;
  bool pause;
  std::vector<std::pair<std::size_t, std::pair<const char*, bool>>> changes;
  std::vector<int> numbers;
  int truncationMessages;
};

class VideoPlaybackTest : public ::testing::TestWithParam<PlaybackCase> {};

TEST_P(VideoPlaybackTest, DeliversTheExpectedFrames) {
  const PlaybackCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("clip.avi");
  ASSERT_TRUE(image_input_testing::writeVideo(path, 10));
  if (c.keep < 10) {
    ASSERT_TRUE(image_input_testing::truncateAviAfterFrames(path, c.keep));
  }

  testing::internal::CaptureStdout();
  auto video = std::dynamic_pointer_cast<ImageSource_Video>(createImageSource("video://" + path));
  ASSERT_TRUE(video);
  RecordingProcessor processor;
  for (const auto& change : c.changes) {
    const std::string field = change.second.first;
    const bool value = change.second.second;
    processor.actions[change.first] = [&video, field, value] {
      (field == "loop" ? video->loop : video->pause) = value;
    };
  }
  EXPECT_NO_THROW(video->run(&processor, -1, false, c.pause, c.loop, false));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(processor.numbers, c.numbers);
  // The number the source gives each frame is the one drawn into it.
  EXPECT_EQ(processor.sourceNumbers, std::vector<long>(c.numbers.begin(), c.numbers.end()));
  EXPECT_TRUE(processor.keys.empty()) << "no key is read without a window";
  int messages = 0;
  const std::string message =
      "[ImageSource_Video] capture error @ frame=" + std::to_string(c.keep) +
      ", remove the rest.\n";
  for (auto at = out.find(message); at != std::string::npos; at = out.find(message, at + 1)) {
    ++messages;
  }
  EXPECT_EQ(messages, c.truncationMessages) << out;
  if (c.truncationMessages > 0) {
    EXPECT_EQ(video->frameCount, c.keep);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    VideoPlaybackTest,
    ::testing::Values(
        PlaybackCase{
            "NoLoopEndsAfterTheLastFrame", 10, false, false, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        PlaybackCase{"LoopRewindsToFrameZero",
                     10,
                     true,
                     false,
                     {{13, {"loop", false}}},
                     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                     0},
        // Pausing while frame 1 is shown holds frame 2, which was read ahead.
        PlaybackCase{"PauseHoldsTheFrameReadAhead",
                     10,
                     false,
                     false,
                     {{2, {"pause", true}}, {5, {"pause", false}}},
                     {0, 1, 2, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9},
                     0},
        PlaybackCase{"StartsPausedUntilReleased",
                     10,
                     false,
                     true,
                     {{3, {"pause", false}}},
                     {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                     0},
        // The header claims 10 frames, the file holds 4: the count is cut
        // once and, without loop, the video ends there; played again, its
        // frames would join a map twice.
        PlaybackCase{"ShortFileWithoutLoopEndsAtTheCut", 4, false, false, {}, {0, 1, 2, 3}, 1},
        // Paused on the last frame that decodes, then released: still once.
        PlaybackCase{"ShortFilePausedAtTheCutEndsThere",
                     4,
                     false,
                     false,
                     {{3, {"pause", true}}, {5, {"pause", false}}},
                     {0, 1, 2, 3, 3, 3},
                     1},
        PlaybackCase{"ShortFileWithLoopKeepsTheCutCount",
                     4,
                     true,
                     false,
                     {{10, {"loop", false}}},
                     {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
                     1}),
    [](const ::testing::TestParamInfo<PlaybackCase>& info) { return info.param.label; });

TEST_F(VideoSourceTest, ZeroFrameCountIsDoneBeforeTheFirstFrame) {
  testing::internal::CaptureStdout();
  auto video = open(path_);
  ASSERT_TRUE(video);
  video->frameCount = 0;
  RecordingProcessor processor;
  video->run(&processor, -1, false, false, true, false);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(processor.numbers.empty());
}

TEST_F(VideoSourceTest, OpenErrorsAreFatal) {
  int status = 0;
  EXPECT_EQ(fatalLine([this] { open(dir_.file("missing.avi")); }, &status),
            "[ImageSource_Video error] failed to open!");
  EXPECT_EQ(status, -1);
  ASSERT_TRUE(image_input_testing::truncateAviAfterFrames(path_, 0));
  EXPECT_EQ(fatalLine([this] { open(path_); }),
            "[ImageSource_Video] capture error @ frame=0, exit!");
}

TEST(CameraSource, MissingDeviceIsFatal) {
  EXPECT_EQ(fatalLine([] { createImageSource("camera://99"); }),
            "[ImageSource_Camera error] failed to open!");
}

TEST(CameraSpec, ParsesDeviceAndParameters) {
  struct Case {
    const char* spec;
    const char* device;
    int index, width, height, fps;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"", "", 0, 640, 480, 30, {}},
      {"?", "", 0, 640, 480, 30, {}},
      {"0", "0", 0, 640, 480, 30, {}},
      {"1?w=1280?h=720?f=15", "1", 1, 1280, 720, 15, {}},
      {"2?F=5?H=600?W=800", "2", 2, 800, 600, 5, {}},
      {"??3??h=240?", "3", 3, 640, 240, 30, {}},
      {"12abc", "12abc", 12, 640, 480, 30, {}},
      // '&' does not separate parameters: one segment of three parts.
      {"1?w=1280&h=720", "1", 1, 640, 480, 30, {"w=1280&h=720"}},
      {"0?w=", "0", 0, 640, 480, 30, {"w="}},
      {"0?=5?h", "0", 0, 640, 480, 30, {"=5", "h"}},
      // Without a device the first parameter is read as the device.
      {"?w=320", "w=320", 0, 640, 480, 30, {}},
      {"0?x=5?fps=3", "0", 0, 640, 480, 30, {}},
  };
  for (const Case& c : cases) {
    const CameraSpec parsed = parseCameraSpec(c.spec);
    EXPECT_EQ(parsed.device, c.device) << c.spec;
    EXPECT_EQ(parsed.index, c.index) << c.spec;
    EXPECT_EQ(parsed.width, c.width) << c.spec;
    EXPECT_EQ(parsed.height, c.height) << c.spec;
    EXPECT_EQ(parsed.fps, c.fps) << c.spec;
    EXPECT_EQ(parsed.ignored, c.ignored) << c.spec;
  }
}

}  // namespace
}  // namespace ImageHelper
