/*
 * Implements the console writers, the escapers for messages and records, the scoped timer's clock
 * and the SIGINT flag. Each writer builds its whole line in one string, then writes and flushes it
 * once. The signal handler only stores the signal number in a sig_atomic_t, and
 * interruptRequested, clearInterrupt and exitOnInterrupt read or reset that flag from normal code.
 */
#include "base/log.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// 2 is the information level, so info lines print by default.
std::atomic<int> gLogLevel{2};

namespace klog {

void writeLine(std::ostream& stream, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.flush();
}

void printLine(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // vsnprintf consumes its va_list, so a copy is kept for a second pass.
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&text[0], text.size(), format, copy);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(copy);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

namespace {

const char kHex[] = "0123456789abcdef";

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void appendHex(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControl(byte)) {
      appendHex(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string recordToken(const std::string& path) {
  // Plain means nonempty and free of spaces, control bytes, quotes and backslashes; an empty path
  // becomes "" so the record still has a token there.
  const bool plain = !path.empty() && std::none_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == ' ' || isControl(byte) || c == '"' || c == '\\';
  });
  if (plain) return path;
  std::string out = "\"";
  for (const char c : path) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      // Bytes 0x80 and up pass through unchanged, keeping UTF-8 letters whole.
      default:
        if (isControl(static_cast<unsigned char>(c))) {
          appendHex(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void report(const Fatal& fault) {
  if (gLogLevel >= 1) writeLine(std::cerr, fault.line());
}

}  // namespace klog

double ScopedTimer::tickCount() {
  return static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count());
}

double ScopedTimer::tickFrequency() {
  using Period = std::chrono::steady_clock::period;
  // Ticks per second: a nanosecond period of 1/1000000000 gives 1e9, so ticks / frequency * factor
  // is seconds times factor.
  return static_cast<double>(Period::den) / static_cast<double>(Period::num);
}

ScopedTimer::~ScopedTimer() {
  const double elapsed = (tickCount() - start) / tickFrequency() * factor;
  const char* unit = factor == 1 ? "s" : factor == 1000 ? "ms" : "";
  klog::always(label, " ", elapsed, unit);
}

namespace {
volatile std::sig_atomic_t gInterruptSignal = 0;
}

extern "C" void onInterrupt(int signal) { gInterruptSignal = signal; }

void installInterruptHandler() { std::signal(SIGINT, onInterrupt); }

bool interruptRequested() { return gInterruptSignal != 0; }

void clearInterrupt() { gInterruptSignal = 0; }

void exitOnInterrupt() {
  // Read once, so the status matches the signal that was tested; SIGINT gives exit status 2.
  const int signal = gInterruptSignal;
  if (signal == 0) return;
  if (gLogLevel >= 2) klog::writeLine(std::cout, "User interrupt by Ctrl+C, exit!");
  std::exit(signal);
}
