// korvid-detect: prints the AprilTag detections of images, for people who want
// detections without a map and for checking the detector from outside.
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "image_input/image_file.h"

namespace {

const char* const kUsage =
    "usage: korvid-detect [--families DIGITS] [--mode MODE] [--decimate] [--max-pixels N] "
    "IMAGE...\n"
    "\n"
    "Detects AprilTag markers in each IMAGE and prints one line per detection:\n"
    "  IMAGE NAME x0 y0 x1 y1 x2 y2 x3 y3 HAMMING\n"
    "NAME is the marker name (family, '.', id, as in Tag36h11.0); the corners are\n"
    "image pixels (x right, y down, pixel centres at whole numbers) in the tag's\n"
    "corner order, corner 0 being tag point (-1,-1); HAMMING is the number of\n"
    "corrected bits (0 or 1). An IMAGE path with blanks, quotes, backslashes or\n"
    "control characters is written in double quotes, with \\\" \\\\ \\n \\t \\r and \\xNN\n"
    "escapes, so that every detection stays one line.\n"
    "\n"
    "  --families DIGITS  families to try, in order, one digit each (default 0):\n"
    "                     0 Tag16h5, 1 Tag25h7, 2 Tag25h9, 3 Tag36h9, 4 Tag36h11\n"
    "  --mode MODE        fast: segments found at half resolution and every tag's\n"
    "                     outline fitted at full resolution; full: the same with\n"
    "                     segments at full resolution (slower, finds tags half as\n"
    "                     small); auto (the default): full for images of up to a\n"
    "                     megapixel, fast above; classic: the detector of earlier\n"
    "                     versions\n"
    "  --decimate         segment at half resolution (or less)\n"
    "  --max-pixels N     skip images of more than N pixels (default 268435456)\n"
    "  --help             show this text\n"
    "\n"
    "An image that cannot be read, or is too large, gives an error line on\n"
    "standard error that names it; the other images are still processed and the\n"
    "exit status is 1. Bad options give status 2.";

// The path as one token of a record: as it is when that is safe, otherwise
// quoted with escapes.
std::string recordPath(const std::string& path) {
  // A path is written bare only when it is non-empty and has no byte at or below space, no DEL, no
  // double quote and no backslash. An empty path comes out as "" so that the record keeps its
  // token. Bytes above 0x7f stay bare.
  const bool plain = !path.empty() && std::none_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\';
  });
  if (plain) return path;
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The other control bytes become \x and two lowercase hex digits. A space falls through to
        // here and is kept as it is, inside the quotes.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Status 2 is the exit status the usage text gives for bad options.
int usageError(const std::string& text) {
  klog::writeLine(std::cerr, "[korvid-detect error] " + text);
  klog::writeLine(std::cerr, "run korvid-detect --help for usage");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string families = "0";
  bool decimate = false;
  april::tag::DetectorMode mode = april::tag::DetectorMode::Auto;
  double maxPixels = ImageHelper::kDefaultMaxImagePixels;
  std::vector<std::string> images;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After "--", any argument becomes an image path. Before it, an argument that is empty, does
    // not start with '-', or is "-" alone also becomes one.
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      images.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--help" || arg == "-h") {
      klog::writeLine(std::cout, kUsage);
      return 0;
    } else if (arg == "--decimate") {
      decimate = true;
    } else if (arg == "--mode" || arg.rfind("--mode=", 0) == 0) {
      std::string value;
      if (arg == "--mode") {
        if (i + 1 >= argc) return usageError("--mode needs a value");
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--mode="));
      }
      if (!april::tag::parseDetectorMode(value, mode)) {
        return usageError("--mode takes auto, fast, full or classic, not " + value);
      }
    } else if (arg == "--families") {
      if (i + 1 >= argc) return usageError("--families needs a value");
      // A later --families replaces an earlier one. Its digits are checked only after all
      // arguments are read.
      families = argv[++i];
    } else if (arg.rfind("--families=", 0) == 0) {
      families = arg.substr(std::strlen("--families="));
    } else if (arg == "--max-pixels" || arg.rfind("--max-pixels=", 0) == 0) {
      std::string value;
      if (arg == "--max-pixels") {
        if (i + 1 >= argc) return usageError("--max-pixels needs a value");
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--max-pixels="));
      }
      // The classic locale makes the decimal point '.' whatever the global locale is. The value is
      // read as a double, so "1e6" is taken. Trailing characters other than blanks are rejected,
      // and so is anything not at least 1, a NaN included.
      std::istringstream in(value);
      in.imbue(std::locale::classic());
      if (!(in >> maxPixels) || !(in >> std::ws).eof() || !(maxPixels >= 1)) {
        return usageError("--max-pixels takes a number of pixels of at least 1, not " + value);
      }
    } else {
      return usageError("unknown option " + arg);
    }
  }
  // Options alone, with no image path, are a usage error.
  if (images.empty()) return usageError("no image given");
  for (char c : families) {
    if (c < '0' || c > '4') return usageError("--families takes digits 0 to 4, not " + families);
  }

  std::vector<april::tag::TagFamilyPtr> list;
  // When create reports zero families, nothing can be detected, and the run ends with status 2.
  if (april::tag::TagFamilyFactory::create(families, list) == 0) {
    return usageError("no tag family selected");
  }
  april::tag::TagDetector detector(list);
  april::tag::applyDetectorMode(mode, detector);
  // Assigned after applyDetectorMode, so the detector runs with this value whatever the mode set.
  detector.segDecimate = decimate;

  int status = 0;
  for (const std::string& path : images) {
    std::string problem, warning;
    const cv::Mat image = ImageHelper::readImageFile(path, maxPixels, problem, warning);
    // A warning is reported even when the image is then read and processed.
    if (!warning.empty()) {
      klog::writeLine(std::cerr, "[korvid-detect warn] " + recordPath(path) + ": " + warning);
    }
    // An unreadable or too large image gives an error line and sets status 1. The remaining images
    // are still processed.
    if (image.empty()) {
      klog::writeLine(std::cerr, "[korvid-detect error] cannot read image " + recordPath(path) +
                                     (problem.empty() ? "" : ": " + problem));
      status = 1;
      continue;
    }
    std::vector<april::tag::DetectedTag> detections;
    detector.process(image, detections);
    for (const april::tag::DetectedTag& tag : detections) {
      std::ostringstream line;
      // The classic locale keeps the corner coordinates' decimal point '.' in every locale. Three
      // fixed decimals are printed for each coordinate.
      line.imbue(std::locale::classic());
      line << recordPath(path) << ' ' << april::tag::markerName(tag) << std::fixed
           << std::setprecision(3);
      // The corners are printed in the order of tag.corners, x before y for each.
      for (const cv::Point2d& c : tag.corners) line << ' ' << c.x << ' ' << c.y;
      line << ' ' << tag.hammingDist;
      klog::writeLine(std::cout, line.str());
    }
  }
  return status;
}
