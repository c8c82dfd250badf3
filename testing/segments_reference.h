// The whole-image form of the detector's stages 3 to 5, the oracle that
// findSegments is held to: gradients of every pixel into full-size images,
// the edges between neighbouring pixels listed from their definition and
// sorted stably by cost, the union-find over every pixel of the image,
// clusters gathered by walking the whole image, and the fit of each. Plain
// where findSegments is compact; it shares only the merge rule and the fit
// arithmetic with it (detector/cluster_merge.h, detector/segment_fit.h), so
// that the two differ exactly in the bookkeeping: which pixels and edges are
// stored, and how the edges are sorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "detector/detector_stages.h"
#include "detector/tag_detector.h"

namespace korvid_testing {

// Stage 3: squared gradient magnitude and direction (CV_32F), zero on the
// one-pixel frame.
void computeGradients(const cv::Mat& segImage, cv::Mat& gradMag, cv::Mat& gradDir);

struct ClusterPoint {
  double x, y, weight;  // segmentation pixel and its gradMag
};

// Pixel clusters in ascending root order; the points of cluster k are
// points[offsets[k]] .. points[offsets[k+1] - 1], in scan order.
struct Clusters {
  std::vector<int64_t> roots;
  std::vector<size_t> offsets{0};
  std::vector<ClusterPoint> points;
  size_t size() const { return roots.size(); }
};

// Stage 4: the edge graph between neighbouring pixels of similar direction,
// sorted by cost and merged by union by size into clusters.
void clusterPixels(const cv::Mat& gradMag,
                   const cv::Mat& gradDir,
                   const april::tag::TagDetector& params,
                   Clusters& clusters);

// Stage 5 for one cluster: false when its segment is shorter than
// minSegLength (in segmentation pixels).
bool fitSegment(const ClusterPoint* points,
                size_t count,
                const cv::Mat& gradMag,
                const cv::Mat& gradDir,
                const april::tag::TagDetector& params,
                bool segDecimate,
                april::tag::EdgeSegment& segment);

// Stages 3 to 5 over the whole image: computeGradients, clusterPixels and
// fitSegment on each cluster in order.
void wholeImageSegments(const cv::Mat& segImage,
                        const april::tag::TagDetector& params,
                        std::vector<april::tag::EdgeSegment>& segments);

}  // namespace korvid_testing
