// AprilTag families: the code books of the five published families, the
// decoding of a sampled bit code against them, and the factory that turns the
// configured selection of digits into a list of families.
//
// Bit layout of a code: for a grid of side d, the data cell in row i (counted
// along the tag's +Y axis) and column j (along +X) is bit i*d + (d-1-j).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detector/detected_tag.h"

namespace april::tag {

// The code book of one family and the geometry of its printed tags.
// Immutable; shared through TagFamilyPtr handles.
class TagFamily {
 public:
  // codes: the code book, id = index; only the low bitCount bits are used.
  TagFamily(int bitCount, int minHamming, std::vector<uint64_t> codes);

  const int borderWidth = 1;   // black frame cells between data grid and white surround
  const int bitCount;          // 16, 25 or 36
  const int gridSize;          // cells per side of the data grid
  const int minHamming;        // used only in the family's name
  const int maxErrorBits = 1;  // a decode is accepted at most this distance
  const std::vector<uint64_t> codes;

  // "Tag" bitCount "h" minHamming, for example "Tag36h11".
  std::string familyName() const;

  // A quarter turn of the d x d grid of code w; four turns give w back.
  static uint64_t rotateCode90(uint64_t w, int d);

  // Finds the code-book entry nearest to observedCode in any of its four
  // rotations and fills the decode members of detection (accepted,
  // observedCode, matchedCode, id, hammingDist, rotation); touches no other.
  // Ties keep the smallest id, and for that id the smallest rotation; with an
  // empty code book id is -1. Same result as comparing every entry in every
  // rotation.
  void decode(uint64_t observedCode, DetectedTag& detection) const;

 private:
  std::string name_;
};

using TagFamilyPtr = std::shared_ptr<TagFamily>;

// Number of 1 bits of a XOR b over all 64 bits.
int hammingDistance(uint64_t a, uint64_t b);

// The family of id 0 "Tag16h5", 1 "Tag25h7", 2 "Tag25h9", 3 "Tag36h9",
// 4 "Tag36h11"; null (after "[TagFamily error] Unknown type!" on standard
// output) for any other id.
TagFamilyPtr makeFamily(int familyId);

struct TagFamilyFactory {
  // Empties families, then appends one family per character of ids: each
  // character is read as a decimal number on its own, so "0".."9" give 0..9
  // and any other character gives 0. Unknown ids are reported on the error
  // stream and skipped. Returns the number of families in the list.
  static int create(std::string ids, std::vector<TagFamilyPtr>& families);
};

}  // namespace april::tag
