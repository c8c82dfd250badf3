#include "image_input/image_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "base/input_file.h"

namespace ImageHelper {

namespace {

// The bytes of a file, with the bounds checks every header reader needs.
struct Bytes {
  const unsigned char* data;
  std::size_t size;

  bool has(std::size_t at, std::size_t count) const { return at <= size && count <= size - at; }
  unsigned big(std::size_t at, int count) const {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | data[at + i];
    return value;
  }
  unsigned little(std::size_t at, int count) const {
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | data[at + i];
    return value;
  }
  bool startsWith(const char* text) const {
    const std::size_t n = std::strlen(text);
    return size >= n && std::memcmp(data, text, n) == 0;
  }
};

// The frame header (SOF0..SOF15 except DHT, JPG and DAC) holds the size.
// The segments before it are skipped by their lengths, and bytes between
// segments up to the next 0xFF are skipped as libjpeg skips them, so no
// number of segments or of stray bytes hides a frame header from this scan.
bool jpegSize(const Bytes& b, long long& width, long long& height) {
  std::size_t at = 2;
  while (at < b.size) {
    if (b.data[at] != 0xFF) {
      ++at;
      continue;
    }
    while (at < b.size && b.data[at] == 0xFF) ++at;  // fill bytes
    if (at >= b.size) return false;
    const unsigned type = b.data[at++];
    if (type == 0xD8 || (type >= 0xD0 && type <= 0xD7) || type == 0x01 || type == 0x00) continue;
    if (type == 0xD9 || !b.has(at, 2)) return false;
    const unsigned length = b.big(at, 2);
    if (length < 2) return false;
    const bool frame = type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC;
    if (frame) {
      if (!b.has(at + 2, 5)) return false;
      height = b.big(at + 3, 2);
      width = b.big(at + 5, 2);
      return true;
    }
    at += length;
  }
  return false;
}

bool pngSize(const Bytes& b, long long& width, long long& height) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!b.has(0, 24) || !std::equal(kPng, kPng + 8, b.data) ||
      std::memcmp(b.data + 12, "IHDR", 4) != 0) {
    return false;
  }
  width = b.big(16, 4);
  height = b.big(20, 4);
  return true;
}

// Windows and OS/2 bitmaps, RLE-compressed ones too: the size is in the
// information header, a negative height marks a top-down bitmap.
bool bmpSize(const Bytes& b, long long& width, long long& height) {
  if (!b.has(0, 26)) return false;
  const unsigned header = b.little(14, 4);
  if (header == 12) {
    width = b.little(18, 2);
    height = b.little(20, 2);
    return true;
  }
  width = static_cast<std::int32_t>(b.little(18, 4));
  height = static_cast<std::int32_t>(b.little(22, 4));
  width = std::llabs(width);
  height = std::llabs(height);
  return true;
}

// The first image file directory of a TIFF or BigTIFF file (the one that
// imread decodes): its ImageWidth and ImageLength entries.
bool tiffSize(const Bytes& b, long long& width, long long& height) {
  const bool little = b.data[0] == 'I';
  const auto number = [&](std::size_t at, int count) -> unsigned long long {
    if (count <= 4) return little ? b.little(at, count) : b.big(at, count);
    const unsigned long long low = little ? b.little(at, 4) : b.big(at + 4, 4);
    const unsigned long long high = little ? b.little(at + 4, 4) : b.big(at, 4);
    return (high << 32) | low;
  };
  if (!b.has(0, 8)) return false;
  const unsigned version = static_cast<unsigned>(number(2, 2));
  const bool big = version == 43;
  if (version != 42 && !big) return false;
  const unsigned long long offset = big ? (b.has(8, 8) ? number(8, 8) : ~0ull) : number(4, 4);
  const std::size_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
  if (offset > b.size || !b.has(static_cast<std::size_t>(offset), countBytes)) return false;
  const unsigned long long entries =
      number(static_cast<std::size_t>(offset), static_cast<int>(countBytes));
  width = height = -1;
  for (unsigned long long e = 0; e < entries; ++e) {
    const std::size_t at = static_cast<std::size_t>(offset) + countBytes + e * entryBytes;
    if (!b.has(at, entryBytes)) return false;
    const unsigned tag = static_cast<unsigned>(number(at, 2));
    const unsigned type = static_cast<unsigned>(number(at + 2, 2));
    const std::size_t value = at + (big ? 12 : 8);
    unsigned long long v;
    if (type == 3) {
      v = number(value, 2);  // SHORT
    } else if (type == 4) {
      v = number(value, 4);  // LONG
    } else if (type == 16 && big) {
      v = number(value, 8);  // LONG8
    } else {
      continue;
    }
    if (tag == 256) width = static_cast<long long>(std::min<unsigned long long>(v, 1ull << 40));
    if (tag == 257) height = static_cast<long long>(std::min<unsigned long long>(v, 1ull << 40));
  }
  return width >= 0 && height >= 0;
}

// Netpbm (P1..P6), PAM (P7: WIDTH and HEIGHT lines) and PFM (PF, Pf): the
// numbers after the magic, '#' comments skipped.
bool pnmSize(const Bytes& b, long long& width, long long& height) {
  std::size_t at = 2;
  const auto skip = [&] {
    while (at < b.size) {
      if (b.data[at] == '#') {
        while (at < b.size && b.data[at] != '\n' && b.data[at] != '\r') ++at;
      } else if (std::strchr(" \t\r\n\v\f", b.data[at]) != nullptr && b.data[at] != 0) {
        ++at;
      } else {
        break;
      }
    }
  };
  const auto whole = [&](long long& value) {
    skip();
    const std::size_t first = at;
    value = 0;
    while (at < b.size && b.data[at] >= '0' && b.data[at] <= '9' && at - first < 12) {
      value = value * 10 + (b.data[at++] - '0');
    }
    return at > first;
  };
  if (b.data[1] != '7') return whole(width) && whole(height);
  // PAM: "KEY value" lines up to ENDHDR.
  width = height = -1;
  for (int lines = 0; lines < 64 && at < b.size; ++lines) {
    skip();
    std::size_t end = at;
    while (end < b.size && b.data[end] != '\n') ++end;
    const std::string line(reinterpret_cast<const char*>(b.data + at), end - at);
    at = end;
    if (line.rfind("ENDHDR", 0) == 0) break;
    if (line.rfind("WIDTH", 0) == 0 || line.rfind("HEIGHT", 0) == 0) {
      const bool isWidth = line[0] == 'W';
      Bytes rest{reinterpret_cast<const unsigned char*>(line.data()), line.size()};
      std::size_t p = isWidth ? 5 : 6;
      long long v = 0;
      while (p < rest.size && rest.data[p] == ' ') ++p;
      const std::size_t first = p;
      while (p < rest.size && rest.data[p] >= '0' && rest.data[p] <= '9' && p - first < 12) {
        v = v * 10 + (rest.data[p++] - '0');
      }
      if (p == first) return false;
      (isWidth ? width : height) = v;
    }
  }
  return width >= 0 && height >= 0;
}

// WebP: the lossy (VP8), lossless (VP8L) and extended (VP8X) forms.
bool webpSize(const Bytes& b, long long& width, long long& height) {
  if (!b.has(0, 30) || std::memcmp(b.data + 8, "WEBP", 4) != 0) return false;
  if (std::memcmp(b.data + 12, "VP8 ", 4) == 0) {
    width = b.little(26, 2) & 0x3fff;
    height = b.little(28, 2) & 0x3fff;
    return true;
  }
  if (std::memcmp(b.data + 12, "VP8L", 4) == 0) {
    const unsigned bits = b.little(21, 4);
    width = (bits & 0x3fff) + 1;
    height = ((bits >> 14) & 0x3fff) + 1;
    return true;
  }
  if (std::memcmp(b.data + 12, "VP8X", 4) == 0) {
    width = b.little(24, 3) + 1;
    height = b.little(27, 3) + 1;
    return true;
  }
  return false;
}

// Sun raster: width and height after the magic number.
bool sunRasterSize(const Bytes& b, long long& width, long long& height) {
  if (!b.has(0, 12)) return false;
  width = b.big(4, 4);
  height = b.big(8, 4);
  return true;
}

enum class Sized { kYes, kNo, kUnknownFormat };

Sized sizeOf(const Bytes& b, long long& width, long long& height) {
  if (b.size < 2) return Sized::kUnknownFormat;
  const unsigned char* d = b.data;
  bool ok;
  if (d[0] == 0xFF && d[1] == 0xD8) {
    ok = jpegSize(b, width, height);
  } else if (b.startsWith("\x89PNG")) {
    ok = pngSize(b, width, height);
  } else if (b.startsWith("BM")) {
    ok = bmpSize(b, width, height);
  } else if (b.startsWith("II*") || b.startsWith("MM\0*") || b.startsWith("II+") ||
             b.startsWith("MM\0+")) {
    ok = tiffSize(b, width, height);
  } else if ((d[0] == 'P' && d[1] >= '1' && d[1] <= '7') || b.startsWith("PF") ||
             b.startsWith("Pf")) {
    ok = pnmSize(b, width, height);
  } else if (b.startsWith("RIFF") && b.has(8, 4) && std::memcmp(d + 8, "WEBP", 4) == 0) {
    ok = webpSize(b, width, height);
  } else if (b.startsWith("\x59\xA6\x6A\x95")) {
    ok = sunRasterSize(b, width, height);
  } else {
    return Sized::kUnknownFormat;
  }
  return ok ? Sized::kYes : Sized::kNo;
}

// A JPEG file ends with the marker FF D9; a download or a copy cut short does
// not. Trailing padding after the marker is rare and not looked for.
// A JPEG whose last scan has no end-of-image marker after it. Within a scan
// 0xFF is followed only by a stuffed 0 or a restart marker, so the marker
// 0xFF 0xD9 after the last start of scan (0xFF 0xDA) ends the image whatever
// follows it: padding, or data some cameras append.
bool jpegEndsEarly(const Bytes& b) {
  if (!b.has(0, 4) || b.data[0] != 0xFF || b.data[1] != 0xD8) return false;
  std::size_t lastScan = 0;
  for (std::size_t i = 2; i + 1 < b.size; ++i) {
    if (b.data[i] == 0xFF && b.data[i + 1] == 0xDA) lastScan = i;
  }
  for (std::size_t i = lastScan + 2; i + 1 < b.size; ++i) {
    if (b.data[i] == 0xFF && b.data[i + 1] == 0xD9) return false;
  }
  return true;
}

std::string count(long long n) { return std::to_string(n); }

}  // namespace

bool imageSize(const std::string& bytes, long long& width, long long& height) {
  const Bytes b{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  return sizeOf(b, width, height) == Sized::kYes;
}

bool imageFileSize(const std::string& path, long long& width, long long& height) {
  std::string bytes;
  if (kfile::readInputFile(path, kMaxImageFileBytes, bytes) != kfile::InputProblem::kNone) {
    return false;
  }
  return imageSize(bytes, width, height);
}

bool parseImageDecode(const std::string& text, ImageDecode& decode) {
  if (text == "colour") {
    decode = ImageDecode::kColour;
  } else if (text == "grey") {
    decode = ImageDecode::kGrey;
  } else {
    return false;
  }
  return true;
}

cv::Mat readImageFile(const std::string& path,
                      double maxPixels,
                      std::string& problem,
                      std::string& warning,
                      ImageDecode decode) {
  problem.clear();
  warning.clear();
  cv::Mat image;
  try {
    // The bytes decoded are the bytes whose header was checked: the file is
    // read once, as a regular file only (a pipe could block for ever).
    std::string bytes;
    const kfile::InputProblem read = kfile::readInputFile(path, kMaxImageFileBytes, bytes);
    if (read == kfile::InputProblem::kNotRegular) {
      problem = "not a regular file";
      return cv::Mat();
    }
    if (read == kfile::InputProblem::kTooLarge) {
      problem =
          "the file is larger than " + kfile::sizeText(kMaxImageFileBytes) + ", which no photo is";
      return cv::Mat();
    }
    if (read == kfile::InputProblem::kFolder) {
      problem = "it is a folder";
      return cv::Mat();
    }
    if (read != kfile::InputProblem::kNone) {
      std::error_code ec;
      problem = std::filesystem::exists(path, ec) ? "it cannot be read" : "no such file";
      return cv::Mat();
    }
    if (bytes.empty()) {
      problem = "the file is empty";
      return cv::Mat();
    }
    const Bytes b{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    long long width = 0, height = 0;
    switch (sizeOf(b, width, height)) {
      case Sized::kYes:
        if (static_cast<double>(width) * static_cast<double>(height) > maxPixels) {
          problem = "its header claims " + count(width) + "x" + count(height) +
                    " pixels, more than the " + count(static_cast<long long>(maxPixels)) +
                    " that are read";
          return cv::Mat();
        }
        break;
      case Sized::kNo:
        problem = "its header does not say its size";
        return cv::Mat();
      case Sized::kUnknownFormat: {
        // A format whose size korvid cannot read from its header (JPEG 2000,
        // OpenEXR, Radiance HDR) would be decoded before the limit could be
        // checked: refused. A file that no decoder takes stays as before.
        if (!bytes.empty() && cv::haveImageReader(path)) {
          problem =
              "its pixel count cannot be read before decoding (korvid reads JPEG, PNG, BMP, "
              "TIFF, WebP, PNM and Sun raster files)";
        } else if (bytes.compare(0, 6, "GIF87a") == 0 || bytes.compare(0, 6, "GIF89a") == 0) {
          problem =
              "it is a GIF, which no decoder of korvid reads (korvid reads JPEG, PNG, BMP, TIFF, "
              "WebP, PNM and Sun raster files)";
        } else {
          problem = "it is no image korvid reads (JPEG, PNG, BMP, TIFF, WebP, PNM or Sun raster)";
        }
        return cv::Mat();
      }
    }
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, bytes.data());
    image = cv::imdecode(buffer,
                         decode == ImageDecode::kGrey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
    if (image.empty()) {
      problem = "the decoder could not read it (a damaged file?)";
      return cv::Mat();
    }
    if (!image.empty() && static_cast<double>(image.total()) > maxPixels) {
      problem = "it has " + count(image.cols) + "x" + count(image.rows) +
                " pixels, more than the " + count(static_cast<long long>(maxPixels)) +
                " that are used";
      return cv::Mat();
    }
    if (!image.empty() && jpegEndsEarly(b)) {
      warning = "the file ends before the image does; its missing part is grey";
    }
  } catch (const cv::Exception& e) {
    // The decoders' own limits and checks of a damaged header end up here,
    // as does memory OpenCV could not get.
    problem = "the decoder refused it: " + e.err;
    return cv::Mat();
  } catch (const std::bad_alloc&) {
    problem = "it is too large to hold in memory";
    return cv::Mat();
  }
  return image;
}

}  // namespace ImageHelper
