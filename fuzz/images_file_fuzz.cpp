// The images file beside a frame file or a map on arbitrary text: a file
// that is read writes back to a text that reads to the same images.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "graph/frame_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<cmg::FrameImage> images;
  std::string error, checksum;
  if (!cmg::readFrameImages(in, images, error, &checksum)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::stringstream again;
  cmg::writeFrameImages(again, images, checksum.find('\n') == std::string::npos ? checksum : "");
  std::vector<cmg::FrameImage> back;
  std::string backChecksum;
  if (!cmg::readFrameImages(again, back, error, &backChecksum)) std::abort();
  if (back.size() != images.size()) std::abort();
  for (std::size_t k = 0; k < images.size(); ++k) {
    if (back[k].image != images[k].image || back[k].frame != images[k].frame) std::abort();
  }
  return 0;
}
