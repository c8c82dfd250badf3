// The image-source abstraction of the live mode: a source delivers its current
// frame and says when it has run out; its frame loop `run` pulls frames, hands
// them to a per-frame Processor, shows them in the window "frame", paces the
// playback and reacts to single-key commands. `createImageSource` builds a
// source from a URL "scheme://rest".
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "image_input/frame_processor.h"
#include "image_input/image_file.h"
#include "image_input/path_helpers.h"

namespace ImageHelper {

class ImageSource {
 public:
  // The per-frame callback of the frame loop (image_input/frame_processor.h).
  using Processor = FrameProcessor;

  ImageSource() = default;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  // True when no further frame will come.
  virtual bool done() = 0;
  // Puts the current frame into `frame` (a deep copy the caller owns) and
  // advances according to `pause` and `loop`.
  virtual void grab(cv::Mat& frame) = 0;
  // The class name, e.g. "ImageSource_Video".
  virtual std::string name() = 0;
  // A short description of the source at level >= 2.
  virtual void printInfo() {}
  // For sources that play a set of files: the file of the frame the last
  // grab delivered and the number of files in play. False for the others.
  virtual bool grabbedFile(std::string& /*path*/, int& /*setSize*/) const { return false; }
  // For sources of frames (a video, a camera): the number of the frame the
  // last grab delivered, from 0. False for the others.
  virtual bool grabbedFrameNumber(long& /*number*/) const { return false; }
  // How often the source has moved on past its last file; a pass ends with
  // every increase. Sources that are no set of files never end a pass.
  virtual long completedPasses() const { return 0; }

  // The frame loop; returns when Esc or `q` is pressed or the source is done.
  // Stores `pause`, `loop` and `display` in the fields and installs the Ctrl+C
  // handler; after a Ctrl+C the process ends with status 2 once the current
  // key wait returns, without returning here.
  //
  // fps: target frames per second; -1 plays as fast as possible (every frame
  // waits the minimum 8 ms for a key). A camera always waits 8 ms. A frame
  // period that is unbounded (fps 0) waits for a key press per frame.
  // display: show a window and read keys. When no window can be opened (no X
  // display) it throws klog::Fatal.
  // maxFrames and interruptEndsLoop (below) end the loop too.
  // Keys: Esc/q quit, p pause, s step one frame, l loop, = and - change fps,
  // v verbose, h help. `processor` may be null. A set of files names each
  // frame's file to the processor and reports the end of every pass, which
  // may end the loop. Not virtual: a tool that reads frames without showing
  // them (korvid-detect) then links no window library.
  void run(Processor* processor, double fps, bool verbose, bool pause, bool loop, bool display);

  virtual ~ImageSource() = default;

  bool loop = true;     // at the end of the sequence, start again
  bool pause = true;    // keep delivering the same frame
  bool display = true;  // show frames in a window and read keys
  // Frames the loop processes before it returns by itself; 0: no limit.
  long maxFrames = 0;
  // Without a window, Ctrl+C makes the loop return (the flag is cleared, so
  // a second Ctrl+C is a new request) instead of ending the process: a
  // camera that nobody watches has no other end, and its map is still
  // wanted. With a window, or when false, Ctrl+C ends the process.
  bool interruptEndsLoop = false;
  std::string dir = ".";  // folder of the source; the live mode's default output folder
};

using ImageSourcePtr = std::shared_ptr<ImageSource>;

// Builds the source named by `url`: "video://file", "camera://index?w=..?h=..?f=..",
// "photo://folder-or-pattern", "list://file". Returns null (after printing
// why) when the URL has no "://" or an unknown scheme. Sources that meet a
// fatal error (a file or device that cannot be opened) end the process.
// Photos of more than `maxImagePixels` pixels are dropped; photos and lists
// are decoded as `decode` says (videos and cameras deliver colour).
ImageSourcePtr createImageSource(const std::string& url,
                                 double maxImagePixels = kDefaultMaxImagePixels,
                                 ImageDecode decode = ImageDecode::kColour);

// Milliseconds the frame loop waits for a key after a frame that took `dt` ms,
// at frame period `period` ms: 8 for a camera, otherwise max(period - dt, 8).
// 0 means "wait without limit" (an unbounded or not-a-number period).
int keyWaitMs(bool isCamera, double period, double dt);

}  // namespace ImageHelper
