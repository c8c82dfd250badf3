#include "shell/entry.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "base/cli.h"
#include "base/config.h"
#include "base/log.h"
#include "shell/batch_mode.h"
#include "shell/live_mode.h"
#include "shell/run_files.h"
#include "shell/settings.h"

namespace {

const char kUsage[] = "usage: korvid [CONFIG_FILE]";

const char kDescription[] =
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
    "docs/configuration.md lists every key with its default and range.";

const char kFooter[] =
    "Arguments after CONFIG_FILE are ignored. Exit status: 0 normal end, 255 fatal\n"
    "error, 2 interrupted with Ctrl+C or a command line that cannot be used.";

}  // namespace

Mode getMode() {
  return configuredInput().find("://") != std::string::npos ? Mode::kLive : Mode::kBatch;
}

namespace {

// What goes to standard output before the run's files are checked is held
// here: standard output may be redirected onto a file the run reads, which
// must not receive a line. Released to standard output when the files pass
// (or whatever else ends the start), dropped when standard output is one of
// them.
class HeldOutput {
 public:
  HeldOutput() : console_(std::cout.rdbuf(held_.rdbuf())) {}
  ~HeldOutput() { release(); }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  void release() {
    if (!console_) return;
    std::cout.rdbuf(console_);
    console_ = nullptr;
    const std::string text = held_.str();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  }
  void drop() {
    if (!console_) return;
    std::cout.rdbuf(console_);
    console_ = nullptr;
  }

 private:
  std::ostringstream held_;
  std::streambuf* console_;
};

HeldOutput* gHeldOutput = nullptr;

// Releases the held output once the files of the run pass, drops it when
// standard output is a file the run reads.
template <typename Settings>
bool filesUsable(const Settings& settings, const std::string& configFile) {
  bool standardOutputRead = false;
  const bool usable = runFilesUsable(settings, configFile, &standardOutputRead);
  if (gHeldOutput) {
    if (standardOutputRead) {
      gHeldOutput->drop();
    } else {
      gHeldOutput->release();
    }
  }
  return usable;
}

// Warns about keys that no part of korvid reads and prints one line for each
// setting that cannot be used; true when there is such a setting.
bool settingsUnusable(const std::vector<SettingsProblem>& problems) {
  for (const std::string& warning : unknownKeyWarnings()) klog::warn("settings", warning);
  for (const SettingsProblem& problem : problems) klog::error("settings", describe(problem));
  return !problems.empty();
}

}  // namespace

int process(const std::string& configFile) {
  std::vector<SettingsProblem> problems;
  if (getMode() == Mode::kBatch) {
    const BatchSettings settings = readBatchSettings(&problems);
    const bool unusable = settingsUnusable(problems);
    if (!filesUsable(settings, configFile) || unusable) return -1;
    return process_batch(settings);
  }
  const LiveSettings settings = readLiveSettings(&problems);
  const bool unusable = settingsUnusable(problems);
  if (!filesUsable(settings, configFile) || unusable) return -1;
  return process_live(settings);
}

int korvidMain(int argc, char** argv, char** envp) {
  // Only the first argument counts (the one after "--", which lets a name
  // start with '-'): arguments after the configuration file are ignored,
  // whatever they look like.
  kcli::Parser parser("korvid", kUsage, kDescription, kFooter);
  std::string configFile = "korvid.ini";
  const CLI::Option* named =
      parser.text("CONFIG_FILE", configFile, "the configuration file (default korvid.ini)", "");
  // "--" before the file counts as no argument of its own.
  const int counted = argc > 1 && std::string(argv[1]) == "--" ? 3 : 2;
  if (const auto status = parser.parse(argc > counted ? counted : argc, argv)) return *status;

  gLogLevel = 2;
  HeldOutput held;
  gHeldOutput = &held;
  struct Forget {
    ~Forget() { gHeldOutput = nullptr; }
  } forget;
  const std::time_t now = std::time(nullptr);
  klog::info("main", std::asctime(std::localtime(&now)));

  const IniLoadResult loaded = iniLoadFile(configFile);
  switch (loaded) {
    case IniLoadResult::kLoaded:
      break;
    case IniLoadResult::kRefused:
      return -1;
    case IniLoadResult::kNotFound:
      // Only the default file may be absent: a file that was named but is
      // missing would otherwise run on defaults (and open camera 0).
      if (named->count() > 0) {
        klog::error("iniLoad", "the configuration file ", iniPrintable(configFile),
                    " does not exist");
        return -1;
      }
      break;
  }
  iniLoadEnv(envp);
  if (gLogLevel >= 2) klog::writeLine(std::cout, "");

  try {
    return process(loaded == IniLoadResult::kLoaded ? configFile : std::string());
  } catch (const klog::Fatal& fault) {
    klog::report(fault);
    return fault.status();
  } catch (...) {
    klog::error("main", "catched some exceptions, exit!");
    return -1;
  }
}
