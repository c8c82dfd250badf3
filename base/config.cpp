#include "base/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

bool iniLoadStream(std::istream& in, const std::string& path) {
  static auto& store = iniMap();
  (void)path;
  std::string line;
  while (std::getline(in, line)) {
    // Files written on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      klog::always("# ignore line:", line);
      continue;
    }
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (const char* env = std::getenv(key.c_str())) {
      value = env;
      klog::always("${", key, "}=", value);
    } else {
      klog::always(key, "=", value);
    }
    store[key] = value;
  }
  return true;
}

bool iniLoad(const std::string& path) {
  klog::always("[iniLoad] try from: ", path);
  std::error_code ec;
  // A directory opens as a stream on Linux but cannot be read as a file.
  const bool regular = !std::filesystem::is_directory(path, ec);
  std::ifstream in;
  if (regular) in.open(path);
  if (!regular || !in.is_open()) {
    klog::always("... but not found!");
    return false;
  }
  return iniLoadStream(in, path);
}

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
    klog::always("${", key, "}=", value);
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
