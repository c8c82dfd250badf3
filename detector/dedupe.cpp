// Stage 9: one record per tag. Several candidate loops of one outline can
// decode to the same tag; of those that overlap, the one with the fewest
// corrected bits (then the longest perimeter) stays. Then one record per
// place: a quad that lies in or across another decoded tag is part of that
// tag's pattern (a few cells of a big code read as a small family's code),
// not a marker of its own.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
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
  // Only records of one family and id conflict: each is compared with the
  // entries of its own code, in their order, rather than with every entry
  // (a sheet of thousands of tags would cost the square of their number).
  std::map<std::pair<std::string, int>, std::vector<std::size_t>> byCode;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    byCode[{detections[i].familyName, detections[i].id}].push_back(i);
  }
  for (const DetectedTag& next : found) {
    bool conflict = false;
    std::vector<std::size_t>& same = byCode[{next.familyName, next.id}];
    for (const std::size_t i : same) {
      DetectedTag& entry = detections[i];
      if (!overlapsTooMuch(entry, next)) continue;
      conflict = true;
      if (next.hammingDist < entry.hammingDist ||
          (next.hammingDist == entry.hammingDist && next.perimeter > entry.perimeter)) {
        entry = next;
      }
    }
    if (!conflict) {
      same.push_back(detections.size());
      detections.push_back(next);
    }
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
  const std::size_t n = detections.size();
  std::vector<bool> lost(n, false);
  // Two records that share a place have boxes (round their corners) that
  // meet, so only pairs whose boxes meet across are looked at, found by a
  // sweep from left to right: the time grows with the records and the pairs
  // that are near, not with the square of the records. A box with a corner
  // that is no number, or of corners on one line, is everywhere, as
  // insideQuad then finds.
  std::vector<std::array<double, 4>> box(n);  // left, right, top, bottom
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = detections[i].corners;
    double left = c[0].x, right = c[0].x, top = c[0].y, bottom = c[0].y;
    bool finite = true;
    for (const cv::Point2d& p : c) {
      finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
      left = std::min(left, p.x);
      right = std::max(right, p.x);
      top = std::min(top, p.y);
      bottom = std::max(bottom, p.y);
    }
    const cv::Point2d u = c[1] - c[0], v = c[2] - c[0], w = c[3] - c[0];
    finite = finite && (u.cross(v) != 0 || u.cross(w) != 0 || v.cross(w) != 0);
    const double inf = std::numeric_limits<double>::infinity();
    box[i] = finite ? std::array<double, 4>{left, right, top, bottom}
                    : std::array<double, 4>{-inf, inf, -inf, inf};
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&box](std::size_t a, std::size_t b) { return box[a][0] < box[b][0]; });
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t a = order[k];
    for (std::size_t l = k + 1; l < n && box[order[l]][0] <= box[a][1]; ++l) {
      const std::size_t b = order[l];
      if (box[b][2] > box[a][3] || box[a][2] > box[b][3]) continue;
      // In the order of the records, as the pairs were always taken.
      const std::size_t i = std::min(a, b), j = std::max(a, b);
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
