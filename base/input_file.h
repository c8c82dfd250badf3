// Opening a file that the user named for reading, so that no name can stall or
// exhaust a run: only a regular file is opened (a pipe, a device or a socket
// could be read forever, or block the open itself until a writer comes), and
// no more than a cap that fits the kind of file is read.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace kfile {

enum class InputProblem {
  kNone,
  kCannotOpen,  // missing, unreadable, an empty name
  kFolder,
  kNotRegular,  // a pipe, a device, a socket
  kTooLarge,    // larger than the cap
  kReadError,
};

// One line for `problem` with the file named: "cannot open <what> <path>",
// "<path>: a folder, not a <what>", "<path>: not a regular file" (a pipe, a
// device, a socket), "<path>: larger than 1 MiB, which no <what> is",
// "<path>: read error".
std::string describe(InputProblem problem,
                     const std::string& path,
                     const std::string& what,
                     std::uintmax_t maxBytes);

// "1 MiB", "256 MiB", "3000 bytes".
std::string sizeText(std::uintmax_t bytes);

// Checks without reading that `path` is a regular file of at most `maxBytes`
// bytes, opening it with O_NONBLOCK so that a FIFO cannot block the check. For
// files that a library opens itself (a video for OpenCV).
InputProblem checkInputFile(const std::string& path, std::uintmax_t maxBytes);

// A regular file opened for reading, read through stream(). The file is
// checked on the open descriptor, so the file checked is the file read. The
// stream ends at the cap should the file grow beyond it while it is read, and
// problem() then says kTooLarge (kReadError after a failed read).
class InputFile {
 public:
  InputFile();
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  InputProblem open(const std::string& path, std::uintmax_t maxBytes);
  std::istream& stream() { return stream_; }
  // The size fstat reported at open().
  std::uintmax_t size() const { return size_; }
  // kNone, or what ended the stream early.
  InputProblem problem() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::istream stream_;
  std::uintmax_t size_ = 0;
};

// Reads all of `path` into `text` (a regular file of at most `maxBytes`).
InputProblem readInputFile(const std::string& path, std::uintmax_t maxBytes, std::string& text);

// Reads all of `path` into `text`; false with `error` from describe().
bool readInputFile(const std::string& path,
                   std::uintmax_t maxBytes,
                   const std::string& what,
                   std::string& text,
                   std::string& error);

// Whether `text` starts with the UTF-8 byte-order mark that some editors
// write; the readers of text files skip it.
inline bool startsWithByteOrderMark(const std::string& text) {
  return text.compare(0, 3, "\xEF\xBB\xBF") == 0;
}

// Skips a UTF-8 byte-order mark at the current position of `in`.
void skipByteOrderMark(std::istream& in);

}  // namespace kfile
