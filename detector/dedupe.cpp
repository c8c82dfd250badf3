// Stage 9: one record per tag. Several candidate loops of one outline can
// decode to the same tag; of those that overlap, the one with the fewest
// corrected bits (then the longest perimeter) stays. Then one record per
// place: a quad that lies in or across another decoded tag is part of that
// tag's pattern (a few cells of a big code read as a small family's code),
// not a marker of its own.
#include <array>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>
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

namespace {

// Data bits of a family named "Tag<bits>h<distance>"; 0 when the name says
// nothing.
int familyBits(const std::string& name) {
  if (name.compare(0, 3, "Tag") != 0) return 0;
  return std::atoi(name.c_str() + 3);
}

// Inside or on the border of the convex quad, whichever way it winds.
bool insideQuad(const std::array<cv::Point2d, 4>& quad, const cv::Point2d& p) {
  bool negative = false, positive = false;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d edge = quad[(i + 1) % 4] - quad[i];
    const double cross = edge.cross(p - quad[i]);
    negative = negative || cross < 0;
    positive = positive || cross > 0;
  }
  return !(negative && positive);
}

bool sharePlace(const DetectedTag& a, const DetectedTag& b) {
  if (insideQuad(a.corners, b.center) || insideQuad(b.corners, a.center)) return true;
  for (int i = 0; i < 4; ++i) {
    if (insideQuad(a.corners, b.corners[i]) || insideQuad(b.corners, a.corners[i])) return true;
  }
  return false;
}

// Which of two records in one place is the marker: fewer corrected bits,
// then the family with more bits (a chance match is rarer there), then the
// longer outline.
bool beats(const DetectedTag& a, const DetectedTag& b) {
  if (a.hammingDist != b.hammingDist) return a.hammingDist < b.hammingDist;
  const int bitsA = familyBits(a.familyName), bitsB = familyBits(b.familyName);
  if (bitsA != bitsB) return bitsA > bitsB;
  return a.perimeter > b.perimeter;
}

}  // namespace

void removeNested(std::vector<DetectedTag>& detections) {
  std::vector<bool> lost(detections.size(), false);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    for (std::size_t j = i + 1; j < detections.size(); ++j) {
      if (!sharePlace(detections[i], detections[j])) continue;
      if (beats(detections[i], detections[j])) {
        lost[j] = true;
      } else if (beats(detections[j], detections[i])) {
        lost[i] = true;
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (!lost[i]) detections[kept++] = detections[i];
  }
  detections.resize(kept);
}

}  // namespace april::tag
