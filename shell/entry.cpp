#include "shell/entry.h"

#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include "base/config.h"
#include "base/log.h"
#include "shell/batch_mode.h"
#include "shell/live_mode.h"
#include "shell/settings.h"

#ifndef KORVID_VERSION
#define KORVID_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: korvid [CONFIG_FILE]\n"
    "\n"
    "Maps square AprilTag markers and locates the camera that saw them.\n"
    "\n"
    "korvid reads its settings from CONFIG_FILE (default: korvid.ini in the\n"
    "working directory), one key=value per line. An environment variable\n"
    "korvid_<key> sets <key> over the file, for example\n"
    "  korvid_input=list://shots.txt korvid\n"
    "\n"
    "The key `input` picks the mode: a URL (camera://0, video://clip.avi,\n"
    "photo://folder/, list://images.txt) runs the live mode in a window; any\n"
    "other value is a frame file of recorded observations for the batch mode.\n"
    "The README lists every key with its default.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n";

}  // namespace

Mode getMode() {
  return configuredInput().find("://") != std::string::npos ? Mode::kLive : Mode::kBatch;
}

namespace {

// Warns about keys that no part of korvid reads and prints one line for each
// setting that cannot be used; true when there is such a setting.
bool settingsUnusable(const std::vector<SettingsProblem>& problems) {
  for (const std::string& warning : unknownKeyWarnings()) klog::warn("settings", warning);
  for (const SettingsProblem& problem : problems) klog::error("settings", describe(problem));
  return !problems.empty();
}

}  // namespace

int process() {
  std::vector<SettingsProblem> problems;
  if (getMode() == Mode::kBatch) {
    const BatchSettings settings = readBatchSettings(&problems);
    return settingsUnusable(problems) ? -1 : process_batch(settings);
  }
  const LiveSettings settings = readLiveSettings(&problems);
  return settingsUnusable(problems) ? -1 : process_live(settings);
}

int korvidMain(int argc, char** argv, char** envp) {
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << std::flush;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "korvid " << KORVID_VERSION << std::endl;
      return 0;
    }
  }

  gLogLevel = 2;
  const std::time_t now = std::time(nullptr);
  klog::info("main", std::asctime(std::localtime(&now)));

  if (iniLoadFile(argc > 1 ? argv[1] : "korvid.ini") == IniLoadResult::kRefused) return -1;
  iniLoadEnv(envp);
  if (gLogLevel >= 2) klog::writeLine(std::cout, "");

  try {
    return process();
  } catch (...) {
    klog::error("main", "catched some exceptions, exit!");
    return -1;
  }
}
