/*
 * Runs child processes for tests: Child sends a forked program's stdout and stderr to mkstemp
 * files and execs it with exactly the given environment. running and wait reap the child with
 * waitpid and store its status once through ended. runProcess and runKorvid wait for a Child to
 * end, and TempDir creates a folder and removes it.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "testing/sanitizer.h"

namespace korvid_testing {

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string builtPath(const std::string& relative) {
  const char* dir = std::getenv("KORVID_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

std::string sourcePath(const std::string& relative) {
  const char* dir = std::getenv("KORVID_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Child::Child(const std::vector<std::string>& argv,
             const std::vector<std::string>& env,
             const std::string& workDir,
             long memoryLimitMiB) {
  // mkstemp overwrites the trailing X characters in place, so these arrays must be writable, and
  // the names are read back from them afterwards.
  char outName[] = "/tmp/korvid_child_outXXXXXX";
  char errName[] = "/tmp/korvid_child_errXXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  outPath_ = outName;
  errPath_ = errName;
  pid_ = fork();
  if (pid_ == 0) {
    // Exit codes 126, 125 and 127 tell a bad folder, a refused limit and a failed exec apart in
    // the status the parent reads.
    if (chdir(workDir.c_str()) != 0) _exit(126);
#ifndef KORVID_ADDRESS_SANITIZER
    if (memoryLimitMiB > 0) {
      // MiB become bytes by a shift of 20: 512 MiB gives 536870912 bytes.
      const rlim_t bytes = static_cast<rlim_t>(memoryLimitMiB) << 20;
      const struct rlimit limit = {bytes, bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
#else
    (void)memoryLimitMiB;
#endif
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
    // execve takes args[0] as a path without searching PATH, and returns only on failure.
    execve(args[0], args.data(), envs.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
}

Child::~Child() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

bool Child::running() {
  if (exited_) return false;
  int wstatus = 0;
  // With WNOHANG, waitpid returns 0 while the child lives; only a return equal to pid_ means
  // wstatus is valid, and any other return counts as running.
  if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
  ended(wstatus);
  return false;
}

int Child::wait(double seconds) {
  if (seconds < 0) {
    if (!exited_) {
      int wstatus = 0;
      waitpid(pid_, &wstatus, 0);
      ended(wstatus);
    }
    return status_;
  }
  // -1000 lies outside both 0..255 and the negated signal numbers, so it marks a timeout.
  if (!waitUntil([this] { return !running(); }, seconds)) return -1000;
  return status_;
}

void Child::ended(int wstatus) {
  exited_ = true;
  // A normal exit gives its code, and a death by signal gives the negated signal, so SIGKILL gives
  // -9.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::string& workDir,
                         const std::vector<std::string>& env,
                         long memoryLimitMiB) {
  Child child(argv, env, workDir, memoryLimitMiB);
  ProcessResult result;
  result.status = child.wait(-1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/korvid_test_XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(file(name), std::ios::binary) << text;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

ProcessResult runKorvid(const TempDir& dir,
                        std::vector<std::string> args,
                        std::vector<std::string> env) {
  args.insert(args.begin(), builtPath("shell/korvid"));
  // TZ=UTC makes the child's local-time output independent of the machine's zone.
  env.push_back("TZ=UTC");
  return runProcess(args, dir.path(), env);
}

}  // namespace korvid_testing
