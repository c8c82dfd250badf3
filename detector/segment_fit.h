// Stage 5 for one cluster: the line segment through its pixels. A template
// over the point layout, so that findSegments fits straight from its packed
// cluster members and the whole-image reference of the tests from its own
// points, both with the same arithmetic. Private to the detector and its test
// oracles.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <opencv2/core.hpp>
#include <utility>

#include "detector/detector_stages.h"

namespace april::tag {

// Fits the segment of one cluster; false when it is shorter than
// minSegLength (in segmentation pixels). gradientOf(k, t, m) gives the
// gradient direction t and magnitude m at the pixel of point k. A point has
// x, y and weight, each read as a double.
template <typename Point, typename GradientOf>
bool fitClusterSegment(const Point* points,
                       size_t count,
                       GradientOf gradientOf,
                       const TagDetector& params,
                       bool segDecimate,
                       EdgeSegment& segment) {
  double sw = 0, swx = 0, swy = 0, swxx = 0, swyy = 0, swxy = 0;
  for (size_t k = 0; k < count; ++k) {
    const double weight = points[k].weight;
    const double x = points[k].x;
    const double y = points[k].y;
    sw += weight;
    swx += weight * x;
    swy += weight * y;
    swxx += weight * x * x;
    swyy += weight * y * y;
    swxy += weight * x * y;
  }
  const double ex = swx / sw;
  const double ey = swy / sw;
  const double cxx = swxx / sw - ex * ex;
  const double cyy = swyy / sw - ey * ey;
  const double cxy = swxy / sw - ex * ey;

  const double phi = 0.5 * std::atan2(-2 * cxy, cyy - cxx);
  double dx = -std::sin(phi);
  double dy = std::cos(phi);
  const double norm = std::sqrt(dx * dx + dy * dy);
  dx /= norm;
  dy /= norm;
  // Foot of the perpendicular from the origin onto the line.
  const double g = dx * ey - dy * ex;
  const double px = g * -dy;
  const double py = g * dx;

  double cmin = DBL_MAX;
  double cmax = -DBL_MAX;
  for (size_t k = 0; k < count; ++k) {
    const double x = points[k].x;
    const double y = points[k].y;
    const double c = dx * x + dy * y;
    cmin = std::min(cmin, c);
    cmax = std::max(cmax, c);
  }
  const double ax = px + cmin * dx;
  const double ay = py + cmin * dy;
  const double bx = px + cmax * dx;
  const double by = py + cmax * dy;
  double length = cmax - cmin;
  if (length < params.minSegLength) return false;

  const double ddx = bx - ax;
  const double ddy = by - ay;
  double theta = std::atan2(ddy, ddx);
  // The gradient points from dark to bright; the side it points to most
  // (weighted by magnitude) decides which way the segment runs.
  double flip = 0;
  double noflip = 0;
  for (size_t k = 0; k < count; ++k) {
    double t, m;
    gradientOf(k, t, m);
    if (wrapAngle(t - theta) < 0) {
      noflip += m;
    } else {
      flip += m;
    }
  }
  if (noflip < flip) theta += CV_PI;

  double x0 = ax, y0 = ay, x1 = bx, y1 = by;
  if (ddx * std::cos(theta) + ddy * std::sin(theta) > 0) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  if (segDecimate) {
    x0 = 2 * x0 + 0.5;
    y0 = 2 * y0 + 0.5;
    x1 = 2 * x1 + 0.5;
    y1 = 2 * y1 + 0.5;
    length *= 2;
  }
  segment.x0 = x0;
  segment.y0 = y0;
  segment.x1 = x1;
  segment.y1 = y1;
  segment.theta = theta;
  segment.length = length;
  segment.children.clear();
  segment.moments = SegmentMoments{sw, swx, swy, swxx, swyy, swxy};
  return true;
}

}  // namespace april::tag
