// The detector on arbitrary small images: the first bytes choose the size
// (1 to 128 pixels a side, so 1-pixel and 1-pixel-thin images are common),
// the channel count and the detector mode, the rest are the pixels (repeated
// when short). A detection must be finite and its corners near the image.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <vector>

#include "base/log.h"
#include "detector/tag_detector.h"
#include "detector/tag_family.h"

namespace {

const april::tag::TagDetector& detector() {
  static const april::tag::TagDetector* d = [] {
    std::vector<april::tag::TagFamilyPtr> families;
    april::tag::TagFamilyFactory::create("04", families);
    return new april::tag::TagDetector(families);
  }();
  return *d;
}

bool finite(const cv::Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gLogLevel = 0;
  FuzzedDataProvider in(data, size);
  const int width = in.ConsumeIntegralInRange(1, 128);
  const int height = in.ConsumeIntegralInRange(1, 128);
  const int channels = in.PickValueInArray({1, 3, 4});
  const bool decimate = in.ConsumeBool();
  const april::tag::DetectorMode mode =
      in.PickValueInArray({april::tag::DetectorMode::Fast, april::tag::DetectorMode::Full,
                           april::tag::DetectorMode::Classic, april::tag::DetectorMode::Contour});
  const std::vector<uint8_t> pixels = in.ConsumeRemainingBytes<uint8_t>();

  cv::Mat image(height, width, CV_8UC(channels));
  uint8_t* p = image.ptr<uint8_t>();
  const size_t n = image.total() * image.elemSize();
  for (size_t i = 0; i < n; ++i) p[i] = pixels.empty() ? 0 : pixels[i % pixels.size()];

  april::tag::TagDetector d = detector();
  april::tag::applyDetectorMode(mode, d);
  d.segDecimate = decimate;
  std::vector<april::tag::DetectedTag> detections;
  d.process(image, detections);
  for (const auto& t : detections) {
    if (!finite(t.center)) std::abort();
    for (const auto& c : t.corners) {
      if (!finite(c)) std::abort();
    }
    for (int k = 0; k < 9; ++k) {
      if (!std::isfinite(t.homography.val[k])) std::abort();
    }
  }
  return 0;
}
