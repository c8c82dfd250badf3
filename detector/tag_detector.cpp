#include "detector/tag_detector.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "detector/detector_stages.h"

namespace april::tag {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Marks a neighbour that has no edge to the pixel.
constexpr uint16_t kNoEdge = 0xffff;

// Direction and magnitude spans of a pixel set, meaningful at its root.
// Aligned so that one never straddles two cache lines.
struct alignas(32) Span {
  double dmin, dmax, mmin, mmax;
};

double elapsedMs(int64_t& tick) {
  const int64_t now = cv::getTickCount();
  const double ms = static_cast<double>(now - tick) * 1000.0 / cv::getTickFrequency();
  tick = now;
  return ms;
}

// One active pixel in the union-find.
struct Node {
  int parent;
  int size;
};

// Storage that keeps its memory from one call to the next; its contents are
// not kept. Large fresh blocks come from the kernel as untouched pages, and
// the faults of filling them cost more than the work done on them.
template <typename T>
class Buffer {
 public:
  // Room for at least n elements, contents unspecified. Grows with some
  // room to spare, so that frames of slowly rising detail do not reallocate
  // (and fault in fresh pages) one after another.
  T* get(size_t n) {
    if (n > capacity_) {
      const size_t grown = n + n / 8;
      data_.reset();
      data_.reset(new T[grown]);
      capacity_ = grown;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

// A cluster member's pixel, magnitude and direction, side by side so that the
// fitting reads every cluster in one sweep.
struct Member {
  int x, y;
  float weight;  // squared gradient magnitude
  float dir;
};

// The working memory of one thread's process() calls.
struct Workspace {
  cv::Mat grey, blurred, half;  // stages 1 and 2
  Buffer<int> pixelOf;          // pixel index of each active number
  Buffer<float> magOf;          // squared gradient magnitude of each active pixel
  Buffer<float> dirOf;          // gradient direction of each active pixel
  Buffer<int> rowStart;         // first active number of each row
  Buffer<float> rowMag;         // squared gradient magnitudes of one row
  Buffer<int> rowMap;           // active number of each pixel of one row, or -1
  Buffer<Node> nodes;
  Buffer<Span> spans;  // spans of the merged sets, at their roots
  Buffer<uint16_t> costs;
  Buffer<int> scratch;
  Buffer<Member> members;
  std::vector<size_t> counts;
  std::vector<size_t> offsets;
};

// Images up to this many pixels leave their working memory to the thread's
// next call; a larger one hands it back, so that one big photo does not pin
// its memory for the thread's lifetime.
constexpr double kKeptWorkspacePixels = 1 << 23;

Workspace& threadWorkspace() {
  thread_local Workspace workspace;
  return workspace;
}

void releaseLargeWorkspace(double pixels) {
  if (pixels > kKeptWorkspacePixels) threadWorkspace() = Workspace();
}

// Counting sort: turns the count of every cost into the first slot of its
// bucket and returns the number of edges.
inline size_t bucketStarts(std::vector<size_t>& counts) {
  size_t total = 0;
  for (size_t& c : counts) {
    const size_t here = c;
    c = total;
    total += here;
  }
  return total;
}

// Root of node i; every node on the way is pointed directly at the root.
inline int findRoot(Node* nodes, int i) {
  int root = i;
  while (nodes[root].parent != root) root = nodes[root].parent;
  while (nodes[i].parent != root) {
    const int next = nodes[i].parent;
    nodes[i].parent = root;
    i = next;
  }
  return root;
}

// Stage 4, merge: the edges in sorted order, each the pair of node numbers
// (pixel, neighbour) at ends[2k], ends[2k + 1], over nodeCount nodes. spans
// holds the span of every set of more than one pixel at its root;
// singleton(a) gives the span of node a while it is a set of its own.
template <typename Singleton>
void mergeEdges(const int* ends,
                size_t count,
                Node* node,
                Span* spans,
                Singleton singleton,
                int nodeCount,
                const TagDetector& params) {
  const double angleSlack = params.angleMergeSlack;
  const double magSlack = params.magMergeSlack;
  // The tolerances of the small merged sizes, which are most merges, worked
  // out ahead: the divisions would otherwise hold up every merge decision.
  constexpr int kTabulated = 4096;
  double angleTolerance[kTabulated];
  double magTolerance[kTabulated];
  const int tabulated = std::min(kTabulated, nodeCount + 1);
  for (int total = 1; total < tabulated; ++total) {
    angleTolerance[total] = angleSlack / total;
    magTolerance[total] = magSlack / total;
  }
  // The nodes of an edge lie anywhere in the image: fetch those of a later
  // edge while this one is merged.
  constexpr size_t kAhead = 32;
  constexpr size_t kNear = 8;
  for (size_t k = 0; k < count; ++k) {
    if (k + kAhead < count) {
      __builtin_prefetch(&node[ends[2 * (k + kAhead)]]);
      __builtin_prefetch(&node[ends[2 * (k + kAhead) + 1]]);
    }
    // Closer in, the parents' records (the roots, mostly) are in cache.
    if (k + kNear < count) {
      const int p0 = node[ends[2 * (k + kNear)]].parent;
      const int p1 = node[ends[2 * (k + kNear) + 1]].parent;
      __builtin_prefetch(&node[p0]);
      __builtin_prefetch(&node[p1]);
      __builtin_prefetch(&spans[p0]);
      __builtin_prefetch(&spans[p1]);
    }
    // Pixels that point at the same parent are in one set already (most
    // edges, once the early merges are done): no need to reach the root.
    const int ea = ends[2 * k];
    const int eb = ends[2 * k + 1];
    const int pa = node[ea].parent;
    const int pb = node[eb].parent;
    if (pa == pb) continue;
    // Mostly the parents are the roots already.
    const int a = node[pa].parent == pa ? pa : findRoot(node, ea);
    const int b = node[pb].parent == pb ? pb : findRoot(node, eb);
    if (a == b) continue;
    const int na = node[a].size;
    const int nb = node[b].size;
    const Span sa = na == 1 ? singleton(a) : spans[a];
    const Span sb = nb == 1 ? singleton(b) : spans[b];
    const double spanA = sa.dmax - sa.dmin;
    const double spanB = sb.dmax - sb.dmin;
    const double ca = (sa.dmin + sa.dmax) / 2;
    const double cb = (sb.dmin + sb.dmax) / 2;
    // A whole number of turns that moves b's interval next to a's.
    const double shift = wrapAngle(cb - ca) + ca - cb;
    const double lo = std::min(sa.dmin, sb.dmin + shift);
    double hi = std::max(sa.dmax, sb.dmax + shift);
    if (hi - lo > kTwoPi) hi = lo + kTwoPi;
    const double mlo = std::min(sa.mmin, sb.mmin);
    const double mhi = std::max(sa.mmax, sb.mmax);
    const int total = na + nb;
    const bool small = total < tabulated;
    const double angleTol = small ? angleTolerance[total] : angleSlack / total;
    const double magTol = small ? magTolerance[total] : magSlack / total;
    if (!(hi - lo <= std::min(spanA, spanB) + angleTol &&
          mhi - mlo <= std::min(sa.mmax - sa.mmin, sb.mmax - sb.mmin) + magTol)) {
      continue;
    }
    // Union by size; on equal sizes the neighbour's side becomes the root.
    int root;
    if (na > nb) {
      node[b].parent = a;
      node[a].size += nb;
      root = a;
    } else {
      node[a].parent = b;
      node[b].size += na;
      root = b;
    }
    spans[root] = Span{lo, hi, mlo, mhi};
  }
}

}  // namespace

TagDetector::TagDetector(std::vector<TagFamilyPtr> families_) : families(std::move(families_)) {}

namespace {

// The Gaussian smoothing of grey, written into out.
cv::Mat smooth(const cv::Mat& grey, double sigma, cv::Mat& out) {
  int k = static_cast<int>(std::max(3.0, 3.0 * sigma));
  k |= 1;
  cv::GaussianBlur(grey, out, cv::Size(k, k), sigma, 0);
  return out;
}

// Stages 1 and 2 into the given storage: grey, blurred and half keep their
// memory when they already have the size, and decodeImage and segImage end up
// as handles on them.
bool prepareImagesInto(const cv::Mat& image,
                       const TagDetector& params,
                       cv::Mat& grey,
                       cv::Mat& blurred,
                       cv::Mat& half,
                       cv::Mat& decodeImage,
                       cv::Mat& segImage) {
  const int channels = image.channels();
  if (image.empty() || image.depth() != CV_8U || channels > 4) return false;
  // Colour frames are read through their green channel alone: it carries most
  // of the luminance and needs no weighting.
  const int pick = channels >= 3 ? 1 : 0;
  grey.create(image.rows, image.cols, CV_32F);
  for (int y = 0; y < image.rows; ++y) {
    const uint8_t* src = image.ptr<uint8_t>(y) + pick;
    float* dst = grey.ptr<float>(y);
    for (int x = 0; x < image.cols; ++x) dst[x] = src[x * channels] * 0.003921568859368563f;
  }

  if (params.blurSigma > 0) {
    cv::Mat smoothed;
    decodeImage = smooth(grey, params.blurSigma, smoothed);
  } else {
    decodeImage = grey;
  }
  if (params.segBlurSigma > 0) {
    segImage = params.segBlurSigma == params.blurSigma ? decodeImage
                                                       : smooth(grey, params.segBlurSigma, blurred);
  } else {
    segImage = grey;
  }
  if (params.segDecimate) {
    cv::pyrDown(segImage, half);
    segImage = half;
  }
  return true;
}

}  // namespace

bool prepareImages(const cv::Mat& image,
                   const TagDetector& params,
                   cv::Mat& decodeImage,
                   cv::Mat& segImage) {
  cv::Mat grey, blurred, half;
  return prepareImagesInto(image, params, grey, blurred, half, decodeImage, segImage);
}

void computeGradients(const cv::Mat& segImage, cv::Mat& gradMag, cv::Mat& gradDir) {
  const int w = segImage.cols;
  const int h = segImage.rows;
  gradMag = cv::Mat::zeros(h, w, CV_32F);
  gradDir = cv::Mat::zeros(h, w, CV_32F);
  if (w <= 2 || h <= 2) return;
  for (int y = 1; y < h - 1; ++y) {
    const float* above = segImage.ptr<float>(y - 1);
    const float* row = segImage.ptr<float>(y);
    const float* below = segImage.ptr<float>(y + 1);
    float* mag = gradMag.ptr<float>(y);
    float* dir = gradDir.ptr<float>(y);
    for (int x = 1; x < w - 1; ++x) {
      const float ix = row[x + 1] - row[x - 1];
      const float iy = below[x] - above[x];
      mag[x] = ix * ix + iy * iy;
      dir[x] = static_cast<float>(approxAtan2(iy, ix));
    }
  }
}

void clusterPixels(const cv::Mat& gradMagImage,
                   const cv::Mat& gradDirImage,
                   const TagDetector& params,
                   Clusters& clusters) {
  clusters = Clusters();
  const int w = gradMagImage.cols;
  const int h = gradMagImage.rows;
  const int n = w * h;  // the caller keeps n within int
  CV_Assert(gradMagImage.isContinuous() && gradDirImage.isContinuous());
  const float* gradMag = gradMagImage.ptr<float>();
  const float* gradDir = gradDirImage.ptr<float>();
  const double minMag = params.minGradMag;

  // Only pixels at or above minGradMag ever take part in an edge; every other
  // pixel stays a set of its own. The union-find therefore runs over these
  // active pixels alone, numbered in scan order (so ascending active numbers
  // are ascending pixel indices), which keeps memory and cache traffic in
  // proportion to the edges rather than to the image.
  std::unique_ptr<int[]> activeOf(new int[n]);
  int activeCount = 0;
  for (int i = 0; i < n; ++i) activeOf[i] = gradMag[i] >= minMag ? activeCount++ : -1;
  std::unique_ptr<int[]> pixelOf(new int[activeCount]);
  std::unique_ptr<Node[]> nodes(new Node[activeCount]);
  std::unique_ptr<Span[]> spans(new Span[activeCount]);
  for (int i = 0; i < n; ++i) {
    const int a = activeOf[i];
    if (a < 0) continue;
    pixelOf[a] = i;
    nodes[a] = Node{a, 1};
    spans[a] = Span{0, 0, 0, 0};
  }

  // Edges, as the pair of active numbers (pixel, neighbour), so any image size
  // fits. Sorting by cost is a stable counting sort: a first pass counts the
  // costs of the edges in generation order, a second writes each edge into its
  // cost's range in the same order.
  const int offset[4] = {1, w, w + 1, w - 1};  // right, below, below right, below left
  const int maxCost = std::min(std::max(params.edgeCostScale, 0), kNoEdge - 1);
  std::vector<size_t> counts(maxCost + 2, 0);
  std::unique_ptr<uint16_t[]> costs(new uint16_t[4 * static_cast<size_t>(activeCount)]);
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const int i = y * w + x;
      const int a = activeOf[i];
      if (a < 0) continue;
      const double m0 = gradMag[i];
      const double t0 = gradDir[i];
      spans[a] = Span{t0, t0, m0, m0};
      uint16_t* cost = &costs[4 * static_cast<size_t>(a)];
      for (int k = 0; k < 4; ++k) {
        const int j = i + offset[k];
        cost[k] = kNoEdge;
        if (activeOf[j] < 0) continue;
        const double e = std::fabs(wrapAngle(static_cast<double>(gradDir[j]) - t0));
        if (e > params.maxEdgeAngle) continue;
        const int c = static_cast<int>(e / params.maxEdgeAngle * params.edgeCostScale);
        if (c < 0) continue;
        cost[k] = static_cast<uint16_t>(std::min(c, maxCost));
        ++counts[cost[k]];
      }
    }
  }
  const size_t edgeCount = bucketStarts(counts);
  std::vector<int> edges(2 * edgeCount);
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const int i = y * w + x;
      const int a = activeOf[i];
      if (a < 0) continue;
      const uint16_t* cost = &costs[4 * static_cast<size_t>(a)];
      for (int k = 0; k < 4; ++k) {
        if (cost[k] == kNoEdge) continue;
        const size_t at = counts[cost[k]]++;
        edges[2 * at] = a;
        edges[2 * at + 1] = activeOf[i + offset[k]];
      }
    }
  }
  costs.reset();

  Span* spanOf = spans.get();
  mergeEdges(
      edges.data(), edgeCount, nodes.get(), spanOf, [spanOf](int a) { return spanOf[a]; },
      activeCount, params);
  spans.reset();
  std::vector<int>().swap(edges);
  Node* node = nodes.get();

  // Clusters in ascending root index, points in scan order: count the points
  // of each root, hand out ranges in root order, then fill them. The last row
  // and column are not visited.
  const double minCluster = params.minClusterSize;
  auto addPoint = [&](int i, size_t at) {
    clusters.points[at] = ClusterPoint{static_cast<double>(i % w), static_cast<double>(i / w),
                                       static_cast<double>(gradMag[i])};
  };
  if (minCluster > 1) {
    // Every cluster is a merged set of active pixels: walk those alone.
    std::unique_ptr<int[]> cursor(new int[activeCount]());
    for (int a = 0; a < activeCount; ++a) {
      const int i = pixelOf[a];
      if (i % w == w - 1 || i / w == h - 1) continue;
      const int r = findRoot(node, a);
      if (node[r].size >= minCluster) ++cursor[r];
    }
    size_t total = 0;
    for (int r = 0; r < activeCount; ++r) {
      if (cursor[r] == 0) continue;
      const int count = cursor[r];
      clusters.roots.push_back(pixelOf[r]);
      cursor[r] = static_cast<int>(total);
      total += count;
      clusters.offsets.push_back(total);
    }
    clusters.points.resize(total);
    for (int a = 0; a < activeCount; ++a) {
      const int i = pixelOf[a];
      if (i % w == w - 1 || i / w == h - 1) continue;
      const int r = node[a].parent;  // compressed by the counting pass
      if (node[r].size >= minCluster) addPoint(i, cursor[r]++);
    }
    return;
  }
  // Single pixels count as clusters too: walk the whole image, a pixel
  // outside the union-find being its own root of size 1.
  auto rootOf = [&](int i, int& setSize) {
    const int a = activeOf[i];
    if (a < 0) {
      setSize = 1;
      return i;
    }
    const int r = findRoot(node, a);
    setSize = node[r].size;
    return pixelOf[r];
  };
  std::unique_ptr<int[]> cursor(new int[n]());
  for (int y = 0; y < h - 1; ++y) {
    for (int x = 0; x < w - 1; ++x) {
      int setSize;
      const int r = rootOf(y * w + x, setSize);
      if (setSize >= minCluster) ++cursor[r];
    }
  }
  size_t total = 0;
  for (int r = 0; r < n; ++r) {
    if (cursor[r] == 0) continue;
    const int count = cursor[r];
    clusters.roots.push_back(r);
    cursor[r] = static_cast<int>(total);
    total += count;
    clusters.offsets.push_back(total);
  }
  clusters.points.resize(total);
  for (int y = 0; y < h - 1; ++y) {
    for (int x = 0; x < w - 1; ++x) {
      int setSize;
      const int r = rootOf(y * w + x, setSize);
      if (setSize >= minCluster) addPoint(y * w + x, cursor[r]++);
    }
  }
}

namespace {

// Fits the segment of one cluster; gradientOf(k, t, m) gives the gradient
// direction t and magnitude m at the pixel of point k. A point has x, y and
// weight, each read as a double.
template <typename Point, typename GradientOf>
bool fitSegmentCore(const Point* points,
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
  return true;
}

}  // namespace

bool fitSegment(const ClusterPoint* points,
                size_t count,
                const cv::Mat& gradMag,
                const cv::Mat& gradDir,
                const TagDetector& params,
                bool segDecimate,
                EdgeSegment& segment) {
  auto gradientOf = [&](size_t k, double& t, double& m) {
    const int x = static_cast<int>(points[k].x);
    const int y = static_cast<int>(points[k].y);
    t = gradDir.at<float>(y, x);
    m = gradMag.at<float>(y, x);
  };
  return fitSegmentCore(points, count, gradientOf, params, segDecimate, segment);
}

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

void linkSegments(std::vector<EdgeSegment>& segments, int width, int height) {
  constexpr double kCell = 10;
  const int cols = static_cast<int>(width / kCell) + 1;
  const int rows = static_cast<int>(height / kCell) + 1;
  // Segment indices grouped by cell in filing order, as a flat list with the
  // start of each cell's range.
  std::vector<int> cellOf(segments.size(), -1);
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
    std::vector<int> fill(cellStart.begin(), cellStart.end() - 1);
    for (size_t s = 0; s < segments.size(); ++s) {
      if (cellOf[s] >= 0) filed[fill[cellOf[s]]++] = static_cast<int>(s);
    }
  }

  cv::Point2d meet;
  for (EdgeSegment& parent : segments) {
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
          if (std::max(parentDist, childDist) > parent.length) continue;
          parent.children.push_back(filed[f]);
        }
      }
    }
  }
}

namespace {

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
  const double turn =
      wrapAngle(t1 - t0) + wrapAngle(t2 - t1) + wrapAngle(t3 - t2) + wrapAngle(t0 - t3);
  if (turn < -7 || turn > -5) return;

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
  int path[5];
  for (size_t s = 0; s < segments.size(); ++s) {
    path[0] = static_cast<int>(s);
    searchFrom(segments, path[0], 0, path, params, quads);
  }
}

void QuadHomography::addCorrespondence(double X, double Y, double x, double y) {
  correspondences.emplace_back(X, Y, x, y);
  tagSumX += X;
  tagSumY += Y;
  tagSumXX += X * X;
  tagSumYY += Y * Y;
  imageSumX += x;
  imageSumY += y;
  imageSumXX += x * x;
  imageSumYY += y * y;
  ++count;
  computed = false;
}

namespace {

// Normalisation of a point set: the scale is 1 / sqrt(mean square + squared
// mean) in each axis, and 1 where that root is 0.
cv::Matx33d normaliser(double sumX, double sumY, double sumXX, double sumYY, int n, bool inverse) {
  const double mx = sumX / n;
  const double my = sumY / n;
  const double rx = std::sqrt(sumXX / n + mx * mx);
  const double ry = std::sqrt(sumYY / n + my * my);
  const double sx = rx == 0 ? 1 : 1 / rx;
  const double sy = ry == 0 ? 1 : 1 / ry;
  if (inverse) return cv::Matx33d(1 / sx, 0, mx, 0, 1 / sy, my, 0, 0, 1);
  return cv::Matx33d(sx, 0, -sx * mx, 0, sy, -sy * my, 0, 0, 1);
}

}  // namespace

void QuadHomography::compute() {
  if (computed) return;
  const cv::Matx33d t1 = normaliser(tagSumX, tagSumY, tagSumXX, tagSumYY, count, false);
  const cv::Matx33d t2 = normaliser(imageSumX, imageSumY, imageSumXX, imageSumYY, count, false);
  const cv::Matx33d t2inv = normaliser(imageSumX, imageSumY, imageSumXX, imageSumYY, count, true);
  for (auto& row : normal) std::fill(std::begin(row), std::end(row), 0.0);
  for (const cv::Vec4d& c : correspondences) {
    const double X = t1(0, 0) * c[0] + t1(0, 1) * c[1] + t1(0, 2);
    const double Y = t1(1, 0) * c[0] + t1(1, 1) * c[1] + t1(1, 2);
    const double x = t2(0, 0) * c[2] + t2(0, 1) * c[3] + t2(0, 2);
    const double y = t2(1, 0) * c[2] + t2(1, 1) * c[3] + t2(1, 2);
    const double rows[3][9] = {{0, 0, 0, -X, -Y, -1, y * X, y * Y, y},
                               {X, Y, 1, 0, 0, 0, -x * X, -x * Y, -x},
                               {-y * X, -y * Y, -y, x * X, x * Y, x, 0, 0, 0}};
    for (const auto& r : rows) {
      for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 9; ++j) normal[i][j] += r[i] * r[j];
      }
    }
  }
  cv::Mat m(9, 9, CV_64F, normal);
  cv::Mat h;
  cv::SVD::solveZ(m, h);
  const cv::Matx33d hn(h.ptr<double>());
  H = t2inv * hn * t1;
  computed = true;
}

cv::Point2d QuadHomography::project(double X, double Y) {
  compute();
  const double w = H(2, 0) * X + H(2, 1) * Y + H(2, 2);
  return cv::Point2d((H(0, 0) * X + H(0, 1) * Y + H(0, 2)) / w,
                     (H(1, 0) * X + H(1, 1) * Y + H(1, 2)) / w);
}

void IntensityModel::addObservation(double x, double y, double g) {
  const double xy = x * y;
  A[0][0] += x * x;
  A[0][1] += x * y;
  A[0][2] += x * xy;
  A[0][3] += x;
  A[1][1] += y * y;
  A[1][2] += y * xy;
  A[1][3] += y;
  A[2][2] += xy * xy;
  A[2][3] += xy;
  A[3][3] += 1;
  b[0] += x * g;
  b[1] += y * g;
  b[2] += xy * g;
  b[3] += g;
  ++count;
  computed = false;
}

void IntensityModel::compute() {
  if (computed) return;
  bool flat = count < 6;
  if (!flat) {
    cv::Matx44d a;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) a(i, j) = i <= j ? A[i][j] : A[j][i];
    }
    cv::Vec4d x;
    flat = !cv::solve(a, cv::Vec4d(b[0], b[1], b[2], b[3]), x, cv::DECOMP_LU);
    for (int i = 0; i < 4; ++i) X[i] = x[i];
  }
  if (flat) {
    X[0] = X[1] = X[2] = 0;
    // No observation at all leaves a threshold of 0 rather than 0/0.
    X[3] = count > 0 ? b[3] / count : 0;
  }
  computed = true;
}

double IntensityModel::interpolate(double x, double y) {
  compute();
  return X[0] * x + X[1] * y + X[2] * x * y + X[3];
}

bool decodeQuad(const QuadCandidate& quad,
                const cv::Mat& decodeImage,
                const std::vector<TagFamilyPtr>& families,
                std::vector<DetectedTag>& found) {
  const int W = decodeImage.cols;
  const int H = decodeImage.rows;
  QuadHomography homography;
  homography.addCorrespondence(-1, -1, quad.p[0].x, quad.p[0].y);
  homography.addCorrespondence(1, -1, quad.p[1].x, quad.p[1].y);
  homography.addCorrespondence(1, 1, quad.p[2].x, quad.p[2].y);
  homography.addCorrespondence(-1, 1, quad.p[3].x, quad.p[3].y);

  // Grey value at unit-square point (a, b); false outside the image.
  auto sample = [&](double a, double b, double& g) {
    const cv::Point2d uv = homography.project(2 * a - 1, 2 * b - 1);
    const double fx = uv.x + 0.5;
    const double fy = uv.y + 0.5;
    // Truncation toward zero, so (-1, 0) lands on pixel 0 as well.
    if (!(fx > -1 && fx < W && fy > -1 && fy < H)) return false;
    const int px = static_cast<int>(fx);
    const int py = static_cast<int>(fy);
    g = decodeImage.at<float>(py, px);
    return true;
  };

  for (const TagFamilyPtr& family : families) {
    const int d = family->gridSize;
    const int bw = family->borderWidth;
    const int dd = d + 2 * bw;

    IntensityModel white;
    IntensityModel black;
    for (int iy = -1; iy <= dd; ++iy) {
      for (int ix = -1; ix <= dd; ++ix) {
        const bool whiteRing = iy == -1 || iy == dd || ix == -1 || ix == dd;
        const bool blackRing = iy == 0 || iy == dd - 1 || ix == 0 || ix == dd - 1;
        if (!whiteRing && !blackRing) continue;
        const double a = (ix + 0.5) / dd;
        const double b = (iy + 0.5) / dd;
        double g;
        if (!sample(a, b, g)) continue;
        (whiteRing ? white : black).addObservation(a, b, g);
      }
    }

    uint64_t code = 0;
    bool bad = false;
    for (int iy = d - 1; iy >= 0; --iy) {
      for (int ix = 0; ix < d; ++ix) {
        const double a = (bw + ix + 0.5) / dd;
        const double b = (bw + iy + 0.5) / dd;
        double g;
        if (!sample(a, b, g)) {
          bad = true;
          continue;
        }
        const double threshold = (black.interpolate(a, b) + white.interpolate(a, b)) / 2;
        code <<= 1;
        if (g > threshold) code |= 1;
      }
    }
    if (bad) continue;

    DetectedTag det;
    family->decode(code, det);
    if (!det.accepted) continue;
    for (int i = 0; i < 4; ++i) det.corners[(4 + i - det.rotation) % 4] = quad.p[i];
    const double angle = det.rotation * CV_PI / 2;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const cv::Matx33d& hq = homography.H;
    det.homography = hq * cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
    det.center = cv::Point2d(hq(0, 2) / hq(2, 2), hq(1, 2) / hq(2, 2));
    det.perimeter = quad.perimeter;
    det.familyName = family->familyName();
    found.push_back(std::move(det));
    return true;
  }
  return false;
}

bool overlapsTooMuch(const DetectedTag& a, const DetectedTag& b) {
  auto perimeter = [](const DetectedTag& t) {
    const auto& c = t.corners;
    return cv::norm(c[1] - c[0]) + cv::norm(c[2] - c[1]) + cv::norm(c[3] - c[2]) +
           cv::norm(c[0] - c[3]);
  };
  const double radius = 0.0625 * (perimeter(a) + perimeter(b));
  return cv::norm(a.center - b.center) < radius;
}

void removeDuplicates(const std::vector<DetectedTag>& found, std::vector<DetectedTag>& detections) {
  for (const DetectedTag& next : found) {
    bool conflict = false;
    for (DetectedTag& entry : detections) {
      if (next.id != entry.id || next.familyName != entry.familyName ||
          !overlapsTooMuch(entry, next)) {
        continue;
      }
      conflict = true;
      if (next.hammingDist < entry.hammingDist ||
          (next.hammingDist == entry.hammingDist && next.perimeter > entry.perimeter)) {
        entry = next;
      }
    }
    if (!conflict) detections.push_back(next);
  }
}

namespace {

// Stages 3 to 5 over the active pixels alone: the pixels whose squared
// gradient magnitude reaches minGradMag. Every other pixel stays a set of its
// own, never takes part in an edge and, with minClusterSize above 1, never
// forms a cluster, so nothing about it needs storing. Active pixels are
// numbered in scan order, so ascending numbers are ascending pixel indices and
// every visiting order of the plain stages is kept; the results are the same
// bit for bit, with memory in proportion to the edges rather than the image.
void findSegmentsCompact(cv::Mat& segImage,
                         const TagDetector& params,
                         std::vector<EdgeSegment>& segments,
                         StageTimes& times,
                         int64_t& tick) {
  const int w = segImage.cols;
  const int h = segImage.rows;
  const double minMag = params.minGradMag;
  Workspace& ws = threadWorkspace();

  // Stage 3: gradients, kept for active pixels only.
  const size_t interior = w > 2 && h > 2 ? static_cast<size_t>(w - 2) * (h - 2) : 0;
  int* pixelOf = ws.pixelOf.get(interior + 1);
  float* magOf = ws.magOf.get(interior + 1);
  float* dirOf = ws.dirOf.get(interior + 1);
  int* rowStart = ws.rowStart.get(static_cast<size_t>(h) + 1);
  std::fill(rowStart, rowStart + h + 1, 0);
  float* rowMag = ws.rowMag.get(w);
  int activeCount = 0;
  for (int y = 1; y < h - 1; ++y) {
    rowStart[y] = activeCount;
    const float* above = segImage.ptr<float>(y - 1);
    const float* row = segImage.ptr<float>(y);
    const float* below = segImage.ptr<float>(y + 1);
    // Magnitudes first, in a loop the compiler can vectorise; directions
    // only where they will be read.
    for (int x = 1; x < w - 1; ++x) {
      const float ix = row[x + 1] - row[x - 1];
      const float iy = below[x] - above[x];
      rowMag[x] = ix * ix + iy * iy;
    }
    // The active pixels of the row, kept without a branch: edges cross the
    // row at places no predictor could guess.
    const int first = activeCount;
    for (int x = 1; x < w - 1; ++x) {
      pixelOf[activeCount] = y * w + x;
      activeCount += !(rowMag[x] < minMag);
    }
    for (int a = first; a < activeCount; ++a) {
      const int x = pixelOf[a] - y * w;
      const float ix = row[x + 1] - row[x - 1];
      const float iy = below[x] - above[x];
      magOf[a] = rowMag[x];
      dirOf[a] = static_cast<float>(approxAtan2(iy, ix));
    }
  }
  for (int y = std::max(h - 1, 1); y <= h; ++y) rowStart[y] = activeCount;
  if (h >= 1) rowStart[0] = 0;
  // Nothing reads the image again: a caller that handed over its last handle
  // lets it go here.
  segImage.release();
  times.gradient = elapsedMs(tick);

  // Stage 4: edges to the right, below, below right and below left. rowMap
  // holds the active number of each pixel of the row below (or -1); the right
  // neighbour, when active, is the next number.
  int* rowMap = ws.rowMap.get(w);
  auto loadRow = [&](int y) {
    std::fill(rowMap, rowMap + w, -1);
    for (int a = rowStart[y]; a < rowStart[y + 1]; ++a) rowMap[pixelOf[a] - y * w] = a;
  };

  Node* nodes = ws.nodes.get(activeCount);
  Span* spans = ws.spans.get(activeCount);
  const int maxCost = std::min(std::max(params.edgeCostScale, 0), kNoEdge - 1);
  std::vector<size_t>& counts = ws.counts;
  counts.assign(maxCost + 2, 0);
  uint16_t* costs = ws.costs.get(4 * static_cast<size_t>(activeCount));
  const double maxEdgeAngle = params.maxEdgeAngle;
  const int costScale = params.edgeCostScale;
  for (int y = 1; y < h - 1; ++y) {
    if (rowStart[y] == rowStart[y + 1]) continue;
    loadRow(y + 1);
    for (int a = rowStart[y]; a < rowStart[y + 1]; ++a) {
      const int x = pixelOf[a] - y * w;
      const double t0 = dirOf[a];
      nodes[a] = Node{a, 1};
      uint16_t* cost = &costs[4 * static_cast<size_t>(a)];
      const int around[4] = {a + 1 < activeCount && pixelOf[a + 1] == pixelOf[a] + 1 ? a + 1 : -1,
                             rowMap[x], rowMap[x + 1], rowMap[x - 1]};
      // All four differences and costs first, an absent neighbour against
      // the pixel itself, in loops the compiler can run two at a time; then
      // the edges among them.
      double e[4];
      for (int k = 0; k < 4; ++k) {
        const int b = around[k] < 0 ? a : around[k];
        e[k] = std::fabs(wrapAngle(static_cast<double>(dirOf[b]) - t0));
      }
      int c[4];
      for (int k = 0; k < 4; ++k) c[k] = static_cast<int>(e[k] / maxEdgeAngle * costScale);
      for (int k = 0; k < 4; ++k) {
        cost[k] = kNoEdge;
        if (around[k] < 0 || e[k] > maxEdgeAngle || c[k] < 0) continue;
        cost[k] = static_cast<uint16_t>(std::min(c[k], maxCost));
        ++counts[cost[k]];
      }
    }
  }
  const size_t edgeCount = bucketStarts(counts);
  // The edge list is the pair list (pixel, neighbour) of each edge; after the
  // merge its storage serves the cluster counts.
  int* ends = ws.scratch.get(std::max(2 * edgeCount, static_cast<size_t>(activeCount)));
  for (int y = 1; y < h - 1; ++y) {
    if (rowStart[y] == rowStart[y + 1]) continue;
    loadRow(y + 1);
    for (int a = rowStart[y]; a < rowStart[y + 1]; ++a) {
      const int x = pixelOf[a] - y * w;
      const uint16_t* cost = &costs[4 * static_cast<size_t>(a)];
      const int around[4] = {a + 1, rowMap[x], rowMap[x + 1], rowMap[x - 1]};
      for (int k = 0; k < 4; ++k) {
        if (cost[k] == kNoEdge) continue;
        const size_t at = counts[cost[k]]++;
        ends[2 * at] = a;
        ends[2 * at + 1] = around[k];
      }
    }
  }
  // A pixel alone spans its own direction and magnitude: only merged sets
  // need a record of their own.
  auto singleton = [dirOf, magOf](int a) {
    const double t = dirOf[a];
    const double m = magOf[a];
    return Span{t, t, m, m};
  };
  mergeEdges(ends, edgeCount, nodes, spans, singleton, activeCount, params);

  // Clusters in ascending root order, members in scan order. Every set is
  // made of active pixels alone, so a root's size is the number of its
  // members: the ranges are handed out in root order straight from the
  // sizes, and one sweep in scan order fills them.
  const double minCluster = params.minClusterSize;
  int* cursor = ends;  // next slot of a root's range; -1 for a set too small
  std::vector<size_t>& offsets = ws.offsets;
  offsets.assign(1, 0);
  size_t total = 0;
  for (int r = 0; r < activeCount; ++r) {
    if (nodes[r].parent != r) continue;
    if (nodes[r].size >= minCluster) {
      cursor[r] = static_cast<int>(total);
      total += nodes[r].size;
      offsets.push_back(total);
    } else {
      cursor[r] = -1;
    }
  }
  // Each member's pixel, magnitude and direction go straight into its slot,
  // so that the fitting below reads every cluster in one sweep.
  Member* members = ws.members.get(total);
  for (int y = 1; y < h - 1; ++y) {
    for (int a = rowStart[y]; a < rowStart[y + 1]; ++a) {
      const int r = findRoot(nodes, a);
      const int slot = cursor[r];
      if (slot < 0) continue;
      members[slot] = Member{pixelOf[a] - y * w, y, magOf[a], dirOf[a]};
      cursor[r] = slot + 1;
    }
  }
  times.clusters = static_cast<int>(offsets.size() - 1);
  times.cluster = elapsedMs(tick);

  // Stage 5, straight from the members.
  EdgeSegment segment;
  for (size_t k = 0; k + 1 < offsets.size(); ++k) {
    const size_t count = offsets[k + 1] - offsets[k];
    const Member* cluster = &members[offsets[k]];
    auto gradientOf = [cluster](size_t p, double& t, double& m) {
      t = cluster[p].dir;
      m = cluster[p].weight;
    };
    if (fitSegmentCore(cluster, count, gradientOf, params, params.segDecimate, segment)) {
      segments.push_back(segment);
    }
  }
}

}  // namespace

void findSegments(cv::Mat segImage,
                  const TagDetector& params,
                  std::vector<EdgeSegment>& segments,
                  bool allowCompact,
                  StageTimes* times) {
  StageTimes local;
  StageTimes& t = times ? *times : local;
  int64_t tick = cv::getTickCount();
  const int w = segImage.cols;
  const int h = segImage.rows;
  segments.clear();
  segments.reserve(300);
  if (allowCompact && params.minGradMag > 0 && params.minClusterSize > 1) {
    findSegmentsCompact(segImage, params, segments, t, tick);
  } else {
    cv::Mat gradMag;
    cv::Mat gradDir;
    computeGradients(segImage, gradMag, gradDir);
    t.gradient = elapsedMs(tick);
    Clusters clusters;
    clusterPixels(gradMag, gradDir, params, clusters);
    t.clusters = static_cast<int>(clusters.size());
    t.cluster = elapsedMs(tick);
    EdgeSegment segment;
    for (size_t k = 0; k < clusters.size(); ++k) {
      const size_t first = clusters.offsets[k];
      if (fitSegment(&clusters.points[first], clusters.offsets[k + 1] - first, gradMag, gradDir,
                     params, params.segDecimate, segment)) {
        segments.push_back(segment);
      }
    }
  }
  t.segments = static_cast<int>(segments.size());
  t.segment = elapsedMs(tick);
  releaseLargeWorkspace(static_cast<double>(w) * h);
}

void TagDetector::process(const cv::Mat& image,
                          std::vector<DetectedTag>& detections,
                          StageTimes* times) const {
  StageTimes local;
  StageTimes& t = times ? *times : local;
  t = StageTimes();
  int64_t tick = cv::getTickCount();

  // However this call ends, a big image's working memory goes back.
  struct ReleaseAtEnd {
    double pixels;
    ~ReleaseAtEnd() { releaseLargeWorkspace(pixels); }
  } releaseAtEnd{static_cast<double>(image.cols) * image.rows};

  cv::Mat decodeImage;
  cv::Mat segImage;
  Workspace& ws = threadWorkspace();
  if (!prepareImagesInto(image, *this, ws.grey, ws.blurred, ws.half, decodeImage, segImage)) {
    return;
  }
  // Pixel indices of the segmentation image are ints.
  if (static_cast<double>(segImage.cols) * segImage.rows > INT_MAX) return;
  t.prepare = elapsedMs(tick);

  std::vector<EdgeSegment> segments;
  findSegments(std::move(segImage), *this, segments, true, &t);
  tick = cv::getTickCount();

  linkSegments(segments, decodeImage.cols, decodeImage.rows);
  t.link = elapsedMs(tick);

  std::vector<QuadCandidate> quads;
  searchQuads(segments, *this, quads);
  t.quads = static_cast<int>(quads.size());
  t.quad = elapsedMs(tick);

  std::vector<DetectedTag> found;
  for (const QuadCandidate& quad : quads) decodeQuad(quad, decodeImage, families, found);
  t.decode = elapsedMs(tick);

  removeDuplicates(found, detections);
  t.dedupe = elapsedMs(tick);
}

}  // namespace april::tag
