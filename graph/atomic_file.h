// Replacing a file so that a reader never sees it half written: the map and
// its exports are written this way.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace cmg {

// Writes what `write` puts into the stream to `path` atomically: the text
// goes to a temporary file in the same folder
// (".<name>.korvid-tmp-<pid>-XXXXXX"), which replaces `path` only once it is
// complete, so a failed run never leaves a truncated file where a good one
// stood; temporary files of the same path left by a killed run are removed.
// A replaced file keeps its mode (and owner, where the process may set it);
// a file without write permission for its owner is not replaced. A symbolic
// link is written through (a dangling one creates its target); a device or
// a pipe is written into as it stands. Returns false (and leaves no
// temporary file) when any step fails; `error` then holds the message to
// print, which names the file as `what` (e.g. "output file") and `path`.
// The same in two steps, so that several files can be written in full
// before any of them replaces its predecessor: prepare() writes the
// temporary file (or, for a device or a pipe, writes into it at once),
// commit() renames it over the target. A prepared file that is never
// committed is removed when the object goes.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  bool prepare(const std::string& path,
               const std::string& what,
               const std::function<void(std::ostream&)>& write,
               std::string& error);
  bool commit(std::string& error);
  // Whether the target is (or will be) a file of its own, rather than a
  // device or a pipe that was written into.
  bool replacesFile() const { return replaces_; }

 private:
  std::string path_, what_, target_, temporary_;
  bool replaces_ = false;
};

bool writeFileAtomically(const std::string& path,
                         const std::string& what,
                         const std::function<void(std::ostream&)>& write,
                         std::string& error);

}  // namespace cmg
