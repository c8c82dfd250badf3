#include "image_input/image_file.h"

#include <algorithm>
#include <fstream>
#include <new>
#include <opencv2/imgcodecs.hpp>

namespace ImageHelper {

namespace {

unsigned readBigEndian(const unsigned char* bytes, int count) {
  unsigned value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The frame header (SOF0..SOF15 except DHT, JPG and DAC) holds the size; the
// segments before it are skipped by their lengths.
bool jpegSize(std::istream& in, long long& width, long long& height) {
  unsigned char marker[2];
  for (int segments = 0; segments < 1000; ++segments) {
    if (!in.read(reinterpret_cast<char*>(marker), 2) || marker[0] != 0xFF) return false;
    while (marker[1] == 0xFF) {  // fill bytes
      if (!in.read(reinterpret_cast<char*>(marker + 1), 1)) return false;
    }
    const unsigned type = marker[1];
    if (type == 0xD8 || (type >= 0xD0 && type <= 0xD7) || type == 0x01) continue;
    unsigned char length[2];
    if (!in.read(reinterpret_cast<char*>(length), 2)) return false;
    const unsigned size = readBigEndian(length, 2);
    if (size < 2) return false;
    const bool frame = type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC;
    if (frame) {
      unsigned char header[5];
      if (!in.read(reinterpret_cast<char*>(header), 5)) return false;
      height = readBigEndian(header + 1, 2);
      width = readBigEndian(header + 3, 2);
      return true;
    }
    in.seekg(size - 2, std::ios::cur);
  }
  return false;
}

// A JPEG file ends with the marker FF D9; a download or a copy cut short does
// not. Trailing padding after the marker is rare and not looked for.
bool jpegEndsEarly(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char start[2], end[2];
  if (!in.read(reinterpret_cast<char*>(start), 2) || start[0] != 0xFF || start[1] != 0xD8) {
    return false;
  }
  in.seekg(-2, std::ios::end);
  if (!in.read(reinterpret_cast<char*>(end), 2)) return false;
  return !(end[0] == 0xFF && end[1] == 0xD9);
}

}  // namespace

bool imageFileSize(const std::string& path, long long& width, long long& height) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24];
  if (!in.read(reinterpret_cast<char*>(head), 2)) return false;
  if (head[0] == 0xFF && head[1] == 0xD8) return jpegSize(in, width, height);
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!in.read(reinterpret_cast<char*>(head + 2), 22)) return false;
  if (std::equal(kPng, kPng + 8, head) && std::equal(head + 12, head + 16, "IHDR")) {
    width = readBigEndian(head + 16, 4);
    height = readBigEndian(head + 20, 4);
    return true;
  }
  return false;
}

cv::Mat readImageFile(const std::string& path,
                      double maxPixels,
                      std::string& problem,
                      std::string& warning) {
  problem.clear();
  warning.clear();
  long long width = 0, height = 0;
  if (imageFileSize(path, width, height) &&
      static_cast<double>(width) * static_cast<double>(height) > maxPixels) {
    problem = "its header claims " + std::to_string(width) + "x" + std::to_string(height) +
              " pixels, more than the " + std::to_string(static_cast<long long>(maxPixels)) +
              " that are read";
    return cv::Mat();
  }
  cv::Mat image;
  try {
    image = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    // The decoders' own limits and checks of a damaged header end up here.
    problem = "the decoder refused it: " + e.err;
    return cv::Mat();
  } catch (const std::bad_alloc&) {
    problem = "it is too large to hold in memory";
    return cv::Mat();
  }
  if (!image.empty() && static_cast<double>(image.total()) > maxPixels) {
    problem = "it has " + std::to_string(image.cols) + "x" + std::to_string(image.rows) +
              " pixels, more than the " + std::to_string(static_cast<long long>(maxPixels)) +
              " that are used";
    return cv::Mat();
  }
  if (!image.empty() && jpegEndsEarly(path)) {
    warning = "the file ends before the image does; its missing part is grey";
  }
  return image;
}

}  // namespace ImageHelper
