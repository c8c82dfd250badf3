/*
 * Records, for each frame of a frame file, the image size it came from, in a companion file named
 * by appending ".sizes", and uses those sizes to refuse frames that do not match the calibrated
 * camera. writeFrameSizes and readFrameSizes share one format: comment lines, then one "W H" or
 * "-" line per frame, in frame order. frameSizesOf prefers that file and otherwise reads sizes
 * from the headers of the photos in the images list. refuseFramesOfOtherSize checks each frame
 * through frameSizeRefusal and empties the frames whose size differs.
 */
#include "shell/frame_sizes.h"

#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "base/log.h"
#include "image_input/image_file.h"

namespace {

std::string sizeText(const FrameSize& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// A side of an image: a whole number from 1 to 10^6 (larger images are
// refused by every reader long before).
bool parseSide(const std::string& text, int& side) {
  // Seven characters at most keeps the value below 10^7, so the running sum cannot overflow int
  // before the range check; a sign or a blank makes the text no side.
  if (text.empty() || text.size() > 7) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 1000000) return false;
  side = value;
  return true;
}

}  // namespace

std::string sizesPathOf(const std::string& path) { return path + ".sizes"; }

void writeFrameSizes(std::ostream& out, const std::vector<FrameSize>& sizes) {
  out << "# the image size (width height, pixels) of every frame of the frame file\n";
  for (const FrameSize& size : sizes) {
    if (size.known()) {
      out << size.width << ' ' << size.height << '\n';
    } else {
      out << "-\n";
    }
  }
}

bool readFrameSizes(std::istream& in, std::vector<FrameSize>& sizes, std::string& error) {
  sizes.clear();
  std::string line;
  // The count includes comment lines, so an error names the line as an editor shows it; a blank
  // line is neither '#' nor "-" and is refused as no image size.
  for (long number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    if (line == "-") {
      sizes.emplace_back();
      continue;
    }
    std::istringstream fields(line);
    std::string width, height, rest;
    FrameSize size;
    // Exactly two fields are required: a missing one and a third token, as in "640 480 x", are
    // both refused.
    if (!(fields >> width >> height) || (fields >> rest) || !parseSide(width, size.width) ||
        !parseSide(height, size.height)) {
      error = "line " + std::to_string(number) + " is no image size (\"W H\" or \"-\")";
      return false;
    }
    sizes.push_back(size);
  }
  return true;
}

std::vector<FrameSize> frameSizesOf(const std::string& path,
                                    std::size_t frames,
                                    const std::vector<cmg::FrameImage>& images,
                                    const char* who) {
  const std::string sizesPath = sizesPathOf(path);
  std::error_code ec;
  if (std::filesystem::is_regular_file(sizesPath, ec)) {
    std::vector<FrameSize> sizes;
    std::ifstream in(sizesPath);
    std::string error;
    if (!in || !readFrameSizes(in, sizes, error)) {
      klog::warn(who, sizesPath, error.empty() ? " cannot be read" : ": " + error,
                 "; the frames' image sizes are not checked");
      // One default FrameSize per frame, the same one the photo fallback leaves when it cannot
      // read a size, so a bad sizes file matches no frame to a wrong size.
      return std::vector<FrameSize>(frames);
    }
    if (sizes.size() != frames) {
      klog::warn(who, sizesPath, " names ", sizes.size(), " image sizes for ", frames,
                 " frames of ", path, "; the frames' image sizes are not checked");
      return std::vector<FrameSize>(frames);
    }
    return sizes;
  }
  // A frame file written before the sizes were recorded: its photos, when
  // they are where the images file says, tell their size in their headers.
  std::vector<FrameSize> sizes(frames);
  std::map<std::string, FrameSize> known;
  for (std::size_t k = 0; k < frames && k < images.size(); ++k) {
    const cmg::FrameImage& image = images[k];
    if (!image.known() || image.frame >= 0) continue;
    // A photo shared by several frames is read only once, because the map keeps each path's
    // result, including a failed read.
    auto it = known.find(image.image);
    if (it == known.end()) {
      long long width = 0, height = 0;
      FrameSize size;
      if (ImageHelper::imageFileSize(image.image, width, height) && width <= 1000000 &&
          height <= 1000000) {
        size = {static_cast<int>(width), static_cast<int>(height)};
      }
      it = known.emplace(image.image, size).first;
    }
    sizes[k] = it->second;
  }
  return sizes;
}

std::string frameSizeRefusal(const FrameSize& size, const cmg::CameraModel& camera) {
  // An empty string keeps the frame: the camera has no calibrated width, the size is unknown, or
  // the size matches exactly.
  if (camera.width <= 0 || !size.known()) return std::string();
  if (size.width == camera.width && size.height == camera.height) return std::string();
  return "frames of " + sizeText(size) + " pixels are refused: the camera is calibrated for " +
         std::to_string(camera.width) + "x" + std::to_string(camera.height) + " (calibration_file)";
}

std::size_t refuseFramesOfOtherSize(std::vector<cmg::FrameObservations>& frames,
                                    const std::vector<FrameSize>& sizes,
                                    const cmg::CameraModel& camera,
                                    const char* who) {
  std::size_t refused = 0;
  std::set<std::pair<int, int>> told;
  for (std::size_t k = 0; k < frames.size() && k < sizes.size(); ++k) {
    const std::string why = frameSizeRefusal(sizes[k], camera);
    if (why.empty()) continue;
    // Each distinct wrong size is logged once, however many frames have it; every such frame is
    // emptied, but only frames that held observations are counted.
    if (told.insert({sizes[k].width, sizes[k].height}).second) klog::error(who, why);
    if (!frames[k].empty()) ++refused;
    frames[k].clear();
  }
  return refused;
}
