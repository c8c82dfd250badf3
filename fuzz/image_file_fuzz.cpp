// Image files as a photo folder may hold them, damaged or hostile: the header
// probe and the reader either give an image within the pixel limit, or an
// empty one and a message; they never abort the run. The bytes go to a file
// because the decoders read files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/log.h"
#include "image_input/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gLogLevel = 0;
  static const std::string path = "/tmp/korvid_image_file_fuzz_" + std::to_string(getpid());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  long long width = -1, height = -1;
  if (ImageHelper::imageFileSize(path, width, height) && (width < 0 || height < 0)) std::abort();
  // A small limit, so that the fuzzer meets it with small files.
  const double limit = 4096;
  std::string problem, warning;
  const cv::Mat image = ImageHelper::readImageFile(path, limit, problem, warning);
  if (!image.empty() && (image.type() != CV_8UC3 || static_cast<double>(image.total()) > limit)) {
    std::abort();
  }
  if (image.empty() && !warning.empty()) std::abort();
  return 0;
}
