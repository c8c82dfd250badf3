// Stage 8: the homography of each candidate quadrilateral, the black and
// white levels fitted around its border, the sampling of its bits and their
// decoding against each family in turn.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "detector/detector_stages.h"

namespace april::tag {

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

namespace {

// Stage 8 over any grey image: level(px, py) gives the level of a pixel
// inside width x height. With bestFamily every family reads the quad and the
// best read stays (fewest corrected bits, then the family of more bits);
// otherwise the first family that accepts it wins.
template <typename Level>
bool decodeWith(const QuadCandidate& quad,
                int W,
                int H,
                Level level,
                const std::vector<TagFamilyPtr>& families,
                bool bestFamily,
                std::vector<DetectedTag>& found) {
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
    g = level(px, py);
    return true;
  };

  DetectedTag best;
  int bestBits = 0;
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
    // A read with corrected bits must show the white ring round its border
    // on every side: part of a marker cut by the image border, or a few
    // cells of a bigger marker, can read as a small family's code a bit off,
    // and beside the image border the ring that would tell is not there.
    if (bestFamily && det.hammingDist > 0) {
      bool ringShows = true;
      for (int side = 0; side < 4 && ringShows; ++side) {
        int inside = 0, light = 0;
        for (int k = 0; k < dd; ++k) {
          const int ix = side == 0 ? k : side == 1 ? dd : side == 2 ? dd - 1 - k : -1;
          const int iy = side == 0 ? -1 : side == 1 ? k : side == 2 ? dd : dd - 1 - k;
          const double a = (ix + 0.5) / dd;
          const double b = (iy + 0.5) / dd;
          double g;
          if (!sample(a, b, g)) continue;
          ++inside;
          if (g > (black.interpolate(a, b) + white.interpolate(a, b)) / 2) ++light;
        }
        ringShows = 2 * inside >= dd && light >= inside - std::max(1, inside / 5);
      }
      if (!ringShows) continue;
    }
    // A marker of a bigger family read on the grid of a smaller one can
    // match one of the smaller family's few codes within a bit or two.
    if (best.accepted && (det.hammingDist > best.hammingDist ||
                          (det.hammingDist == best.hammingDist && family->bitCount <= bestBits))) {
      continue;
    }
    for (int i = 0; i < 4; ++i) det.corners[(4 + i - det.rotation) % 4] = quad.p[i];
    const double angle = det.rotation * CV_PI / 2;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const cv::Matx33d& hq = homography.H;
    det.homography = hq * cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
    det.center = cv::Point2d(hq(0, 2) / hq(2, 2), hq(1, 2) / hq(2, 2));
    det.perimeter = quad.perimeter;
    det.familyName = family->familyName();
    best = std::move(det);
    bestBits = family->bitCount;
    if (!bestFamily) break;
  }
  if (!best.accepted) return false;
  found.push_back(std::move(best));
  return true;
}

}  // namespace

bool decodeQuad(const QuadCandidate& quad,
                const cv::Mat& decodeImage,
                const std::vector<TagFamilyPtr>& families,
                std::vector<DetectedTag>& found) {
  auto level = [&decodeImage](int x, int y) { return decodeImage.at<float>(y, x); };
  return decodeWith(quad, decodeImage.cols, decodeImage.rows, level, families, false, found);
}

bool decodeQuad(const QuadCandidate& quad,
                const GreyView& grey,
                const std::vector<TagFamilyPtr>& families,
                std::vector<DetectedTag>& found) {
  auto level = [&grey](int x, int y) { return grey.at(x, y); };
  return decodeWith(quad, grey.cols, grey.rows, level, families, true, found);
}

bool refineTag(const GreyView& grey, const TagFamily& family, DetectedTag& tag, double* settle) {
  QuadCandidate quad;
  for (int k = 0; k < 4; ++k) quad.p[k] = tag.corners[k];
  if (!refineQuadEdges(grey, family.gridSize + 2 * family.borderWidth, quad, settle)) return false;
  // Corner k is the image of tag point k, so the homography of the refined
  // corners in that order maps the tag frame straight onto them.
  QuadHomography homography;
  homography.addCorrespondence(-1, -1, quad.p[0].x, quad.p[0].y);
  homography.addCorrespondence(1, -1, quad.p[1].x, quad.p[1].y);
  homography.addCorrespondence(1, 1, quad.p[2].x, quad.p[2].y);
  homography.addCorrespondence(-1, 1, quad.p[3].x, quad.p[3].y);
  homography.compute();
  const cv::Matx33d& h = homography.H;
  for (int k = 0; k < 4; ++k) tag.corners[k] = quad.p[k];
  tag.homography = h;
  tag.center = cv::Point2d(h(0, 2) / h(2, 2), h(1, 2) / h(2, 2));
  return true;
}

}  // namespace april::tag
