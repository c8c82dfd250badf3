#include "shell/run_files.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/run_paths.h"
#include "graph/frame_images.h"
#include "graph/graph_state.h"
#include "image_input/photo_source.h"

namespace {

using kpath::NamedPath;

const char kOutputFrames[] = "<output>.frames";
const char kContinueFrames[] = "<continue_map>.frames";
const char kOutputImages[] = "<output>.images";
const char kContinueImages[] = "<continue_map>.images";

// The key a derived file's origin is looked up by.
std::string originKey(const std::string& key) {
  if (key == kOutputFrames) return "output";
  if (key == kContinueFrames) return "continue_map";
  if (key == kOutputImages) return "output";
  if (key == kContinueImages) return "continue_map";
  if (key == "<input>.images") return "input";
  return key;
}

// What both modes share: the saved map, the configuration and the files the
// settings read; `read` already holds the input's files.
struct RunFiles {
  std::string output;
  MapExports exports;
  MapStart start;
  SettingsFiles files;
  std::string configFile;
  std::vector<NamedPath> read;
  bool live = false;
};

bool usable(RunFiles run, bool* standardOutputRead) {
  bool ok = true;
  const auto problem = [&ok](const std::string& key, const std::string& value,
                             const std::string& text) {
    // A derived file is named by its rule, and comes from where its key was
    // set.
    SettingsProblem found = settingsProblem(originKey(key), value, text);
    found.key = key;
    klog::error("settings", describe(found));
    ok = false;
  };
  const MapStart& start = run.start;
  if (!start.continue_map.empty() && !start.localise_map.empty()) {
    problem("continue_map", start.continue_map,
            "cannot be given with localise_map: a saved map is either grown or used to locate "
            "frames");
  }

  std::vector<NamedPath> written;
  if (!start.localise_map.empty()) {
    // Localising writes the trajectory alone; the map stays as it is.
    if (start.trajectory.empty()) {
      klog::error("localise", "cannot open trajectory file: ");
      return false;
    }
    written.push_back({"trajectory", start.trajectory});
    run.read.push_back({"localise_map", start.localise_map});
  } else {
    if (run.output.empty() && run.live) {
      // A window of detections without a map is a use of its own (the
      // default run opens camera 0): the end of the run still says it.
      klog::warn("settings",
                 "no output is named, so the map of this run will not be written: the run ends "
                 "with \"cannot open output file\"");
    } else if (run.output.empty()) {
      klog::error("save_graph_states", "cannot open output file: ");
      return false;
    }
    written.push_back({"output", run.output});
    // A map written into a device or a pipe gets no observations beside it.
    std::error_code ec;
    const auto status = std::filesystem::status(run.output, ec);
    if (run.exports.observations &&
        (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status))) {
      written.push_back({kOutputFrames, cmg::observationsPathOf(run.output), true});
      written.push_back({kOutputImages, cmg::imagesPathOf(run.output), true});
    }
    written.push_back({"export_json", run.exports.json});
    written.push_back({"export_ply", run.exports.ply});
    written.push_back({"export_svg", run.exports.svg});
    written.push_back({"export_html", run.exports.html});
    if (!start.continue_map.empty()) {
      run.read.push_back({"continue_map", start.continue_map});
      run.read.push_back({kContinueFrames, cmg::observationsPathOf(start.continue_map)});
      run.read.push_back({kContinueImages, cmg::imagesPathOf(start.continue_map)});
    }
  }
  run.read.push_back({"calibration_file", run.files.calibration_file});
  run.read.push_back({"marker_sizes", run.files.marker_sizes});
  run.read.push_back({"configuration file", run.configFile});

  for (const kpath::Clash& clash : kpath::findClashes(written, run.read)) {
    // The map grows in place: it is read whole before anything is written.
    const std::string& w = clash.written.key;
    const std::string& r = clash.other.key;
    if ((w == "output" && r == "continue_map") || (w == kOutputFrames && r == kContinueFrames) ||
        (w == kOutputImages && r == kContinueImages)) {
      continue;
    }
    problem(w, clash.written.path, kpath::clashProblem(clash));
  }
  // Standard output is written from the first line on: redirected onto a
  // file the run reads, the run would write into its own input.
  const NamedPath standardOutput{"standard output", "/dev/stdout"};
  const std::vector<kpath::Clash> intoRead = kpath::findClashes({standardOutput}, run.read);
  if (!intoRead.empty()) {
    if (standardOutputRead) *standardOutputRead = true;
    const bool named = std::any_of(written.begin(), written.end(), [](const NamedPath& w) {
      return kpath::sameFile(w.path, "/dev/stdout");
    });
    if (!named) klog::error("settings", kpath::describe(intoRead.front()));
    ok = false;
  }
  // The files beside the map share its folder: what keeps the map from
  // being written is said once, for the map.
  bool outputWritable = true;
  for (const NamedPath& file : written) {
    if (file.path.empty() || (file.beside && !outputWritable)) continue;
    const std::string why =
        file.beside ? kpath::whyNotWritableFile(file.path) : kpath::whyNotWritable(file.path);
    if (file.key == "output") outputWritable = why.empty();
    if (!why.empty()) problem(file.key, file.path, "cannot be written: " + why);
  }
  return ok;
}

}  // namespace

bool runFilesUsable(const BatchSettings& settings,
                    const std::string& configFile,
                    bool* standardOutputRead) {
  RunFiles run{
      settings.output, settings.exports, settings.start, settings.files, configFile, {}, false};
  run.read.push_back({"input", settings.input});
  if (settings.read_frame_images && !settings.input.empty()) {
    run.read.push_back({"<input>.images", cmg::imagesPathOf(settings.input)});
  }
  return usable(run, standardOutputRead);
}

bool runFilesUsable(const LiveSettings& settings,
                    const std::string& configFile,
                    bool* standardOutputRead) {
  RunFiles run{
      settings.output, settings.exports, settings.start, settings.files, configFile, {}, true};
  const std::string& input = settings.input;
  const std::size_t mark = input.find("://");
  const std::string scheme = input.substr(0, mark), rest = input.substr(mark + 3);
  std::vector<std::string> files;
  if (scheme == "video") {
    run.read.push_back({"input", rest});
  } else if (scheme == "photo") {
    // Every photo of the set: listing fails are the source's to report.
    ImageHelper::photoSpecFiles(rest, files);
  } else if (scheme == "list") {
    run.read.push_back({"input", rest});
    // A pipe is read once, by the source.
    std::error_code ec;
    if (std::filesystem::is_regular_file(rest, ec)) ImageHelper::readImageList(rest, files);
  }
  for (const std::string& file : files) run.read.push_back({"input", file});
  return usable(run, standardOutputRead);
}
