/*
 * Builds tiny PNG files byte by byte and draws aruco markers onto a white canvas; each PNG chunk
 * is a big-endian length, its type, its data and a CRC.
 */
#include "testing/images.h"

#include <opencv2/aruco.hpp>

namespace korvid_testing {

namespace {

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only then, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void appendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data only, while the CRC covers type and data, so the empty IEND chunk is
// 12 bytes.
void appendChunk(std::string& out, const std::string& type, const std::string& data) {
  appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
  out += type + data;
  appendBigEndian(out, crc32(type + data));
}

}  // namespace

std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no interlace
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  appendChunk(png, "IEND", "");
  return png;
}

cv::Mat drawCanvas(int width, int height, const std::vector<PlacedMarker>& markers) {
  cv::Mat canvas(height, width, CV_8UC1, cv::Scalar(255));
  for (const PlacedMarker& m : markers) {
    cv::Mat marker;
    cv::aruco::drawMarker(cv::aruco::getPredefinedDictionary(m.dictionary), m.id, m.side, marker,
                          1);
    // The rectangle must lie inside the canvas, or OpenCV rejects the region.
    marker.copyTo(canvas(cv::Rect(m.x, m.y, m.side, m.side)));
  }
  return canvas;
}

}  // namespace korvid_testing
