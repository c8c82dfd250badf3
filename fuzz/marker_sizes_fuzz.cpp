// The marker sizes reader on arbitrary text from memory: every size it keeps
// is a finite half side above 0, and an error names its line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "graph/marker_sizes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  cmg::MarkerSizes sizes;
  std::string error;
  if (cmg::readMarkerSizes(in, sizes, error)) {
    for (const auto& [name, half] : sizes.halfSizes) {
      if (name.empty() || !std::isfinite(half) || !(half > 0)) std::abort();
      if (sizes.halfSize(name, -1) != half) std::abort();
    }
    for (const auto& [family, half] : sizes.familyHalfSizes) {
      if (!std::isfinite(half) || !(half > 0)) std::abort();
      if (sizes.halfSize(family + ".x", -1) <= 0) std::abort();
    }
  } else if (error.rfind("line ", 0) != 0) {
    std::abort();
  }
  return 0;
}
