// The configuration file loader on arbitrary text, followed by typed reads of
// every key it stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/config.h"
#include "base/log.h"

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
  iniMap().clear();
  return 0;
}
