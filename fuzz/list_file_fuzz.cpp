// The list file reading of the list source (line by line, relative entries
// joined to the folder of the last absolute entry or of the list file) and the
// path helpers it uses, on arbitrary text. The source itself would open the
// named files, so its reading loop is repeated here on the same helpers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "image_input/path_helpers.h"

using namespace ImageHelper;

namespace {

void checkDir(const std::string& dir) {
  if (dir.empty() || dir.back() != '/') std::abort();
  if (dir.find('\\') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The list file's name is the first line, the list its remainder.
  const std::string::size_type cut = text.find('\n');
  const std::string listFile = text.substr(0, cut);
  std::istringstream in(cut == std::string::npos ? std::string() : text.substr(cut + 1));

  std::string dir = dirOf(listFile);
  checkDir(dir);
  std::string entry;
  std::vector<std::string> files;
  bool tooLong = false;
  // A small bound, so that the fuzzer meets it.
  while (readDataLine(in, entry, 64, &tooLong)) {
    if (entry.size() > 64) std::abort();
    if (entry.empty() || entry[0] == '#' || entry.find('\n') != std::string::npos) std::abort();
    if (isAbsolutePath(entry)) {
      dir = dirOf(entry);
      checkDir(dir);
      files.push_back(entry);
    } else {
      const std::string joined = joinPath(dir, entry);
      if (joined.compare(0, dir.size(), dir) != 0) std::abort();
      files.push_back(joined);
    }
  }
  if (!entry.empty()) std::abort();  // exhausted: the line is left empty

  for (char ch : {'?', '/', '\n', ' '}) {
    size_t total = 0;
    for (const std::string& part : split(text, ch)) {
      if (part.empty() || part.find(ch) != std::string::npos) std::abort();
      total += part.size();
    }
    if (total > text.size()) std::abort();
  }
  const std::string joined = joinPath(listFile, text);
  if (joined.size() > listFile.size() + text.size() + 1) std::abort();
  return 0;
}
