// Test support: runs a program as a child process in a chosen folder with a
// chosen environment, and collects its standard output, standard error and
// exit status; temporary folders and the paths of the build and source trees.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvid_testing {

struct ProcessResult {
  int status = -1000;  // exit status 0..255, or -signal when killed
  std::string out;
  std::string err;
};

// The bytes of a file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// Path of a built target under the build tree, from the KORVID_BINARY_DIR
// variable that ctest sets.
std::string builtPath(const std::string& relative);

// Path under the source tree, from KORVID_SOURCE_DIR.
std::string sourcePath(const std::string& relative);

void sleepMs(int ms);

// Polls `done` every 20 ms for up to `seconds`.
template <typename Done>
bool waitUntil(Done done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    sleepMs(20);
  }
  return true;
}

// A child process in `workDir` whose standard output and error go to
// temporary files that can be read while it runs. Killed when still running
// at destruction.
class Child {
 public:
  // With `memoryLimitMiB` above 0 the child's address space is limited to
  // that much (not under AddressSanitizer, which reserves terabytes of it).
  Child(const std::vector<std::string>& argv,
        const std::vector<std::string>& env,
        const std::string& workDir = ".",
        long memoryLimitMiB = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return readWholeFile(outPath_); }
  std::string err() const { return readWholeFile(errPath_); }

  bool running();

  // The exit status (0..255, or -signal when killed), or -1000 when the
  // child did not end within `seconds`; a negative `seconds` waits for good.
  int wait(double seconds);

 private:
  void ended(int wstatus);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1000;
  std::string outPath_;
  std::string errPath_;
};

// Runs `argv[0]` with `argv` in `workDir` to its end. The child sees exactly
// `env` (each "NAME=value"); stdin is /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const std::vector<std::string>& env,
                         long memoryLimitMiB = 0);

// A fresh temporary folder, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

std::vector<std::string> splitLines(const std::string& text);

// Runs the built korvid executable with `args` in `dir` to its end; the child
// sees `env` and TZ=UTC, nothing else.
ProcessResult runKorvid(const TempDir& dir,
                        std::vector<std::string> args = {},
                        std::vector<std::string> env = {});

}  // namespace korvid_testing
