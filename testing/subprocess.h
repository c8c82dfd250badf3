// Test support: runs a program as a child process in a chosen folder with a
// chosen environment, and collects its standard output, standard error and
// exit status. Header-only, for tests that check the built executables.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvid_testing {

struct ProcessResult {
  int status = -1000;  // exit status 0..255, or -signal when killed
  std::string out;
  std::string err;
};

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Path of a built target under the build tree, from the KORVID_BINARY_DIR
// variable that ctest sets.
inline std::string builtPath(const std::string& relative) {
  const char* dir = std::getenv("KORVID_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

inline std::string sourcePath(const std::string& relative) {
  const char* dir = std::getenv("KORVID_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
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
    ended(wstatus);
    return false;
  }

  // The exit status (0..255, or -signal when killed), or -1000 when the
  // child did not end within `seconds`; a negative `seconds` waits for good.
  int wait(double seconds) {
    if (seconds < 0) {
      if (!exited_) {
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        ended(wstatus);
      }
      return status_;
    }
    if (!waitUntil([this] { return !running(); }, seconds)) return -1000;
    return status_;
  }

 private:
  void ended(int wstatus) {
    exited_ = true;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1000;
  std::string outPath_;
  std::string errPath_;
};

// Runs `argv[0]` with `argv` in `workDir` to its end. The child sees exactly
// `env` (each "NAME=value"); stdin is /dev/null.
inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::string& workDir,
                                const std::vector<std::string>& env) {
  Child child(argv, env, workDir);
  ProcessResult result;
  result.status = child.wait(-1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

// A fresh temporary folder, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvid_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }

 private:
  std::string path_;
};

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace korvid_testing
