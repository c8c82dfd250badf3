// Test support for the image sources: small images and videos whose frames
// carry their number in the blue channel, so a test can tell which frame a
// source delivered from the pixels alone.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_input/image_source.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVID_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KORVID_TEST_ASAN 1
#endif
#ifdef KORVID_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace image_input_testing {

// In the sanitizer build: the capture and GUI back-ends (libusb, GStreamer
// plugins, Qt) keep allocations until the process ends, which the leak check
// would report when a fatal error or the end of a window run exits. They are
// not ours, so allocations from here on are not counted.
inline void ignoreLeaksFromHere() {
#ifdef KORVID_TEST_ASAN
  __lsan_disable();
#endif
}

// Blue value of frame `number`; 20 apart so that JPEG compression of a flat
// colour cannot blur one number into the next.
inline int blueOf(int number) { return 10 + 20 * number; }

// The frame number a frame was made with, or -1 for an empty frame.
inline int numberOf(const cv::Mat& frame) {
  if (frame.empty()) return -1;
  return static_cast<int>(std::lround((cv::mean(frame)[0] - 10.0) / 20.0));
}

// A flat colour with seeded noise of +-8 on top: the noise averages out of the
// mean but keeps compressed video frames a few kilobytes large, so that the
// frame data, not the container header, dominates the file size.
inline cv::Mat frameWithNumber(int number, cv::Size size = cv::Size(64, 48)) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar(blueOf(number), 128, 200));
  cv::Mat noise(size, CV_16SC3);
  cv::RNG rng(1234 + number);
  rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(-8), cv::Scalar::all(9));
  cv::Mat sum;
  cv::add(frame, noise, sum, cv::noArray(), CV_8UC3);
  return sum;
}

inline bool writeImage(const std::string& path, int number) {
  return cv::imwrite(path, frameWithNumber(number));
}

// An MJPG AVI with `count` frames of 160 by 120 pixels at 10 frames per second.
inline bool writeVideo(const std::string& path, int count) {
  const cv::Size size(160, 120);
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, size);
  if (!writer.isOpened()) return false;
  for (int i = 0; i < count; ++i) writer.write(frameWithNumber(i, size));
  writer.release();
  return true;
}

// Cuts an AVI right after its first `keep` frame chunks, leaving the header
// (which still claims the original frame count) intact. Returns false when the
// file has no "movi" list or fewer chunks.
inline bool truncateAviAfterFrames(const std::string& path, int keep) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string::size_type movi = bytes.find("movi");
  if (movi == std::string::npos) return false;
  std::size_t at = movi + 4;
  for (int i = 0; i < keep; ++i) {
    if (at + 8 > bytes.size()) return false;
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);  // RIFF sizes are little endian
    at += 8 + size + (size & 1u);
  }
  if (at > bytes.size()) return false;
  std::filesystem::resize_file(path, at);
  return true;
}

// Records the number of every frame it is given, every key, the file and
// set size a set of files names for each frame, and every pass end. `actions`
// runs a step after the frame with that (1-based) count has been recorded,
// e.g. to pause the source; a loop that runs past `maxFrames` is stopped by
// an exception so that a fault cannot hang the test. The pass end numbered
// `stopAtPassEnd` (1-based; 0 never) ends the loop.
struct RecordingProcessor : ImageHelper::ImageSource::Processor {
  std::vector<int> numbers;
  std::vector<int> keys;
  std::vector<std::string> events;
  std::vector<std::string> files;   // "<path> <set size>"
  std::vector<long> sourceNumbers;  // the numbers a source of frames gave them
  std::map<std::size_t, std::function<void()>> actions;
  std::size_t maxFrames = 200;
  int passEnds = 0;
  int stopAtPassEnd = 0;

  void frameFile(const std::string& path, int setSize) override {
    files.push_back(path + " " + std::to_string(setSize));
    events.push_back("file " + files.back());
  }
  void frameNumber(long number) override { sourceNumbers.push_back(number); }
  bool passEnded() override {
    events.push_back("pass end");
    return ++passEnds != stopAtPassEnd;
  }

  void processFrame(cv::Mat& frame) override {
    numbers.push_back(numberOf(frame));
    events.push_back("process " + std::to_string(numbers.back()));
    const auto action = actions.find(numbers.size());
    if (action != actions.end()) action->second();
    if (numbers.size() >= maxFrames) throw std::runtime_error("the frame loop does not end");
  }
  void handleKey(char key) override {
    keys.push_back(key);
    events.push_back("key " + std::to_string(key));
  }
};

}  // namespace image_input_testing
