/*
 * Reads a sizes file line by line into two maps of half sides, one keyed by exact marker name and
 * one by family, and looks up a marker's half side in them. readMarkerSizesFile opens the file
 * under a byte limit, hands its stream to readMarkerSizes and puts the path before any parse
 * error. readMarkerSizes stops at the first bad line. halfSize prefers the exact entry, then the
 * family entry, then the caller's fallback.
 */
#include "graph/marker_sizes.h"

#include <cmath>
#include <istream>
#include <locale>
#include <sstream>

#include "base/input_file.h"

namespace cmg {

double MarkerSizes::halfSize(const std::string& name, double fallback) const {
  if (empty()) return fallback;
  const auto exact = halfSizes.find(name);
  if (exact != halfSizes.end()) return exact->second;
  // The family is everything before the last dot: "Tag36h11.40" looks up "Tag36h11", while a name
  // with no dot can only fall back.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const auto family = familyHalfSizes.find(name.substr(0, dot));
    if (family != familyHalfSizes.end()) return family->second;
  }
  return fallback;
}

namespace {

// A line longer than this is no line of a sizes file, nor a file longer
// than kMaxFileBytes a sizes file.
constexpr std::size_t kMaxLine = 4096;
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

}  // namespace

bool readMarkerSizes(std::istream& in, MarkerSizes& sizes, std::string& error) {
  // On failure, `sizes` keeps the entries read before the bad line.
  sizes = MarkerSizes();
  std::map<std::string, int> lineOf;  // where each name or wildcard was given
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    if (line.size() > kMaxLine) {
      error = where + "longer than " + std::to_string(kMaxLine) + " bytes";
      return false;
    }
    // The length check comes first, so a trailing CR counts toward kMaxLine.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Some editors start a file with a byte-order mark.
    if (number == 1 && kfile::startsWithByteOrderMark(line)) line.erase(0, 3);
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    fields.imbue(std::locale::classic());
    std::string name, sideText, extra;
    // A blank or comment-only line yields no name and is skipped.
    if (!(fields >> name)) continue;
    if (!(fields >> sideText) || (fields >> extra)) {
      error = where + "expected \"NAME SIDE\" (the side of the black square in map units)";
      return false;
    }
    std::istringstream sideField(sideText);
    sideField.imbue(std::locale::classic());
    double side = 0;
    // Requiring the end of the field after the number rejects "0,2": 0 is read and ",2" is left
    // over.
    if (!(sideField >> side) || !(sideField >> std::ws).eof()) {
      error = where + "the side \"" + sideText + "\" of " + name + " is not a number";
      return false;
    }
    // Written as !(side > 0) so that NaN is rejected too.
    if (!std::isfinite(side) || !(side > 0)) {
      error = where + "the side " + sideText + " of " + name + " is not a number above 0";
      return false;
    }
    const std::size_t star = name.find('*');
    const bool wildcard = star != std::string::npos;
    // The star must come last, right after a dot, with at least one character before that dot, so
    // "*" and ".*" fail.
    if (wildcard && (star + 1 != name.size() || star < 2 || name[star - 1] != '.')) {
      error = where + name + " is not a marker name nor a family wildcard such as Tag36h11.*";
      return false;
    }
    // Keyed by the full text, so "Tag36h11.*" and "Tag36h11.0" do not collide, but a repeated
    // wildcard does.
    const auto [previous, isNew] = lineOf.emplace(name, number);
    if (!isNew) {
      error =
          where + name + " is given twice (first on line " + std::to_string(previous->second) + ")";
      return false;
    }
    if (wildcard) {
      sizes.familyHalfSizes[name.substr(0, star - 1)] = side / 2;
    } else {
      sizes.halfSizes[name] = side / 2;
    }
  }
  return true;
}

bool readMarkerSizesFile(const std::string& path, MarkerSizes& sizes, std::string& error) {
  kfile::InputFile file;
  const kfile::InputProblem problem = file.open(path, kMaxFileBytes);
  if (problem != kfile::InputProblem::kNone) {
    error = kfile::describe(problem, path, "marker sizes file", kMaxFileBytes);
    return false;
  }
  if (!readMarkerSizes(file.stream(), sizes, error)) {
    error = path + ": " + error;
    return false;
  }
  // A problem the file reports while it is read is checked only after parsing, so a parse error is
  // reported first.
  if (file.problem() != kfile::InputProblem::kNone) {
    error = kfile::describe(file.problem(), path, "marker sizes file", kMaxFileBytes);
    return false;
  }
  return true;
}

}  // namespace cmg
