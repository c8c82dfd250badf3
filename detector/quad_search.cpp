// Stages 6 and 7: which segment may follow which (an end near another's
// start, turning the right way), and the closed loops of four such segments
// that could be the outline of a tag.
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "detector/detector_stages.h"

namespace april::tag {

// This intersects the infinite lines through a and b, solving by Cramer's rule with b's direction
// reversed. It returns false, leaving point unchanged, when the lines are parallel within 1e-10.
// That includes a segment paired with itself.
bool lineIntersection(const EdgeSegment& a, const EdgeSegment& b, cv::Point2d& point) {
  const double ax = a.x1 - a.x0;
  const double ay = a.y1 - a.y0;
  const double bx = b.x0 - b.x1;
  const double by = b.y0 - b.y1;
  const double det = ax * by - bx * ay;
  if (std::fabs(det) < 1e-10) return false;
  const double t = ((b.x0 - a.x0) * by - bx * (b.y0 - a.y0)) / det;
  point = cv::Point2d(a.x0 + t * ax, a.y0 + t * ay);
  return true;
}

// Each segment's children list gains every segment that starts in a grid cell near the parent's
// end, turns right or runs straight, and whose line meets the parent's close to both ends.
// Children are appended to the list; it is not cleared first.
void linkSegments(std::vector<EdgeSegment>& segments, int width, int height) {
  constexpr double kCell = 10;
  // There is one cell per 10 pixels plus one more: a width of 640 gives 65 columns, covering x up
  // to 649.
  const int cols = static_cast<int>(width / kCell) + 1;
  const int rows = static_cast<int>(height / kCell) + 1;
  // Segment indices grouped by cell in filing order, as a flat list with the
  // start of each cell's range.
  std::vector<int> cellOf(segments.size(), -1);
  // This is a counting sort. Counts go into cellStart[c + 1], and the prefix sum then makes
  // cellStart[c] up to cellStart[c + 1] the range of cell c. A start outside the grid keeps cellOf
  // = -1 and can never become a child. Truncation toward zero files a start between -10 and 0 into
  // cell 0.
  std::vector<int> cellStart(static_cast<size_t>(cols) * rows + 1, 0);
  for (size_t s = 0; s < segments.size(); ++s) {
    const int cx = static_cast<int>(segments[s].x0 / kCell);
    const int cy = static_cast<int>(segments[s].y0 / kCell);
    if (cx < 0 || cx >= cols || cy < 0 || cy >= rows) continue;
    cellOf[s] = cy * cols + cx;
    ++cellStart[cellOf[s] + 1];
  }
  for (size_t c = 1; c < cellStart.size(); ++c) cellStart[c] += cellStart[c - 1];
  std::vector<int> filed(cellStart.back());
  {
    // fill is each cell's write cursor. Filing in index order keeps every cell's indices
    // ascending.
    std::vector<int> fill(cellStart.begin(), cellStart.end() - 1);
    for (size_t s = 0; s < segments.size(); ++s) {
      if (cellOf[s] >= 0) filed[fill[cellOf[s]]++] = static_cast<int>(s);
    }
  }

  cv::Point2d meet;
  for (EdgeSegment& parent : segments) {
    // The search covers the cells that overlap a square of half-side r around the parent's end,
    // clamped to the grid. For example, length 40 with its end at (55, 33) gives r = 20, columns 3
    // to 7 and rows 1 to 5.
    const double r = 0.5 * parent.length;
    const int ix0 = std::clamp(static_cast<int>((parent.x1 - r) / kCell), 0, cols - 1);
    const int ix1 = std::clamp(static_cast<int>((parent.x1 + r) / kCell), 0, cols - 1);
    const int iy0 = std::clamp(static_cast<int>((parent.y1 - r) / kCell), 0, rows - 1);
    const int iy1 = std::clamp(static_cast<int>((parent.y1 + r) / kCell), 0, rows - 1);
    for (int iy = iy0; iy <= iy1; ++iy) {
      for (int ix = ix0; ix <= ix1; ++ix) {
        const int cell = iy * cols + ix;
        for (int f = cellStart[cell]; f < cellStart[cell + 1]; ++f) {
          const EdgeSegment& child = segments[filed[f]];
          // Only a turn to the right (or straight on) in image coordinates.
          if (wrapAngle(child.theta - parent.theta) > 0) continue;
          if (!lineIntersection(parent, child, meet)) continue;
          const double parentDist = std::hypot(meet.x - parent.x1, meet.y - parent.y1);
          const double childDist = std::hypot(meet.x - child.x0, meet.y - child.y0);
          // Both the parent's end and the child's start must lie within one parent length of the
          // meeting point.
          if (std::max(parentDist, childDist) > parent.length) continue;
          parent.children.push_back(filed[f]);
        }
      }
    }
  }
}

namespace {

// path holds four segment indices followed by the first one again. Corner i is where segment i
// meets segment i + 1.
void evaluateLoop(const std::vector<EdgeSegment>& segments,
                  const int* path,
                  const TagDetector& params,
                  std::vector<QuadCandidate>& quads) {
  QuadCandidate quad;
  for (int i = 0; i < 4; ++i) {
    if (!lineIntersection(segments[path[i]], segments[path[i + 1]], quad.p[i])) return;
  }
  quad.perimeter = segments[path[0]].length + segments[path[1]].length + segments[path[2]].length +
                   segments[path[3]].length;
  const cv::Point2d* p = quad.p;
  const double t0 = std::atan2(p[1].y - p[0].y, p[1].x - p[0].x);
  const double t1 = std::atan2(p[2].y - p[1].y, p[2].x - p[1].x);
  const double t2 = std::atan2(p[3].y - p[2].y, p[3].x - p[2].x);
  const double t3 = std::atan2(p[0].y - p[3].y, p[0].x - p[3].x);
  // A convex loop that always turns right sums its wrapped exterior angles to -2π, about -6.28. A
  // self-crossing loop, or one turning the other way, sums to 0 or +2π, which falls outside the
  // range -7 to -5.
  const double turn =
      wrapAngle(t1 - t0) + wrapAngle(t2 - t1) + wrapAngle(t3 - t2) + wrapAngle(t0 - t3);
  if (turn < -7 || turn > -5) return;

  // The last two entries are the diagonals. They count only in the minimum-size test, not in the
  // aspect test.
  const double d[6] = {cv::norm(p[1] - p[0]), cv::norm(p[2] - p[1]), cv::norm(p[3] - p[2]),
                       cv::norm(p[0] - p[3]), cv::norm(p[2] - p[0]), cv::norm(p[3] - p[1])};
  for (double side : d) {
    if (side < params.minQuadSide) return;
  }
  const double dmax = std::max(std::max(d[0], d[1]), std::max(d[2], d[3]));
  const double dmin = std::min(std::min(d[0], d[1]), std::min(d[2], d[3]));
  if (dmax > dmin * params.maxQuadAspect) return;
  quads.push_back(quad);
}

// This is a depth-first walk over children, where depth is the number of segments added after
// path[0]. Children whose theta exceeds the start's are pruned, so a loop is reported from its
// segment of largest theta. If two of its segments share that theta, it can be reported more than
// once.
void searchFrom(const std::vector<EdgeSegment>& segments,
                int parent,
                int depth,
                int* path,
                const TagDetector& params,
                std::vector<QuadCandidate>& quads) {
  if (depth == 4) {
    if (path[4] == path[0]) evaluateLoop(segments, path, params, quads);
    return;
  }
  const double startTheta = segments[path[0]].theta;
  for (const int child : segments[parent].children) {
    if (segments[child].theta > startTheta) continue;
    path[depth + 1] = child;
    searchFrom(segments, child, depth + 1, path, params, quads);
  }
}

}  // namespace

void searchQuads(const std::vector<EdgeSegment>& segments,
                 const TagDetector& params,
                 std::vector<QuadCandidate>& quads) {
  // The array holds four segments plus the closing repeat of the first.
  int path[5];
  for (size_t s = 0; s < segments.size(); ++s) {
    path[0] = static_cast<int>(s);
    searchFrom(segments, path[0], 0, path, params, quads);
  }
}

}  // namespace april::tag
