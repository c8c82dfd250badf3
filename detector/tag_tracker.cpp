#include "detector/tag_tracker.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "detector/detector_stages.h"

namespace april::tag {

namespace {

struct Extent {
  cv::Rect2d box;       // bounding box of the corners
  double shortest = 0;  // shortest side
  double size = 0;      // square root of the area
};

Extent extentOf(const DetectedTag& tag) {
  Extent e;
  double left = tag.corners[0].x, right = left, top = tag.corners[0].y, bottom = top;
  double area2 = 0;
  e.shortest = HUGE_VAL;
  for (int k = 0; k < 4; ++k) {
    const cv::Point2d& a = tag.corners[k];
    const cv::Point2d& b = tag.corners[(k + 1) % 4];
    left = std::min(left, a.x);
    right = std::max(right, a.x);
    top = std::min(top, a.y);
    bottom = std::max(bottom, a.y);
    area2 += a.x * b.y - b.x * a.y;
    e.shortest = std::min(e.shortest, std::hypot(b.x - a.x, b.y - a.y));
  }
  e.box = cv::Rect2d(left, top, right - left, bottom - top);
  e.size = std::sqrt(std::fabs(area2) / 2);
  return e;
}

cv::Rect outerPixels(const cv::Rect2d& box) {
  const int x0 = static_cast<int>(std::floor(box.x));
  const int y0 = static_cast<int>(std::floor(box.y));
  const int x1 = static_cast<int>(std::ceil(box.x + box.width));
  const int y1 = static_cast<int>(std::ceil(box.y + box.height));
  return cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

cv::Rect2d grown(const cv::Rect2d& box, double by) {
  return cv::Rect2d(box.x - by, box.y - by, box.width + 2 * by, box.height + 2 * by);
}

}  // namespace

TagTracker::TagTracker(const TagDetector& detector, const TrackingSettings& settings)
    : detector_(detector), settings_(settings) {}

void TagTracker::reset() {
  followed_.clear();
  sinceFull_ = 0;
}

void TagTracker::process(const cv::Mat& frame, std::vector<DetectedTag>& detections) {
  ++counts_.frames;
  std::vector<DetectedTag> found;
  // The contour search finds markers coming into sight, cut by the frame's
  // border, that a search of the parts round the followed ones misses until
  // the next whole search; and a whole contour search costs about what the
  // parts do. So in that mode every frame is searched whole.
  const bool contour = detector_.contourQuads && !detector_.segDecimate;
  bool whole = !settings_.tracks() || detector_.pipeline != TagDetector::Pipeline::Refined ||
               contour || followed_.empty() || frame.size() != frameSize_ ||
               sinceFull_ + 1 >= settings_.full_search_interval;
  if (!whole && !searchAround(frame, found)) {
    whole = true;
    ++counts_.lostSearches;
    found.clear();
  }
  if (whole) searchWhole(frame, found);
  lastFull_ = whole;
  remember(found);
  removeDuplicates(found, detections);
}

void TagTracker::searchWhole(const cv::Mat& frame, std::vector<DetectedTag>& detections) {
  ++counts_.fullSearches;
  sinceFull_ = 0;
  frameSize_ = frame.size();
  detector_.process(frame, detections);
}

bool TagTracker::searchAround(const cv::Mat& frame, std::vector<DetectedTag>& detections) {
  ++sinceFull_;
  const cv::Rect bounds(0, 0, frame.cols, frame.rows);
  const int wholeFactor = detector_.reductionFactor(frame.cols, frame.rows);
  struct Part {
    cv::Rect box;
    int factor;
  };
  std::vector<Part> parts;
  std::vector<bool> atBorder(followed_.size());
  for (size_t i = 0; i < followed_.size(); ++i) {
    const Followed& f = followed_[i];
    const Extent e = extentOf(f.tag);
    const double moved = std::hypot(f.motion.x, f.motion.y);
    const cv::Rect2d ahead = e.box + cv::Point2d(f.motion);
    // A marker that may have left the frame by now is let go without a word.
    const cv::Rect nearBox = outerPixels(grown(ahead, moved + 4));
    atBorder[i] = (nearBox & bounds) != nearBox;
    const cv::Rect2d span = ahead | e.box;
    const cv::Rect box =
        outerPixels(grown(span, settings_.margin_scale * e.size + settings_.margin_pixels + moved));
    int factor = wholeFactor;
    while (factor * 2 <= settings_.max_reduction &&
           e.shortest / (factor * 2) >= settings_.min_reduced_side) {
      factor *= 2;
    }
    parts.push_back({box, factor});
  }
  // Bands are searched apart: merged with the parts round markers they
  // would grow them over most of the frame. A marker in both is one.
  std::vector<Part> bands;
  if (settings_.entry_bands && !followed_.empty()) {
    cv::Point2d mean;
    double largest = 0;
    for (const Followed& f : followed_) {
      mean += f.motion;
      largest = std::max(largest, extentOf(f.tag).size);
    }
    mean *= 1.0 / static_cast<double>(followed_.size());
    const int width = static_cast<int>(std::ceil(largest * (1 + settings_.margin_scale) +
                                                 settings_.margin_pixels +
                                                 std::max(std::fabs(mean.x), std::fabs(mean.y))));
    // Markers that move left came in from the right, and so on; a band
    // only where they move by more than a pixel a frame.
    if (mean.x < -1)
      bands.push_back({cv::Rect(frame.cols - width, 0, width, frame.rows), wholeFactor});
    if (mean.x > 1) bands.push_back({cv::Rect(0, 0, width, frame.rows), wholeFactor});
    if (mean.y < -1)
      bands.push_back({cv::Rect(0, frame.rows - width, frame.cols, width), wholeFactor});
    if (mean.y > 1) bands.push_back({cv::Rect(0, 0, frame.cols, width), wholeFactor});
  }
  // Overlapping parts are searched as one, at the finer of their reductions.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t a = 0; a < parts.size() && !merged; ++a) {
      for (size_t b = a + 1; b < parts.size() && !merged; ++b) {
        if ((parts[a].box & parts[b].box).area() == 0) continue;
        parts[a].box |= parts[b].box;
        parts[a].factor = std::min(parts[a].factor, parts[b].factor);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
      }
    }
  }
  parts.insert(parts.end(), bands.begin(), bands.end());
  std::vector<DetectedTag> raw;
  for (Part& part : parts) {
    // On the whole search's grid of reduced pixels, so that a part sees the
    // reduced image the whole search would.
    const int x0 = std::max(part.box.x, 0) / part.factor * part.factor;
    const int y0 = std::max(part.box.y, 0) / part.factor * part.factor;
    const cv::Rect box = cv::Rect(x0, y0, part.box.br().x - x0, part.box.br().y - y0) & bounds;
    if (box.area() == 0) continue;
    ++counts_.areas;
    counts_.areaPixels += box.area();
    detector_.processArea(frame, box, part.factor, raw);
  }
  std::vector<DetectedTag> found;
  removeDuplicates(raw, found);
  removeNested(found);
  for (size_t i = 0; i < followed_.size(); ++i) {
    if (atBorder[i]) continue;
    const DetectedTag& before = followed_[i].tag;
    const bool seen = std::any_of(found.begin(), found.end(), [&](const DetectedTag& t) {
      return t.id == before.id && t.familyName == before.familyName;
    });
    if (!seen) return false;
  }
  detections.insert(detections.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
  return true;
}

void TagTracker::remember(const std::vector<DetectedTag>& detections) {
  std::vector<Followed> next;
  next.reserve(detections.size());
  for (const DetectedTag& tag : detections) {
    Followed f{tag, cv::Point2d()};
    double nearest = HUGE_VAL;
    for (const Followed& before : followed_) {
      if (before.tag.id != tag.id || before.tag.familyName != tag.familyName) continue;
      const cv::Point2d d = tag.center - before.tag.center;
      const double distance = std::hypot(d.x, d.y);
      if (distance < nearest) {
        nearest = distance;
        f.motion = d;
      }
    }
    next.push_back(std::move(f));
  }
  followed_ = std::move(next);
}

}  // namespace april::tag
