// The configuration store: one flat, case-sensitive map from key to value,
// filled once at start-up from an ini-style file and from the environment, and
// only read afterwards. Readers pass their own default; the store knows none.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The process-wide store. Created on first use, destroyed at exit.
std::map<std::string, std::string>& iniMap();

// Where each key of the store came from: the configuration file's path, or
// "environment" for a variable that set it.
std::map<std::string, std::string>& iniOrigins();

// What loading found worth a warning but not worth stopping for: a key set
// on two lines of one file ("korvid.ini: key "fx" is set on line 3 and again
// on line 7; line 7 is used"). The settings print them with their own.
std::vector<std::string>& iniWarnings();

// The most a configuration may hold. Anything longer (a device such as
// /dev/zero, a pipe that never ends, a file that is not a configuration) is
// refused after reading this much.
inline constexpr std::size_t kIniMaxBytes = std::size_t{1} << 20;

enum class IniLoadResult {
  kLoaded,
  kNotFound,  // no such file
  kRefused,   // a folder, a pipe or a device, longer than kIniMaxBytes, or
              // unreadable: an error was printed
};

// Loads the file at `path`: "key=value" lines taken verbatim, "#" comments in
// the first column only, one trailing '\r' per line dropped, a UTF-8
// byte-order mark at the start skipped. An environment
// variable named exactly like a key overrides the file's value. Prints every
// loaded key, control bytes written as \xNN. Leaves the store as it was
// unless the whole file loads.
IniLoadResult iniLoadFile(const std::string& path);

// iniLoadFile(path) == IniLoadResult::kLoaded.
bool iniLoad(const std::string& path);

// Stream form of iniLoad, for callers that already hold the text; `path` is
// only used in the messages and as the keys' origin. False, with an error
// printed and the store unchanged, when the text is longer than kIniMaxBytes
// or cannot be read.
bool iniLoadStream(std::istream& in, const std::string& path);

// klog::printable: every control byte (below 0x20, and 0x7f) written as
// \xNN, so that echoing what a file or the environment holds cannot drive
// the terminal.
std::string iniPrintable(const std::string& text);

// Loads every "korvid_<key>=<value>" entry of a null-terminated environment
// block (as handed to main), replacing values from the file.
void iniLoadEnv(char** envp);

// The prefix that marks korvid's environment variables.
inline const char* const kIniEnvPrefix = "korvid_";

namespace ini_detail {
bool lookup(const std::string& key, std::string* value);
}

// Typed reading. Absent keys yield `def`. Numbers are read by formatted stream
// extraction in the classic locale: leading blanks skipped, the longest numeric
// prefix used, the rest ignored. A value with no numeric prefix yields `def`.
template <typename T>
T iniGet(const std::string& key, const T& def) {
  std::string value;
  if (!ini_detail::lookup(key, &value)) return def;
  std::istringstream is(value);
  is.imbue(std::locale::classic());
  T result{};
  if (!(is >> result)) return def;
  return result;
}

// The stored value verbatim (an empty value stays empty).
template <>
std::string iniGet<std::string>(const std::string& key, const std::string& def);

// "true"/"false" in any letter case, otherwise a stream-extracted 0 or 1.
template <>
bool iniGet<bool>(const std::string& key, const bool& def);

inline std::string iniGet(const std::string& key, const char* def) {
  return iniGet<std::string>(key, std::string(def));
}
