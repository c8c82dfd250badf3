// The frame file reader on arbitrary text. What it accepts must be finite and
// must survive a write and a second read unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "graph/frame_file.h"

namespace {

bool finite(const cmg::MarkerObservation& o) { return o.pose.allFinite() && o.corners.allFinite(); }

bool same(const std::vector<cmg::FrameObservations>& a,
          const std::vector<cmg::FrameObservations>& b) {
  if (a.size() != b.size()) return false;
  for (size_t f = 0; f < a.size(); ++f) {
    if (a[f].size() != b[f].size()) return false;
    for (size_t k = 0; k < a[f].size(); ++k) {
      if (a[f][k].name != b[f][k].name || a[f][k].pose != b[f][k].pose ||
          a[f][k].corners != b[f][k].corners) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gLogLevel = 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  if (!readFrames(in, frames, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  for (const auto& frame : frames) {
    for (const auto& o : frame) {
      if (!finite(o) || o.name.empty()) std::abort();
    }
  }
  std::ostringstream out;
  writeFrames(out, frames);
  std::istringstream again(out.str());
  std::vector<cmg::FrameObservations> back;
  if (!readFrames(again, back, error) || !same(frames, back)) std::abort();
  return 0;
}
