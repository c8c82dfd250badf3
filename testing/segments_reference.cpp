// The whole-image stages 3 to 5 of the detector; see segments_reference.h.
#include "testing/segments_reference.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "detector/cluster_merge.h"
#include "detector/segment_fit.h"

namespace korvid_testing {

using april::tag::approxAtan2;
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

namespace {

// An edge between two neighbouring pixels, by pixel index.
struct PixelEdge {
  int cost;
  int pixel, neighbour;
};

}  // namespace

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

  // Straight from the definition, over every pixel of the image: each pixel
  // off the frame has an edge to its right, lower, lower right and lower left
  // neighbour when both reach minGradMag and their directions differ by at
  // most maxEdgeAngle; its cost is that difference scaled to edgeCostScale
  // and truncated. The edges are listed in scan order and neighbour order and
  // sorted stably by cost, so equal costs keep that order.
  const auto strong = [&](int i) { return gradMag[i] >= params.minGradMag; };
  const int maxCost = std::min(std::max(params.edgeCostScale, 0), kNoEdge - 1);
  std::vector<PixelEdge> edges;
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const int i = y * w + x;
      if (!strong(i)) continue;
      for (const int j : {i + 1, i + w, i + w + 1, i + w - 1}) {
        if (!strong(j)) continue;
        const double difference =
            std::fabs(wrapAngle(static_cast<double>(gradDir[j]) - static_cast<double>(gradDir[i])));
        if (difference > params.maxEdgeAngle) continue;
        const int cost = static_cast<int>(difference / params.maxEdgeAngle * params.edgeCostScale);
        if (cost >= 0) edges.push_back(PixelEdge{std::min(cost, maxCost), i, j});
      }
    }
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const PixelEdge& a, const PixelEdge& b) { return a.cost < b.cost; });
  std::vector<int> ends;
  ends.reserve(2 * edges.size());
  for (const PixelEdge& edge : edges) {
    ends.push_back(edge.pixel);
    ends.push_back(edge.neighbour);
  }

  // The union-find over every pixel, each a set of its own to begin with;
  // the merge rule is the detector's.
  std::vector<Node> nodes(n);
  std::vector<Span> spans(n);
  for (int i = 0; i < n; ++i) nodes[i] = Node{i, 1};
  const auto singleton = [&](int i) {
    return Span{gradDir[i], gradDir[i], gradMag[i], gradMag[i]};
  };
  mergeEdges(ends.data(), edges.size(), nodes.data(), spans.data(), singleton, n, params);

  // Clusters in ascending root index, points in scan order. The last row and
  // column are not visited.
  std::map<int, std::vector<ClusterPoint>> byRoot;
  for (int y = 0; y < h - 1; ++y) {
    for (int x = 0; x < w - 1; ++x) {
      const int i = y * w + x;
      const int root = findRoot(nodes.data(), i);
      if (nodes[root].size >= params.minClusterSize) {
        byRoot[root].push_back(ClusterPoint{static_cast<double>(x), static_cast<double>(y),
                                            static_cast<double>(gradMag[i])});
      }
    }
  }
  for (const auto& [root, points] : byRoot) {
    clusters.roots.push_back(root);
    clusters.points.insert(clusters.points.end(), points.begin(), points.end());
    clusters.offsets.push_back(clusters.points.size());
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
