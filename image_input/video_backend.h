// The video reader behind a narrow interface. OpenCV's video capture links
// FFmpeg, GStreamer and their codecs, about a hundred shared libraries whose
// loading costs every process a tenth of a second of processor time at start.
// It therefore lives in a module of its own (korvid-video.so, built from
// video_module.cpp) that video_capture.cpp loads the first time a video or a
// camera is opened; tools that never read one never load it.
//
// Both sides are built together in one tree with one compiler, so the
// interface is a plain C++ class; the version below is bumped whenever it
// changes, so that a stale module is refused with a message.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace ImageHelper {

class VideoBackend {
 public:
  virtual ~VideoBackend() = default;
  // The calls of cv::VideoCapture that the sources make, with its meaning.
  virtual bool openFile(const std::string& path) = 0;
  virtual bool openCamera(int index) = 0;
  virtual bool isOpened() const = 0;
  virtual bool read(cv::Mat& frame) = 0;
  virtual bool set(int property, double value) = 0;
  virtual double get(int property) const = 0;
  virtual void release() = 0;
};

// What the module exports, as extern "C" functions of these names.
constexpr int kVideoBackendVersion = 1;
using VideoBackendVersionFn = int (*)();
using VideoBackendCreateFn = VideoBackend* (*)();
constexpr const char kVideoBackendVersionSymbol[] = "korvid_video_backend_version";
constexpr const char kVideoBackendCreateSymbol[] = "korvid_video_backend_create";

}  // namespace ImageHelper
