// Test support: runs a program as a child process in a chosen folder with a
// chosen environment, and collects its standard output, standard error and
// exit status. Header-only, for tests that check the built executables.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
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

// Runs `argv[0]` with `argv` in `workDir`. The child sees exactly `env` (each
// "NAME=value"); stdin is /dev/null.
inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::string& workDir,
                                const std::vector<std::string>& env) {
  char outTemplate[] = "/tmp/korvid_test_outXXXXXX";
  char errTemplate[] = "/tmp/korvid_test_errXXXXXX";
  const int outFd = mkstemp(outTemplate);
  const int errFd = mkstemp(errTemplate);
  ProcessResult result;
  const pid_t pid = fork();
  if (pid == 0) {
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
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.status = -WTERMSIG(wstatus);
  close(outFd);
  close(errFd);
  result.out = readWholeFile(outTemplate);
  result.err = readWholeFile(errTemplate);
  unlink(outTemplate);
  unlink(errTemplate);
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
