// The plain decode, for tests and benchmarks: every code-book entry in every
// rotation, no early exit. TagFamily::decode must give the same result for
// every input.
#pragma once

#include <climits>
#include <cstdint>

#include "detector/tag_family.h"

namespace korvid_testing {

inline void decodeExhaustive(const april::tag::TagFamily& family,
                             uint64_t observedCode,
                             april::tag::DetectedTag& detection) {
  uint64_t q[4];
  q[0] = observedCode;
  for (int r = 1; r < 4; ++r) q[r] = april::tag::TagFamily::rotateCode90(q[r - 1], family.gridSize);
  int bestId = -1;
  int bestDist = INT_MAX;
  int bestRotation = 0;
  uint64_t bestCode = 0;
  for (size_t k = 0; k < family.codes.size(); ++k) {
    for (int r = 0; r < 4; ++r) {
      const int h = april::tag::hammingDistance(q[r], family.codes[k]);
      if (h < bestDist) {
        bestId = static_cast<int>(k);
        bestDist = h;
        bestRotation = r;
        bestCode = family.codes[k];
      }
    }
  }
  detection.id = bestId;
  detection.hammingDist = bestDist;
  detection.rotation = bestRotation;
  detection.accepted = family.maxErrorBits >= bestDist;
  detection.observedCode = observedCode;
  detection.matchedCode = bestCode;
}

}  // namespace korvid_testing
