// Kept apart from the rest: Xlib's macros (None, Status, Bool) must not leak
// into code that includes OpenCV.
#include "image_input/window_probe.h"

#include <X11/Xlib.h>

#include <cstdlib>

#include "base/log.h"

namespace ImageHelper {

std::unique_ptr<DisplayConnection> DisplayConnection::open(std::string& why) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    why = "no X display (DISPLAY is not set)";
    return nullptr;
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    why = klog::concat("cannot connect to the X display \"", name, "\"");
    return nullptr;
  }
  return std::unique_ptr<DisplayConnection>(new DisplayConnection(display));
}

DisplayConnection::~DisplayConnection() { XCloseDisplay(static_cast<Display*>(display_)); }

}  // namespace ImageHelper
