// Markers of several sizes. A map may mix markers printed at different
// sizes (large ones far away, small ones on a door frame); the side of each
// marker's black square, in map units, comes from a sizes file:
//
//   # NAME SIDE: the side of the black square, in map units
//   Tag36h11.0  0.30
//   Tag36h11.*  0.20    # every other Tag36h11 marker
//
// An exact name beats its family's wildcard ("FAMILY.*", the only wildcard);
// a marker that neither names takes marker_half_size. '#' starts a comment,
// empty lines are skipped, CR LF is accepted.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include "base/range.h"

namespace cmg {

struct MarkerSizes {
  std::map<std::string, double> halfSizes;        // by marker name
  std::map<std::string, double> familyHalfSizes;  // by family, from "FAMILY.*"

  bool empty() const { return halfSizes.empty() && familyHalfSizes.empty(); }

  // Half the side of marker `name` ("Tag36h11.3"): its own entry, else its
  // family's (the name up to its last '.'), else `fallback`.
  double halfSize(const std::string& name, double fallback) const;

  // A half size, here and in marker_half_size.
  static constexpr krange::Range kHalfSize = krange::Range::positive();

  // Valid, or the first entry whose side is not above 0 (as marker_sizes).
  krange::Check check() const;
};

// Reads a sizes file into `sizes` (which is cleared first). False with
// `error` naming the line (from 1) and what is wrong: not two fields, a
// side that is not a number above 0, a wildcard other than "FAMILY.*", a
// name given twice. Numbers are read in the classic notation whatever the
// global locale.
bool readMarkerSizes(std::istream& in, MarkerSizes& sizes, std::string& error);

// The same for the file at `path`; `error` names the file.
bool readMarkerSizesFile(const std::string& path, MarkerSizes& sizes, std::string& error);

}  // namespace cmg
