// korvid-detect: prints the AprilTag detections of images, for people who want
// detections without a map and for checking the detector from outside.
#include <cstring>
#include <iomanip>
#include <iostream>
#include <locale>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "detector/tag_detector.h"
#include "detector/tag_family.h"

namespace {

const char* const kUsage =
    "usage: korvid-detect [--families DIGITS] [--decimate] IMAGE...\n"
    "\n"
    "Detects AprilTag markers in each IMAGE and prints one line per detection:\n"
    "  IMAGE NAME x0 y0 x1 y1 x2 y2 x3 y3 HAMMING\n"
    "NAME is the marker name (family, '.', id, as in Tag36h11.0); the corners are\n"
    "image pixels (x right, y down, pixel centres at whole numbers) in the tag's\n"
    "corner order, corner 0 being tag point (-1,-1); HAMMING is the number of\n"
    "corrected bits (0 or 1).\n"
    "\n"
    "  --families DIGITS  families to try, in order, one digit each (default 0):\n"
    "                     0 Tag16h5, 1 Tag25h7, 2 Tag25h9, 3 Tag36h9, 4 Tag36h11\n"
    "  --decimate         segment at half resolution (faster, for large images)\n"
    "  --help             show this text\n"
    "\n"
    "An image that cannot be read gives an error line on standard error; the\n"
    "other images are still processed and the exit status is 1. Bad options\n"
    "give status 2.";

int usageError(const std::string& text) {
  klog::writeLine(std::cerr, "[korvid-detect error] " + text);
  klog::writeLine(std::cerr, "run korvid-detect --help for usage");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string families = "0";
  bool decimate = false;
  std::vector<std::string> images;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      images.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--help" || arg == "-h") {
      klog::writeLine(std::cout, kUsage);
      return 0;
    } else if (arg == "--decimate") {
      decimate = true;
    } else if (arg == "--families") {
      if (i + 1 >= argc) return usageError("--families needs a value");
      families = argv[++i];
    } else if (arg.rfind("--families=", 0) == 0) {
      families = arg.substr(std::strlen("--families="));
    } else {
      return usageError("unknown option " + arg);
    }
  }
  if (images.empty()) return usageError("no image given");
  for (char c : families) {
    if (c < '0' || c > '4') return usageError("--families takes digits 0 to 4, not " + families);
  }

  std::vector<april::tag::TagFamilyPtr> list;
  if (april::tag::TagFamilyFactory::create(families, list) == 0) {
    return usageError("no tag family selected");
  }
  april::tag::TagDetector detector(list);
  detector.segDecimate = decimate;

  int status = 0;
  for (const std::string& path : images) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) {
      klog::writeLine(std::cerr, "[korvid-detect error] cannot read image " + path);
      status = 1;
      continue;
    }
    std::vector<april::tag::DetectedTag> detections;
    detector.process(image, detections);
    for (const april::tag::DetectedTag& tag : detections) {
      std::ostringstream line;
      line.imbue(std::locale::classic());
      line << path << ' ' << april::tag::markerName(tag) << std::fixed << std::setprecision(3);
      for (const cv::Point2d& c : tag.corners) line << ' ' << c.x << ' ' << c.y;
      line << ' ' << tag.hammingDist;
      klog::writeLine(std::cout, line.str());
    }
  }
  return status;
}
