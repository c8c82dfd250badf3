/*
 * Checks values against numeric ranges and words each failure as a message naming what was
 * expected. numberProblem and wholeProblem parse one text value and return an empty string on
 * success. Check accumulates faults for already-parsed keyed values across chained calls and
 * reports only the first.
 */
#include "base/range.h"

#include <cmath>

namespace krange {

namespace {

std::string number(double value, int precision) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s.precision(precision);
  s << value;
  return s.str();
}

}  // namespace

bool Range::holds(double v) const {
  // isfinite rejects NaN and infinities even when the bounds are infinite; the low bound is open
  // or closed, the high bound is always closed.
  return std::isfinite(v) && (lowOpen ? v > low : v >= low) && v <= high;
}

// A low bound of 0, open, with a high bound of 10 gives "a finite number above 0 and at most 10";
// infinite bounds are left out, so an unbounded range reads "a finite number".
std::string Range::text(int precision) const {
  const double inf = std::numeric_limits<double>::infinity();
  std::string s = "a finite number";
  if (low > -inf) s += (lowOpen ? " above " : " of at least ") + number(low, precision);
  if (high < inf)
    s += (low > -inf ? " and" : "") + std::string(" at most ") + number(high, precision);
  return s;
}

std::string Whole::text() const {
  return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

std::string numberProblem(const std::string& value,
                          const Range& range,
                          double& out,
                          int precision) {
  double parsed = 0;
  if (!parseWhole(value, parsed)) return "is not a number; expected " + range.text(precision);
  if (!range.holds(parsed)) return "is out of range; expected " + range.text(precision);
  // `out` is written only when the value parsed and lies in the range.
  out = parsed;
  return std::string();
}

std::string wholeProblem(const std::string& value, const Whole& range, long long& out) {
  long long parsed = 0;
  if (!parseWhole(value, parsed)) return "is not a whole number; expected " + range.text();
  if (!range.holds(parsed)) return "is out of range; expected " + range.text();
  out = parsed;
  return std::string();
}

std::string shown(double value) { return number(value, 6); }

std::string Check::text() const {
  // Only the first fault is reported, as "key=value problem".
  if (faults_.empty()) return std::string();
  const Fault& f = faults_.front();
  return f.key + "=" + f.value + " " + f.problem;
}

Check& Check::number(const char* key, double value, const Range& range) {
  if (!range.holds(value)) {
    faults_.push_back({key, shown(value), "is out of range; expected " + range.text()});
  }
  return *this;
}

Check& Check::whole(const char* key, long long value, const Whole& range) {
  if (!range.holds(value)) {
    faults_.push_back({key, std::to_string(value), "is out of range; expected " + range.text()});
  }
  return *this;
}

Check& Check::require(const char* key,
                      bool holds,
                      const std::string& value,
                      const std::string& problem) {
  if (!holds) faults_.push_back({key, value, problem});
  return *this;
}

Check& Check::add(const Check& part) {
  // The part's faults go after this check's own, so the first fault stays the one found first.
  faults_.insert(faults_.end(), part.faults_.begin(), part.faults_.end());
  return *this;
}

}  // namespace krange
