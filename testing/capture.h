// Test support: what a block writes to std::cout and std::cerr, and a global
// locale with a decimal comma for the tests that prove numbers ignore it.
#pragma once

#include <iosfwd>
#include <locale>
#include <sstream>
#include <string>

#include "base/log.h"

namespace korvid_testing {

// The line of the klog::Fatal that `run` throws, which the program prints
// before it exits with the fault's status (-1 for each so far, which
// `status` receives); empty when `run` throws none.
template <typename Run>
std::string fatalLine(Run&& run, int* status = nullptr) {
  try {
    run();
  } catch (const klog::Fatal& fault) {
    if (status) *status = fault.status();
    return fault.line();
  }
  return std::string();
}

// Captures everything written to std::cout and std::cerr while alive (the
// streams, not the file descriptors: printf output is not caught).
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

// A locale that writes a decimal comma and groups thousands with '.', as
// several European locales do, without relying on the locales installed on
// the machine.
std::locale commaDecimalLocale();

// Makes commaDecimalLocale() the global locale while alive.
class CommaDecimalGlobalLocale {
 public:
  CommaDecimalGlobalLocale();
  ~CommaDecimalGlobalLocale();
  CommaDecimalGlobalLocale(const CommaDecimalGlobalLocale&) = delete;
  CommaDecimalGlobalLocale& operator=(const CommaDecimalGlobalLocale&) = delete;

 private:
  std::locale previous_;
};

}  // namespace korvid_testing
