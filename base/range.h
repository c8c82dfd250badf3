// The values a setting or an option may take, and the check of a settings
// struct against them. One place for the ranges of the configuration keys
// (shell/settings.cpp) and of the tools' options (base/cli.h), so that both
// read numbers alike and say alike what they expected.
#pragma once

#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace krange {

// A number: finite, above or from `low`, up to `high`.
struct Range {
  double low = -std::numeric_limits<double>::infinity();
  bool lowOpen = false;
  double high = std::numeric_limits<double>::infinity();

  static constexpr Range any() { return {}; }
  static constexpr Range positive() { return {0, true}; }
  static constexpr Range nonNegative() { return {0, false}; }

  bool holds(double v) const;
  // "a finite number above 0 and at most 1e+07", the bounds written with
  // `precision` significant digits.
  std::string text(int precision = 6) const;
};

// A whole number from `low` to `high`.
struct Whole {
  long long low = std::numeric_limits<long long>::min();
  long long high = std::numeric_limits<long long>::max();

  bool holds(long long v) const { return v >= low && v <= high; }
  // "a whole number from 0 to 32767".
  std::string text() const;
};

// The whole of `text`, white space around it aside, as one number of type T
// in the classic notation (decimal only).
template <typename T>
bool parseWhole(const std::string& text, T& out) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  T value{};
  if (!(in >> value) || !(in >> std::ws).eof()) return false;
  out = value;
  return true;
}

// What is wrong with `value` read as a number of `range`: "is not a number;
// expected ..." or "is out of range; expected ..."; empty when it is one,
// which `out` then receives.
std::string numberProblem(const std::string& value,
                          const Range& range,
                          double& out,
                          int precision = 6);
// The same for a whole number: "is not a whole number; expected a whole
// number from 0 to 9" or "is out of range; expected ...".
std::string wholeProblem(const std::string& value, const Whole& range, long long& out);

// A number as the messages write it: classic notation, six significant
// digits.
std::string shown(double value);

// The outcome of a settings struct's check(): valid, or the first field that
// is not, named as its configuration key, with its value and what is wrong.
// Settings built in code are checked as those read from the configuration.
class Check {
 public:
  struct Fault {
    std::string key;
    std::string value;
    std::string problem;  // "is out of range; expected ..."
  };

  explicit operator bool() const { return faults_.empty(); }
  const std::vector<Fault>& faults() const { return faults_; }
  // "key=value problem" of the first fault; empty when valid.
  std::string text() const;

  // A number field that must lie in `range`.
  Check& number(const char* key, double value, const Range& range);
  // A whole-number field that must lie in `range`.
  Check& whole(const char* key, long long value, const Whole& range);
  // Any other condition: `holds` false notes `problem` for the key.
  Check& require(const char* key, bool holds, const std::string& value, const std::string& problem);
  // The faults of a part (a struct held by this one).
  Check& add(const Check& part);

 private:
  std::vector<Fault> faults_;
};

}  // namespace krange
