// The calibration reader (OpenCV's YAML, XML and JSON through cv::FileStorage,
// plain YAML through yaml-cpp) on arbitrary text from memory: it returns, with
// a camera that passes its own checks or with an error of one line that names
// the file, and leaves the camera untouched on failure.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/calibration_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cmg::CameraModel camera;
  camera.fx = 123;
  std::string error;
  if (readCalibrationText(text, "fuzz.yaml", camera, error)) {
    if (!(camera.fx > 0 && camera.fy > 0) || !std::isfinite(camera.cx) ||
        !std::isfinite(camera.cy) || !std::isfinite(camera.k1) || !std::isfinite(camera.k3) ||
        camera.width < 0 || camera.height < 0) {
      std::abort();
    }
  } else {
    if (camera.fx != 123) std::abort();
    if (error.rfind("fuzz.yaml: ", 0) != 0) std::abort();
  }
  return 0;
}
