/*
 * Writes log lines, reports a ScopedTimer's elapsed steady-clock time when it is destroyed, and
 * records Ctrl+C in a flag. The signal handler only stores the signal number. Once
 * installInterruptHandler has run, polling code checks interruptRequested, and exitOnInterrupt
 * exits with that number as status.
 */
#include "shell/log.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

int gLogLevel = 2;

namespace klog {

void writeLine(std::ostream& stream, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream.flush();
}

}  // namespace klog

double ScopedTimer::tickCount() {
  return static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count());
}

double ScopedTimer::tickFrequency() {
  using Period = std::chrono::steady_clock::period;
  return static_cast<double>(Period::den) / static_cast<double>(Period::num);
}

ScopedTimer::~ScopedTimer() {
  // Ticks divided by ticks per second give seconds, then factor scales them; for example, 2.5e9
  // ticks at 1e9 per second with factor 1000 give 2500.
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

void exitOnInterrupt() {
  const int signal = gInterruptSignal;
  if (signal == 0) return;
  if (gLogLevel >= 2) klog::writeLine(std::cout, "User interrupt by Ctrl+C, exit!");
  std::exit(signal);
}
