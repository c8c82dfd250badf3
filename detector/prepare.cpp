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
  // The kernel side is three sigma rounded down, but at least 3, and then made odd, because
  // GaussianBlur needs an odd size. For example, sigma 0.8 gives max(3, 2.4) = 3, sigma 2 gives 6
  // | 1 = 7, and sigma 2.5 gives 7.
  int k = static_cast<int>(std::max(3.0, 3.0 * sigma));
  k |= 1;
  cv::GaussianBlur(grey, out, cv::Size(k, k), sigma, 0);
  return out;
}

}  // namespace

// The function returns false, leaving every output untouched, for an empty image, a depth other
// than 8-bit, or more than four channels. decodeImage and segImage are headers onto grey, the
// local smoothed buffer, blurred or half, not copies of them.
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
    // The constant is the float nearest 1/255, so levels run from 0 to about 1. Reading every
    // channels-th byte from pick takes the green byte of each 3- or 4-channel pixel and the first
    // byte otherwise.
    for (int x = 0; x < image.cols; ++x) dst[x] = src[x * channels] * 0.003921568859368563f;
  }

  if (params.blurSigma > 0) {
    cv::Mat smoothed;
    decodeImage = smooth(grey, params.blurSigma, smoothed);
  } else {
    decodeImage = grey;
  }
  if (params.segBlurSigma > 0) {
    // When both sigmas are equal, the segmentation image shares the decode image instead of
    // blurring grey a second time.
    segImage = params.segBlurSigma == params.blurSigma ? decodeImage
                                                       : smooth(grey, params.segBlurSigma, blurred);
  } else {
    segImage = grey;
  }
  if (params.segDecimate) {
    // pyrDown blurs with its own kernel and halves each side, rounding up (for example, 7 columns
    // become 4). segImage then refers to half.
    cv::pyrDown(segImage, half);
    segImage = half;
  }
  return true;
}

// The view copies no pixels: data points at the green byte of colour images, so every pixel step
// is channels bytes. It rejects the same images as prepareImagesInto.
bool viewGrey(const cv::Mat& image, GreyView& view) {
  const int channels = image.channels();
  if (image.empty() || image.depth() != CV_8U || channels > 4) return false;
  view.data = image.data + (channels >= 3 ? 1 : 0);
  view.step = image.step[0];
  view.channels = channels;
  view.cols = image.cols;
  view.rows = image.rows;
  return true;
}

double GreyView::bilinear(double x, double y) const {
  // Coordinates are clamped into the image, and x0 stops at cols - 2 so that x1 stays inside. At x
  // = cols - 1 this gives x0 = cols - 2 and fx = 1, which is exactly the last pixel.
  x = std::min(std::max(x, 0.0), cols - 1.0);
  y = std::min(std::max(y, 0.0), rows - 1.0);
  const int x0 = std::min(static_cast<int>(x), cols - 2 < 0 ? 0 : cols - 2);
  const int y0 = std::min(static_cast<int>(y), rows - 2 < 0 ? 0 : rows - 2);
  const int x1 = std::min(x0 + 1, cols - 1);
  const int y1 = std::min(y0 + 1, rows - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const double top = at(x0, y0) + fx * (at(x1, y0) - at(x0, y0));
  const double bottom = at(x0, y1) + fx * (at(x1, y1) - at(x0, y1));
  return top + fy * (bottom - top);
}

// Each output pixel is the mean of a factor-by-factor block. Trailing partial blocks are dropped:
// 7 columns at factor 3 give 2 outputs, built from columns 0 to 5.
void reduceImage(const GreyView& grey, int factor, double sigma, cv::Mat& reduced, cv::Mat& out) {
  const int w = grey.cols / factor;
  const int h = grey.rows / factor;
  reduced.create(h, w, CV_32F);
  Workspace& ws = threadWorkspace();
  uint32_t* columnSum = ws.columnSum.get(static_cast<size_t>(w) * factor);
  // Dividing by 255 and by the block area puts reduced levels on the same 0-to-1 scale as grey.
  const float scale = 1.0f / (255.0f * factor * factor);
  const int channels = grey.channels;
  for (int i = 0; i < h; ++i) {
    // The block's rows summed per column first, then the columns per block:
    // both loops run over plain arrays that the compiler can vectorise.
    std::fill(columnSum, columnSum + static_cast<size_t>(w) * factor, 0u);
    for (int r = 0; r < factor; ++r) {
      const uint8_t* src = grey.data + static_cast<size_t>(i * factor + r) * grey.step;
      for (int x = 0; x < w * factor; ++x) columnSum[x] += src[static_cast<size_t>(x) * channels];
    }
    float* dst = reduced.ptr<float>(i);
    if (factor == 1) {
      // Factor 1 multiplies by the same constant as prepareImagesInto, so its levels match the
      // full-resolution grey bit for bit.
      for (int j = 0; j < w; ++j) dst[j] = columnSum[j] * 0.003921568859368563f;
    } else if (factor == 2) {
      for (int j = 0; j < w; ++j) dst[j] = (columnSum[2 * j] + columnSum[2 * j + 1]) * scale;
    } else {
      for (int j = 0; j < w; ++j) {
        uint32_t sum = 0;
        for (int c = 0; c < factor; ++c) sum += columnSum[j * factor + c];
        dst[j] = sum * scale;
      }
    }
  }
  // Without smoothing, or when the reduction is empty because factor exceeds a side, out shares
  // reduced's buffer.
  if (sigma > 0 && w > 0 && h > 0) {
    smooth(reduced, sigma, out);
  } else {
    out = reduced;
  }
}

// Local buffers are enough here because the returned Mats hold references to whichever of them
// they use.
bool prepareImages(const cv::Mat& image,
                   const TagDetector& params,
                   cv::Mat& decodeImage,
                   cv::Mat& segImage) {
  cv::Mat grey, blurred, half;
  return prepareImagesInto(image, params, grey, blurred, half, decodeImage, segImage);
}

}  // namespace april::tag
