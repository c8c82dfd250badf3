// Stages 1 and 2: the grey decode image and the smoothed (optionally halved)
// segmentation image that every later stage reads.
#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "detector/detector_stages.h"
#include "detector/workspace.h"

namespace april::tag {

namespace {

// The Gaussian smoothing of grey, written into out.
cv::Mat smooth(const cv::Mat& grey, double sigma, cv::Mat& out) {
  int k = static_cast<int>(std::max(3.0, 3.0 * sigma));
  k |= 1;
  cv::GaussianBlur(grey, out, cv::Size(k, k), sigma, 0);
  return out;
}

}  // namespace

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

bool prepareImages(const cv::Mat& image,
                   const TagDetector& params,
                   cv::Mat& decodeImage,
                   cv::Mat& segImage) {
  cv::Mat grey, blurred, half;
  return prepareImagesInto(image, params, grey, blurred, half, decodeImage, segImage);
}

}  // namespace april::tag
