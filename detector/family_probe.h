// When the configured families find nothing, a look with every family says
// what is there: a folder of Tag36h11 photos read with the default Tag16h5
// would otherwise end in an empty map with no word about why.
#pragma once

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detector/detected_tag.h"
#include "detector/tag_detector.h"

namespace april::tag {

// Which families the images looked at show, and in how many of them.
class FamilyTally {
 public:
  // Counts the exact decodes (no corrected bit: a phantom of a small family
  // in clutter must not pass for a hint) of one image's detections.
  void add(const std::vector<DetectedTag>& detections);

  int imagesLookedAt() const { return images_; }
  // The family seen in the most images (ties: the more markers), or empty.
  std::string mostSeen() const;
  bool empty() const { return seen_.empty(); }

  // "Tag36h11 markers in 8 of 10 images looked at (12 markers), Tag25h9 ..."
  // for every family seen, the most seen first; `unit` names what an image
  // is ("images", "frames").
  std::string describe(const std::string& unit) const;

 private:
  struct Seen {
    int images = 0;
    int markers = 0;
  };
  std::map<std::string, Seen> seen_;
  int images_ = 0;
};

// The digit of tagfamiliesID that selects `familyName`, or -1.
int familyIdOf(const std::string& familyName);

// The names of the families that the digits select, joined by " and ".
std::string familyNames(const std::string& ids);

// A detector of every family, in the configured detector's mode, made on
// first use; detects and tallies one image.
class FamilyProbe {
 public:
  explicit FamilyProbe(DetectorMode mode) : mode_(mode) {}
  void look(const cv::Mat& image);
  const FamilyTally& tally() const { return tally_; }

 private:
  DetectorMode mode_;
  std::shared_ptr<TagDetector> detector_;
  FamilyTally tally_;
};

}  // namespace april::tag
