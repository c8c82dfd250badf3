// The record of one decoded tag, as the detector returns it.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace april::tag {

// One decoded tag. Tag coordinates span -1 to 1 in X and Y; corner k is tag
// point (-1,-1), (1,-1), (1,1), (-1,1) for k = 0..3, in full-resolution image
// pixels (x right, y down).
struct DetectedTag {
  // Decode members, filled by TagFamily::decode.
  bool accepted = false;      // hammingDist <= the family's maxErrorBits
  uint64_t observedCode = 0;  // code sampled from the image, before rotation
  uint64_t matchedCode = 0;   // code-book entry that matched
  int id = 0;                 // index of matchedCode in its family
  int hammingDist = 0;        // distance of the rotated observed code to matchedCode
  int rotation = 0;           // quarter turns applied to observedCode to match

  // Geometry members, filled by the detector.
  std::string familyName;                // for example "Tag36h11"
  std::array<cv::Point2d, 4> corners{};  // image pixels, in the tag's corner order
  cv::Point2d center;                    // image point of tag (0, 0)
  double perimeter = 0;                  // summed lengths of the four fitted segments
  // Maps tag (X, Y, 1) to homogeneous image pixels; scale and sign arbitrary.
  cv::Matx33d homography = cv::Matx33d::zeros();
};

// "Tag36h11.0": the name under which a marker is known to the graph and the
// configuration.
std::string markerName(const std::string& familyName, int id);
std::string markerName(const DetectedTag& tag);

// "Tag36h11_0": the label drawn beside a tag on an image.
std::string markerLabel(const std::string& familyName, int id);
std::string markerLabel(const DetectedTag& tag);

}  // namespace april::tag
