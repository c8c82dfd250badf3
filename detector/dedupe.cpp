// Stage 9: one record per tag. Several candidate loops of one outline can
// decode to the same tag; of those that overlap, the one with the fewest
// corrected bits (then the longest perimeter) stays.
#include <opencv2/core.hpp>
#include <vector>

#include "detector/detector_stages.h"

namespace april::tag {

bool overlapsTooMuch(const DetectedTag& a, const DetectedTag& b) {
  auto perimeter = [](const DetectedTag& t) {
    const auto& c = t.corners;
    return cv::norm(c[1] - c[0]) + cv::norm(c[2] - c[1]) + cv::norm(c[3] - c[2]) +
           cv::norm(c[0] - c[3]);
  };
  const double radius = 0.0625 * (perimeter(a) + perimeter(b));
  return cv::norm(a.center - b.center) < radius;
}

void removeDuplicates(const std::vector<DetectedTag>& found, std::vector<DetectedTag>& detections) {
  for (const DetectedTag& next : found) {
    bool conflict = false;
    for (DetectedTag& entry : detections) {
      if (next.id != entry.id || next.familyName != entry.familyName ||
          !overlapsTooMuch(entry, next)) {
        continue;
      }
      conflict = true;
      if (next.hammingDist < entry.hammingDist ||
          (next.hammingDist == entry.hammingDist && next.perimeter > entry.perimeter)) {
        entry = next;
      }
    }
    if (!conflict) detections.push_back(next);
  }
}

}  // namespace april::tag
