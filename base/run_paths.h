// The files one run of a tool reads and writes, checked against each other
// before any work: a run must never write over a file it reads, nor write two
// of its files to one place, and every file it writes must have a folder to
// go into. Every korvid tool checks its paths through these functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kpath {

// A path the run uses and the setting (key or option) that named it.
struct NamedPath {
  std::string key;
  std::string path;
  // A file written beside another (a map's observations, a frame file's
  // images) under a name the user did not choose: it must be absent or a
  // regular file (whyNotWritableFile).
  bool beside = false;
};

// True when `a` and `b` name one file: equal after making them absolute and
// resolving symbolic links, `.` and `..` (as far as the path exists), or, for
// files that exist, the same device and inode (a hard link, a bind mount).
// A dangling symbolic link names the file it points to, which a write
// through it creates. Empty paths name no file.
bool sameFile(const std::string& a, const std::string& b);

// Two paths of a run that name one file, `written` being one the run writes.
struct Clash {
  NamedPath written;
  NamedPath other;
  bool otherWritten = false;  // both are written; otherwise `other` is read
};

// Every written path against every read path and against the written paths
// after it, in order. Empty paths are skipped.
std::vector<Clash> findClashes(const std::vector<NamedPath>& written,
                               const std::vector<NamedPath>& read);

// One line for a clash: `output="f.txt" names the same file as input="f.txt",
// which this run reads`, or `... as export_json="m.txt", which this run also
// writes`.
std::string describe(const Clash& clash);

// The part of describe() after the written path: `names the same file as
// input="f.txt", which this run reads`.
std::string clashProblem(const Clash& clash);

// Why a file cannot be written at `path` before any work: empty when its
// folder exists, is a folder and is writable (access W_OK), `path` is no
// folder itself nor a loop of symbolic links, and the temporary file written
// beside it has a name the folder takes; otherwise the reason, such as `its
// folder "out" does not exist`. A device or a pipe that may be written is
// written into as it stands. Links, dangling ones included, are followed to
// where the write lands.
std::string whyNotWritable(const std::string& path);

// The same for a file that must be a file: a device or a pipe is refused as
// well (`it is a pipe, not a regular file`).
std::string whyNotWritableFile(const std::string& path);

// The bytes the temporary file of a replaced file adds to its name:
// ".<name>.korvid-tmp-<pid>-XXXXXX" (graph/atomic_file.h).
std::size_t temporaryNameExtra();

// One line for each problem of a run's paths, in order: every clash
// (describe) and every written file that cannot be written (a file written
// `beside` another by whyNotWritableFile, the others by whyNotWritable), as
// `--truth="t/x.txt" cannot be written: its folder "t" does not exist`.
// Empty when the run may start.
std::vector<std::string> pathProblems(const std::vector<NamedPath>& written,
                                      const std::vector<NamedPath>& read);

// The text of a path for a message: control bytes as \xNN.
std::string printable(const std::string& path);

// True when `path` holds a NUL byte, which no file name can: the system
// would see only the part before it.
bool hasNulByte(const std::string& path);

}  // namespace kpath
