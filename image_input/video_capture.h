// OpenCV's video capture, loaded from the video module on first use (see
// video_backend.h for why it is a module).
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "image_input/video_backend.h"

namespace ImageHelper {

// Behaves as cv::VideoCapture for the calls it offers. The first open() of
// the process loads the video module; when it cannot be loaded, every open()
// fails and loadError() says why (the module's path and the loader's words).
// Calls other than open() on a capture that is not open do nothing and return
// false or 0, as OpenCV's do.
class VideoCapture {
 public:
  VideoCapture() = default;
  ~VideoCapture();
  VideoCapture(const VideoCapture&) = delete;
  VideoCapture& operator=(const VideoCapture&) = delete;

  bool open(const std::string& path);
  bool open(int cameraIndex);
  bool isOpened() const;
  bool read(cv::Mat& frame);
  bool set(int property, double value);
  double get(int property) const;
  void release();
  // Empty unless the last open() failed because the module could not be
  // loaded.
  const std::string& loadError() const { return loadError_; }

 private:
  bool makeBackend();

  std::unique_ptr<VideoBackend> backend_;
  std::string loadError_;
};

// Where the video module is looked for: $KORVID_VIDEO_MODULE when it is set
// and not empty, otherwise at the place the installation gives it relative
// to the folder of the running executable (bin/../lib/korvid/korvid-video.so
// when installed; the build tree mirrors that layout).
std::string videoModulePath();

}  // namespace ImageHelper
