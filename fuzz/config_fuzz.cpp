// The configuration file loader on arbitrary text, followed by typed reads of
// every key it stored and the settings of both modes with their checks,
// without opening the files that keys name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/log.h"
#include "shell/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gLogLevel = 0;
  iniMap().clear();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  if (!iniLoadStream(in, "fuzz.ini")) std::abort();  // a stream always loads
  for (const auto& [key, value] : iniMap()) {
    // Line based: a stored key or value never spans lines.
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (iniGet<std::string>(key, "") != value) std::abort();
    (void)iniGet(key, 0);
    (void)iniGet(key, 0.0);
    (void)iniGet(key, false);
  }
  // Whatever the text, a setting is either usable or named as a problem of
  // one line; the warnings about unknown keys are one line each too.
  std::vector<SettingsProblem> problems;
  // No file is opened: a fuzzed calibration_file= or marker_sizes= could
  // name any path of the machine (a device, a fifo that blocks).
  readLiveSettings(&problems, SettingsFileAccess::kSkip);
  readBatchSettings(&problems, SettingsFileAccess::kSkip);
  for (const SettingsProblem& problem : problems) {
    if (describe(problem).find('\n') != std::string::npos) std::abort();
  }
  for (const std::string& warning : unknownKeyWarnings()) {
    if (warning.find('\n') != std::string::npos) std::abort();
  }
  iniMap().clear();
  iniOrigins().clear();
  return 0;
}
