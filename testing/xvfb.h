// Test support for programs with a window: a private Xvfb server, child
// processes whose output can be read while they run, and real key events sent
// with xdotool. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/subprocess.h"

extern char** environ;

namespace korvid_testing {

// The full path of `name` on PATH, or "" when it is not installed.
inline std::string findExecutable(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A private Xvfb server on a display number it picks itself, so that tests
// running in parallel never collide. `skipReason` is set when Xvfb or xdotool
// is not installed, `error` when the server did not come up.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    xdotool_ = findExecutable("xdotool");
    const std::string xvfb = findExecutable("Xvfb");
    if (xdotool_.empty() || xvfb.empty()) {
      skipReason =
          "Xvfb (package xvfb) or xdotool is missing: the window tests need a virtual X server "
          "and real key events";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      error = "no pipe for Xvfb";
      return;
    }
    // -noreset: the server would otherwise reset whenever its last client (an
    // xdotool call between two runs) disconnects, refusing connections for a
    // moment.
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int nullFd = open("/dev/null", O_RDWR);
      dup2(nullFd, 0);
      dup2(nullFd, 1);
      dup2(nullFd, 2);
      const std::string fd = std::to_string(fds[1]);
      execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset",
            "-screen", "0", "1280x800x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      error = "Xvfb did not report its display";
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ready() const { return skipReason.empty() && error.empty(); }
  const std::string& display() const { return display_; }

  // This process's environment with DISPLAY pointing at the server.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    }
    env.push_back("DISPLAY=" + display_);
    return env;
  }

  // The id of the newest window titled exactly `title` that is shown, or ""
  // when none: a key sent to a window created but not yet mapped is lost.
  std::string findWindow(const std::string& title) const {
    const auto result = runProcess(
        {xdotool_, "search", "--onlyvisible", "--name", "^" + title + "$"}, ".", environment());
    const auto ids = splitLines(result.out);
    return ids.empty() ? "" : ids.back();
  }

  // Sends one key (an X keysym name such as "q", "Escape", "equal").
  void key(const std::string& window, const std::string& keyName) const {
    runProcess({xdotool_, "key", "--window", window, keyName}, ".", environment());
  }

  std::string skipReason;
  std::string error;

 private:
  std::string xdotool_;
  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace korvid_testing
