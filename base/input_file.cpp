/*
 * Opens user-named files so that only a regular file within a byte cap is read, and turns each
 * refusal into an InputProblem that describe() words as one line. openChecked is the shared gate:
 * it opens without blocking, checks type and size with fstat on that descriptor, and returns the
 * descriptor only for an acceptable file. InputFile hands that descriptor to Buffer, a streambuf
 * that stops at the cap and records kTooLarge or kReadError as it reads. readInputFile drains that
 * stream into a string.
 */
#include "base/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <streambuf>
#include <vector>

namespace kfile {

// Whole mebibytes print as MiB and anything else as a byte count: 1048576 gives "1 MiB", 1572864
// gives "1572864 bytes" and 0 gives "0 bytes".
std::string sizeText(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string describe(InputProblem problem,
                     const std::string& path,
                     const std::string& what,
                     std::uintmax_t maxBytes) {
  switch (problem) {
    case InputProblem::kNone:
      return std::string();
    case InputProblem::kCannotOpen:
      return "cannot open " + what + " " + path;
    case InputProblem::kFolder:
      return path + ": a folder, not a " + what;
    case InputProblem::kNotRegular:
      return path + ": not a regular file";
    case InputProblem::kTooLarge:
      return path + ": larger than " + sizeText(maxBytes) + ", which no " + what + " is";
    case InputProblem::kReadError:
      return path + ": read error";
  }
  // Reached only by a value outside the listed enumerators, which then reads as no problem.
  return std::string();
}

namespace {

// Opens `path` without blocking (a FIFO with no writer would block a plain
// open) and checks its type and size on the descriptor. -1 on failure.
int openChecked(const std::string& path,
                std::uintmax_t maxBytes,
                InputProblem& problem,
                std::uintmax_t& size) {
  // Preset so that every early return below reports kCannotOpen unless a more specific case
  // replaces it; `size` is written only on success.
  problem = InputProblem::kCannotOpen;
  // A name with an embedded NUL would be cut short by c_str() and open a different file, so it is
  // refused like an empty name.
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A folder opens read-only on Linux; elsewhere it may say EISDIR.
    if (errno == EISDIR) problem = InputProblem::kFolder;
    return -1;
  }
  // fstat on the open descriptor rather than stat on the name, so the file checked cannot be
  // swapped for another before it is read.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    problem = InputProblem::kFolder;
  } else if (!S_ISREG(info.st_mode)) {
    problem = InputProblem::kNotRegular;
  } else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    problem = InputProblem::kTooLarge;
  } else {
    // Regular files never block; the flag only guarded the open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    problem = InputProblem::kNone;
    size = static_cast<std::uintmax_t>(info.st_size);
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

InputProblem checkInputFile(const std::string& path, std::uintmax_t maxBytes) {
  InputProblem problem;
  std::uintmax_t size = 0;
  const int fd = openChecked(path, maxBytes, problem, size);
  if (fd >= 0) ::close(fd);
  return problem;
}

// Reads the descriptor in blocks of 64 KiB, and no further than the cap.
// Seeking is supported (readers ask for the size to bound their counts).
class InputFile::Buffer : public std::streambuf {
 public:
  Buffer(int fd, std::uintmax_t maxBytes) : fd_(fd), max_(maxBytes), block_(1 << 16) {}
  ~Buffer() override { ::close(fd_); }
  InputProblem problem = InputProblem::kNone;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (problem != InputProblem::kNone) return traits_type::eof();
    // Guarded subtraction: after a seek past the cap, offset_ exceeds max_ and left becomes 0
    // rather than wrapping around.
    const std::uintmax_t left = offset_ < max_ ? max_ - offset_ : 0;
    // One byte beyond the cap is asked for, to tell a file that grew.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uintmax_t>(block_.size(), left + 1));
    ssize_t got;
    // A read interrupted by a signal is retried instead of being reported as a read error.
    do {
      got = ::read(fd_, block_.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      problem = InputProblem::kReadError;
      return traits_type::eof();
    }
    std::size_t used = static_cast<std::size_t>(got);
    // With a cap of 5 after "abc" grew to "abcdefghij", want is 6 and got is 6, so kTooLarge is
    // recorded and only 5 bytes are exposed; the next call returns EOF because problem is set.
    if (used > left) {
      problem = InputProblem::kTooLarge;
      used = static_cast<std::size_t>(left);
    }
    offset_ += used;
    if (used == 0) return traits_type::eof();
    setg(block_.data(), block_.data(), block_.data() + used);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type buffered = static_cast<off_type>(egptr() - gptr());
    if (dir == std::ios_base::cur) {
      // tellg lands here: the position is the end of the buffered bytes minus those not yet
      // consumed, and the buffer is kept.
      if (off == 0) return pos_type(static_cast<off_type>(offset_) - buffered);
      off += static_cast<off_type>(offset_) - buffered;
      dir = std::ios_base::beg;
    }
    const off_t to =
        ::lseek(fd_, static_cast<off_t>(off), dir == std::ios_base::beg ? SEEK_SET : SEEK_END);
    if (to < 0) return pos_type(off_type(-1));
    setg(nullptr, nullptr, nullptr);
    offset_ = static_cast<std::uintmax_t>(to);
    return pos_type(static_cast<off_type>(to));
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  int fd_;
  std::uintmax_t max_;
  std::uintmax_t offset_ = 0;  // of the end of the buffered bytes in the file
  std::vector<char> block_;
};

InputFile::InputFile() : stream_(nullptr) {}
InputFile::~InputFile() = default;

InputProblem InputFile::open(const std::string& path, std::uintmax_t maxBytes) {
  // The stream is detached before the old buffer is destroyed, so it never points at a freed
  // buffer; the reset closes the old descriptor.
  stream_.rdbuf(nullptr);
  buffer_.reset();
  InputProblem problem;
  const int fd = openChecked(path, maxBytes, problem, size_);
  if (fd < 0) return problem;
  buffer_ = std::make_unique<Buffer>(fd, maxBytes);
  stream_.rdbuf(buffer_.get());
  stream_.clear();
  return InputProblem::kNone;
}

InputProblem InputFile::problem() const {
  // Without a buffer, after a failed open or none at all, the stream has nothing to read, which
  // reads as kCannotOpen.
  return buffer_ ? buffer_->problem : InputProblem::kCannotOpen;
}

InputProblem readInputFile(const std::string& path, std::uintmax_t maxBytes, std::string& text) {
  text.clear();
  InputFile file;
  const InputProblem opened = file.open(path, maxBytes);
  if (opened != InputProblem::kNone) return opened;
  text.reserve(static_cast<std::size_t>(file.size()));
  char block[1 << 16];
  std::istream& in = file.stream();
  // The final short block makes read() fail yet still sets gcount, so it is appended before the
  // loop ends.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<std::size_t>(in.gcount()));
  }
  if (file.problem() != InputProblem::kNone) text.clear();
  return file.problem();
}

bool readInputFile(const std::string& path,
                   std::uintmax_t maxBytes,
                   const std::string& what,
                   std::string& text,
                   std::string& error) {
  const InputProblem problem = readInputFile(path, maxBytes, text);
  if (problem == InputProblem::kNone) return true;
  error = describe(problem, path, what, maxBytes);
  return false;
}

void skipByteOrderMark(std::istream& in) {
  static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
  int taken = 0;
  // peek() yields bytes as non-negative ints, so they compare equal to the unsigned mark bytes; at
  // end of input it sets eofbit.
  while (taken < 3 && in.peek() == kMark[taken]) {
    in.get();
    ++taken;
  }
  // Not a whole mark: give the bytes back (the readers' buffers hold them).
  if (taken < 3) {
    while (taken-- > 0) in.unget();
  }
}

}  // namespace kfile
