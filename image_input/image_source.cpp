#include "image_input/image_source.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include "base/log.h"
#include "image_input/photo_source.h"
#include "image_input/video_source.h"
#include "image_input/window_probe.h"

namespace ImageHelper {

namespace {

const char kWindow[] = "frame";
const char kRunTag[] = "ImageSource::run";

// Longest single key wait. Ctrl+C only sets a flag, so the loop must come
// back to look at it regularly even while it waits for a key without limit.
constexpr int kWaitSliceMs = 50;

const char kHelpText[] =
    "v: verbose\n"
    "s: step one frame forward\n"
    "p: pause\n"
    "l: loop\n"
    "=: increase fps\n"
    "-: decrease fps\n"
    "h: display help information\n"
    "q,Esc: quit";

// Waits up to `ms` milliseconds (0: without limit) for a key in the window and
// returns its code, or -1 when the time ran out. Ends the process when Ctrl+C
// arrives during the wait.
int waitForKey(int ms) {
  int remaining = ms;
  for (;;) {
    const int slice = ms == 0 ? kWaitSliceMs : std::min(remaining, kWaitSliceMs);
    const int key = cv::waitKey(slice);
    exitOnInterrupt();
    if (key != -1) return key;
    if (ms != 0) {
      remaining -= slice;
      if (remaining <= 0) return -1;
    }
  }
}

}  // namespace

int keyWaitMs(bool isCamera, double period, double dt) {
  if (isCamera) return 8;
  const double difference = period - dt;
  // std::max would turn a not-a-number difference into 8; it must stay
  // unbounded instead.
  const double wait = std::isnan(difference) ? difference : std::max(difference, 8.0);
  if (!(wait >= 1.0)) return 0;  // not a number, or truncates to 0 or less
  if (wait >= static_cast<double>(INT_MAX)) return 0;
  return static_cast<int>(wait);
}

void ImageSource::run(
    Processor* processor, double fps, bool verbose, bool pause_, bool loop_, bool display_) {
  pause = pause_;
  loop = loop_;
  display = display_;
  installInterruptHandler();

  if (display) {
    std::string why;
    const std::unique_ptr<DisplayConnection> probe = DisplayConnection::open(why);
    if (!probe) {
      throw klog::fatal(kRunTag, "cannot open the window \"", kWindow, "\": ", why, ", exit!");
    }
    cv::namedWindow(kWindow, cv::WINDOW_NORMAL);
    cv::moveWindow(kWindow, 10, 10);
  }

  const bool isCamera = name() == "ImageSource_Camera";
  double period = 1000.0 / fps;
  bool step = false;

  if (done()) return;
  long processed = 0;
  // A held start under a virtual display or a hidden window looks hung.
  if (pause && display) {
    klog::info(kRunTag, "held on the first frame: press p in the window \"", kWindow,
               "\" to play or s to step, or set ImageSource:pause=false");
  } else if (pause) {
    klog::warn(kRunTag,
               "held on the first frame with no window to play it (display=false): "
               "set ImageSource:pause=false");
  }
  for (;;) {
    const double t0 = static_cast<double>(cv::getTickCount());
    cv::Mat image;
    const long passesBefore = completedPasses();
    std::string file;
    try {
      grab(image);
      if (processor != nullptr) {
        int setSize = 0;
        if (grabbedFile(file, setSize)) processor->frameFile(file, setSize);
        long number = 0;
        if (grabbedFrameNumber(number)) processor->frameNumber(number);
        processor->processFrame(image);
      }
    } catch (const std::bad_alloc&) {
      // A frame too large for the memory left costs that frame, not the run
      // and the map built so far.
      klog::error(kRunTag, file.empty() ? std::string("a frame") : file,
                  " is skipped: not enough memory for it");
      image.release();
    }
    const bool passEnded = completedPasses() != passesBefore;
    // A frozen camera that could not read a frame delivers an empty image,
    // which the window cannot show.
    if (display && !image.empty()) cv::imshow(kWindow, image);
    const double dt =
        (static_cast<double>(cv::getTickCount()) - t0) / cv::getTickFrequency() * 1000.0;
    if (verbose) klog::info(kRunTag, "process duration = ", dt, " ms");

    if (step) {
      step = false;
      pause = true;
    }

    if (display) {
      const char key = static_cast<char>(waitForKey(keyWaitMs(isCamera, period, dt)) & 0xff);
      if (processor != nullptr) processor->handleKey(key);
      switch (key) {
        case 27:
        case 'q':
          return;
        case '-':
          fps -= 1;
          if (fps <= 0) fps = 1;
          period = 1000.0 / fps;
          break;
        case '=':
          fps += 1;
          period = 1000.0 / fps;
          break;
        case 'h':
          klog::infoLine(kHelpText);
          break;
        case 'l':
          loop = !loop;
          if (verbose) klog::infoLine("loop=", loop);
          break;
        case 'p':
          pause = !pause;
          if (verbose) klog::infoLine("pause=", pause);
          break;
        case 's':
          if (!step) {
            step = true;
            pause = false;
          }
          break;
        case 'v':
          verbose = !verbose;
          break;
        default:
          break;
      }
    }

    // Without a window no key wait runs, so the interrupt is looked at here.
    ++processed;
    if (!display && interruptEndsLoop && interruptRequested()) {
      clearInterrupt();
      klog::info(kRunTag, "stopped by Ctrl+C after ", processed,
                 processed == 1 ? " frame" : " frames");
      return;
    }
    exitOnInterrupt();
    image.release();
    if (maxFrames > 0 && processed >= maxFrames) {
      klog::info(kRunTag, "stopped after ", processed, processed == 1 ? " frame" : " frames",
                 " (max_frames)");
      return;
    }
    if (passEnded && processor != nullptr && !processor->passEnded()) return;
    if (done()) return;
  }
}

ImageSourcePtr createImageSource(const std::string& url,
                                 double maxImagePixels,
                                 ImageDecode decode) {
  const std::string::size_type mark = url.find("://");
  if (mark == std::string::npos) {
    klog::error("ImageSource", "invalid image source url!");
    return nullptr;
  }
  const std::string scheme = url.substr(0, mark);
  const std::string rest = url.substr(mark + 3);
  if (scheme == "video") return std::make_shared<ImageSource_Video>(rest);
  if (scheme == "camera") return std::make_shared<ImageSource_Camera>(rest);
  if (scheme == "photo") return std::make_shared<ImageSource_Photo>(rest, maxImagePixels, decode);
  if (scheme == "list") return std::make_shared<ImageSource_List>(rest, maxImagePixels, decode);
  klog::error("ImageSource", "unknown url header: ", scheme);
  return nullptr;
}

}  // namespace ImageHelper
