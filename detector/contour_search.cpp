// The contour pipeline's quad candidates: the outlines of the dark regions of
// a locally thresholded full-resolution image, each fitted with four lines.
//
// The gradient clustering of the segment stages is most of their time, and
// at full resolution small tags need it. A tag is a dark square within a
// light ring, so the outline of a dark region that runs along four straight
// lines is a candidate whatever its size. The threshold is the middle of the
// darkest and lightest level around each tile of pixels; where the two
// hardly differ (flat areas, where noise alone would cross it) a tile takes
// a neighbour's threshold. The outlines come from cv::findContours. The corners need only be good
// to a pixel or so: the decode reads cells of at least a pixel and a half, and the outline fit that
// follows it puts them where the image says.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "detector/detector_stages.h"
#include "detector/workspace.h"

namespace april::tag {

namespace {

// The plain 8-bit grey image of view: the image itself when it has one
// channel, otherwise the channel copied into storage.
cv::Mat plainGrey(const GreyView& grey, cv::Mat& storage) {
  if (grey.channels == 1) {
    return cv::Mat(grey.rows, grey.cols, CV_8UC1, const_cast<uint8_t*>(grey.data), grey.step);
  }
  storage.create(grey.rows, grey.cols, CV_8UC1);
  const int channels = grey.channels;
  for (int y = 0; y < grey.rows; ++y) {
    const uint8_t* src = grey.data + static_cast<size_t>(y) * grey.step;
    uint8_t* dst = storage.ptr<uint8_t>(y);
    for (int x = 0; x < grey.cols; ++x) dst[x] = src[static_cast<size_t>(x) * channels];
  }
  return storage;
}

// The dark pixels (255) of plain: darker than the middle of the darkest and
// lightest levels of the tile of tile x tile pixels they lie in and the
// eight tiles round it, where those levels differ by at least minContrast.
void threshold(const cv::Mat& plain,
               int tile,
               int minContrast,
               bool fillFlat,
               Workspace& ws,
               cv::Mat& binary) {
  const int w = plain.cols, h = plain.rows;
  const int tw = (w + tile - 1) / tile, th = (h + tile - 1) / tile;
  const size_t tiles = static_cast<size_t>(tw) * th;
  uint8_t* lo = ws.tileLow.get(tiles);
  uint8_t* hi = ws.tileHigh.get(tiles);
  uint8_t* colLo = ws.columnLow.get(static_cast<size_t>(tw) * tile);
  uint8_t* colHi = ws.columnHigh.get(static_cast<size_t>(tw) * tile);
  // The extremes of each tile: per column over the tile's rows first, then
  // per tile over its columns; both loops run over plain arrays. The last
  // column of tiles repeats the image's last column.
  for (int ty = 0; ty < th; ++ty) {
    const int y0 = ty * tile, y1 = std::min(h, y0 + tile);
    const uint8_t* first = plain.ptr<uint8_t>(y0);
    std::copy(first, first + w, colLo);
    std::copy(first, first + w, colHi);
    for (int y = y0 + 1; y < y1; ++y) {
      const uint8_t* row = plain.ptr<uint8_t>(y);
      for (int x = 0; x < w; ++x) {
        colLo[x] = std::min(colLo[x], row[x]);
        colHi[x] = std::max(colHi[x], row[x]);
      }
    }
    std::fill(colLo + w, colLo + static_cast<size_t>(tw) * tile, colLo[w - 1]);
    std::fill(colHi + w, colHi + static_cast<size_t>(tw) * tile, colHi[w - 1]);
    uint8_t* tLo = lo + static_cast<size_t>(ty) * tw;
    uint8_t* tHi = hi + static_cast<size_t>(ty) * tw;
    for (int tx = 0; tx < tw; ++tx) {
      uint8_t a = colLo[tx * tile], b = colHi[tx * tile];
      for (int k = 1; k < tile; ++k) {
        a = std::min(a, colLo[tx * tile + k]);
        b = std::max(b, colHi[tx * tile + k]);
      }
      tLo[tx] = a;
      tHi[tx] = b;
    }
  }
  // Over the 3 x 3 tiles round each, rows then columns, into the level of
  // each tile below which a pixel is dark (0 where the contrast is too low).
  uint8_t* rowLo = ws.columnLow.get(tiles);
  uint8_t* rowHi = ws.columnHigh.get(tiles);
  for (int ty = 0; ty < th; ++ty) {
    const uint8_t* a = lo + static_cast<size_t>(ty) * tw;
    const uint8_t* b = hi + static_cast<size_t>(ty) * tw;
    uint8_t* c = rowLo + static_cast<size_t>(ty) * tw;
    uint8_t* d = rowHi + static_cast<size_t>(ty) * tw;
    for (int tx = 0; tx < tw; ++tx) {
      const int l = std::max(tx - 1, 0), r = std::min(tx + 1, tw - 1);
      c[tx] = std::min(std::min(a[l], a[tx]), a[r]);
      d[tx] = std::max(std::max(b[l], b[tx]), b[r]);
    }
  }
  uint8_t* level = ws.tileLevel.get(tiles);
  for (int ty = 0; ty < th; ++ty) {
    const size_t up = static_cast<size_t>(std::max(ty - 1, 0)) * tw;
    const size_t at = static_cast<size_t>(ty) * tw;
    const size_t down = static_cast<size_t>(std::min(ty + 1, th - 1)) * tw;
    for (int tx = 0; tx < tw; ++tx) {
      const int a = std::min(std::min(rowLo[up + tx], rowLo[at + tx]), rowLo[down + tx]);
      const int b = std::max(std::max(rowHi[up + tx], rowHi[at + tx]), rowHi[down + tx]);
      level[at + tx] = b - a >= minContrast ? static_cast<uint8_t>((a + b + 1) / 2) : 0;
    }
  }
  // A tile of too little contrast takes the level of a neighbour that has
  // one, from the left or above, then from the right or below: the inside
  // of a big dark cell, or a plain area, then stays on the side of the edge
  // next to it rather than turning light and leaving a dark rim of its own.
  if (fillFlat) {
    for (int ty = 0; ty < th; ++ty) {
      uint8_t* row = level + static_cast<size_t>(ty) * tw;
      const uint8_t* up = ty > 0 ? row - tw : nullptr;
      for (int tx = 0; tx < tw; ++tx) {
        if (row[tx]) continue;
        row[tx] = tx > 0 && row[tx - 1] ? row[tx - 1] : up ? up[tx] : 0;
      }
    }
    for (int ty = th - 1; ty >= 0; --ty) {
      uint8_t* row = level + static_cast<size_t>(ty) * tw;
      const uint8_t* down = ty + 1 < th ? row + tw : nullptr;
      for (int tx = tw - 1; tx >= 0; --tx) {
        if (row[tx]) continue;
        row[tx] = tx + 1 < tw && row[tx + 1] ? row[tx + 1] : down ? down[tx] : 0;
      }
    }
  }
  // Each row against its tiles' levels, spread over a row first.
  binary.create(h, w, CV_8UC1);
  uint8_t* spread = ws.columnLow.get(static_cast<size_t>(tw) * tile);
  for (int ty = 0; ty < th; ++ty) {
    const uint8_t* tl = level + static_cast<size_t>(ty) * tw;
    for (int tx = 0; tx < tw; ++tx)
      std::fill(spread + tx * tile, spread + tx * tile + tile, tl[tx]);
    const int y0 = ty * tile, y1 = std::min(h, y0 + tile);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = plain.ptr<uint8_t>(y);
      uint8_t* out = binary.ptr<uint8_t>(y);
      for (int x = 0; x < w; ++x) out[x] = row[x] < spread[x] ? 255 : 0;
    }
  }
}

// Clears (to light) every block of kTextureBlock x kTextureBlock pixels of
// binary whose neighbouring pixels differ at least `share` of the time
// (across and down, within the block): pure texture, such as noise, a
// checkerboard of cells a pixel or two wide or the grain of gravel or
// foliage. Its outlines are a pixel or two apart and no tag's (a tag's cells
// are read only from a pixel and a half up, and even its busiest code
// changes less often), but they are most of the outlines of such an image,
// and each costs cv::findContours time. The last incomplete blocks of a row
// or a column are kept.
constexpr int kTextureBlock = 16;

void clearTexture(cv::Mat& binary, double share, Workspace& ws) {
  if (!(share <= 1)) return;
  const int w = binary.cols, h = binary.rows;
  const int bw = w / kTextureBlock, bh = h / kTextureBlock;
  if (bw == 0 || bh == 0) return;
  // Pairs of neighbours in a block: 16 rows of 15 across, 15 columns of 15 down.
  constexpr int kPairs = 2 * kTextureBlock * (kTextureBlock - 1);
  const int least = static_cast<int>(std::ceil(share * kPairs));
  uint32_t* counts = ws.textureCount.get(static_cast<size_t>(bw));
  uint8_t* texture = ws.textureBlock.get(static_cast<size_t>(bw) * bh);
  for (int by = 0; by < bh; ++by) {
    std::fill(counts, counts + bw, 0u);
    for (int y = by * kTextureBlock; y < (by + 1) * kTextureBlock; ++y) {
      const uint8_t* row = binary.ptr<uint8_t>(y);
      const uint8_t* below =
          y + 1 < (by + 1) * kTextureBlock ? binary.ptr<uint8_t>(y + 1) : nullptr;
      for (int bx = 0; bx < bw; ++bx) {
        const uint8_t* p = row + bx * kTextureBlock;
        // Pixels are 0 or 255, so a difference is 255 after the xor.
        unsigned changes = 0;
        for (int k = 0; k + 1 < kTextureBlock; ++k) changes += (p[k] ^ p[k + 1]) & 1u;
        if (below) {
          const uint8_t* q = below + bx * kTextureBlock;
          for (int k = 0; k < kTextureBlock; ++k) changes += (p[k] ^ q[k]) & 1u;
        }
        counts[bx] += changes;
      }
    }
    for (int bx = 0; bx < bw; ++bx) {
      texture[static_cast<size_t>(by) * bw + bx] = counts[bx] >= static_cast<unsigned>(least);
    }
  }
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      if (!texture[static_cast<size_t>(by) * bw + bx]) continue;
      for (int y = by * kTextureBlock; y < (by + 1) * kTextureBlock; ++y) {
        uint8_t* row = binary.ptr<uint8_t>(y) + bx * kTextureBlock;
        std::fill(row, row + kTextureBlock, 0);
      }
    }
  }
}

struct Line {
  cv::Point2d point, direction;
};

// The total least-squares line through points[begin, end) of a closed
// contour of n points (indices taken modulo n); the largest distance of a
// point from it in spread. Then refitted, twice, to the points within a
// pixel and a half of it when they are most: where something dark touches
// the side, or a corner's first estimate lies off the tag's, those points
// leave the line and would tilt it.
bool fitLine(const std::vector<cv::Point>& points, int begin, int end, Line& line, double& spread) {
  const int n = static_cast<int>(points.size());
  const int count = end - begin;
  if (count < 2) return false;
  constexpr double kInlier = 1.5;
  for (int round = 0; round < 3; ++round) {
    const cv::Point2d at = line.point, along = line.direction;
    auto off = [&](const cv::Point& p) {
      return std::fabs((p.x - at.x) * along.y - (p.y - at.y) * along.x);
    };
    double sx = 0, sy = 0;
    int used = 0;
    for (int i = begin; i < end; ++i) {
      const cv::Point& p = points[i % n];
      if (round > 0 && off(p) > kInlier) continue;
      sx += p.x;
      sy += p.y;
      ++used;
    }
    if (round > 0 && (used < 3 || 2 * used < count)) break;
    const double mx = sx / used, my = sy / used;
    double cxx = 0, cyy = 0, cxy = 0;
    for (int i = begin; i < end; ++i) {
      const cv::Point& p = points[i % n];
      if (round > 0 && off(p) > kInlier) continue;
      const double dx = p.x - mx, dy = p.y - my;
      cxx += dx * dx;
      cyy += dy * dy;
      cxy += dx * dy;
    }
    const double angle = 0.5 * std::atan2(2 * cxy, cxx - cyy);
    line.point = cv::Point2d(mx, my);
    line.direction = cv::Point2d(std::cos(angle), std::sin(angle));
    if (round > 0) continue;
    spread = 0;
    for (int i = begin; i < end; ++i) {
      const cv::Point& p = points[i % n];
      spread = std::max(spread,
                        std::fabs((p.x - mx) * line.direction.y - (p.y - my) * line.direction.x));
    }
  }
  return true;
}

bool meet(const Line& a, const Line& b, cv::Point2d& point) {
  const double det = a.direction.x * b.direction.y - a.direction.y * b.direction.x;
  if (std::fabs(det) < 1e-6) return false;
  const cv::Point2d d = b.point - a.point;
  const double t = (d.x * b.direction.y - d.y * b.direction.x) / det;
  point = a.point + t * a.direction;
  return true;
}

// The four corners of a closed outline, as contour indices in contour order
// with the first repeated (plus n) at the end: the point farthest from the
// centre, the one farthest from that, and the farthest on either side of the
// line through both.
bool findCorners(const std::vector<cv::Point>& points, const cv::Point2d& centre, int c[5]) {
  const int n = static_cast<int>(points.size());
  c[0] = c[1] = c[2] = c[3] = 0;
  double best = -1;
  for (int i = 0; i < n; ++i) {
    const double d = (points[i].x - centre.x) * (points[i].x - centre.x) +
                     (points[i].y - centre.y) * (points[i].y - centre.y);
    if (d > best) {
      best = d;
      c[0] = i;
    }
  }
  best = -1;
  const cv::Point p0 = points[c[0]];
  for (int i = 0; i < n; ++i) {
    const double d = static_cast<double>(points[i].x - p0.x) * (points[i].x - p0.x) +
                     static_cast<double>(points[i].y - p0.y) * (points[i].y - p0.y);
    if (d > best) {
      best = d;
      c[2] = i;
    }
  }
  const cv::Point p2 = points[c[2]];
  const double ax = p2.x - p0.x, ay = p2.y - p0.y;
  double left = 0, right = 0;
  c[1] = c[3] = -1;
  for (int i = 0; i < n; ++i) {
    const double cross = ax * (points[i].y - p0.y) - ay * (points[i].x - p0.x);
    if (cross > left) {
      left = cross;
      c[1] = i;
    } else if (-cross > right) {
      right = -cross;
      c[3] = i;
    }
  }
  if (c[1] < 0 || c[3] < 0) return false;
  std::sort(c, c + 4);
  if (c[0] == c[1] || c[1] == c[2] || c[2] == c[3]) return false;
  c[4] = c[0] + n;
  return true;
}

// Where a tag runs out of the image its outline runs along the image border
// for a stretch; c receives the contour indices of the ends of the four
// lines of the longest stretch off the border when that follows three
// corners (a corner cut off).
bool cutCorners(const std::vector<cv::Point>& points, int width, int height, int c[5]) {
  const int n = static_cast<int>(points.size());
  auto onBorder = [&](int i) {
    const cv::Point& p = points[i % n];
    return p.x == 0 || p.y == 0 || p.x == width - 1 || p.y == height - 1;
  };
  // The longest run of points off the border, as indices that may pass n.
  int bestStart = -1, bestLength = 0;
  int first = 0;
  while (first < n && !onBorder(first)) ++first;
  if (first == n) return false;
  for (int i = first + 1, start = -1; i <= first + n; ++i) {
    if (!onBorder(i)) {
      if (start < 0) start = i;
      continue;
    }
    if (start >= 0 && i - start > bestLength) {
      bestLength = i - start;
      bestStart = start;
    }
    start = -1;
  }
  if (bestLength < 12) return false;
  // The polygon of the run, by splitting each piece at its point farthest
  // from the chord while that lies more than a pixel or two off it.
  const double tolerance = 1.5 + 0.02 * bestLength;
  int ends[8];
  int count = 0;
  ends[count++] = bestStart;
  ends[count++] = bestStart + bestLength - 1;
  for (bool split = true; split && count < 8;) {
    split = false;
    for (int k = 0; k + 1 < count && count < 8; ++k) {
      const cv::Point a = points[ends[k] % n], b = points[ends[k + 1] % n];
      const double dx = b.x - a.x, dy = b.y - a.y;
      const double norm = std::hypot(dx, dy);
      if (!(norm > 0)) return false;
      double far = 0;
      int at = -1;
      for (int i = ends[k] + 1; i < ends[k + 1]; ++i) {
        const cv::Point& p = points[i % n];
        const double d = std::fabs(dx * (p.y - a.y) - dy * (p.x - a.x)) / norm;
        if (d > far) {
          far = d;
          at = i;
        }
      }
      if (far <= tolerance) continue;
      std::copy_backward(ends + k + 1, ends + count, ends + count + 1);
      ends[k + 1] = at;
      ++count;
      split = true;
      ++k;
    }
  }
  if (count != 5) return false;
  std::copy(ends, ends + 5, c);
  return true;
}

// The polygon of a closed contour, as increasing contour indices of its
// vertices: each piece is split at its point farthest from its chord while
// that lies more than a pixel and a half (and 3 % of the chord) off it.
void polygonOf(const std::vector<cv::Point>& points, std::vector<int>& vertices) {
  const int n = static_cast<int>(points.size());
  vertices.clear();
  // The first vertex, and the point farthest from it as the second.
  int far = 0;
  double farthest = -1;
  for (int i = 1; i < n; ++i) {
    const double d = cv::norm(points[i] - points[0]);
    if (d > farthest) {
      farthest = d;
      far = i;
    }
  }
  if (far == 0) return;
  // A stack of chords (start, end) still to split, end possibly n (the start).
  int stack[2 * 64];
  int top = 0;
  stack[top++] = far;
  stack[top++] = n;
  stack[top++] = 0;
  stack[top++] = far;
  vertices.push_back(0);
  std::vector<int> pending;
  while (top > 0) {
    const int end = stack[--top];
    const int begin = stack[--top];
    const cv::Point& a = points[begin];
    const cv::Point& b = points[end % n];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    double worst = 0;
    int at = -1;
    for (int i = begin + 1; i < end; ++i) {
      const cv::Point& p = points[i];
      const double d = length > 0 ? std::fabs(dx * (p.y - a.y) - dy * (p.x - a.x)) / length
                                  : std::hypot(p.x - a.x, p.y - a.y);
      if (d > worst) {
        worst = d;
        at = i;
      }
    }
    if (at < 0 || worst <= 1.5 + 0.03 * length || top + 4 > 2 * 64 ||
        vertices.size() + pending.size() > 60) {
      if (end < n) pending.push_back(end);
      continue;
    }
    // The second half first, so that the first comes off the stack next.
    stack[top++] = at;
    stack[top++] = end;
    stack[top++] = begin;
    stack[top++] = at;
  }
  vertices.insert(vertices.end(), pending.begin(), pending.end());
  std::sort(vertices.begin(), vertices.end());
}

// The quad of four lines fitted to the contour points between c[k] and
// c[k + 1] (contour indices, increasing, taken modulo the contour's size).
// closed: the four run all round the outline, and each c[k] is the corner
// of lines k - 1 and k. Otherwise c[0] and c[4] are where the outline stops
// following the tag (the image border, or something dark that touches it),
// and the corner of lines 3 and 0 lies beyond them.
bool fitSides(const std::vector<cv::Point>& points,
              const int c[5],
              bool closed,
              int width,
              int height,
              const TagDetector& params,
              QuadCandidate& quad) {
  const int n = static_cast<int>(points.size());
  Line lines[4];
  for (int k = 0; k < 4; ++k) {
    const int begin = c[k];
    const int end = c[k + 1];
    const int length = end - begin;
    if (length < 3) return false;
    // A side of the tag is no stretch of the image border.
    const cv::Point& a = points[begin % n];
    const cv::Point& b = points[end % n];
    if ((a.x == b.x && (a.x == 0 || a.x == width - 1)) ||
        (a.y == b.y && (a.y == 0 || a.y == height - 1))) {
      return false;
    }
    // Leaving out the points near the ends, where the threshold rounds the
    // outline off.
    const int skip = std::min(std::max(1, length / 8), (length - 2) / 2);
    double spread = 0;
    if (!fitLine(points, begin + skip, end - skip + 1, lines[k], spread)) return false;
    if (spread > params.contourMaxSpread + 0.05 * length) return false;
  }
  cv::Point2d p[4];
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 4; ++k) {
      if (!meet(lines[(k + 3) % 4], lines[k], p[k])) return false;
    }
    if (round == 1) break;
    // The outer pixels' centres lie inside the edge by half a pixel along
    // an axis, less on a slant (by half the larger component of the normal).
    const cv::Point2d centre = 0.25 * (p[0] + p[1] + p[2] + p[3]);
    for (Line& l : lines) {
      cv::Point2d normal(-l.direction.y, l.direction.x);
      if ((l.point - centre).dot(normal) < 0) normal = -normal;
      l.point += 0.5 * std::max(std::fabs(normal.x), std::fabs(normal.y)) * normal;
    }
  }
  for (int k = closed ? 0 : 1; k < 4; ++k) {
    // A corner far from the contour's own is no corner of this outline.
    const cv::Point& own = points[c[k] % n];
    const double side = cv::norm(cv::Point2d(points[c[k + 1] % n] - points[c[k] % n]));
    if (cv::norm(p[k] - cv::Point2d(own)) > 2 + 0.1 * side) return false;
  }
  if (!closed) {
    // The hidden corner lies on from where lines 3 and 0 stop, at most a side
    // away.
    const cv::Point2d start(points[c[0] % n]), stop(points[c[4] % n]);
    const cv::Point2d second(points[c[1] % n]), fourth(points[c[3] % n]);
    const double reach = 2 + std::max(cv::norm(p[2] - p[1]), cv::norm(p[3] - p[2]));
    const cv::Point2d out3 = stop - fourth, out0 = start - second;
    if ((p[0] - stop).dot(out3) < -2 * cv::norm(out3) ||
        (p[0] - start).dot(out0) < -2 * cv::norm(out0) || cv::norm(p[0] - stop) > reach ||
        cv::norm(p[0] - start) > reach) {
      return false;
    }
  }
  // Convex, and in the winding the decode expects (that of the segment
  // pipeline's loops).
  double turns[4];
  for (int k = 0; k < 4; ++k) {
    const cv::Point2d u = p[(k + 1) % 4] - p[k], v = p[(k + 2) % 4] - p[(k + 1) % 4];
    turns[k] = u.cross(v);
  }
  const bool negative = turns[0] < 0 && turns[1] < 0 && turns[2] < 0 && turns[3] < 0;
  const bool positive = turns[0] > 0 && turns[1] > 0 && turns[2] > 0 && turns[3] > 0;
  if (!negative && !positive) return false;
  if (positive) std::swap(p[1], p[3]);
  double sides[4];
  for (int k = 0; k < 4; ++k) {
    sides[k] = cv::norm(p[(k + 1) % 4] - p[k]);
    if (sides[k] < params.minQuadSide) return false;
  }
  if (cv::norm(p[2] - p[0]) < params.minQuadSide || cv::norm(p[3] - p[1]) < params.minQuadSide) {
    return false;
  }
  const double longest = std::max(std::max(sides[0], sides[1]), std::max(sides[2], sides[3]));
  const double shortest = std::min(std::min(sides[0], sides[1]), std::min(sides[2], sides[3]));
  if (longest > shortest * params.maxQuadAspect) return false;
  for (int k = 0; k < 4; ++k) quad.p[k] = p[k];
  // As for a loop of segments, the length of outline seen: of two reads of
  // one tag, the removal of duplicates keeps the one that saw more of it.
  quad.perimeter = 0;
  for (int k = 0; k < 4; ++k) {
    quad.perimeter += cv::norm(cv::Point2d(points[c[k + 1] % n] - points[c[k] % n]));
  }
  return true;
}

// Whether a contour of cv::findContours is the border of a hole of a dark
// region rather than its outer border. The tracing runs round an outer
// border one way and round a hole the other, so twice the signed area of the
// polygon through its points (x[i] y[i+1] - x[i+1] y[i], summed) is above 0
// for a hole only. A hole holds at least one light pixel, so its polygon
// has an area; an outer border of a region a pixel thin may have none.
bool isHole(const std::vector<cv::Point>& points) {
  const size_t n = points.size();
  int64_t area2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const cv::Point& a = points[i];
    const cv::Point& b = points[i + 1 < n ? i + 1 : 0];
    area2 += static_cast<int64_t>(a.x) * b.y - static_cast<int64_t>(b.x) * a.y;
  }
  return area2 > 0;
}

// The quads of one outer contour of a dark region: the outline itself when
// it runs along four straight lines; otherwise, where it runs along three
// corners of a tag and leaves it before the fourth (cut by the image border,
// or touching something dark there), the quad of those sides.
void fitContourQuads(const std::vector<cv::Point>& points,
                     int width,
                     int height,
                     const TagDetector& params,
                     std::vector<int>& vertices,
                     std::vector<QuadCandidate>& quads) {
  const int n = static_cast<int>(points.size());
  // Length and area first: a tag's outline is long enough to decode and
  // holds nearly the area of a square of its perimeter (lines, text and
  // thin shapes hold much less).
  double perimeter = 0, area2 = 0, sx = 0, sy = 0;
  bool border = false;
  for (int i = 0; i < n; ++i) {
    const cv::Point& a = points[i];
    const cv::Point& b = points[i + 1 < n ? i + 1 : 0];
    perimeter += (a.x != b.x && a.y != b.y) ? 1.4142135623730951 : 1.0;
    area2 += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    sx += a.x;
    sy += a.y;
    border = border || a.x == 0 || a.y == 0 || a.x == width - 1 || a.y == height - 1;
  }
  if (perimeter < 4 * params.minQuadSide) return;
  // The contour runs through the centres of the region's outer pixels, so
  // the area is short of the region's by about half the perimeter.
  const double area = 0.5 * std::fabs(area2) + 0.5 * perimeter;
  const bool square = area >= params.contourMinSquareness * perimeter * perimeter / 16;
  QuadCandidate quad;
  int c[5];
  if (square && !border && findCorners(points, cv::Point2d(sx / n, sy / n), c) &&
      fitSides(points, c, true, width, height, params, quad)) {
    quads.push_back(quad);
    return;
  }
  if (border && cutCorners(points, width, height, c) &&
      fitSides(points, c, false, width, height, params, quad)) {
    quads.push_back(quad);
    return;
  }
  if (!params.contourPartialQuads) return;
  polygonOf(points, vertices);
  const int m = static_cast<int>(vertices.size());
  if (m < 5) return;
  for (int i = 0; i < m; ++i) {
    for (int k = 0; k < 5; ++k) c[k] = vertices[(i + k) % m] + (i + k >= m ? n : 0);
    // The two whole sides are long enough for a tag, the two cut ones
    // long enough to fit.
    if (cv::norm(points[c[2] % n] - points[c[1] % n]) < params.minQuadSide ||
        cv::norm(points[c[3] % n] - points[c[2] % n]) < params.minQuadSide || c[1] - c[0] < 4 ||
        c[4] - c[3] < 4) {
      continue;
    }
    if (fitSides(points, c, false, width, height, params, quad)) quads.push_back(quad);
  }
}

}  // namespace

void findContourQuads(const GreyView& grey,
                      const TagDetector& params,
                      std::vector<QuadCandidate>& quads,
                      StageTimes* times) {
  int64_t tick = stageClock();
  Workspace& ws = threadWorkspace();
  if (grey.cols < 3 || grey.rows < 3) return;
  const cv::Mat plain = plainGrey(grey, ws.plain);
  const int tile = std::min(std::max(params.contourTile, 2), 64);
  const int contrast = static_cast<int>(std::lround(255 * params.contourMinContrast));
  threshold(plain, tile, std::max(contrast, 1), params.contourFillFlat, ws, ws.binary);
  clearTexture(ws.binary, params.contourMaxTexture, ws);
  if (times) times->prepare += elapsedMs(tick);

  // The outlines as a plain list: the two-level hierarchy that would tell
  // outlines from holes costs OpenCV time that grows with the square of the
  // holes on textured content (noise, foliage, fine fabric: minutes for a
  // 12 MP image), while the list is found in time linear in the pixels. The
  // list holds the same outlines in the same order.
  std::vector<std::vector<cv::Point>>& contours = ws.contours;
  cv::findContours(ws.binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
  if (times) {
    times->cluster += elapsedMs(tick);
    times->clusters = static_cast<int>(contours.size());
  }

  // Outer outlines only: the holes of a dark region are the light cells of
  // a tag, or light things on dark ground, whose own outline is no tag's.
  const size_t shortest = static_cast<size_t>(4 * params.minQuadSide);
  const size_t longest = 4 * static_cast<size_t>(grey.cols + grey.rows);
  for (size_t i = 0; i < contours.size(); ++i) {
    const std::vector<cv::Point>& points = contours[i];
    if (points.size() < shortest || points.size() > longest || isHole(points)) continue;
    fitContourQuads(points, grey.cols, grey.rows, params, ws.vertices, quads);
  }
  if (times) {
    times->quad += elapsedMs(tick);
    times->quads = static_cast<int>(quads.size());
  }
}

}  // namespace april::tag
