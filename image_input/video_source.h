// Sources on OpenCV's video capture: a video file played frame by frame, and a
// live camera whose device and requested resolution come from the URL.
#pragma once

#include <string>
#include <vector>

#include "image_input/image_source.h"
#include "image_input/video_capture.h"

namespace ImageHelper {

// Plays a video file. Starts held on frame 0 (the base's `pause`). The frame
// count comes from the container; when a read fails before that count, the
// count is cut to the frames that could be read, and the video ends there
// (`loop` off) or plays on from frame 0 (`loop` on).
// Throws klog::Fatal when the file or its first frame cannot be read, or the
// video reader cannot be loaded.
class ImageSource_Video : public ImageSource {
 public:
  explicit ImageSource_Video(const std::string& path);
  ~ImageSource_Video() override;

  bool done() override { return frameIndex >= frameCount; }
  void grab(cv::Mat& frame) override;
  std::string name() override { return "ImageSource_Video"; }
  void printInfo() override;
  bool grabbedFrameNumber(long& number) const override {
    number = delivered;
    return delivered >= 0;
  }

  VideoCapture capture;
  cv::Mat cache;       // frame `frameIndex`, read ahead: what the next grab delivers
  int frameCount = 0;  // from the container, lowered when a read fails earlier
  int frameIndex = 0;
  long delivered = -1;  // the frame the last grab delivered
};

// Reads the frames of a video file once, in order: for tools that go through
// a recording instead of playing it.
class VideoFrameReader {
 public:
  // False, with `error` saying so, when the file cannot be opened as a video
  // or the video reader cannot be loaded.
  bool open(const std::string& path, std::string& error);
  // The next frame (8-bit colour, as the capture decodes it); false once no
  // frame can be read, at the end of the file or at a frame that cannot be
  // decoded.
  bool next(cv::Mat& frame);
  void close();
  // The number of frames next() has delivered since open().
  int framesRead() const { return framesRead_; }
  // Why the last open() failed when it was the video reader that could not
  // be loaded; empty otherwise.
  const std::string& loadError() const { return capture_.loadError(); }

 private:
  VideoCapture capture_;
  int framesRead_ = 0;
};

// A camera URL's rest "index?w=W?h=H?f=F" taken apart. Parameters are
// introduced by '?' only; a segment that is not exactly "key=value" is listed
// in `ignored`, a key other than w/W, h/H, f/F is dropped silently.
struct CameraSpec {
  std::string device;  // first non-empty segment, empty when there is none
  int index = 0;       // `device` read like atoi (0 without leading digits)
  int width = 640;
  int height = 480;
  int fps = 30;
  std::vector<std::string> ignored;
};

CameraSpec parseCameraSpec(const std::string& spec);

// Reads a live camera. Starts live (`pause` false); while paused it freezes
// the first frame read after the pause began. Throws klog::Fatal when the
// device cannot be opened, the video reader cannot be loaded, or a live read
// fails.
class ImageSource_Camera : public ImageSource {
 public:
  explicit ImageSource_Camera(const std::string& spec);
  ~ImageSource_Camera() override;

  // A camera ends only by a quit key or an interrupt.
  bool done() override { return quit; }
  void grab(cv::Mat& frame) override;
  std::string name() override { return "ImageSource_Camera"; }
  void printInfo() override;
  bool grabbedFrameNumber(long& number) const override {
    number = delivered;
    return delivered >= 0;
  }

  VideoCapture capture;
  cv::Mat cache;  // the frozen frame while `pause` is set; empty otherwise
  bool quit = false;
  long framesRead = 0;  // frames read from the device
  long delivered = -1;  // the number of the frame the last grab delivered
};

}  // namespace ImageHelper
