// Console reporting: the process-wide verbosity level, the message shapes that
// every subsystem prints through, a scoped timer and the Ctrl+C handling.
//
// Every message is one line, assembled first and written in one statement,
// then flushed, so that lines of standard output and standard error never
// interleave mid-line. Numbers use the classic locale and the default stream
// formatting (six significant digits for doubles, bools as 0 or 1).
#pragma once

#include <atomic>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

// 0 silent, 1 errors, 2 information (the default), 3 debug. Tested at the
// point of printing, so a change takes effect with the next message. Atomic:
// the keys 1 and 2 change it on the frame loop while the worker beside it
// reads it.
extern std::atomic<int> gLogLevel;

namespace klog {

// Streams every argument into one string with the classic locale.
template <typename... Args>
std::string concat(const Args&... args) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  (os << ... << args);
  return os.str();
}

// Writes text and a line end in one statement and flushes the stream.
void writeLine(std::ostream& stream, const std::string& text);

// "[tag] text" on standard output at level >= 2.
template <typename... Args>
void info(const std::string& tag, const Args&... args) {
  if (gLogLevel >= 2) writeLine(std::cout, concat("[", tag, "] ", args...));
}

// `text` with every control byte (below 0x20, and 0x7f) written as \xNN, so
// that echoing what a file, a setting or the environment holds can neither
// drive the terminal nor split a line in two. The one escaper of korvid's
// messages (recordToken adds quotes and named escapes on top of it).
std::string printable(const std::string& text);

// "[tag error] text" on standard error at level >= 1; control bytes of the
// text (a path, a value) are escaped, so an error is always one line.
template <typename... Args>
void error(const std::string& tag, const Args&... args) {
  if (gLogLevel >= 1) writeLine(std::cerr, "[" + tag + " error] " + printable(concat(args...)));
}

// "[tag] text" on standard error at level >= 1: the fatal source messages that
// carry the plain tag, such as "[ImageSource_Camera] capture error, exit!".
template <typename... Args>
void errorPlain(const std::string& tag, const Args&... args) {
  if (gLogLevel >= 1) writeLine(std::cerr, concat("[", tag, "] ", args...));
}

// "[tag warn] text" on standard output, whatever the level; control bytes
// escaped as in error().
template <typename... Args>
void warn(const std::string& tag, const Args&... args) {
  writeLine(std::cout, "[" + tag + " warn] " + printable(concat(args...)));
}

// "[tag] text" on the buffered log stream (standard error) at level >= 3.
template <typename... Args>
void debug(const std::string& tag, const Args&... args) {
  if (gLogLevel >= 3) writeLine(std::clog, concat("[", tag, "] ", args...));
}

// A bare line on standard output at level >= 2 (detail lines such as
// ">>> frame size = 640x480", listed paths, help text).
template <typename... Args>
void infoLine(const Args&... args) {
  if (gLogLevel >= 2) writeLine(std::cout, concat(args...));
}

// A bare line on standard output whatever the level (configuration loading).
template <typename... Args>
void always(const Args&... args) {
  writeLine(std::cout, concat(args...));
}

// A fault that ends the run. The libraries throw it rather than end the
// process; the program catches it, prints it with report() and exits with
// its status, before anything else is printed or torn down, so the user sees
// the line and the status as if the library had ended the process itself.
class Fatal : public std::runtime_error {
 public:
  // The shape of the line: "[tag error] text" (control bytes escaped, as
  // error() writes it) or "[tag] text" (as errorPlain() writes it).
  enum class Shape { kError, kPlain };

  Fatal(const std::string& tag,
        const std::string& text,
        Shape shape = Shape::kError,
        int status = -1)
      : std::runtime_error(shape == Shape::kError ? "[" + tag + " error] " + printable(text)
                                                  : "[" + tag + "] " + text),
        status_(status) {}

  // The line report() prints.
  std::string line() const { return what(); }
  // The exit status: -1 (255) for every fault so far.
  int status() const { return status_; }

 private:
  int status_;
};

// A fault with the line of error(tag, args...).
template <typename... Args>
Fatal fatal(const std::string& tag, const Args&... args) {
  return Fatal(tag, concat(args...));
}

// A fault with the line of errorPlain(tag, args...).
template <typename... Args>
Fatal fatalPlain(const std::string& tag, const Args&... args) {
  return Fatal(tag, concat(args...), Fatal::Shape::kPlain);
}

// Prints the fault's line on standard error at level >= 1, as error() and
// errorPlain() do.
void report(const Fatal& fault);

// printf-style formatting for the map's progress lines (whose column
// layout is printf's), written in one statement to standard output and
// flushed, so they keep their order with the other lines.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void printLine(const char* format, ...);

// A name or path as one white-space separated token of a record: as it is
// when that is safe, otherwise in double quotes with \" \\ \n \t \r and \xNN
// escapes, so that a record stays one line.
std::string recordToken(const std::string& text);

}  // namespace klog

// Prints "label elapsed unit" on standard output when destroyed. The unit is
// "s" for factor 1, "ms" for factor 1000 and empty for any other factor.
struct ScopedTimer {
  std::string label;
  int factor = 1;
  double start = 0;  // ticks of tickCount()

  ScopedTimer() : start(tickCount()) {}
  ScopedTimer(std::string label_, int factor_)
      : label(std::move(label_)), factor(factor_), start(tickCount()) {}
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer();

  // The high-resolution monotonic tick counter and its ticks per second.
  static double tickCount();
  static double tickFrequency();
};

// SIGINT handler. Async-signal-safe: it only records the request; the frame
// loop polls interruptRequested() after every bounded key wait and then calls
// exitOnInterrupt().
extern "C" void onInterrupt(int signal);

// Installs onInterrupt for SIGINT.
void installInterruptHandler();

// True once SIGINT arrived after installInterruptHandler().
bool interruptRequested();

// Forgets an interrupt that has been acted on (a loop that Ctrl+C ends, whose
// map is then still written): a second Ctrl+C is a new request.
void clearInterrupt();

// When an interrupt is pending: prints "User interrupt by Ctrl+C, exit!" at
// level >= 2 and ends the process with the signal number as status, through
// the normal exit path (statics destroyed, streams flushed) but without
// unwinding the caller's stack, so no processor or source is finished.
void exitOnInterrupt();
