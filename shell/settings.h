// korvid's settings, read from the configuration store once, at start-up, and
// handed down as typed values: the libraries below never read the store.
// Every setting's default is written once, in the struct that holds it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/localise.h"
#include "graph/map_export.h"
#include "image_input/image_file.h"
#include "processor/april_tag_processor.h"

// A key whose value cannot be used: not a number (or truth value, or known
// name) where one belongs, or out of the range that makes sense.
struct SettingsProblem {
  std::string key;
  std::string value;
  std::string problem;  // what is wrong and what was expected
  std::string origin;   // the configuration file or "environment"
};

// Files written beside the map at the end of a run; an empty path writes
// none.
struct MapExports {
  std::string json;  // the map as JSON that describes itself
  std::string ply;   // the markers as quads and the camera centres as points
  std::string svg;   // a top and a side view with the 95 % ellipses
  std::string html;  // a page that shows the map in 3D in a browser
  // The axes of the markers' poses in the JSON (korvid's, or OpenCV
  // aruco's turned by 180 degrees about z).
  cmg::MarkerAxes marker_axes = cmg::MarkerAxes::Korvid;
  // The views' corners as a frame file beside the map ("<map>.frames"): what
  // continue_map needs to grow the map later.
  bool observations = true;
  // After the last adjustment each marker is checked (graph/marker_checks.h):
  // a line names every suspicious one, and the JSON gives each marker its
  // "check". false leaves both out, as earlier versions did.
  bool marker_checks = true;
  // The exit status of a run whose map, written all the same, has folded
  // (graph/marker_checks.h, checkFold): a line says so and what to try. 0
  // ends such a run like any other, as earlier versions did.
  int folded_map_status = 3;
  static constexpr krange::Whole kFoldedMapStatus{0, 255};
  // Whether the map started incrementally (a hint of the folded line).
  bool incremental_start = false;
  // With marker_checks: markers of two sizes are told as two groups with
  // the ratio of their sides, and each marker is checked against its group;
  // false checks each against the median marker, as earlier versions did.
  bool marker_size_groups = true;
};

// A saved map to start from: grown further by new frames, or used to locate
// them (the trajectory file receives the located frames).
struct MapStart {
  std::string continue_map;
  std::string localise_map;
  std::string trajectory;
  cmg::TrajectoryFormat trajectory_format = cmg::TrajectoryFormat::Korvid;
};

// The files that settings name for the run to read, beside the input and
// the saved maps: compared with the files the run writes before any work.
struct SettingsFiles {
  std::string calibration_file;
  std::string marker_sizes;
};

// Whether the live mode shows its frames in the window "frame" and reads
// keys there: kAuto when an X display accepts a connection, no window
// otherwise (the run then needs no key press); kYes refuses to run without a
// display, as earlier versions did.
enum class WindowChoice { kAuto, kYes, kNo };
bool parseWindowChoice(const std::string& text, WindowChoice& choice);

// The live mode: an image source played through the tag processor.
struct LiveSettings {
  std::string input = "camera://0";  // the source's URL
  std::string output;                // the map written at the end
  MapExports exports;
  MapStart start;
  // Unset: the source's own choice (its folder; looping and starting held
  // as the kind of source prefers).
  std::optional<std::string> outputDir;
  std::optional<bool> loop;
  std::optional<bool> pause;
  WindowChoice window = WindowChoice::kAuto;
  // Frames played before the run ends by itself (then the map is written);
  // 0: no limit.
  int max_frames = 0;
  // Whether auto_key_frames was given: without a window, a video or a
  // camera chooses its key frames unless the key says otherwise.
  bool auto_key_frames_given = false;
  double max_image_pixels = ImageHelper::kDefaultMaxImagePixels;  // larger photos are dropped
  // How photos that no window shows are decoded (korvid-detect's images too):
  // straight to grey by default; kColour as earlier versions did.
  ImageHelper::ImageDecode image_decode = ImageHelper::ImageDecode::kGrey;
  ProcessorSettings processor;
  SettingsFiles files;
};

// The batch mode: a frame file of recorded observations.
struct BatchSettings {
  std::string input;   // the frame file
  std::string output;  // the map written at the end
  // Read "<input>.images" when it is there (graph/frame_images.h): the views
  // and the located frames name their images.
  bool read_frame_images = true;
  MapExports exports;
  MapStart start;
  cmg::GraphSettings graph;
  cmg::GrowthSettings growth = batchGrowth();
  SettingsFiles files;

  // The batch defaults, but for the world: as in the live mode, the first
  // marker of the first frame that joins unless fixed_marker_name names one;
  // and the covariances scaled to the noise the map's residuals show
  // (sigma_u=auto), as in the live mode.
  static cmg::GrowthSettings batchGrowth() {
    cmg::GrowthSettings growth;
    growth.fixed_marker_name = "";
    growth.sigma_u_auto = true;
    return growth;
  }
};

// The URL given by `input` (default "camera://0"): the live mode when it
// contains "://".
std::string configuredInput();

// Fill the settings of a mode from the configuration store. Keys that are
// absent keep the defaults. A key whose value cannot be used keeps the
// default too and is appended to `problems` when it is given; the caller
// must not run with such settings. The batch mode checks the keys that only
// the live mode reads as well (a stored configuration serves both), without
// using them.
//
// kSkip leaves the files that keys name (calibration_file, marker_sizes)
// unopened: their paths are checked, the camera and the marker sizes stay
// as the keys give them. For callers that must not touch the file system
// whatever the configuration says, such as the configuration fuzzer.
enum class SettingsFileAccess { kRead, kSkip };
LiveSettings readLiveSettings(std::vector<SettingsProblem>* problems = nullptr,
                              SettingsFileAccess files = SettingsFileAccess::kRead);
BatchSettings readBatchSettings(std::vector<SettingsProblem>* problems = nullptr,
                                SettingsFileAccess files = SettingsFileAccess::kRead);

// Every key that either mode reads.
std::set<std::string> knownSettingKeys();

// A problem of `key` (its origin looked up in the store): for checks made
// outside the readers, such as the run's files (shell/run_files.h).
SettingsProblem settingsProblem(const std::string& key,
                                const std::string& value,
                                const std::string& problem);

// One line for a problem: where the key was set, the key, its value and what
// was expected, e.g. `korvid.ini: fx="abc" is not a number; expected a
// finite number above 0 and at most 1e+07`.
std::string describe(const SettingsProblem& problem);

// The warnings of loading (a key set twice in one file, iniWarnings), then
// one line for every key of the store that korvid does not read: a key with
// blanks around '=' or a byte-order mark in front of a known one, or a
// misspelt key with the nearest known one.
std::vector<std::string> unknownKeyWarnings();
