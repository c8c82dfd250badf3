/*
 * Scope guards for tests: one sends std::cout and std::cerr into string streams, and the other
 * sets a decimal-comma global locale; each restores what it replaced.
 */
#include "testing/capture.h"

#include <iostream>

namespace korvid_testing {

// rdbuf returns the buffer it replaces, so each initializer redirects and saves the old buffer in
// one step.
OutputCapture::OutputCapture()
    : oldOut_(std::cout.rdbuf(out_.rdbuf())), oldErr_(std::cerr.rdbuf(err_.rdbuf())) {}

OutputCapture::~OutputCapture() {
  // The old buffers are restored in the body, before out_ and err_ are destroyed.
  std::cout.rdbuf(oldOut_);
  std::cerr.rdbuf(oldErr_);
}

namespace {

struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // "\3" groups digits in threes, so 1234567 prints as 1.234.567.
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace

std::locale commaDecimalLocale() { return std::locale(std::locale::classic(), new CommaDecimal); }

CommaDecimalGlobalLocale::CommaDecimalGlobalLocale()
    : previous_(std::locale::global(commaDecimalLocale())) {}

CommaDecimalGlobalLocale::~CommaDecimalGlobalLocale() { std::locale::global(previous_); }

}  // namespace korvid_testing
