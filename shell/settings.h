// korvid's settings, read from the configuration store once, at start-up, and
// handed down as typed values: the libraries below never read the store.
// Every setting's default is written once, in the struct that holds it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "processor/april_tag_processor.h"

// What a key held that could not be used as it stands: a value with no
// number where a number belongs (the default is then used), text after the
// number (ignored), or a value out of the range that makes sense.
struct SettingsProblem {
  std::string key;
  std::string value;
  std::string problem;  // e.g. "is not a number", "must be above 0"
};

// The live mode: an image source played through the tag processor.
struct LiveSettings {
  std::string input = "camera://0";  // the source's URL
  std::string output;                // the map written at the end
  // Unset: the source's own choice (its folder; looping and starting held
  // as the kind of source prefers).
  std::optional<std::string> outputDir;
  std::optional<bool> loop;
  std::optional<bool> pause;
  ProcessorSettings processor;
};

// The batch mode: a frame file of recorded observations.
struct BatchSettings {
  std::string input;   // the frame file
  std::string output;  // the map written at the end
  cmg::GraphSettings graph;
  cmg::GrowthSettings growth;  // the batch defaults
};

// The URL given by `input` (default "camera://0"): the live mode when it
// contains "://".
std::string configuredInput();

// Fill the settings of a mode from the configuration store. Keys that are
// absent keep the defaults. Values are taken as the store's typed getters
// take them (the longest numeric prefix of a number); what could not be used
// as written is appended to `problems` when it is given. An unknown
// linear_solver or covariance_algorithm is reported on standard error and
// replaced by "auto".
LiveSettings readLiveSettings(std::vector<SettingsProblem>* problems = nullptr);
BatchSettings readBatchSettings(std::vector<SettingsProblem>* problems = nullptr);
