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

bool readDataLine(std::istream& stream, std::string& line) {
  for (;;) {
    // A last line without a line end leaves the stream at its end but not
    // failed; the next read fails without touching `line`, so test the read.
    if (!stream || !std::getline(stream, line)) {
      line.clear();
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
