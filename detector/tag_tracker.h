// Detection along a video or a camera's frames: where the previous frame had
// markers, the next is searched only around them, each part at the coarsest
// resolution its markers' size allows, and the whole frame only every few
// frames, when a marker is lost, or when there is nothing to follow.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "detector/detected_tag.h"
#include "detector/tag_detector.h"

namespace april::tag {

struct TrackingSettings {
  // Frames from one search of the whole frame to the next, the frames
  // between searched around the markers of the frame before; 0 (or 1)
  // searches every frame whole. A marker that comes into sight (at the
  // border, from behind something, or grown to a readable size) between two
  // whole searches is found at the next one.
  int full_search_interval = 0;
  // The part searched for a marker: its bounding box, moved on by its last
  // motion, grown on every side by margin_scale times its size (the square
  // root of its area) plus margin_pixels and its last motion.
  double margin_scale = 0.5;
  double margin_pixels = 24;
  // A part is reduced by the largest power of two (up to max_reduction) that
  // leaves its smallest marker min_reduced_side pixels across, and never less
  // than the whole search reduces the frame. At the whole search's own
  // reduction a part sees the same reduced pixels, and the corners come out
  // the same; a part reduced by 4 where the whole search reduces by 2 is
  // faster, but its outline fits start elsewhere and end up to a quarter of
  // a pixel away on the rendered 1080p walk of tracking_benchmark.
  double min_reduced_side = 32;
  int max_reduction = 2;
  // Also searched, at the whole search's reduction: a band along each border
  // of the frame that the followed markers move away from, as wide as the
  // largest of them plus its margin and their mean motion, where markers
  // come into sight when the camera turns or moves sideways.
  bool entry_bands = true;

  bool tracks() const { return full_search_interval > 1; }
};

// What the tracker did with its frames.
struct TrackingCounts {
  long frames = 0;
  long fullSearches = 0;  // every frame that was searched whole
  long lostSearches = 0;  // ... of them because a marker was lost
  long areas = 0;         // parts searched on the other frames
  double areaPixels = 0;  // their pixels
};

// Detects the markers of a sequence of frames with `detector` (which must
// outlive the tracker), frame after frame; one tracker per sequence.
class TagTracker {
 public:
  TagTracker(const TagDetector& detector, const TrackingSettings& settings);

  // Appends the detections of the next frame of the sequence, as
  // TagDetector::process does. A frame searched around the markers of the
  // one before reports each marker the whole search would (at the same
  // corners when both reduce alike, see max_reduction), except markers not
  // seen in the frame before; when one of the markers before is not found
  // again, unless it was near the border of the frame, the frame is searched
  // whole. The classic pipeline always searches whole.
  void process(const cv::Mat& frame, std::vector<DetectedTag>& detections);

  // The next frame is searched whole and starts a new sequence.
  void reset();

  bool lastWasFullSearch() const { return lastFull_; }
  const TrackingCounts& counts() const { return counts_; }

 private:
  void searchWhole(const cv::Mat& frame, std::vector<DetectedTag>& detections);
  // Searches the parts around the markers of the frame before; false when
  // one of them was lost away from the border (the frame must then be
  // searched whole), with `detections` left alone.
  bool searchAround(const cv::Mat& frame, std::vector<DetectedTag>& detections);
  void remember(const std::vector<DetectedTag>& detections);

  struct Followed {
    DetectedTag tag;
    cv::Point2d motion;  // of its centre from the frame before, when it was seen there
  };

  const TagDetector& detector_;
  TrackingSettings settings_;
  std::vector<Followed> followed_;
  cv::Size frameSize_;
  int sinceFull_ = 0;
  bool lastFull_ = true;
  TrackingCounts counts_;
};

}  // namespace april::tag
