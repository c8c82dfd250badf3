#include "base/run_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Where a write to `path` lands: the path itself, or where its chain of
// symbolic links ends, each link resolved against its own folder. A
// dangling link lands on its target, which the write would create. Empty
// for a loop of links (or a chain too long to follow, as the system says).
fs::path landing(const std::string& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) return current;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fs::path();
}

// Whether `path` cannot be followed for the links on its way: a loop, or
// a chain too long.
bool linkLoop(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ELOOP;
}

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
    // A dangling link is written where it points: that file is the one to
    // compare, not the link's own name.
    const fs::path lands = landing(path);
    id.path = resolved(lands.empty() ? path : lands.string());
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

namespace {

// The kind of a file that is not a regular one, for a message.
std::string kindOf(const fs::file_status& status) {
  if (fs::is_fifo(status)) return "a pipe";
  if (fs::is_character_file(status) || fs::is_block_file(status)) return "a device";
  if (fs::is_socket(status)) return "a socket";
  return "not a regular file";
}

std::string whyNot(const std::string& path, bool fileOnly) {
  if (path.empty()) return "no file is named";
  if (hasNulByte(path)) return "it holds a NUL byte, which no file name can";
  if (linkLoop(path)) return "it is a loop of symbolic links";
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) return "it is a folder";
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    // A file written beside another is a file: a pipe would hold the end of
    // the run for ever, a device swallow it.
    if (fileOnly) return "it is " + kindOf(status) + ", not a regular file";
    // A device or a pipe is written into as it stands.
    return ::access(path.c_str(), W_OK) == 0 ? "" : "it is not writable";
  }
  // A file its owner may not write is not replaced.
  if (fs::is_regular_file(status) &&
      (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
    return "it is not writable";
  }
  // A link is written where it points (a dangling one creates its target);
  // the file is replaced by one written beside it, so its folder must take
  // new files.
  const fs::path target = landing(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string shown = "its folder \"" + printable(folder.string()) + "\"";
  if (!fs::exists(folder, ec)) return shown + " does not exist";
  if (!fs::is_directory(folder, ec)) return shown + " is not a folder";
  if (::access(folder.c_str(), W_OK) != 0) return shown + " is not writable";
  // The temporary file beside it, ".<name>.korvid-tmp-<pid>-XXXXXX", must
  // be a name the folder takes too.
  const std::size_t name = target.filename().string().size();
  const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t extra = temporaryNameExtra();
  if (most > 0 && name + extra > static_cast<std::size_t>(most)) {
    return "its name of " + std::to_string(name) + " bytes is too long: the temporary file " +
           "written beside it adds " + std::to_string(extra) + " bytes, and its folder takes " +
           std::to_string(most) + " at most";
  }
  return "";
}

}  // namespace

std::size_t temporaryNameExtra() {
  return std::string(".").size() + std::string(".korvid-tmp-").size() +
         std::to_string(::getpid()).size() + std::string("-XXXXXX").size();
}

std::string whyNotWritable(const std::string& path) { return whyNot(path, false); }

std::string whyNotWritableFile(const std::string& path) { return whyNot(path, true); }

std::vector<std::string> pathProblems(const std::vector<NamedPath>& written,
                                      const std::vector<NamedPath>& read) {
  std::vector<std::string> problems;
  for (const Clash& clash : findClashes(written, read)) problems.push_back(describe(clash));
  for (const NamedPath& file : written) {
    if (file.path.empty()) continue;
    const std::string why = file.beside ? whyNotWritableFile(file.path) : whyNotWritable(file.path);
    if (!why.empty()) {
      problems.push_back(file.key + "=\"" + printable(file.path) + "\" cannot be written: " + why);
    }
  }
  return problems;
}

std::string printable(const std::string& path) { return klog::printable(path); }

bool hasNulByte(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace kpath
