// Kept apart from the rest: Xlib's macros (None, Status, Bool) must not leak
// into code that includes OpenCV.
#include <X11/Xlib.h>

#include <cstdlib>

#include "image_input/image_source.h"
#include "shell/log.h"

namespace ImageHelper {

bool windowSystemAvailable(std::string& why) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    why = "no X display (DISPLAY is not set)";
    return false;
  }
  // Qt aborts the whole process when it cannot reach the display, so probe the
  // connection ourselves first.
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    why = klog::concat("cannot connect to the X display \"", name, "\"");
    return false;
  }
  XCloseDisplay(display);
  return true;
}

}  // namespace ImageHelper
