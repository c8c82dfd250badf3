// Stages 3 to 5: gradients of the segmentation image, clusters of neighbouring
// pixels of similar gradient direction, and the line segment of each cluster;
// both the whole-image form and the compact one that process() runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "detector/cluster_merge.h"
#include "detector/detector_stages.h"
#include "detector/segment_fit.h"
#include "detector/workspace.h"

namespace april::tag {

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
  return fitClusterSegment(points, count, gradientOf, params, segDecimate, segment);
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
    if (fitClusterSegment(cluster, count, gradientOf, params, params.segDecimate, segment)) {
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

}  // namespace april::tag
