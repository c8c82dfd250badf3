// Checks for a window system before OpenCV's GUI is touched: Qt aborts the
// whole process when it cannot reach the display.
#pragma once

#include <memory>
#include <string>

namespace ImageHelper {

// A connection to the X display named by DISPLAY. Hold it until the window
// exists: an X server resets when its last client disconnects, and a GUI that
// connects during that reset is refused.
class DisplayConnection {
 public:
  // Null, with the reason in `why`, when DISPLAY is unset or the display does
  // not accept a connection.
  static std::unique_ptr<DisplayConnection> open(std::string& why);
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

 private:
  explicit DisplayConnection(void* display) : display_(display) {}
  void* display_;  // Display*, kept opaque so Xlib's macros stay out of here
};

}  // namespace ImageHelper
