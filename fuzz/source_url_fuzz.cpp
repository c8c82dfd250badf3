// Source URLs and camera specs on arbitrary text, without opening anything:
// camera specs go to the parser only, and createImageSource is only called
// for URLs it must turn down (no "://" or a scheme it does not know).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "image_input/image_source.h"
#include "image_input/video_source.h"

using namespace ImageHelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gLogLevel = 0;
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string::size_type mark = url.find("://");
  const std::string scheme = mark == std::string::npos ? "" : url.substr(0, mark);
  const std::string rest = mark == std::string::npos ? url : url.substr(mark + 3);

  const CameraSpec spec = parseCameraSpec(rest);
  if (spec.device.find('?') != std::string::npos) std::abort();
  for (const std::string& s : spec.ignored) {
    if (s.empty() || s.find('?') != std::string::npos) std::abort();
  }

  const bool opens = mark != std::string::npos && (scheme == "video" || scheme == "camera" ||
                                                   scheme == "photo" || scheme == "list");
  if (!opens && createImageSource(url) != nullptr) std::abort();

  // The key wait of the frame loop on arbitrary timings.
  if (size >= 2 * sizeof(double)) {
    double period, dt;
    std::memcpy(&period, data, sizeof period);
    std::memcpy(&dt, data + sizeof period, sizeof dt);
    for (bool camera : {false, true}) {
      const int wait = keyWaitMs(camera, period, dt);
      if (wait < 0 || (camera && wait != 8)) std::abort();
    }
  }
  return 0;
}
