// The whole-image stages 3 to 5 of the detector; see segments_reference.h.
#include "testing/segments_reference.h"

#include <algorithm>
#include <memory>

#include "detector/cluster_merge.h"
#include "detector/segment_fit.h"

namespace korvid_testing {

using april::tag::approxAtan2;
using april::tag::bucketStarts;
using april::tag::EdgeSegment;
using april::tag::findRoot;
using april::tag::kNoEdge;
using april::tag::mergeEdges;
using april::tag::Node;
using april::tag::Span;
using april::tag::TagDetector;
using april::tag::wrapAngle;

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
  return april::tag::fitClusterSegment(points, count, gradientOf, params, segDecimate, segment);
}

void wholeImageSegments(const cv::Mat& segImage,
                        const TagDetector& params,
                        std::vector<EdgeSegment>& segments) {
  segments.clear();
  cv::Mat gradMag;
  cv::Mat gradDir;
  computeGradients(segImage, gradMag, gradDir);
  Clusters clusters;
  clusterPixels(gradMag, gradDir, params, clusters);
  EdgeSegment segment;
  for (size_t k = 0; k < clusters.size(); ++k) {
    const size_t first = clusters.offsets[k];
    if (fitSegment(&clusters.points[first], clusters.offsets[k + 1] - first, gradMag, gradDir,
                   params, params.segDecimate, segment)) {
      segments.push_back(segment);
    }
  }
}

}  // namespace korvid_testing
