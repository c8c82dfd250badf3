#include "base/run_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"

namespace kpath {

namespace fs = std::filesystem;

namespace {

// The path made absolute, with links resolved as far as it exists and `.`
// and `..` folded; the path as given when even that fails.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of a folder ("out/"); the
  // file it names is the same without it.
  if (!canonical.has_filename() && canonical.has_parent_path() &&
      canonical != canonical.root_path())
    canonical = canonical.parent_path();
  return canonical;
}

}  // namespace

namespace {

// What names a file: its device and inode when it exists, its resolved path
// when it does not (yet).
struct Identity {
  bool named = false;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  fs::path path;
};

Identity identify(const std::string& path) {
  Identity id;
  if (path.empty()) return id;
  id.named = true;
  struct stat st {};
  // Hard links and bind mounts share the inode, not the name.
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  } else {
    id.path = resolved(path);
  }
  return id;
}

bool same(const Identity& a, const Identity& b) {
  if (!a.named || !b.named || a.exists != b.exists) return false;
  return a.exists ? a.device == b.device && a.inode == b.inode : a.path == b.path;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) { return same(identify(a), identify(b)); }

std::vector<Clash> findClashes(const std::vector<NamedPath>& written,
                               const std::vector<NamedPath>& read) {
  // Each path is looked at once: a photo set may hold a hundred thousand.
  std::vector<Identity> writtenIds, readIds;
  for (const NamedPath& w : written) writtenIds.push_back(identify(w.path));
  for (const NamedPath& r : read) readIds.push_back(identify(r.path));
  std::vector<Clash> clashes;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!writtenIds[i].named) continue;
    for (std::size_t j = 0; j < read.size(); ++j) {
      if (same(writtenIds[i], readIds[j])) clashes.push_back({written[i], read[j], false});
    }
    for (std::size_t j = i + 1; j < written.size(); ++j) {
      if (same(writtenIds[i], writtenIds[j])) clashes.push_back({written[i], written[j], true});
    }
  }
  return clashes;
}

std::string clashProblem(const Clash& clash) {
  return "names the same file as " + clash.other.key + "=\"" + printable(clash.other.path) +
         "\", which this run " + (clash.otherWritten ? "also writes" : "reads");
}

std::string describe(const Clash& clash) {
  return clash.written.key + "=\"" + printable(clash.written.path) + "\" " + clashProblem(clash);
}

std::string whyNotWritable(const std::string& path) {
  if (path.empty()) return "no file is named";
  if (hasNulByte(path)) return "it holds a NUL byte, which no file name can";
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) return "it is a folder";
  // A device or a pipe is written into as it stands.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return ::access(path.c_str(), W_OK) == 0 ? "" : "it is not writable";
  }
  // A file its owner may not write is not replaced.
  if (fs::is_regular_file(status) &&
      (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
    return "it is not writable";
  }
  // A link is written where it points; the file is replaced by one written
  // beside it, so its folder must take new files.
  fs::path target = path;
  if (fs::is_symlink(target, ec)) {
    const fs::path to = fs::read_symlink(target, ec);
    if (!ec) target = to.is_absolute() ? to : fs::path(path).parent_path() / to;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string shown = "its folder \"" + printable(folder.string()) + "\"";
  if (!fs::exists(folder, ec)) return shown + " does not exist";
  if (!fs::is_directory(folder, ec)) return shown + " is not a folder";
  if (::access(folder.c_str(), W_OK) != 0) return shown + " is not writable";
  return "";
}

std::vector<std::string> pathProblems(const std::vector<NamedPath>& written,
                                      const std::vector<NamedPath>& read) {
  std::vector<std::string> problems;
  for (const Clash& clash : findClashes(written, read)) problems.push_back(describe(clash));
  for (const NamedPath& file : written) {
    if (file.path.empty()) continue;
    const std::string why = whyNotWritable(file.path);
    if (!why.empty()) {
      problems.push_back(file.key + "=\"" + printable(file.path) + "\" cannot be written: " + why);
    }
  }
  return problems;
}

std::string printable(const std::string& path) { return klog::printable(path); }

bool hasNulByte(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace kpath
