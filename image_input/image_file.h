// Reading one image file for the detector: 8-bit colour, with the failures a
// folder of photos really holds (a file that is no image, a header that
// claims an enormous size, a download cut short) turned into messages that
// name the file instead of ending the run.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace ImageHelper {

// The largest image that is decoded, in pixels: 2^28, about 268 megapixels,
// well above the 100 megapixels of the largest photo cameras, while its
// colour image (805 MB) and the detector's work on it still fit a desktop.
inline constexpr double kDefaultMaxImagePixels = 268435456;

// Width and height from the header of a PNG or JPEG file without decoding
// it; false for other formats and for a header that cannot be read.
bool imageFileSize(const std::string& path, long long& width, long long& height);

// Reads `path` as 8-bit colour (cv::IMREAD_COLOR). An empty image when it
// cannot be decoded; `problem` then says why when the decoder said more than
// nothing ("larger than ... pixels", the decoder's message), and is empty
// for a file the decoder simply does not take. A JPEG file that ends before
// its end marker is still decoded (the missing rows are grey) and `warning`
// says so.
cv::Mat readImageFile(const std::string& path,
                      double maxPixels,
                      std::string& problem,
                      std::string& warning);

}  // namespace ImageHelper
