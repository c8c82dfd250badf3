// Reading one image file for the detector: 8-bit colour or grey, with the failures a
// folder of photos really holds (a file that is no image, a header that
// claims an enormous size, a download cut short) turned into messages that
// name the file instead of ending the run.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

namespace ImageHelper {

// The largest image that is decoded, in pixels: 2^27, about 134 megapixels,
// above the 100 to 108 megapixels of the largest photo cameras, while its
// colour image (403 MB) and the detector's work on it (some 5 bytes a
// pixel) fit a laptop beside other work. A bigger image is more likely a
// file made to exhaust memory, or a stitched panorama whose tags are as well
// seen at a lower size.
inline constexpr double kDefaultMaxImagePixels = 134217728;
// The limits a user may set instead: from one pixel up to 2^40 pixels (a
// terabyte of colour), beyond which no limit is left.
inline constexpr double kLeastMaxImagePixels = 1;
inline constexpr double kMostMaxImagePixels = 1099511627776.0;

// The largest image file that is read (a photo of 100 megapixels is some
// tens of MB); larger files are refused unread.
inline constexpr std::size_t kMaxImageFileBytes = std::size_t{1} << 30;

// Width and height from the header of a JPEG, PNG, BMP (RLE too), TIFF
// (BigTIFF too; the first image), PNM/PAM/PFM, WebP or Sun raster file
// without decoding it; false for other formats and for a header that cannot
// be read. The scan is bounded by the bytes given, whatever they hold.
bool imageSize(const std::string& bytes, long long& width, long long& height);

// imageSize() of the file at `path` (a regular file of at most
// kMaxImageFileBytes).
bool imageFileSize(const std::string& path, long long& width, long long& height);

// How an image file is decoded. kColour: three channels (cv::IMREAD_COLOR),
// for frames that are shown; the detector reads their green channel.
// kGrey: one channel, the luminance (cv::IMREAD_GRAYSCALE), for images that
// only the detector sees: a JPEG's colour planes are then not decoded at all,
// about half of its decoding time. Of an image whose colours are grey (R = G
// = B, as a camera stores a grey scene) both give the detector the same
// pixels, bit for bit; of a colour photo kGrey gives its luminance where
// kColour gives its green channel.
enum class ImageDecode { kColour, kGrey };

// "colour" or "grey"; false for anything else.
bool parseImageDecode(const std::string& text, ImageDecode& decode);

// Reads `path` as 8-bit colour or grey (`decode`), from a regular file only
// (a pipe or a device is refused unread). The size in the header is checked
// against `maxPixels` before decoding; a file whose format korvid cannot size
// (JPEG 2000, OpenEXR, Radiance HDR), or whose header does not say its size,
// is refused undecoded. An empty image when it cannot be decoded; `problem`
// then says why ("no such file", "it is a folder", "larger than ... pixels",
// "not a regular file", "it is no image korvid reads", the decoder's
// message, memory that could not be had). A JPEG file that ends before
// its end marker is still decoded (the missing rows are grey) and `warning`
// says so.
cv::Mat readImageFile(const std::string& path,
                      double maxPixels,
                      std::string& problem,
                      std::string& warning,
                      ImageDecode decode = ImageDecode::kColour);

}  // namespace ImageHelper
