#include "base/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/input_file.h"
#include "base/log.h"

std::map<std::string, std::string>& iniMap() {
  static std::map<std::string, std::string> store;
  return store;
}

namespace ini_detail {

bool lookup(const std::string& key, std::string* value) {
  static auto& store = iniMap();
  const auto it = store.find(key);
  if (it == store.end()) return false;
  *value = it->second;
  return true;
}

}  // namespace ini_detail

std::vector<std::string>& iniWarnings() {
  static std::vector<std::string> warnings;
  return warnings;
}

std::map<std::string, std::string>& iniOrigins() {
  static std::map<std::string, std::string> origins;
  return origins;
}

std::string iniPrintable(const std::string& text) { return klog::printable(text); }

namespace {

// A key of megabytes is named by its start and its length, so that a
// warning stays a line.
std::string quotedKey(const std::string& key) {
  constexpr std::size_t kShown = 60;
  if (key.size() <= kShown) return "\"" + iniPrintable(key) + "\"";
  return "\"" + iniPrintable(key.substr(0, kShown)) + "...\" (" + std::to_string(key.size()) +
         " bytes)";
}

}  // namespace

namespace {

const char kEnvironment[] = "environment";

}  // namespace

bool iniLoadStream(std::istream& in, const std::string& path) {
  // Read at most one byte more than a configuration may hold: enough to
  // know that it is too long, without reading a device or a pipe forever.
  std::string text(kIniMaxBytes + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) {
    klog::error("iniLoad", iniPrintable(path), ": read error");
    return false;
  }
  if (text.size() > kIniMaxBytes) {
    klog::error("iniLoad", iniPrintable(path), ": longer than ", kIniMaxBytes,
                " bytes, not a configuration file");
    return false;
  }

  // Some editors start a file with a byte-order mark; it belongs to no key.
  if (kfile::startsWithByteOrderMark(text)) text.erase(0, 3);

  std::map<std::string, std::string> loaded;
  std::map<std::string, std::string> origins;
  std::map<std::string, int> lineOf;
  std::vector<std::string> warnings;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Files written on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      klog::always("# ignore line:", iniPrintable(line));
      continue;
    }
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // The last line wins, as it always did; a stored file keeps working, but
    // the line that loses is not lost without a word.
    const auto [seen, first] = lineOf.emplace(key, number);
    if (!first) {
      warnings.push_back(iniPrintable(path) + ": key " + quotedKey(key) + " is set on line " +
                         std::to_string(seen->second) + " and again on line " +
                         std::to_string(number) + "; line " + std::to_string(number) + " is used");
      seen->second = number;
    }
    if (const char* env = std::getenv(key.c_str())) {
      value = env;
      origins[key] = kEnvironment;
      klog::always("${", iniPrintable(key), "}=", iniPrintable(value));
    } else {
      origins[key] = path;
      klog::always(iniPrintable(key), "=", iniPrintable(value));
    }
    loaded[key] = value;
  }
  auto& store = iniMap();
  for (auto& [key, value] : loaded) store[key] = std::move(value);
  for (auto& [key, origin] : origins) iniOrigins()[key] = std::move(origin);
  for (auto& warning : warnings) iniWarnings().push_back(std::move(warning));
  return true;
}

IniLoadResult iniLoadFile(const std::string& path) {
  klog::always("[iniLoad] try from: ", iniPrintable(path));
  // Only a missing file is "not found"; a folder, a pipe or a file that
  // cannot be read is refused, so that a run never goes on with defaults
  // the user did not mean.
  struct stat info {};
  if (path.empty() || (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))) {
    klog::always("... but not found!");
    return IniLoadResult::kNotFound;
  }
  kfile::InputFile file;
  const kfile::InputProblem problem = file.open(path, kIniMaxBytes);
  if (problem == kfile::InputProblem::kTooLarge) {
    klog::error("iniLoad", iniPrintable(path), ": longer than ", kIniMaxBytes,
                " bytes, not a configuration file");
    return IniLoadResult::kRefused;
  }
  if (problem != kfile::InputProblem::kNone) {
    klog::error("iniLoad",
                kfile::describe(problem, iniPrintable(path), "configuration file", kIniMaxBytes));
    return IniLoadResult::kRefused;
  }
  return iniLoadStream(file.stream(), path) ? IniLoadResult::kLoaded : IniLoadResult::kRefused;
}

bool iniLoad(const std::string& path) { return iniLoadFile(path) == IniLoadResult::kLoaded; }

void iniLoadEnv(char** envp) {
  static auto& store = iniMap();
  klog::always("[iniLoad] from environmental variables with prefix=", kIniEnvPrefix, ":");
  if (envp == nullptr) return;
  const std::string prefix = kIniEnvPrefix;
  for (char** entry = envp; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = text.substr(prefix.size());
    const std::size_t eq = rest.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = rest.substr(0, eq);
    const std::string value = rest.substr(eq + 1);
    store[key] = value;
    iniOrigins()[key] = kEnvironment;
    klog::always("${", iniPrintable(key), "}=", iniPrintable(value));
  }
}

template <>
std::string iniGet<std::string>(const std::string& key, const std::string& def) {
  std::string value;
  return ini_detail::lookup(key, &value) ? value : def;
}

template <>
bool iniGet<bool>(const std::string& key, const bool& def) {
  std::string value;
  if (!ini_detail::lookup(key, &value)) return def;
  std::string lower = value;
  for (char& c : lower) c = std::tolower(c, std::locale::classic());
  if (lower == "false") return false;
  if (lower == "true") return true;
  std::istringstream is(value);
  is.imbue(std::locale::classic());
  bool result = def;
  if (!(is >> result)) return def;
  return result;
}
