// The frame file reader on arbitrary text. What it accepts must be finite and
// must survive a write and a second read unchanged; read with a sieve it
// gives the same frames, some of one observation left empty and counted.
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
  // Every observation is judged without a fault.
  for (const auto& frame : frames) {
    for (const auto& o : frame) observationDefect(o);
  }
  // A sieve leaves some frames of one observation empty and keeps the rest
  // as they are.
  {
    std::istringstream sievedIn(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<cmg::FrameObservations> sieved;
    FrameSieve sieve;
    if (!frames.empty() && !frames[0].empty()) sieve.known.insert(frames[0][0].name);
    if (!readFrames(sievedIn, sieved, error, sieve) || sieved.size() != frames.size()) std::abort();
    std::size_t emptied = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      if (sieved[f].empty() && frames[f].size() == 1) {
        ++emptied;
      } else if (!same({frames[f]}, {sieved[f]})) {
        std::abort();
      }
    }
    if (emptied != sieve.dropped) std::abort();
  }
  std::ostringstream out;
  writeFrames(out, frames);
  std::istringstream again(out.str());
  std::vector<cmg::FrameObservations> back;
  if (!readFrames(again, back, error) || !same(frames, back)) std::abort();
  return 0;
}
