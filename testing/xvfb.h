// Test support for programs with a window: a private Xvfb server, child
// processes whose output can be read while they run, and real key events sent
// with xdotool. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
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

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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
  Child(const std::vector<std::string>& argv,
        const std::vector<std::string>& env,
        const std::string& workDir = ".") {
    char outName[] = "/tmp/korvid_child_outXXXXXX";
    char errName[] = "/tmp/korvid_child_errXXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    outPath_ = outName;
    errPath_ = errName;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(workDir.c_str()) != 0) _exit(126);
      const int nullFd = open("/dev/null", O_RDONLY);
      dup2(nullFd, 0);
      dup2(outFd, 1);
      dup2(errFd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<char*> envs;
      for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
      envs.push_back(nullptr);
      execve(args[0], args.data(), envs.data());
      _exit(127);
    }
    close(outFd);
    close(errFd);
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return readWholeFile(outPath_); }
  std::string err() const { return readWholeFile(errPath_); }

  bool running() {
    if (exited_) return false;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return false;
  }

  // The exit status, or -1000 when the child did not end within `seconds`.
  int wait(double seconds) {
    if (!waitUntil([this] { return !running(); }, seconds)) return -1000;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1000;
  std::string outPath_;
  std::string errPath_;
};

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

  // The id of the newest window titled exactly `title`, or "" when none.
  std::string findWindow(const std::string& title) const {
    const auto result =
        runProcess({xdotool_, "search", "--name", "^" + title + "$"}, ".", environment());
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
