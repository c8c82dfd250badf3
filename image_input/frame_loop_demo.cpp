// Test driver: runs the frame loop of the source named by a URL with a
// processor that prints one line per frame ("frame <mean of the blue
// channel>") and one per key pressed ("key <code>"), so that a test can follow
// the loop from outside while it sends real key events to the window.
//
// Usage: frame_loop_demo URL [--fps F] [--verbose] [--pause 0|1] [--loop 0|1]
//                            [--display 0|1] [--all-keys] [--max-frames N]
//                            [--interrupt-ends 0|1]
// --pause and --loop default to the source's own values; --all-keys also
// prints the calls without a key ("key -1").
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <string>

#include "base/log.h"
#include "image_input/image_source.h"

// Read by the leak checker of the sanitizer build (and ignored otherwise): Qt
// and its D-Bus thread keep allocations until exit that are not ours.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

class PrintingProcessor : public ImageHelper::ImageSource::Processor {
 public:
  void processFrame(cv::Mat& frame) override {
    const double blue = frame.empty() ? -1.0 : cv::mean(frame)[0];
    klog::always("frame ", std::lround(blue));
  }
  void handleKey(char key) override {
    if (key != -1 || allKeys) klog::always("key ", static_cast<int>(key));
  }
  bool allKeys = false;
};

int demo(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: frame_loop_demo URL [--fps F] [--verbose] [--pause 0|1] [--loop 0|1] "
                 "[--display 0|1] [--all-keys] [--max-frames N] [--interrupt-ends 0|1]\n";
    return 1;
  }
  ImageHelper::ImageSourcePtr source = ImageHelper::createImageSource(argv[1]);
  if (!source) return 1;
  double fps = -1;
  bool verbose = false;
  bool pause = source->pause;
  bool loop = source->loop;
  bool display = true;
  PrintingProcessor processor;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (option == "--verbose") {
      verbose = true;
      continue;
    }
    if (option == "--all-keys") {
      processor.allKeys = true;
      continue;
    }
    if (option == "--fps") {
      fps = std::atof(value);
    } else if (option == "--pause") {
      pause = std::atoi(value) != 0;
    } else if (option == "--loop") {
      loop = std::atoi(value) != 0;
    } else if (option == "--display") {
      display = std::atoi(value) != 0;
    } else if (option == "--max-frames") {
      source->maxFrames = std::atol(value);
    } else if (option == "--interrupt-ends") {
      source->interruptEndsLoop = std::atoi(value) != 0;
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 1;
    }
    ++i;
  }
  source->run(&processor, fps, verbose, pause, loop, display);
  klog::always("run returned");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return demo(argc, argv);
  } catch (const klog::Fatal& fault) {
    klog::report(fault);
    return fault.status();
  }
}
