// Stage 5b of the refined pipeline: one segment per straight edge.
//
// The clustering merges neighbouring pixels while the spread of their
// gradient directions stays within a tolerance that shrinks with the size of
// the cluster. Along a sharp edge the directions ripple at every step of the
// pixel staircase by the same amount at any resolution, while the number of
// pixels grows with it: on a big sharp photo a long edge ends up as a row of
// pieces (near a pixel axis, one per step of the staircase), and no loop of
// four segments runs round the tag. The pieces still lie on one line, end to
// start; joining them gives back the edge whatever the resolution.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "detector/detector_stages.h"

namespace april::tag {

namespace {

// Segmentation pixels between the end of one piece and the start of the next:
// the steps of a staircase leave one or two, and where blur and noise give a
// step a little cluster of its own, a few more. Long pieces may be further
// apart, by a share of the shorter one's length, up to the grid's reach.
constexpr double kJoinGap = 5;
constexpr double kJoinGapShare = 0.05;
constexpr double kMaxJoinGap = 12;
// Largest distance of either end from the other piece's line.
constexpr double kJoinOffset = 1.5;
// Largest angle between the two pieces' directions (radians).
constexpr double kJoinAngle = 0.2;
// Largest growth of the variance across the line of the weighted pixels when
// two chains of pieces join, in squared segmentation pixels. The pieces of
// one edge, offset by a step of its staircase, add a quarter; pieces that
// bend away from one line (round a curve, or two edges side by side) add
// more. Relative to the pieces' own spread, which grows with the blur.
constexpr double kJoinSpread = 0.5;

// The least-squares line of a set of weighted pixels, as the fit of stage 5
// finds it: centre, unit direction, and the variance across it.
struct Line {
  double cx, cy, dx, dy, across;
};

Line lineOf(const SegmentMoments& m) {
  const double ex = m.swx / m.sw;
  const double ey = m.swy / m.sw;
  const double cxx = m.swxx / m.sw - ex * ex;
  const double cyy = m.swyy / m.sw - ey * ey;
  const double cxy = m.swxy / m.sw - ex * ey;
  const double phi = 0.5 * std::atan2(-2 * cxy, cyy - cxx);
  const double half = 0.5 * (cxx - cyy);
  const double across = 0.5 * (cxx + cyy) - std::sqrt(half * half + cxy * cxy);
  return Line{ex, ey, -std::sin(phi), std::cos(phi), across};
}

SegmentMoments operator+(const SegmentMoments& a, const SegmentMoments& b) {
  return SegmentMoments{a.sw + b.sw,     a.swx + b.swx,   a.swy + b.swy,
                        a.swxx + b.swxx, a.swyy + b.swyy, a.swxy + b.swxy};
}

// Distance of (x, y) from the line through the segment.
double offsetFrom(const EdgeSegment& s, double x, double y) {
  const double dx = s.x1 - s.x0;
  const double dy = s.y1 - s.y0;
  const double length = std::hypot(dx, dy);
  if (length == 0) return std::hypot(x - s.x0, y - s.y0);
  return std::fabs((x - s.x0) * dy - (y - s.y0) * dx) / length;
}

struct Pair {
  double gap;
  int from, to;
};

int rootOf(std::vector<int>& parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

}  // namespace

void joinSegments(std::vector<EdgeSegment>& segments) {
  const int n = static_cast<int>(segments.size());
  if (n < 2) return;

  // Starts filed by cells of kCell (at least kMaxJoinGap), so that each end
  // looks at the 3 x 3 cells around it; the cells are coarse, so that the
  // grid of a big image stays small beside its segments.
  double maxX = 0, maxY = 0;
  for (const EdgeSegment& s : segments) {
    maxX = std::max(maxX, s.x0);
    maxY = std::max(maxY, s.y0);
  }
  constexpr double kCell = 16;
  const int cols = static_cast<int>(maxX / kCell) + 2;
  const int rows = static_cast<int>(maxY / kCell) + 2;
  auto cellOf = [&](double x, double y) {
    if (!(x >= 0 && y >= 0)) return -1;  // NaN included
    const int cx = static_cast<int>(x / kCell);
    const int cy = static_cast<int>(y / kCell);
    return cx < cols && cy < rows ? cy * cols + cx : -1;
  };
  std::vector<int> cellStart(static_cast<size_t>(cols) * rows + 1, 0);
  std::vector<int> startCell(n);
  for (int s = 0; s < n; ++s) {
    startCell[s] = cellOf(segments[s].x0, segments[s].y0);
    if (startCell[s] >= 0) ++cellStart[startCell[s] + 1];
  }
  std::partial_sum(cellStart.begin(), cellStart.end(), cellStart.begin());
  std::vector<int> filed(cellStart.back());
  {
    std::vector<int> fill(cellStart.begin(), cellStart.end() - 1);
    for (int s = 0; s < n; ++s) {
      if (startCell[s] >= 0) filed[fill[startCell[s]]++] = s;
    }
  }

  std::vector<Pair> pairs;
  for (int a = 0; a < n; ++a) {
    const EdgeSegment& from = segments[a];
    if (!(from.x1 >= -kMaxJoinGap && from.y1 >= -kMaxJoinGap && from.x1 <= maxX + kMaxJoinGap &&
          from.y1 <= maxY + kMaxJoinGap)) {
      continue;
    }
    const int cx = static_cast<int>(std::floor(from.x1 / kCell));
    const int cy = static_cast<int>(std::floor(from.y1 / kCell));
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, rows - 1); ++y) {
      for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, cols - 1); ++x) {
        const int cell = y * cols + x;
        for (int f = cellStart[cell]; f < cellStart[cell + 1]; ++f) {
          const int b = filed[f];
          if (b == a) continue;
          const EdgeSegment& to = segments[b];
          const double gap = std::hypot(to.x0 - from.x1, to.y0 - from.y1);
          const double allowed = std::min(
              kMaxJoinGap, std::max(kJoinGap, kJoinGapShare * std::min(from.length, to.length)));
          if (!(gap <= allowed)) continue;
          if (std::fabs(wrapAngle(to.theta - from.theta)) > kJoinAngle) continue;
          if (offsetFrom(from, to.x0, to.y0) > kJoinOffset ||
              offsetFrom(to, from.x1, from.y1) > kJoinOffset) {
            continue;
          }
          pairs.push_back(Pair{gap, a, b});
        }
      }
    }
  }
  if (pairs.empty()) return;
  // Closest pairs first; ties in the order found, so that the result does
  // not depend on the sort.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& p, const Pair& q) { return p.gap < q.gap; });

  // Chains of pieces, each piece followed and preceded by at most one, with
  // the summed moments of every chain at its root.
  std::vector<int> next(n, -1), prev(n, -1), parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  std::vector<SegmentMoments> sums(n);
  for (int s = 0; s < n; ++s) sums[s] = segments[s].moments;
  for (const Pair& p : pairs) {
    if (next[p.from] >= 0 || prev[p.to] >= 0) continue;
    const int ra = rootOf(parent, p.from);
    const int rb = rootOf(parent, p.to);
    if (ra == rb) continue;
    const SegmentMoments joined = sums[ra] + sums[rb];
    const double spread = std::max(lineOf(sums[ra]).across, lineOf(sums[rb]).across);
    if (!(lineOf(joined).across <= spread + kJoinSpread)) continue;
    next[p.from] = p.to;
    prev[p.to] = p.from;
    parent[rb] = ra;
    sums[ra] = joined;
  }

  // Each chain becomes one segment in the place of its first piece: the line
  // of all its pixels, from the first piece's start to the last one's end.
  std::vector<EdgeSegment> out;
  out.reserve(segments.size());
  for (int s = 0; s < n; ++s) {
    if (prev[s] >= 0) continue;
    if (next[s] < 0) {
      out.push_back(std::move(segments[s]));
      continue;
    }
    const SegmentMoments& m = sums[rootOf(parent, s)];
    const Line line = lineOf(m);
    double cmin = 0, cmax = 0;
    bool first = true;
    int last = s;
    for (int k = s; k >= 0; k = next[k]) {
      const EdgeSegment& piece = segments[k];
      for (const double c : {(piece.x0 - line.cx) * line.dx + (piece.y0 - line.cy) * line.dy,
                             (piece.x1 - line.cx) * line.dx + (piece.y1 - line.cy) * line.dy}) {
        cmin = first ? c : std::min(cmin, c);
        cmax = first ? c : std::max(cmax, c);
        first = false;
      }
      last = k;
    }
    // The pieces run from the first's start to the last's end; the joined
    // segment runs the same way, and its direction keeps the stage 5
    // convention: the start-to-end vector points against theta, and theta
    // is the line's angle, or that plus pi.
    const double travelX = segments[last].x1 - segments[s].x0;
    const double travelY = segments[last].y1 - segments[s].y0;
    const bool forward = travelX * line.dx + travelY * line.dy > 0;
    EdgeSegment joined;
    const double ax = line.cx + cmin * line.dx, ay = line.cy + cmin * line.dy;
    const double bx = line.cx + cmax * line.dx, by = line.cy + cmax * line.dy;
    joined.x0 = forward ? ax : bx;
    joined.y0 = forward ? ay : by;
    joined.x1 = forward ? bx : ax;
    joined.y1 = forward ? by : ay;
    joined.theta = std::atan2(line.dy, line.dx) + (forward ? CV_PI : 0);
    joined.length = cmax - cmin;
    joined.moments = m;
    out.push_back(std::move(joined));
  }
  segments.swap(out);
}

void scaleSegments(std::vector<EdgeSegment>& segments, int factor) {
  if (factor == 1) return;
  const double offset = 0.5 * (factor - 1);
  for (EdgeSegment& s : segments) {
    s.x0 = factor * s.x0 + offset;
    s.y0 = factor * s.y0 + offset;
    s.x1 = factor * s.x1 + offset;
    s.y1 = factor * s.y1 + offset;
    s.length *= factor;
  }
}

}  // namespace april::tag
