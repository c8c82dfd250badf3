#include "graph/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cmg {

namespace {

namespace fs = std::filesystem;

// Where a chain of symbolic links ends, the last link resolved against its
// own folder; the path itself when it is no link. A dangling link names the
// file it would create. Empty after too many links (a loop).
std::string linkTarget(const std::string& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(current, ec)) return current.string();
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) return std::string();
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::string();
}

// The temporary files of one map: hidden, and named so that nothing takes
// them for a map: ".map.txt.korvid-tmp-<pid>-XXXXXX".
std::string temporaryPrefix(const fs::path& target) {
  return "." + target.filename().string() + ".korvid-tmp-";
}

// A run killed between writing and renaming leaves its temporary file; the
// next run that writes the same map removes those whose process is gone.
void removeStaleTemporaries(const fs::path& target) {
  const std::string prefix = temporaryPrefix(target);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool writeInto(const std::function<void(std::ostream&)>& write, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  write(out);
  out.close();
  return !out.fail();
}

}  // namespace

AtomicFile::~AtomicFile() {
  if (!temporary_.empty()) std::remove(temporary_.c_str());
}

bool AtomicFile::prepare(const std::string& path,
                         const std::string& what,
                         const std::function<void(std::ostream&)>& write,
                         std::string& error) {
  path_ = path;
  what_ = what;
  replaces_ = false;
  error = "cannot open " + what + ": " + path;
  if (path.empty()) return false;
  std::error_code ec;
  // A device or a pipe (/dev/stdout, a fifo), directly or through links,
  // cannot be replaced by a rename and must not be: write into it as it
  // stands. A folder is not a file.
  const fs::file_status followed = fs::status(path, ec);
  if (!ec && fs::exists(followed) && !fs::is_regular_file(followed)) {
    if (fs::is_directory(followed)) return false;
    if (!writeInto(write, path)) {
      error = "cannot write " + what + ": " + path;
      return false;
    }
    return true;
  }
  // Renaming over a symbolic link would replace the link itself; write where
  // it points instead, as opening the path for writing would.
  const std::string target = linkTarget(path);
  if (target.empty()) return false;

  struct stat old {};
  const bool replacing = stat(target.c_str(), &old) == 0;
  // A map whose owner took away its write permission is kept, as opening
  // it for writing would keep it; a rename would not ask.
  if (replacing && ((old.st_mode & S_IWUSR) == 0 || access(target.c_str(), W_OK) != 0)) {
    error = "cannot write " + what + ": " + path + " is read-only";
    return false;
  }
  removeStaleTemporaries(target);

  // The temporary file sits next to the target so that the rename stays on
  // one file system and is atomic.
  const fs::path targetPath(target);
  std::string tempPath =
      (targetPath.has_parent_path() ? targetPath.parent_path() / temporaryPrefix(targetPath)
                                    : fs::path(temporaryPrefix(targetPath)))
          .string() +
      std::to_string(getpid()) + "-XXXXXX";
  const int fd = mkstemp(&tempPath[0]);
  if (fd < 0) return false;
  if (replacing) {
    // The new map takes the old one's mode, and its owner where this
    // process may give it.
    fchmod(fd, old.st_mode & 07777);
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the superuser may give a file away; the mode still holds.
    }
  } else {
    // mkstemp creates the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  close(fd);

  if (!writeInto(write, tempPath)) {
    error = "cannot write " + what + ": " + path;
    std::remove(tempPath.c_str());
    return false;
  }
  target_ = target;
  temporary_ = tempPath;
  replaces_ = true;
  return true;
}

bool AtomicFile::commit(std::string& error) {
  if (temporary_.empty()) return true;
  const std::string temporary = temporary_;
  temporary_.clear();
  if (std::rename(temporary.c_str(), target_.c_str()) != 0) {
    error = "cannot open " + what_ + ": " + path_;
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool writeFileAtomically(const std::string& path,
                         const std::string& what,
                         const std::function<void(std::ostream&)>& write,
                         std::string& error) {
  AtomicFile file;
  return file.prepare(path, what, write, error) && file.commit(error);
}

}  // namespace cmg
