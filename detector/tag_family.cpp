/*
 * Builds tag families from fixed code tables, decodes observed codes against them, and names
 * markers. makeFamily copies one of five code tables into a TagFamily, whose name and grid side
 * follow from its bit count and distance. TagFamilyFactory::create maps each character of a
 * selection string to such a family. TagFamily::decode turns the observed code with rotateCode90
 * three times and passes all four versions to scanCodes, which keeps the nearest entry; the result
 * is accepted only within maxErrorBits. markerName and markerLabel join a family name and id with
 * '.' or '_'.
 */
#include "detector/tag_family.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/log.h"
#include "detector/tag_codes.h"

namespace april::tag {

namespace {

// Set bits of each nibble.
constexpr int kNibbleBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// snprintf cuts any output longer than 63 characters; the names built here are at most eight, as
// in "Tag36h11".
std::string formatName(const char* format, int a, int b) {
  char text[64];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

// The nearest entry of codes to any of the rotations q[0..3], ties to the
// smallest index and then the smallest rotation. The comparison of every entry
// is the whole cost of a decode, so the function is built twice and the loader
// picks the hardware population count where the processor has one; both
// builds give the same result.
__attribute__((target_clones("popcnt", "default"))) void scanCodes(const uint64_t* codes,
                                                                   size_t count,
                                                                   const uint64_t* q,
                                                                   int& bestId,
                                                                   int& bestDist,
                                                                   int& bestRotation) {
  // The caller's bestDist is both the starting bound and the result. Only an entry strictly below
  // the current best replaces bestId and bestRotation, so ties keep the earlier index.
  int best = bestDist;
  for (size_t k = 0; k < count; ++k) {
    const uint64_t c = codes[k];
    const int h0 = __builtin_popcountll(q[0] ^ c);
    const int h1 = __builtin_popcountll(q[1] ^ c);
    const int h2 = __builtin_popcountll(q[2] ^ c);
    const int h3 = __builtin_popcountll(q[3] ^ c);
    const int m = std::min(std::min(h0, h1), std::min(h2, h3));
    if (m < best) {
      best = m;
      bestId = static_cast<int>(k);
      // The first rotation that reaches m wins, which gives the smallest-rotation tie rule.
      bestRotation = h0 == m ? 0 : h1 == m ? 1 : h2 == m ? 2 : 3;
      // Nothing later can be strictly nearer than an exact match.
      if (m == 0) break;
    }
  }
  bestDist = best;
}

}  // namespace

// gridSize truncates the square root: 16, 25 and 36 give 4, 5 and 6.
TagFamily::TagFamily(int bitCount_, int minHamming_, std::vector<uint64_t> codes_)
    : bitCount(bitCount_),
      gridSize(static_cast<int>(std::sqrt(static_cast<float>(bitCount_)))),
      minHamming(minHamming_),
      codes(std::move(codes_)),
      name_(formatName("Tag%dh%d", bitCount_, minHamming_)) {}

std::string TagFamily::familyName() const { return name_; }

uint64_t TagFamily::rotateCode90(uint64_t w, int d) {
  uint64_t r = 0;
  // Output bits are appended from the top, so the first of the d*d steps lands at bit d*d-1. Input
  // bit i + d*j lands on bit d*d-1-((d-1-i)*d + j); for d = 4, input bit 0 (i = 0, j = 0) lands on
  // bit 3.
  for (int i = d - 1; i >= 0; --i) {
    for (int j = 0; j < d; ++j) {
      r <<= 1;
      if ((w >> (i + d * j)) & 1ull) r |= 1ull;
    }
  }
  return r;
}

void TagFamily::decode(uint64_t observedCode, DetectedTag& detection) const {
  uint64_t q[4];
  q[0] = observedCode;
  // q[r] is the observed code turned r quarters, so a result of rotation r means the r-turned
  // reading matched.
  for (int r = 1; r < 4; ++r) q[r] = rotateCode90(q[r - 1], gridSize);

  int bestId = -1;
  // With INT_MAX as the starting bound, the first entry always wins. With an empty code book the
  // bound survives, so hammingDist is INT_MAX and accepted is false.
  int bestDist = INT_MAX;
  int bestRotation = 0;
  scanCodes(codes.data(), codes.size(), q, bestId, bestDist, bestRotation);

  detection.id = bestId;
  detection.hammingDist = bestDist;
  detection.rotation = bestRotation;
  detection.accepted = maxErrorBits >= bestDist;
  detection.observedCode = observedCode;
  // Guards the lookup for the empty code book, where id stays -1.
  detection.matchedCode = bestId >= 0 ? codes[bestId] : 0;
}

int hammingDistance(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  int count = 0;
  // Each of the 16 steps looks up the low nibble and shifts it out, covering all 64 bits.
  for (int n = 0; n < 16; ++n, x >>= 4) count += kNibbleBits[x & 0xf];
  return count;
}

TagFamilyPtr makeFamily(int familyId) {
  // Copies a fixed table into the vector the family owns.
  auto book = [](const uint64_t* first, const uint64_t* last) {
    return std::vector<uint64_t>(first, last);
  };
  switch (familyId) {
    case 0:
      return std::make_shared<TagFamily>(16, 5,
                                         book(std::begin(kTag16h5Codes), std::end(kTag16h5Codes)));
    case 1:
      return std::make_shared<TagFamily>(25, 7,
                                         book(std::begin(kTag25h7Codes), std::end(kTag25h7Codes)));
    case 2:
      return std::make_shared<TagFamily>(25, 9,
                                         book(std::begin(kTag25h9Codes), std::end(kTag25h9Codes)));
    case 3:
      return std::make_shared<TagFamily>(36, 9,
                                         book(std::begin(kTag36h9Codes), std::end(kTag36h9Codes)));
    case 4:
      return std::make_shared<TagFamily>(
          36, 11, book(std::begin(kTag36h11Codes), std::end(kTag36h11Codes)));
    default:
      klog::writeLine(std::cout, "[TagFamily error] Unknown type!");
      return nullptr;
  }
}

int TagFamilyFactory::create(std::string ids, std::vector<TagFamilyPtr>& families) {
  // Cleared first, so no entries from an earlier call remain.
  families.clear();
  for (const char c : ids) {
    // atoi on a one-character string: '7' gives 7, while ',' or 'a' gives 0, which selects
    // Tag16h5.
    const std::string digit(1, c);
    const int familyId = std::atoi(digit.c_str());
    TagFamilyPtr family = makeFamily(familyId);
    if (family) {
      families.push_back(std::move(family));
    } else {
      klog::error("april::tag::TagFamilyFactory::create", "create TagFamily ", familyId,
                  " fail, skip!");
    }
  }
  return static_cast<int>(families.size());
}

std::string markerName(const std::string& familyName, int id) {
  // For example, "Tag16h5" and 29 give "Tag16h5.29"; markerLabel gives "Tag16h5_29".
  return familyName + klog::concat(".", id);
}
std::string markerName(const DetectedTag& tag) { return markerName(tag.familyName, tag.id); }

std::string markerLabel(const std::string& familyName, int id) {
  return familyName + klog::concat("_", id);
}
std::string markerLabel(const DetectedTag& tag) { return markerLabel(tag.familyName, tag.id); }

}  // namespace april::tag
