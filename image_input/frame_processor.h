// The per-frame callback of the frame loop (ImageSource::run), on its own so
// that a processor of frames builds without the sources and the window: the
// `frame_processor` target is this header alone, and needs only OpenCV's core.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace ImageHelper {

class FrameProcessor {
 public:
  // Processes one frame. The frame may be drawn on: the loop shows it after
  // this call, so the drawing is what the user sees.
  virtual void processFrame(cv::Mat& frame) = 0;
  // Called once per displayed frame with the low byte of the key read after
  // the frame was shown, -1 when none was pressed, before the loop applies
  // its own keys. It cannot stop the loop.
  virtual void handleKey(char key) = 0;
  // Sources that play a set of files (photos, list) name the file of every
  // frame before processFrame, with the number of files still in play, so
  // that a processor can tell a photo seen again from a new one.
  virtual void frameFile(const std::string& /*path*/, int /*setSize*/) {}
  // Sources of frames (a video, a camera) number every frame before
  // processFrame: from 0, in the order the source read them; a frame held
  // on screen keeps its number.
  virtual void frameNumber(long /*number*/) {}
  // Called once the frame that ended a pass over a set of files (the last
  // file, when the source moved on past it) has been shown and its key
  // handled. Returning false ends the loop as `q` does; by default the
  // source plays on as its `loop` says.
  virtual bool passEnded() { return true; }
  virtual ~FrameProcessor() = default;
};

}  // namespace ImageHelper
