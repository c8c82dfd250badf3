/*
 * Reads the configuration store into the typed settings of the live and batch modes. Problems are
 * collected instead of stopping at the first one. A Reader takes each key into its field and
 * records every key it is asked for, whether or not the store holds it, so knownSettingKeys can
 * list them all and unknownKeyWarnings can warn about the rest, naming a near key.
 * readBatchSettings also runs the live readers without reading files, so a bad live value shows up
 * in a batch run too. Each problem carries the origin the store recorded for its key, and describe
 * turns it into one line.
 */
#include "shell/settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <locale>
#include <set>
#include <sstream>

#include "base/config.h"
#include "base/log.h"
#include "base/range.h"
#include "base/run_paths.h"
#include "detector/tag_detector.h"
#include "graph/cm_graph.h"
#include "image_input/video_source.h"
#include "shell/calibration_file.h"

namespace {

using krange::Range;
using krange::Whole;

// The keys of the camera that a calibration file sets.
const char* const kCameraKeys[] = {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3"};

// Gives the printable origin of a key, falling back to "configuration" when the store recorded
// none or an empty one; describe uses the same fallback for SettingsProblem.origin.
std::string originOf(const std::string& key) {
  const auto& origins = iniOrigins();
  const auto it = origins.find(key);
  return it == origins.end() || it->second.empty() ? "configuration" : iniPrintable(it->second);
}

// Reads keys into typed fields. A key that is absent keeps the field's
// default; one that is present must hold a usable value, otherwise a problem
// is noted and the field keeps what the store's typed getter makes of it.
// Every key read is remembered, so that the keys no reader asks for can be
// told apart.
class Reader {
 public:
  // readFiles false only lists the keys: files that keys name are not read.
  explicit Reader(std::vector<SettingsProblem>* problems, bool readFiles = true)
      : problems_(problems), readFiles_(readFiles) {}

  // The key is recorded before the lookup, so a key that is absent still counts as known; the
  // field's current value is passed as the fallback, so an absent key leaves it unchanged.
  void text(const char* key, std::string& field) {
    known_.insert(key);
    field = iniGet<std::string>(key, field);
  }

  // A file's path: the system would see only the part before a NUL byte.
  void path(const char* key, std::string& field) {
    // After a NUL byte is found, the field is cleared, so later steps treat it as an absent path:
    // calibration and sizes return early on an empty path, and nothing is opened under a shortened
    // name.
    text(key, field);
    if (kpath::hasNulByte(field)) {
      note(key, field, "holds a NUL byte, which no file name can");
      field.clear();
    }
  }

  // A camera URL names its device by number: "camera://abc" would open
  // device 0 without a word.
  void camera(const char* key, const std::string& url) {
    static const char kScheme[] = "camera://";
    if (url.rfind(kScheme, 0) != 0) return;
    const std::string device = ImageHelper::parseCameraSpec(url.substr(sizeof kScheme - 1)).device;
    // At most nine digits keeps the number below 1,000,000,000, within the range of an int.
    const bool number =
        std::all_of(device.begin(), device.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        device.size() <= 9;
    if (!number) {
      note(key, url,
           "names no camera: \"" + device +
               "\" is not a device number; expected camera://N, N from 0 (camera://0?w=1280)");
    }
  }

  // The field is set only when the key is present, even to an empty string; an absent key leaves
  // the optional as it was.
  void text(const char* key, std::optional<std::string>& field) {
    known_.insert(key);
    std::string value;
    if (ini_detail::lookup(key, &value)) field = value;
  }

  // An absent key returns at once and keeps the default; numberProblem gives an empty text for a
  // usable value, otherwise the raw text is noted with the problem.
  void number(const char* key, double& field, const Range& range) {
    known_.insert(key);
    std::string value;
    if (!ini_detail::lookup(key, &value)) return;
    const std::string problem = krange::numberProblem(value, range, field);
    if (!problem.empty()) note(key, value, problem);
  }

  // A number, or "auto" (which sets `automatic` and leaves `field`).
  void numberOrAuto(const char* key, double& field, bool& automatic, const Range& range) {
    // "auto" is matched exactly and with case, unlike the truth values read by boolean.
    std::string value;
    known_.insert(key);
    if (!ini_detail::lookup(key, &value)) return;
    if (value == "auto") {
      automatic = true;
      return;
    }
    // The line names both forms the key takes.
    const std::string problem = krange::numberProblem(value, range, field);
    if (!problem.empty()) {
      // With a problem such as "is below 0.01", the line reads "is below 0.01, or auto", so both
      // forms are named.
      note(key, value, problem + ", or auto");
      return;
    }
    // A number given is the noise to take, whatever the default.
    automatic = false;
  }

  // The value is parsed as long long and checked against the range before the cast, and the field
  // changes only when wholeProblem reports nothing.
  void integer(const char* key, int& field, const Whole& range) {
    known_.insert(key);
    std::string value;
    if (!ini_detail::lookup(key, &value)) return;
    long long parsed = 0;
    const std::string problem = krange::wholeProblem(value, range, parsed);
    if (problem.empty()) {
      field = static_cast<int>(parsed);
    } else {
      note(key, value, problem);
    }
  }

  // The field keeps its default both when the key is absent and when its value is noted as
  // unusable.
  void boolean(const char* key, bool& field) {
    std::optional<bool> parsed;
    boolean(key, parsed);
    if (parsed) field = *parsed;
  }

  // Unset unless the key holds a usable value: the caller's own default
  // stands for an absent one.
  void boolean(const char* key, std::optional<bool>& field) {
    known_.insert(key);
    std::string value;
    if (!ini_detail::lookup(key, &value)) return;
    std::string lower = value;
    // The classic locale makes "TRUE" and "False" match however the process locale is set.
    for (char& c : lower) c = std::tolower(c, std::locale::classic());
    int digit = -1;
    if (lower == "true" || lower == "false") {
      field = lower == "true";
    } else if (krange::parseWhole(value, digit) && (digit == 0 || digit == 1)) {
      field = digit == 1;
    } else {
      note(key, value, "is not a truth value; expected true, false, 1 or 0");
    }
  }

  // The families to detect: one digit from 0 to 4 each.
  void families(const char* key, std::string& field) {
    known_.insert(key);
    std::string value;
    if (!ini_detail::lookup(key, &value)) return;
    // The field is replaced only by a value that familiesKnown accepts; otherwise it keeps its
    // default.
    if (!ProcessorSettings::familiesKnown(value)) {
      note(key, value, ProcessorSettings::kFamiliesProblem);
    } else {
      field = value;
    }
  }

  template <typename Mode>
  void choice(const char* key,
              Mode& field,
              bool (*parse)(const std::string&, Mode&),
              const char* expected) {
    // The parser decides both whether the text matches and what goes into the field; on a false
    // return the problem lists the `expected` choices.
    known_.insert(key);
    std::string value;
    if (!ini_detail::lookup(key, &value)) return;
    if (!parse(value, field)) note(key, value, std::string("is not known; expected ") + expected);
  }

  // A calibration file sets the camera (and its image size) over the typed
  // keys, which are then ignored with a warning that names them.
  void calibration(const char* key, cmg::CameraModel& camera, std::string& path) {
    this->path(key, path);
    // A listing-only Reader (readFiles_ false) records the key but opens no file, so
    // knownSettingKeys and the second pass of readBatchSettings do not read or warn again.
    if (path.empty() || !readFiles_) return;
    std::string error;
    if (!readCalibrationFile(path, camera, error)) {
      note(key, path, "cannot be used: " + error);
      return;
    }
    // The camera keys present in the store are gathered only to name them in the warning;
    // readCamera has already read them, and the file has just overwritten them.
    std::string typed;
    for (const char* k : kCameraKeys) {
      std::string value;
      if (ini_detail::lookup(k, &value)) typed += (typed.empty() ? "" : ", ") + std::string(k);
    }
    if (!typed.empty()) {
      // The warning goes straight to the log, not into the problem list, so it never stops a run.
      // One key reads "fx is ignored"; two read "fx, fy are ignored".
      klog::warn("settings", originOf(key), ": ", key, "=", iniPrintable(path),
                 " sets the camera, so ", typed, " ",
                 typed.find(',') == std::string::npos ? "is" : "are", " ignored");
    }
  }

  // A marker sizes file (see graph/marker_sizes.h).
  void sizes(const char* key, cmg::MarkerSizes& field, std::string& path) {
    this->path(key, path);
    if (path.empty() || !readFiles_) return;
    std::string error;
    if (!cmg::readMarkerSizesFile(path, field, error)) {
      // A failed read resets the sizes, so a file that was read partway contributes no entries.
      field = cmg::MarkerSizes();
      note(key, path, "cannot be used: " + error);
    }
  }

  const std::set<std::string>& known() const { return known_; }

 private:
  void note(const char* key, const std::string& value, const std::string& problem) {
    // With no problem list, as in knownSettingKeys, nothing is recorded. A key with no recorded
    // origin gets an empty origin, which describe prints as "configuration".
    if (!problems_) return;
    const auto& origins = iniOrigins();
    const auto origin = origins.find(key);
    problems_->push_back(
        {key, value, problem, origin == origins.end() ? std::string() : origin->second});
  }

  std::vector<SettingsProblem>* problems_;
  bool readFiles_;
  std::set<std::string> known_;
};

// Typed keys are read before the calibration file (see readCalibration below), so a file that
// loads replaces them.
void readCamera(Reader& reader, cmg::CameraModel& camera, SettingsFiles& files) {
  // Typed first: the calibration file, read last, wins.
  reader.number("fx", camera.fx, cmg::CameraModel::kFocalLength);
  reader.number("fy", camera.fy, cmg::CameraModel::kFocalLength);
  reader.number("cx", camera.cx, cmg::CameraModel::kCameraTerm);
  reader.number("cy", camera.cy, cmg::CameraModel::kCameraTerm);
  reader.number("k1", camera.k1, cmg::CameraModel::kCameraTerm);
  reader.number("k2", camera.k2, cmg::CameraModel::kCameraTerm);
  reader.number("p1", camera.p1, cmg::CameraModel::kCameraTerm);
  reader.number("p2", camera.p2, cmg::CameraModel::kCameraTerm);
  reader.number("k3", camera.k3, cmg::CameraModel::kCameraTerm);
  // Each sigma starts at kDefaultSigma when its key is absent, and only the diagonal entry is set,
  // as a variance: sigma_fx=2 puts 4 at (0,0). The order fx, fy, cx, cy gives indices 0 to 3.
  const char* intrinsicKeys[4] = {"sigma_fx", "sigma_fy", "sigma_cx", "sigma_cy"};
  for (int i = 0; i < 4; ++i) {
    double sigma = cmg::CameraModel::kDefaultSigma;
    reader.number(intrinsicKeys[i], sigma, cmg::CameraModel::kCameraSigma);
    camera.intrinsicsCovariance(i, i) = sigma * sigma;
  }
  const char* distortionKeys[2] = {"sigma_k1", "sigma_k2"};
  for (int i = 0; i < 2; ++i) {
    double sigma = cmg::CameraModel::kDefaultSigma;
    reader.number(distortionKeys[i], sigma, cmg::CameraModel::kCameraSigma);
    camera.distortionCovariance(i, i) = sigma * sigma;
  }
  // Read last on purpose: only this step may overwrite what the typed keys set.
  reader.calibration("calibration_file", camera, files.calibration_file);
}

// Shared by both modes: the camera comes first, then the map's marker sizes and the solver
// choices.
void readGraph(Reader& reader, cmg::GraphSettings& graph, SettingsFiles& files) {
  readCamera(reader, graph.camera, files);
  reader.number("marker_half_size", graph.marker_half_size, cmg::GraphSettings::kMarkerHalfSize);
  reader.sizes("marker_sizes", graph.marker_sizes, files.marker_sizes);
  reader.boolean("verbose", graph.verbose);
  reader.choice("linear_solver", graph.solvers.linear_solver, &cmg::parseLinearSolverMode,
                "auto, dense or sparse");
  reader.choice("covariance_algorithm", graph.solvers.covariance_algorithm,
                &cmg::parseCovarianceMode, "auto, dense_svd, sparse_qr or schur");
  reader.choice("corner_jacobians", graph.solvers.corner_jacobians, &cmg::parseCornerJacobians,
                "analytic or automatic");
  reader.choice("covariance_gauge", graph.solvers.covariance_gauge, &cmg::parseCovarianceGauge,
                "fixed_marker or prior");
  reader.boolean("pose_ambiguity", graph.pose_ambiguity);
}

// Each growth key keeps the GrowthSettings default when absent; sigma_u may also be "auto", which
// sets sigma_u_auto.
void readGrowth(Reader& reader, cmg::GrowthSettings& growth) {
  reader.text("fixed_marker_name", growth.fixed_marker_name);
  reader.number("p_ang", growth.p_ang, cmg::GrowthSettings::kPAng);
  reader.number("p_pos", growth.p_pos, cmg::GrowthSettings::kPPos);
  reader.numberOrAuto("sigma_u", growth.sigma_u, growth.sigma_u_auto, cmg::GrowthSettings::kSigmaU);
  reader.boolean("localise_marker_uncertainty", growth.localise_marker_uncertainty);
  // The live mode's last adjustment runs twice as many iterations.
  reader.integer("max_iter_per_opt", growth.max_iter_per_opt, cmg::GrowthSettings::kMaxIterPerOpt);
  reader.boolean("do_covariance_estimation", growth.do_covariance_estimation);
  reader.boolean("retry_until_stable", growth.retry_until_stable);
  reader.integer("final_max_iter", growth.final_max_iter, cmg::GrowthSettings::kFinalMaxIter);
  reader.boolean("loop_relaxation", growth.loop_relaxation);
  reader.boolean("ambiguity_evidence", growth.ambiguity_evidence);
  reader.choice("map_start", growth.map_start, &cmg::parseMapStart, "joint or incremental");
  reader.choice("sequence_evidence", growth.sequence_evidence, &cmg::parseSequenceEvidence,
                "auto, true or false");
  reader.integer("loop_min_gap", growth.loop_min_gap, cmg::GrowthSettings::kLoopMinGap);
  reader.number("loop_reprojection_px", growth.loop_reprojection_px,
                cmg::GrowthSettings::kLoopReprojectionPx);
  reader.boolean("local_adjustment", growth.local_adjustment);
  reader.integer("local_window", growth.local_window, cmg::GrowthSettings::kLocalWindow);
  reader.number("global_growth_ratio", growth.global_growth_ratio,
                cmg::GrowthSettings::kGlobalGrowthRatio);
  reader.integer("local_min_views", growth.local_min_views, cmg::GrowthSettings::kLocalMinViews);
}

// The exports and the map-start keys are read the same way by both modes.
void readExports(Reader& reader, MapExports& exports) {
  reader.path("export_json", exports.json);
  reader.path("export_ply", exports.ply);
  reader.path("export_svg", exports.svg);
  reader.path("export_html", exports.html);
  reader.choice("export_marker_axes", exports.marker_axes, &cmg::parseMarkerAxes,
                "korvid or opencv");
  reader.boolean("save_observations", exports.observations);
  reader.boolean("marker_checks", exports.marker_checks);
  reader.integer("folded_map_status", exports.folded_map_status, MapExports::kFoldedMapStatus);
  reader.boolean("marker_size_groups", exports.marker_size_groups);
}

// A saved map is either grown further or used to locate frames.
void readMapStart(Reader& reader, MapStart& start) {
  reader.path("continue_map", start.continue_map);
  reader.path("localise_map", start.localise_map);
  reader.path("trajectory", start.trajectory);
  reader.choice("trajectory_format", start.trajectory_format, &cmg::parseTrajectoryFormat,
                "korvid or tum");
}

// The camera check runs after path, so a URL cleared for a NUL byte is empty and skipped there.
void readLive(Reader& reader, LiveSettings& live) {
  reader.path("input", live.input);
  reader.camera("input", live.input);
  reader.path("output", live.output);
  readExports(reader, live.exports);
  readMapStart(reader, live.start);
  reader.text("outputDir", live.outputDir);
  reader.boolean("ImageSource:loop", live.loop);
  reader.boolean("ImageSource:pause", live.pause);
  reader.choice("window", live.window, &parseWindowChoice, "auto, true or false");
  reader.integer("max_frames", live.max_frames, krange::Whole{0, INT_MAX});
  reader.number("max_image_pixels", live.max_image_pixels,
                Range{ImageHelper::kLeastMaxImagePixels, false, ImageHelper::kMostMaxImagePixels});
  reader.choice("image_decode", live.image_decode, &ImageHelper::parseImageDecode,
                "grey or colour");

  ProcessorSettings& p = live.processor;
  reader.families("tagfamiliesID", p.tagfamiliesID);
  reader.integer("hammingThresh", p.hammingThresh, ProcessorSettings::kHammingThresh);
  reader.boolean("segDecimate", p.segDecimate);
  reader.choice("detector_mode", p.detector_mode, &april::tag::parseDetectorMode,
                "contour, auto, fast, full or classic");
  reader.integer("detector_tracking", p.tracking.full_search_interval,
                 ProcessorSettings::kDetectorTracking);
  reader.boolean("useEachValidPhoto", p.useEachValidPhoto);
  reader.boolean("photo_once", p.photo_once);
  reader.number("tagTextScale", p.tagTextScale, ProcessorSettings::kTagTextScale);
  reader.integer("tagTextThickness", p.tagTextThickness, ProcessorSettings::kTagTextThickness);
  reader.number("Ox", p.Ox, ProcessorSettings::kOrigin);
  reader.number("Oy", p.Oy, ProcessorSettings::kOrigin);
  reader.number("Oz", p.Oz, ProcessorSettings::kOrigin);
  reader.boolean("undistort_corners", p.undistort_corners);
  // Read as an optional so that auto_key_frames_given tells an explicit value apart from the
  // processor default that value_or keeps.
  std::optional<bool> autoKeyFrames;
  reader.boolean("auto_key_frames", autoKeyFrames);
  p.auto_key_frames = autoKeyFrames.value_or(p.auto_key_frames);
  live.auto_key_frames_given = autoKeyFrames.has_value();
  reader.number("key_frame_distance", p.key_frame_distance, ProcessorSettings::kKeyFrameDistance);
  reader.number("key_frame_angle", p.key_frame_angle, ProcessorSettings::kKeyFrameAngle);
  reader.integer("key_frame_gap", p.key_frame_gap, ProcessorSettings::kKeyFrameGap);
  reader.boolean("keep_all_frames", p.keep_all_frames);
  reader.integer("kept_frames_budget", p.kept_frames_budget, ProcessorSettings::kKeptFramesBudget);
  reader.boolean("background_adjustment", p.background_adjustment);
  readGraph(reader, p.graph, live.files);
  readGrowth(reader, p.growth);
}

// No camera check here: the batch input is a frame file.
void readBatch(Reader& reader, BatchSettings& batch) {
  reader.path("input", batch.input);
  reader.path("output", batch.output);
  reader.boolean("read_frame_images", batch.read_frame_images);
  readExports(reader, batch.exports);
  readMapStart(reader, batch.start);
  readGraph(reader, batch.graph, batch.files);
  readGrowth(reader, batch.growth);
}

// Edit distance, for the nearest known key of a misspelt one.
std::size_t distance(const std::string& a, const std::string& b) {
  // Edit distance using a single row, with letter case ignored: "Verbose" against "verbos" is 1,
  // one deletion. `diagonal` holds the previous row's value at j-1 before it is overwritten.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// A value up to 60 bytes is shown whole in quotes; a 100000-byte value shows its first 60 bytes,
// then `..." (100000 bytes)`.
std::string shown(const std::string& value) {
  // A value of megabytes is named by its start and its length.
  constexpr std::size_t kShown = 60;
  if (value.size() <= kShown) return "\"" + iniPrintable(value) + "\"";
  return "\"" + iniPrintable(value.substr(0, kShown)) + "...\" (" + std::to_string(value.size()) +
         " bytes)";
}

// The structs check themselves as well: a value the keys let through but
// the library would not take (none today) is named like a key's problem.
void noteFaults(const krange::Check& check, std::vector<SettingsProblem>* problems);

}  // namespace

// Case is ignored; any other text returns false and leaves `choice` as it was.
bool parseWindowChoice(const std::string& text, WindowChoice& choice) {
  std::string lower = text;
  for (char& c : lower) c = std::tolower(c, std::locale::classic());
  if (lower == "auto") {
    choice = WindowChoice::kAuto;
  } else if (lower == "true" || lower == "1") {
    choice = WindowChoice::kYes;
  } else if (lower == "false" || lower == "0") {
    choice = WindowChoice::kNo;
  } else {
    return false;
  }
  return true;
}

// Takes the raw input key, with the LiveSettings default as the fallback; neither the NUL check
// nor the camera check runs here.
std::string configuredInput() { return iniGet("input", LiveSettings().input); }

// SettingsFileAccess decides whether the calibration and marker sizes files are read or only their
// keys recorded.
LiveSettings readLiveSettings(std::vector<SettingsProblem>* problems, SettingsFileAccess files) {
  Reader reader(problems, files == SettingsFileAccess::kRead);
  LiveSettings live;
  readLive(reader, live);
  // The struct checks run after every key has been read, so a fault already named by a key is not
  // reported twice (see noteFaults).
  noteFaults(live.processor.check(), problems);
  return live;
}

// Batch keys and struct checks come first; the live pass below adds only problems that are not
// already listed.
BatchSettings readBatchSettings(std::vector<SettingsProblem>* problems, SettingsFileAccess files) {
  Reader reader(problems, files == SettingsFileAccess::kRead);
  BatchSettings batch;
  readBatch(reader, batch);
  noteFaults(batch.graph.check().add(batch.growth.check()), problems);
  if (problems) {
    // The keys of the live mode are checked too, so that a value that
    // cannot be used does not wait for the first live run; the files were
    // read above already.
    std::vector<SettingsProblem> live;
    // readFiles false here: the batch pass above already read the files, and shared keys such as
    // fx would otherwise be noted or warned about twice.
    Reader liveReader(&live, false);
    LiveSettings unused;
    readLive(liveReader, unused);
    for (SettingsProblem& problem : live) {
      // A duplicate is one with the same key and the same problem text; a shared key with the same
      // bad value therefore gives one line.
      const bool known =
          std::any_of(problems->begin(), problems->end(), [&problem](const SettingsProblem& p) {
            return p.key == problem.key && p.problem == problem.problem;
          });
      // The batch mode's input is a frame file, never a camera.
      if (!known && problem.key != "input") problems->push_back(std::move(problem));
    }
  }
  return batch;
}

// Looks up the origin in the same way as Reader::note. The file checks of a run use it to report a
// problem in the same form as a key's.
SettingsProblem settingsProblem(const std::string& key,
                                const std::string& value,
                                const std::string& problem) {
  const auto& origins = iniOrigins();
  const auto origin = origins.find(key);
  return {key, value, problem, origin == origins.end() ? std::string() : origin->second};
}

namespace {

// A fault on a key that already has a problem is skipped, since that key's own line already names
// it.
void noteFaults(const krange::Check& check, std::vector<SettingsProblem>* problems) {
  if (!problems) return;
  for (const krange::Check::Fault& fault : check.faults()) {
    const bool known =
        std::any_of(problems->begin(), problems->end(),
                    [&fault](const SettingsProblem& p) { return p.key == fault.key; });
    if (!known) problems->push_back(settingsProblem(fault.key, fault.value, fault.problem));
  }
}

}  // namespace

// One Reader goes through both modes, so its key set is the union of the live and batch keys; no
// problems are recorded and no files are read.
std::set<std::string> knownSettingKeys() {
  Reader reader(nullptr, false);
  LiveSettings live;
  readLive(reader, live);
  BatchSettings batch;
  readBatch(reader, batch);
  return reader.known();
}

// Gives origin, then ": key=", the value shortened by shown, then the problem text.
std::string describe(const SettingsProblem& problem) {
  return (problem.origin.empty() ? std::string("configuration") : iniPrintable(problem.origin)) +
         ": " + iniPrintable(problem.key) + "=" + shown(problem.value) + " " + problem.problem;
}

std::vector<std::string> unknownKeyWarnings() {
  // kBom is three bytes; the erase below removes exactly that prefix.
  static const char kBom[] = "\xEF\xBB\xBF";
  const std::set<std::string> known = knownSettingKeys();
  std::vector<std::string> warnings = iniWarnings();
  // Every stored key that no reader asked for produces one warning, after the store's own
  // warnings.
  for (const auto& [key, value] : iniMap()) {
    (void)value;
    if (known.count(key)) continue;
    // A leading BOM and surrounding whitespace are stripped only to find the key that was meant;
    // the warning still quotes the key as stored.
    std::string bare = key;
    const bool bom = bare.rfind(kBom, 0) == 0;
    if (bom) bare.erase(0, 3);
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const bool blanks = !bare.empty() && (blank(bare.front()) || blank(bare.back()));
    while (!bare.empty() && blank(bare.front())) bare.erase(bare.begin());
    while (!bare.empty() && blank(bare.back())) bare.pop_back();
    std::string text = originOf(key) + ": key " + shown(key) + " ";
    // A key that matches a known one once stripped is explained instead of given a suggestion.
    // When both a BOM and blanks are present, the BOM is the one named.
    if ((bom || blanks) && known.count(bare)) {
      text += std::string(bom ? "starts with a byte-order mark" : "has blanks around '='") +
              ", so it is not \"" + bare + "\" and is ignored";
    } else {
      std::string nearest;
      std::size_t best = std::string::npos;
      // No key is near one of hundreds of bytes.
      for (const std::string& candidate : bare.size() <= 64 ? known : std::set<std::string>()) {
        const std::size_t d = distance(bare, candidate);
        if (d < best) {
          best = d;
          nearest = candidate;
        }
      }
      text += "is not known to korvid and is ignored";
      // A near miss is worth naming; a key unlike any is not.
      if (best <= std::max<std::size_t>(2, nearest.size() / 3)) {
        text += " (did you mean \"" + nearest + "\"?)";
      }
    }
    warnings.push_back(text);
  }
  return warnings;
}
