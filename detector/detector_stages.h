// The stages of TagDetector::process, exposed for tests and benchmarks.
// The whole-image form of stages 3 to 5, which the tests hold findSegments
// to, lives with the other test oracles in testing/segments_reference.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "detector/tag_detector.h"

namespace april::tag {

// v + 2*pi*floor(0.5 - v/(2*pi)): the angle in (-pi, pi] (pi for v = +-pi).
inline double wrapAngle(double v) {
  return v + 6.283185307179586 * std::floor(0.5 - v * 0.15915494309189535);
}

// First-order arctangent (errors up to about 0.07 rad). Every pixel's gradient
// direction comes from it, so edges and clusters depend on its exact values.
inline double approxAtan2(double y, double x) {
  const double ay = std::fabs(y) + 1e-10;
  // For x >= 0: r = (x - ay) / (x + ay), a = pi/4 - pi/4 * r; otherwise
  // r = (x + ay) / (ay - x), a = 3pi/4 - pi/4 * r. Written with selects
  // rather than branches (the signs of gradients follow no pattern), and
  // with the same operations on the same values.
  const bool right = x >= 0;
  const double r = (right ? x - ay : x + ay) / (right ? x + ay : ay - x);
  const double a = (right ? 0.7853981633974483 : 2.356194490192345) - 0.7853981633974483 * r;
  return y < 0 ? -a : a;
}

// Stages 1 and 2: the full-resolution decode image and the segmentation image
// (half size with segDecimate), both CV_32F in [0, 1]. The decode image may
// share storage with the segmentation image. False for an image that is not
// 8-bit with 1 to 4 channels.
bool prepareImages(const cv::Mat& image,
                   const TagDetector& params,
                   cv::Mat& decodeImage,
                   cv::Mat& segImage);

struct EdgeSegment {
  double x0 = 0, y0 = 0;  // start, decode-image pixels
  double x1 = 0, y1 = 0;  // end
  double theta = 0;       // direction, in (-pi, 2*pi]
  double length = 0;
  std::vector<int> children;  // indices of segments that may follow this one
};

struct QuadCandidate {
  cv::Point2d p[4];
  double perimeter = 0;
};

// Stages 3 to 5: the segments of the segmentation image: gradients, the
// edge graph between neighbouring pixels of similar direction sorted by cost
// and merged by union by size into clusters, and the segment fitted to each
// cluster of at least minClusterSize pixels that is at least minSegLength
// long. When times is given, it receives the gradient, cluster and segment
// times and counts. segImage is taken as a handle of its own, so that a
// caller that hands over its last one lets the image go once the gradients
// are known.
void findSegments(cv::Mat segImage,
                  const TagDetector& params,
                  std::vector<EdgeSegment>& segments,
                  StageTimes* times = nullptr);

// Intersection of the infinite lines through a and b; false when they are
// (nearly) parallel.
bool lineIntersection(const EdgeSegment& a, const EdgeSegment& b, cv::Point2d& point);

// Stage 6: fills the children of every segment; width and height are the
// decode image's size.
void linkSegments(std::vector<EdgeSegment>& segments, int width, int height);

// Stage 7: closed loops of four linked segments that wind by -2*pi and pass
// the side and aspect limits.
void searchQuads(const std::vector<EdgeSegment>& segments,
                 const TagDetector& params,
                 std::vector<QuadCandidate>& quads);

// Stage 8 for one quadrilateral: samples and decodes it with each family in
// turn; appends the first accepted record to found and returns true.
bool decodeQuad(const QuadCandidate& quad,
                const cv::Mat& decodeImage,
                const std::vector<TagFamilyPtr>& families,
                std::vector<DetectedTag>& found);

// Stage 9: merges found into detections, dropping or replacing overlapping
// records of the same family and id.
void removeDuplicates(const std::vector<DetectedTag>& found, std::vector<DetectedTag>& detections);

// Then drops every record that lies in or across another one that beats it
// (fewer corrected bits, then a family of more bits, then a longer outline):
// a small family's code read off a few cells of a bigger tag is no marker.
void removeNested(std::vector<DetectedTag>& detections);

}  // namespace april::tag
