// The size of an image is read from its header, for every format korvid
// decodes, before any pixel is decoded: files written by OpenCV give their
// true size, forged headers that claim a huge image are refused undecoded,
// and what is no regular file is not read at all.
#include "image_input/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/subprocess.h"

namespace ImageHelper {
namespace {

using korvid_testing::TempDir;

// What OpenCV itself writes is sized as it decodes.
TEST(ImageFile, TheHeaderSizeOfEveryWrittenFormatIsTheDecodedSize) {
  TempDir dir;
  cv::Mat image(23, 37, CV_8UC3, cv::Scalar(40, 120, 200));
  cv::randu(image, 0, 255);
  int formats = 0;
  for (const char* ext :
       {".png", ".jpg", ".bmp", ".tif", ".ppm", ".pgm", ".pbm", ".pam", ".webp", ".ras"}) {
    if (!cv::haveImageWriter(std::string("x") + ext)) continue;
    ++formats;
    const std::string path = dir.file(std::string("image") + ext);
    cv::Mat written = image;
    if (std::string(ext) == ".pgm" || std::string(ext) == ".pbm") {
      cv::cvtColor(image, written, cv::COLOR_BGR2GRAY);
    }
    ASSERT_TRUE(cv::imwrite(path, written)) << ext;
    long long width = 0, height = 0;
    EXPECT_TRUE(imageFileSize(path, width, height)) << ext;
    EXPECT_EQ(width, 37) << ext;
    EXPECT_EQ(height, 23) << ext;
    std::string problem, warning;
    const cv::Mat read = readImageFile(path, 1e6, problem, warning);
    EXPECT_EQ(read.size(), cv::Size(37, 23)) << ext << ": " << problem;
    EXPECT_EQ(readImageFile(path, 800, problem, warning).total(), 0u);
    EXPECT_EQ(problem, "its header claims 37x23 pixels, more than the 800 that are read") << ext;
  }
  EXPECT_GE(formats, 8);
}

std::string le(unsigned value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}
std::string be(unsigned value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Small files whose headers claim 40000x40000 pixels (1.6 gigapixels).
std::string bmpRle() {
  std::string f = "BM" + le(1024, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(40000, 4) +
                  le(40000, 4) + le(1, 2) + le(8, 2) + le(1, 4);  // BI_RLE8
  f.resize(1024, '\0');
  return f;
}
std::string bmpTopDown() {
  std::string f = "BM" + le(1024, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(40000, 4) +
                  le(static_cast<unsigned>(-40000), 4) + le(1, 2) + le(24, 2) + le(0, 4);
  f.resize(1024, '\0');
  return f;
}
std::string tiff() {
  return "II*" + std::string(1, '\0') + le(8, 4) + le(2, 2) + le(256, 2) + le(4, 2) + le(1, 4) +
         le(40000, 4) + le(257, 2) + le(3, 2) + le(1, 4) + le(40000, 4) + le(0, 4);
}
std::string bigTiff() {
  return "MM" + be(43, 2) + be(8, 2) + be(0, 2) + be(0, 4) + be(16, 4) + be(0, 4) + be(2, 4) +
         be(256, 2) + be(16, 2) + be(0, 4) + be(1, 4) + be(0, 4) + be(40000, 4) + be(257, 2) +
         be(4, 2) + be(0, 4) + be(1, 4) + be(40000, 4) + be(0, 4);
}
std::string ppm() { return "P6\n# a comment\n40000 40000\n255\n" + std::string(64, 'x'); }
std::string pam() {
  return "P7\nWIDTH 40000\nHEIGHT 40000\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" +
         std::string(64, 'x');
}
std::string webpLossless() {
  const unsigned bits = (16000 - 1) | ((16000 - 1) << 14);  // 14 bits each
  return "RIFF" + le(30, 4) + "WEBPVP8L" + le(10, 4) + "\x2f" + le(bits, 4) + std::string(8, '\0');
}
std::string webpLossy() {
  return "RIFF" + le(30, 4) + "WEBPVP8 " + le(10, 4) + std::string(3, '\0') + "\x9d\x01\x2a" +
         le(16000, 2) + le(16000, 2) + std::string(8, '\0');
}
std::string webpExtended() {
  return "RIFF" + le(30, 4) + "WEBPVP8X" + le(10, 4) + le(0, 4) + le(39999, 3) + le(39999, 3) +
         std::string(8, '\0');
}
std::string sunRaster() {
  return "\x59\xA6\x6A\x95" + be(40000, 4) + be(40000, 4) + be(24, 4) + std::string(64, '\0');
}
std::string jpegFrame() {
  return std::string("\xFF\xC0", 2) + be(17, 2) + "\x08" + be(40000, 2) + be(40000, 2) + "\x03" +
         std::string(9, '\x11') + "\xFF\xD9";
}
// More segments before the frame header than a scan with a segment budget
// would look through.
std::string jpegManySegments() {
  std::string f("\xFF\xD8", 2);
  for (int i = 0; i < 5000; ++i) f += std::string("\xFF\xFE", 2) + be(4, 2) + "ab";
  return f + jpegFrame();
}
// Stray bytes between segments, which libjpeg skips with a warning.
std::string jpegStrayBytes() {
  return std::string("\xFF\xD8", 2) + std::string("\xFF\xE0", 2) + be(4, 2) + "ab" +
         std::string(300, 'z') + jpegFrame();
}

TEST(ImageFile, ForgedHeadersThatClaimAHugeImageAreNotDecoded) {
  const struct {
    const char* name;
    std::string bytes;
    const char* claim;
  } cases[] = {
      {"rle.bmp", bmpRle(), "40000x40000"},
      {"topdown.bmp", bmpTopDown(), "40000x40000"},
      {"a.tif", tiff(), "40000x40000"},
      {"big.tif", bigTiff(), "40000x40000"},
      {"a.ppm", ppm(), "40000x40000"},
      {"a.pam", pam(), "40000x40000"},
      {"lossless.webp", webpLossless(), "16000x16000"},
      {"lossy.webp", webpLossy(), "16000x16000"},
      {"extended.webp", webpExtended(), "40000x40000"},
      {"a.ras", sunRaster(), "40000x40000"},
      {"segments.jpg", jpegManySegments(), "40000x40000"},
      {"stray.jpg", jpegStrayBytes(), "40000x40000"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    dir.write(c.name, c.bytes);
    std::string problem, warning;
    EXPECT_TRUE(readImageFile(dir.file(c.name), 1e8, problem, warning).empty()) << c.name;
    EXPECT_EQ(problem, std::string("its header claims ") + c.claim +
                           " pixels, more than the 100000000 that are read")
        << c.name;
  }
}

TEST(ImageFile, WhatIsNoRegularFileIsNotRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  std::string problem, warning;
  EXPECT_TRUE(readImageFile(dir.file("pipe.png"), 1e8, problem, warning).empty());
  EXPECT_EQ(problem, "not a regular file");
  EXPECT_TRUE(readImageFile("/dev/zero", 1e8, problem, warning).empty());
  EXPECT_EQ(problem, "not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Every file that is not read says why, so that a folder of photos with a
// few bad ones can be mended from the lines alone.
TEST(ImageFile, EveryFileNotReadSaysWhy) {
  TempDir dir;
  dir.write("text.png", "not an image");
  dir.write("empty.jpg", "");
  std::string png;
  {
    std::vector<unsigned char> bytes;
    cv::imencode(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), bytes);
    png.assign(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
  }
  dir.write("cut.png", png);
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {dir.path(), "it is a folder"},
      {dir.file("none.png"), "no such file"},
      {dir.file("text.png"),
       "it is no image korvid reads (JPEG, PNG, BMP, TIFF, WebP, PNM or "
       "Sun raster)"},
      {dir.file("empty.jpg"), "the file is empty"},
      {dir.file("cut.png"), "the decoder could not read it (a damaged file?)"},
  };
  for (const auto& c : cases) {
    std::string problem, warning;
    EXPECT_TRUE(readImageFile(c.path, 1e8, problem, warning).empty()) << c.path;
    EXPECT_EQ(problem, c.why) << c.path;
  }
}

// A JPEG with an EXIF orientation of 6: shown turned a quarter clockwise.
std::string withOrientation6(const std::vector<unsigned char>& jpeg) {
  const std::string exif = std::string("Exif\0\0II*\0", 10) + le(8, 4) + le(1, 2) + le(0x0112, 2) +
                           le(3, 2) + le(1, 4) + le(6, 2) + le(0, 2) + le(0, 4);
  const std::string bytes(jpeg.begin(), jpeg.end());
  return bytes.substr(0, 2) + "\xFF\xE1" + be(static_cast<unsigned>(exif.size() + 2), 2) + exif +
         bytes.substr(2);
}

// Decoded straight to grey, an image whose colours are grey gives the
// detector the pixels it read from the colour decode (its green channel),
// bit for bit, in every format and turned by its EXIF orientation as the
// colour decode is; of a colour photo it gives the luminance.
TEST(ImageFile, GreyDecodingGivesTheGreenChannelOfGreyImages) {
  TempDir dir;
  cv::Mat grey(24, 40, CV_8UC1);
  cv::randu(grey, 0, 256);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0.8);
  cv::Mat scene;
  cv::cvtColor(grey, scene, cv::COLOR_GRAY2BGR);
  std::vector<std::string> paths;
  for (const char* ext : {".png", ".jpg", ".bmp", ".tif", ".ppm", ".webp", ".ras"}) {
    if (!cv::haveImageWriter(std::string("x") + ext)) continue;
    paths.push_back(dir.file(std::string("grey") + ext));
    ASSERT_TRUE(cv::imwrite(paths.back(), scene)) << ext;
  }
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", scene, jpeg));
  paths.push_back(dir.file("turned.jpg"));
  dir.write("turned.jpg", withOrientation6(jpeg));
  for (const std::string& path : paths) {
    std::string problem, warning;
    const cv::Mat colour = readImageFile(path, 1e6, problem, warning, ImageDecode::kColour);
    const cv::Mat decoded = readImageFile(path, 1e6, problem, warning, ImageDecode::kGrey);
    ASSERT_EQ(decoded.type(), CV_8UC1) << path << ": " << problem;
    ASSERT_EQ(colour.type(), CV_8UC3) << path;
    const cv::Size want = path == dir.file("turned.jpg") ? cv::Size(24, 40) : cv::Size(40, 24);
    ASSERT_EQ(decoded.size(), want) << path;
    ASSERT_EQ(colour.size(), want) << path;
    cv::Mat green;
    cv::extractChannel(colour, green, 1);
    EXPECT_EQ(cv::countNonZero(green != decoded), 0) << path;
  }

  // Magenta on green: alike in luminance, far apart in the green channel.
  cv::Mat photo(24, 40, CV_8UC3, cv::Scalar(0, 180, 0));
  photo(cv::Rect(0, 0, 20, 24)).setTo(cv::Scalar(255, 0, 255));
  ASSERT_TRUE(cv::imwrite(dir.file("photo.png"), photo));
  std::string problem, warning;
  const cv::Mat decoded =
      readImageFile(dir.file("photo.png"), 1e6, problem, warning, ImageDecode::kGrey);
  ASSERT_EQ(decoded.type(), CV_8UC1) << problem;
  EXPECT_NEAR(decoded.at<uint8_t>(12, 5), 105, 2);
  EXPECT_NEAR(decoded.at<uint8_t>(12, 35), 105, 2);
}

// A format whose size korvid cannot read before decoding is refused.
TEST(ImageFile, AFormatThatCannotBeSizedIsNotDecoded) {
  TempDir dir;
  const std::string path = dir.file("a.jp2");
  if (!cv::haveImageWriter(path)) GTEST_SKIP() << "no JPEG 2000 writer";
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(256, 256, CV_8UC3, cv::Scalar(1, 2, 3))));
  std::string problem, warning;
  EXPECT_TRUE(readImageFile(path, 1e8, problem, warning).empty());
  EXPECT_EQ(problem,
            "its pixel count cannot be read before decoding (korvid reads JPEG, PNG, BMP, TIFF, "
            "WebP, PNM and Sun raster files)");
}

}  // namespace
}  // namespace ImageHelper
