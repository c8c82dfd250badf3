// Stage 8b of the refined pipeline: the outline of a decoded tag fitted on the
// full-resolution image.
//
// The segments that found the tag were fitted to gradient pixels of a
// smoothed (and possibly reduced) image, weighted by their squared
// magnitude; where they meet is the corner only to within a good part of a
// pixel. The full-resolution image shows each side as a step from the dark
// border cell to the light ring around the tag. Across the side, at many
// places along it, the level rises from one to the other, and the middle of
// the rise (the centroid of its slope) lies on the side whatever the blur,
// which spreads the step evenly both ways; the line through those places
// gives the side to a small fraction of a pixel.
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "detector/detector_stages.h"

namespace april::tag {

namespace {

// Places sampled along one side, at most.
constexpr int kMaxPlaces = 48;
// Samples across a side, at most.
constexpr int kMaxSteps = 17;
// Step of the samples across a side, in pixels.
constexpr double kStep = 0.5;
// Smallest rise from the border's level to the ring's (grey levels of 0 to
// 1) at which a place counts.
constexpr double kMinContrast = 0.02;
// Refits of a side without the places off its line, at most.
constexpr int kMaxRounds = 4;

struct FittedLine {
  cv::Point2d point, direction;
};

// The places of the edge across the side from a to b (outward normal n)
// within +-reach, at most maxPlaces of them, and the line through them.
// False when fewer than four places show the step.
bool fitSide(const GreyView& grey,
             cv::Point2d a,
             cv::Point2d b,
             cv::Point2d n,
             double reach,
             int maxPlaces,
             FittedLine& line) {
  const double length = cv::norm(b - a);
  const cv::Point2d u = (b - a) / length;
  // Across a side near a corner the window still runs from the border cell
  // into the ring, but the blur of the neighbouring side (and the error of
  // the corner's first estimate) reaches in.
  const double margin = 1 + 0.5 * reach;
  const double span = length - 2 * margin;
  if (span <= 0) return false;
  const int places = std::min(maxPlaces, std::max(4, static_cast<int>(span)));
  const int steps = static_cast<int>(std::floor(2 * reach / kStep));
  const double start = -0.5 * steps * kStep;
  if (steps < 2 || steps + 1 > kMaxSteps) return false;
  const double stepX = kStep * n.x;
  const double stepY = kStep * n.y;

  cv::Point2d found[kMaxPlaces];
  double weight[kMaxPlaces];
  int count = 0;
  double level[kMaxSteps];
  for (int k = 0; k < places; ++k) {
    const double t = margin + span * (places == 1 ? 0.5 : static_cast<double>(k) / (places - 1));
    const cv::Point2d q = a + t * u;
    const double x0 = q.x + start * n.x;
    const double y0 = q.y + start * n.y;
    const double x1 = x0 + steps * stepX;
    const double y1 = y0 + steps * stepY;
    // Most windows lie inside the image, where the four pixels of each
    // sample need no clamping.
    const bool inside = std::min(x0, x1) >= 0 && std::max(x0, x1) < grey.cols - 1 &&
                        std::min(y0, y1) >= 0 && std::max(y0, y1) < grey.rows - 1;
    for (int j = 0; j <= steps; ++j) {
      const double x = x0 + j * stepX;
      const double y = y0 + j * stepY;
      level[j] = inside ? grey.bilinearInside(x, y) : grey.bilinear(x, y);
    }
    // The rise from the border to the ring: the steepest upward step and the
    // steps on either side that still rise by a tenth of it. The edge lies
    // at their weighted middle (the centroid of the derivative), for a step
    // blurred evenly both ways as for a sharp step whose pixel holds the
    // share of it that it covers; the halfway crossing of the interpolated
    // levels is off by up to a tenth of a pixel with that share.
    int top = 0;
    for (int j = 1; j < steps; ++j) {
      if (level[j + 1] - level[j] > level[top + 1] - level[top]) top = j;
    }
    const double peak = level[top + 1] - level[top];
    int first = top, last = top;
    while (first > 0 && level[first] - level[first - 1] > 0.1 * peak) --first;
    while (last + 1 < steps && level[last + 2] - level[last + 1] > 0.1 * peak) ++last;
    double rise = 0, moment = 0;
    for (int j = first; j <= last; ++j) {
      const double d = level[j + 1] - level[j];
      rise += d;
      moment += d * (j + 0.5);
    }
    if (!(rise >= kMinContrast)) continue;
    const double best = start + kStep * moment / rise;
    if (!(std::fabs(best) <= reach)) continue;
    found[count] = q + best * n;
    weight[count] = rise;
    ++count;
  }

  if (count < 4) return false;
  // Where something covers part of the side (the ring of a tag beside it, the
  // edge of the image), its places drift off the line over a stretch, and a
  // least-squares line leans towards them. The line is seeded instead by the
  // one through two places half the side apart that most places lie close
  // to (the squared distances capped at kSeedSpread), and only the places
  // near it start the fit.
  constexpr double kSeedSpread = 0.5;
  double bestScore = 1e300;
  cv::Point2d seedPoint, seedNormal;
  for (int k = 0; k + count / 2 < count && k < count / 2; ++k) {
    const cv::Point2d d = found[k + count / 2] - found[k];
    const double length = std::hypot(d.x, d.y);
    if (!(length > 1)) continue;
    const cv::Point2d normal(-d.y / length, d.x / length);
    double score = 0;
    for (int j = 0; j < count; ++j) {
      const double r = (found[j] - found[k]).dot(normal);
      score += weight[j] * std::min(r * r, kSeedSpread * kSeedSpread);
    }
    if (score < bestScore) {
      bestScore = score;
      seedPoint = found[k];
      seedNormal = normal;
    }
  }
  if (!(bestScore < 1e300)) return false;
  // Then weighted total least squares, again and again without the places
  // that lie off the line by more than three times the spread, taken from
  // the median distance, which the few places off the line barely move.
  bool use[kMaxPlaces];
  for (int k = 0; k < count; ++k)
    use[k] = std::fabs((found[k] - seedPoint).dot(seedNormal)) <= kSeedSpread;
  for (int round = 0;; ++round) {
    double sw = 0, sx = 0, sy = 0;
    int used = 0;
    for (int k = 0; k < count; ++k) {
      if (!use[k]) continue;
      sw += weight[k];
      sx += weight[k] * found[k].x;
      sy += weight[k] * found[k].y;
      ++used;
    }
    if (used < 4 || !(sw > 0)) return false;
    const cv::Point2d centre(sx / sw, sy / sw);
    double cxx = 0, cyy = 0, cxy = 0;
    for (int k = 0; k < count; ++k) {
      if (!use[k]) continue;
      const cv::Point2d d = found[k] - centre;
      cxx += weight[k] * d.x * d.x;
      cyy += weight[k] * d.y * d.y;
      cxy += weight[k] * d.x * d.y;
    }
    const double angle = 0.5 * std::atan2(2 * cxy, cxx - cyy);
    line.point = centre;
    line.direction = cv::Point2d(std::cos(angle), std::sin(angle));
    if (round == kMaxRounds) break;
    const cv::Point2d normal(-line.direction.y, line.direction.x);
    double distance[kMaxPlaces];
    double sorted[kMaxPlaces];
    for (int k = 0; k < count; ++k) {
      distance[k] = std::fabs((found[k] - centre).dot(normal));
      sorted[k] = distance[k];
    }
    std::nth_element(sorted, sorted + count / 2, sorted + count);
    const double limit = std::max(3 * 1.4826 * sorted[count / 2], 0.2);
    bool changed = false;
    for (int k = 0; k < count; ++k) {
      const bool keep = distance[k] <= limit;
      changed = changed || use[k] != keep;
      use[k] = keep;
    }
    if (!changed) break;
  }
  return true;
}

bool meet(const FittedLine& a, const FittedLine& b, cv::Point2d& point) {
  const double det = a.direction.x * b.direction.y - a.direction.y * b.direction.x;
  if (std::fabs(det) < 1e-9) return false;
  const cv::Point2d d = b.point - a.point;
  const double t = (d.x * b.direction.y - d.y * b.direction.x) / det;
  point = a.point + t * a.direction;
  return true;
}

// One fit of the outline from the corners p: each side's window reaches at
// most maxReach pixels either way, at up to maxPlaces places.
bool fitOutline(const GreyView& grey,
                int cells,
                double maxReach,
                int maxPlaces,
                const cv::Point2d* p,
                cv::Point2d* refined) {
  const cv::Point2d centre = 0.25 * (p[0] + p[1] + p[2] + p[3]);
  FittedLine lines[4];
  double reach[4];
  double length[4];
  for (int i = 0; i < 4; ++i) length[i] = cv::norm(p[(i + 1) % 4] - p[i]);
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d a = p[i];
    const cv::Point2d b = p[(i + 1) % 4];
    if (!(length[i] > 0)) return false;
    cv::Point2d n((a.y - b.y) / length[i], (b.x - a.x) / length[i]);
    if ((0.5 * (a + b) - centre).dot(n) < 0) n = -n;
    // The window stays within the border cell inside and the ring cell
    // outside, whose width across this side is a cell of the two sides
    // next to it (in perspective the shorter one).
    const double cell = std::min(length[(i + 3) % 4], length[(i + 1) % 4]) / cells;
    reach[i] = std::min(maxReach, std::max(1.0, 0.7 * cell));
    if (!fitSide(grey, a, b, n, reach[i], maxPlaces, lines[i])) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (!meet(lines[(i + 3) % 4], lines[i], refined[i])) return false;
    const double moved = cv::norm(refined[i] - p[i]);
    if (!(moved <= std::max(reach[i], reach[(i + 3) % 4]) + 1)) return false;
  }
  return true;
}

}  // namespace

bool refineQuadEdges(const GreyView& grey, int cells, QuadCandidate& quad, double* settle) {
  // The first fit starts from the corners of the segments, within a pixel
  // or two, and needs few places; the second from the first's, within a
  // narrower window and with the places along each side where they fall
  // from the fitted corners, so that where the search started hardly shows
  // in the result.
  cv::Point2d first[4], second[4];
  if (!fitOutline(grey, cells, 3.0, kMaxPlaces / 2, quad.p, first)) return false;
  const bool again = fitOutline(grey, cells, 1.5, kMaxPlaces, first, second);
  for (int i = 0; i < 4; ++i) quad.p[i] = again ? second[i] : first[i];
  if (settle) {
    *settle = again ? 0 : 1e300;
    for (int i = 0; again && i < 4; ++i)
      *settle = std::max(*settle, cv::norm(second[i] - first[i]));
  }
  return true;
}

}  // namespace april::tag
