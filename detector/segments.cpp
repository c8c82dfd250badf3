// Stages 3 to 5: gradients of the segmentation image, clusters of neighbouring
// pixels of similar gradient direction, and the line segment of each cluster.
//
// Only pixels whose squared gradient magnitude reaches minGradMag ever take
// part in an edge. With a positive minGradMag every other pixel stays a set of
// its own, and unless a single pixel may make a segment of its own, none of
// them can yield one, so nothing about them needs storing: the work runs over
// the active pixels alone, with memory in proportion to the edges rather than
// the image. The thresholds under which any pixel may matter take every pixel
// instead, through the same merge, clustering and fitting. Either way the
// nodes are numbered in scan order, so ascending numbers are ascending pixel
// indices and every visiting order of a plain whole-image walk is kept: the
// results are those of that walk bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "detector/cluster_merge.h"
#include "detector/detector_stages.h"
#include "detector/segment_fit.h"
#include "detector/workspace.h"

namespace april::tag {

namespace {

// The pixels that take part in the union-find, numbered in scan order, with
// their gradients.
struct PixelNodes {
  int* pixelOf;
  float* magOf;
  float* dirOf;
  int* rowStart;  // first node of each row; rowStart[h] is the count
  int count;
};

// Stage 3 over the active pixels: the inside pixels whose squared gradient
// magnitude reaches minMag (the one-pixel frame has none). The refined
// pipeline (single) takes the directions from approxAtan2f.
template <bool single>
PixelNodes listActivePixels(const cv::Mat& segImage, double minMag, Workspace& ws) {
  const int w = segImage.cols;
  const int h = segImage.rows;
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
      if constexpr (single) {
        dirOf[a] = approxAtan2f(iy, ix);
      } else {
        dirOf[a] = static_cast<float>(approxAtan2(iy, ix));
      }
    }
  }
  for (int y = std::max(h - 1, 1); y <= h; ++y) rowStart[y] = activeCount;
  if (h >= 1) rowStart[0] = 0;
  return PixelNodes{pixelOf, magOf, dirOf, rowStart, activeCount};
}

// Stage 3 over every pixel, node number and pixel index alike. The one-pixel
// frame, and the whole of an image too small to have an inside, has neither
// magnitude nor direction: both 0.
PixelNodes listEveryPixel(const cv::Mat& segImage, Workspace& ws) {
  const int w = segImage.cols;
  const int h = segImage.rows;
  const size_t n = static_cast<size_t>(w) * h;
  int* pixelOf = ws.pixelOf.get(n + 1);
  float* magOf = ws.magOf.get(n + 1);
  float* dirOf = ws.dirOf.get(n + 1);
  int* rowStart = ws.rowStart.get(static_cast<size_t>(h) + 1);
  for (int y = 0; y <= h; ++y) rowStart[y] = y * w;
  for (size_t i = 0; i < n; ++i) pixelOf[i] = static_cast<int>(i);
  std::fill(magOf, magOf + n, 0.0f);
  std::fill(dirOf, dirOf + n, 0.0f);
  if (w > 2 && h > 2) {
    for (int y = 1; y < h - 1; ++y) {
      const float* above = segImage.ptr<float>(y - 1);
      const float* row = segImage.ptr<float>(y);
      const float* below = segImage.ptr<float>(y + 1);
      for (int x = 1; x < w - 1; ++x) {
        const float ix = row[x + 1] - row[x - 1];
        const float iy = below[x] - above[x];
        magOf[y * w + x] = ix * ix + iy * iy;
        dirOf[y * w + x] = static_cast<float>(approxAtan2(iy, ix));
      }
    }
  }
  return PixelNodes{pixelOf, magOf, dirOf, rowStart, static_cast<int>(n)};
}

// Stage 4, the edges among the active pixels: to the right, below, below right
// and below left, sorted by cost. Sets every node up as a set of its own.
// Returns the number of edges; ends receives them as the pairs (pixel,
// neighbour) at ends[2k], ends[2k + 1], in storage with room for at least
// px.count ints. The refined pipeline (single) works out the costs in single
// precision, with a select each way for the wrap and a product for the cost
// in place of the floor and the division (a third less time).
template <bool single>
size_t activeEdges(const PixelNodes& px,
                   int w,
                   int h,
                   const TagDetector& params,
                   Workspace& ws,
                   Node* nodes,
                   int*& ends) {
  const int* pixelOf = px.pixelOf;
  const float* dirOf = px.dirOf;
  const int* rowStart = px.rowStart;
  const int activeCount = px.count;
  // rowMap holds the node of each pixel of the row below (or -1); the right
  // neighbour, when active, is the next number.
  int* rowMap = ws.rowMap.get(w);
  auto loadRow = [&](int y) {
    std::fill(rowMap, rowMap + w, -1);
    for (int a = rowStart[y]; a < rowStart[y + 1]; ++a) rowMap[pixelOf[a] - y * w] = a;
  };

  // Sorting by cost is a stable counting sort: a first pass counts the costs
  // of the edges in generation order, a second writes each edge into its
  // cost's range in the same order.
  const int maxCost = std::min(std::max(params.edgeCostScale, 0), kNoEdge - 1);
  std::vector<size_t>& counts = ws.counts;
  counts.assign(maxCost + 2, 0);
  uint16_t* costs = ws.costs.get(4 * static_cast<size_t>(activeCount));
  const double maxEdgeAngle = params.maxEdgeAngle;
  const int costScale = params.edgeCostScale;
  constexpr float kPiF = 3.14159265f;
  constexpr float kTwoPiF = 6.28318531f;
  const float maxAngleF = static_cast<float>(maxEdgeAngle);
  const float costPerRadian = static_cast<float>(costScale / maxEdgeAngle);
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
      if constexpr (single) {
        // The difference of two directions in (-pi, pi] wraps with one
        // select each way, and the cost is a product.
        for (int k = 0; k < 4; ++k) {
          const int b = around[k] < 0 ? a : around[k];
          float d = dirOf[b] - static_cast<float>(t0);
          d = d > kPiF ? d - kTwoPiF : d;
          d = d < -kPiF ? d + kTwoPiF : d;
          const float e = std::fabs(d);
          const int c = std::min(static_cast<int>(e * costPerRadian), maxCost);
          cost[k] = around[k] >= 0 && e <= maxAngleF ? static_cast<uint16_t>(c) : kNoEdge;
        }
        for (int k = 0; k < 4; ++k) {
          if (cost[k] != kNoEdge) ++counts[cost[k]];
        }
        continue;
      }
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
  // After the merge the storage of the edge list serves the cluster counts.
  ends = ws.scratch.get(std::max(2 * edgeCount, static_cast<size_t>(activeCount)));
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
  return edgeCount;
}

// Stage 4, the edges when every pixel is a node: the same edges as
// activeEdges, from the inside pixels at or above minGradMag to those of
// their neighbours that reach it too, the frame's included when its zero
// magnitude does.
size_t everyPixelEdges(const PixelNodes& px,
                       int w,
                       int h,
                       const TagDetector& params,
                       Workspace& ws,
                       Node* nodes,
                       int*& ends) {
  const float* magOf = px.magOf;
  const float* dirOf = px.dirOf;
  const double minMag = params.minGradMag;
  for (int a = 0; a < px.count; ++a) nodes[a] = Node{a, 1};
  const int offset[4] = {1, w, w + 1, w - 1};  // right, below, below right, below left
  const int maxCost = std::min(std::max(params.edgeCostScale, 0), kNoEdge - 1);
  std::vector<size_t>& counts = ws.counts;
  counts.assign(maxCost + 2, 0);
  uint16_t* costs = ws.costs.get(4 * static_cast<size_t>(px.count));
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const int i = y * w + x;
      if (!(magOf[i] >= minMag)) continue;
      const double t0 = dirOf[i];
      uint16_t* cost = &costs[4 * static_cast<size_t>(i)];
      for (int k = 0; k < 4; ++k) {
        const int j = i + offset[k];
        cost[k] = kNoEdge;
        if (!(magOf[j] >= minMag)) continue;
        const double e = std::fabs(wrapAngle(static_cast<double>(dirOf[j]) - t0));
        if (e > params.maxEdgeAngle) continue;
        const int c = static_cast<int>(e / params.maxEdgeAngle * params.edgeCostScale);
        if (c < 0) continue;
        cost[k] = static_cast<uint16_t>(std::min(c, maxCost));
        ++counts[cost[k]];
      }
    }
  }
  const size_t edgeCount = bucketStarts(counts);
  ends = ws.scratch.get(std::max(2 * edgeCount, static_cast<size_t>(px.count)));
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const int i = y * w + x;
      if (!(magOf[i] >= minMag)) continue;
      const uint16_t* cost = &costs[4 * static_cast<size_t>(i)];
      for (int k = 0; k < 4; ++k) {
        if (cost[k] == kNoEdge) continue;
        const size_t at = counts[cost[k]]++;
        ends[2 * at] = i;
        ends[2 * at + 1] = i + offset[k];
      }
    }
  }
  return edgeCount;
}

// True when a pixel below minGradMag, or the frame without any gradient, may
// still make a segment, so that every pixel has to be a node: with a
// threshold not above 0 every pixel, the frame's too, may take part in edges;
// and a pixel without an edge is a cluster of one, whose segment has length 0
// (minus infinity without weight), kept only when clusters of one count and
// minSegLength is not above 0.
bool everyPixelMatters(const TagDetector& params) {
  return !(params.minGradMag > 0) || (!(params.minClusterSize > 1) && !(params.minSegLength > 0));
}

}  // namespace

void findSegments(cv::Mat segImage,
                  const TagDetector& params,
                  std::vector<EdgeSegment>& segments,
                  StageTimes* times) {
  StageTimes local;
  StageTimes& timing = times ? *times : local;
  int64_t tick = stageClock();
  const int w = segImage.cols;
  const int h = segImage.rows;
  segments.clear();
  segments.reserve(300);
  Workspace& ws = threadWorkspace();

  // Stage 3.
  const bool everyPixel = everyPixelMatters(params);
  const bool single = params.pipeline == TagDetector::Pipeline::Refined;
  const PixelNodes px = everyPixel ? listEveryPixel(segImage, ws)
                        : single   ? listActivePixels<true>(segImage, params.minGradMag, ws)
                                   : listActivePixels<false>(segImage, params.minGradMag, ws);
  // Nothing reads the image again: a caller that handed over its last handle
  // lets it go here.
  segImage.release();
  timing.gradient = elapsedMs(tick);

  // Stage 4: edges, then the merge.
  Node* nodes = ws.nodes.get(px.count);
  Span* spans = ws.spans.get(px.count);
  int* ends = nullptr;
  const size_t edgeCount = everyPixel ? everyPixelEdges(px, w, h, params, ws, nodes, ends)
                           : single   ? activeEdges<true>(px, w, h, params, ws, nodes, ends)
                                      : activeEdges<false>(px, w, h, params, ws, nodes, ends);
  // A pixel alone spans its own direction and magnitude: only merged sets
  // need a record of their own.
  const float* magOf = px.magOf;
  const float* dirOf = px.dirOf;
  auto singleton = [dirOf, magOf](int a) {
    const double t = dirOf[a];
    const double m = magOf[a];
    return Span{t, t, m, m};
  };
  mergeEdges(ends, edgeCount, nodes, spans, singleton, px.count, params);

  // Clusters in ascending root order, members in scan order. The ranges are
  // handed out in root order straight from the set sizes, and one sweep in
  // scan order fills them. The last row and column are never cluster
  // members, though they count toward the size of their set: with every
  // pixel a node, their number is taken off each root's size first.
  const double minCluster = params.minClusterSize;
  const int* rowStart = px.rowStart;
  int* cursor = ends;  // next slot of a root's range; -1 for a set too small
  if (everyPixel && w > 0) {
    std::fill(cursor, cursor + px.count, 0);
    for (int y = 0; y < h; ++y) {
      const int from = y == h - 1 ? rowStart[y] : rowStart[y + 1] - 1;
      for (int a = from; a < rowStart[y + 1]; ++a) ++cursor[findRoot(nodes, a)];
    }
  }
  std::vector<size_t>& offsets = ws.offsets;
  offsets.assign(1, 0);
  size_t total = 0;
  for (int r = 0; r < px.count; ++r) {
    if (nodes[r].parent != r) continue;
    const int size = nodes[r].size;
    const int count = everyPixel ? size - cursor[r] : size;
    if (size >= minCluster && count > 0) {
      cursor[r] = static_cast<int>(total);
      total += count;
      offsets.push_back(total);
    } else {
      cursor[r] = -1;
    }
  }
  // Each member's pixel, magnitude and direction go straight into its slot,
  // so that the fitting below reads every cluster in one sweep. With every
  // pixel a node, the last column ends each row.
  const int lastColumn = everyPixel ? 1 : 0;
  Member* members = ws.members.get(total);
  for (int y = 0; y < h - 1; ++y) {
    for (int a = rowStart[y]; a < rowStart[y + 1] - lastColumn; ++a) {
      const int r = findRoot(nodes, a);
      const int slot = cursor[r];
      if (slot < 0) continue;
      members[slot] = Member{px.pixelOf[a] - y * w, y, magOf[a], dirOf[a]};
      cursor[r] = slot + 1;
    }
  }
  timing.clusters = static_cast<int>(offsets.size() - 1);
  timing.cluster = elapsedMs(tick);

  // Stage 5, straight from the members. The refined pipeline scales its
  // segments itself, after joining them.
  const bool halved = params.segDecimate && params.pipeline == TagDetector::Pipeline::Classic;
  EdgeSegment segment;
  for (size_t k = 0; k + 1 < offsets.size(); ++k) {
    const size_t count = offsets[k + 1] - offsets[k];
    const Member* cluster = &members[offsets[k]];
    auto gradientOf = [cluster](size_t p, double& t, double& m) {
      t = cluster[p].dir;
      m = cluster[p].weight;
    };
    if (fitClusterSegment(cluster, count, gradientOf, params, halved, segment)) {
      segments.push_back(segment);
    }
  }
  timing.segments = static_cast<int>(segments.size());
  timing.segment = elapsedMs(tick);
  releaseLargeWorkspace(static_cast<double>(w) * h, params.keptWorkspacePixels);
}

}  // namespace april::tag
