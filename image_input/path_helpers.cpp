#include "image_input/path_helpers.h"

#include <algorithm>

namespace ImageHelper {

std::vector<std::string> split(const std::string& text, char ch) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  while (begin <= text.size()) {
    std::string::size_type end = text.find(ch, begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

namespace {

// std::getline with a bound: false at the end of the stream (nothing read)
// or when the line grows past maxBytes.
bool boundedLine(std::istream& stream, std::string& line, std::size_t maxBytes, bool& tooLong) {
  line.clear();
  std::streambuf* buffer = stream.rdbuf();
  if (!stream || buffer == nullptr) return false;
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      stream.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() >= maxBytes) {
      tooLong = true;
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

bool readDataLine(std::istream& stream, std::string& line, std::size_t maxBytes, bool* tooLong) {
  bool overlong = false;
  for (;;) {
    // A last line without a line end still counts; the next read finds the
    // end of the stream and reads nothing.
    if (!boundedLine(stream, line, maxBytes, overlong)) {
      line.clear();
      if (tooLong) *tooLong = overlong;
      return false;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\n' || line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    return true;
  }
}

std::string dirOf(const std::string& path) {
  std::string unified = path;
  std::replace(unified.begin(), unified.end(), '\\', '/');
  const std::string::size_type last = unified.rfind('/');
  std::string dir;
  if (last == std::string::npos) {
    dir = ".";
  } else if (last == 0) {
    dir = "/";  // directly under the root: the root is the folder
  } else {
    dir = unified.substr(0, last);
  }
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string joinPath(const std::string& base, const std::string& tail) {
  if (tail.empty()) return base;
  if (!base.empty() && base.back() != '/' && tail.front() != '/') return base + '/' + tail;
  return base + tail;
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace ImageHelper
