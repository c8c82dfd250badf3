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

// One channel of an 8-bit image of 1 to 4 channels (the green one of a colour
// image), read in place: the refined pipeline's full-resolution grey image,
// whose levels are those of the classic pipeline's grey image.
struct GreyView {
  const uint8_t* data = nullptr;  // the channel's value of pixel (0, 0)
  size_t step = 0;                // bytes per row
  int channels = 1;
  int cols = 0, rows = 0;

  float at(int x, int y) const {
    return data[static_cast<size_t>(y) * step + static_cast<size_t>(x) * channels] *
           0.003921568859368563f;
  }
  // The bilinear level at (x, y), pixel centres at whole numbers; outside
  // the image the nearest inside pixel's.
  double bilinear(double x, double y) const;
  // The same for 0 <= x < cols - 1 and 0 <= y < rows - 1.
  double bilinearInside(double x, double y) const {
    const int ix = static_cast<int>(x);
    const int iy = static_cast<int>(y);
    const double fx = x - ix;
    const double fy = y - iy;
    const uint8_t* p = data + static_cast<size_t>(iy) * step + static_cast<size_t>(ix) * channels;
    const double top = p[0] + fx * (p[channels] - p[0]);
    const double bottom = p[step] + fx * (p[step + channels] - p[step]);
    return (top + fy * (bottom - top)) * 0.003921568859368563;
  }
};

// False for an image that is not 8-bit with 1 to 4 channels, or is empty.
bool viewGrey(const cv::Mat& image, GreyView& view);

// Stages 1 and 2 of the refined pipeline: the mean level of every block of
// factor x factor pixels (the last incomplete row and column of blocks
// dropped), smoothed with a Gaussian of sigma reduced pixels (none when
// sigma <= 0), as CV_32F in [0, 1]. Pixel (i, j) of the result is centred at
// full-resolution (factor * j + (factor - 1) / 2, factor * i + ...).
void reduceImage(const GreyView& grey, int factor, double sigma, cv::Mat& reduced, cv::Mat& out);

// approxAtan2 in single precision (the refined pipeline's directions).
inline float approxAtan2f(float y, float x) {
  const float ay = std::fabs(y) + 1e-10f;
  const bool right = x >= 0;
  const float r = (right ? x - ay : x + ay) / (right ? x + ay : ay - x);
  const float a = (right ? 0.785398163f : 2.35619449f) - 0.785398163f * r;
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

// The weighted pixel sums a segment was fitted from (segmentation pixels,
// weights the squared gradient magnitudes): two pieces of one edge are
// joined by adding them.
struct SegmentMoments {
  double sw = 0, swx = 0, swy = 0, swxx = 0, swyy = 0, swxy = 0;
};

struct EdgeSegment {
  double x0 = 0, y0 = 0;  // start, decode-image pixels (see findSegments)
  double x1 = 0, y1 = 0;  // end
  double theta = 0;       // direction, in (-pi, 2*pi]
  double length = 0;
  std::vector<int> children;  // indices of segments that may follow this one
  SegmentMoments moments;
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
// are known. The classic pipeline's segments are in decode-image pixels; the
// refined pipeline's stay in segmentation pixels (for joinSegments, then
// scaleSegments) and are worked out in single precision.
void findSegments(cv::Mat segImage,
                  const TagDetector& params,
                  std::vector<EdgeSegment>& segments,
                  StageTimes* times = nullptr);

// Stage 5b of the refined pipeline: the pieces of one straight edge that the
// clustering left apart (a sharp edge close to a pixel axis breaks up at
// every step of its staircase), joined into one segment each. Two pieces join
// when the end of one lies near the start of the other (3 pixels, or a
// twentieth of the shorter piece, up to 12), both
// run the same way, each end lies near the other's line, and the pixels of
// both together still lie along a line. Works in segmentation pixels.
void joinSegments(std::vector<EdgeSegment>& segments);

// Segmentation-pixel coordinates and lengths of the refined pipeline in
// full-resolution pixels, for a reduction by factor.
void scaleSegments(std::vector<EdgeSegment>& segments, int factor);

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

// Stages 2 to 7 of the contour pipeline: the full-resolution grey image
// thresholded at the middle of the darkest and lightest levels of the
// contourTile-pixel tiles round each pixel (where they differ by at least
// contourMinContrast), the outer outlines of its dark regions, and a quad
// fitted to each that runs along four straight lines, in the winding of the
// segment loops. When times is given, the threshold is added to its prepare
// time, the outlines to its cluster time and the fits to its quad time.
void findContourQuads(const GreyView& grey,
                      const TagDetector& params,
                      std::vector<QuadCandidate>& quads,
                      StageTimes* times = nullptr);

// Stage 8 for one quadrilateral: samples and decodes it with each family in
// turn; appends the first accepted record to found and returns true.
bool decodeQuad(const QuadCandidate& quad,
                const cv::Mat& decodeImage,
                const std::vector<TagFamilyPtr>& families,
                std::vector<DetectedTag>& found);

// Stage 8 of the refined pipeline: decodeQuad on the full-resolution grey
// image, except that every family reads the quad and the best read is kept
// (fewest corrected bits, then the family of more bits): a marker of a big
// family can also read as a small family's code a bit or two off.
bool decodeQuad(const QuadCandidate& quad,
                const GreyView& grey,
                const std::vector<TagFamilyPtr>& families,
                std::vector<DetectedTag>& found);

// Stage 8b of the refined pipeline: the outline of a decoded tag of family
// fitted on the grey image (refineQuadEdges); the corners, the homography
// and the centre follow it. A tag whose outline cannot be fitted keeps its
// record, and false is returned. settle: see refineQuadEdges.
bool refineTag(const GreyView& grey,
               const TagFamily& family,
               DetectedTag& tag,
               double* settle = nullptr);

// The outline of a tag of cells x cells (data and border) fitted on the
// grey image: at places along each side, the middle of the rise from the
// dark border to the light ring outside, found across the side within a
// window that stays in the border cell and the ring cell, and the line
// through those places, robust to places off it; the corners are where the
// lines meet. Fitted twice, the second time from the first fit. False, with
// quad unchanged, when a side has too few such places or a corner would move
// out of the window. settle, when given, receives the farthest a corner moved
// in the second fit (infinite when the second fit failed): an outline fitted
// on the tag's own edges hardly moves, one that caught other edges does.
bool refineQuadEdges(const GreyView& grey,
                     int cells,
                     QuadCandidate& quad,
                     double* settle = nullptr);

// Stage 9: merges found into detections, dropping or replacing overlapping
// records of the same family and id.
void removeDuplicates(const std::vector<DetectedTag>& found, std::vector<DetectedTag>& detections);

// Then drops every record that lies in or across another one that beats it
// (fewer corrected bits, then a family of more bits, then a longer outline):
// a small family's code read off a few cells of a bigger tag is no marker.
void removeNested(std::vector<DetectedTag>& detections);

}  // namespace april::tag
