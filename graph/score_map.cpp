// Scores a map written by korvid against the true marker poses, and with the
// frame file and the true views against the floor: the same observations
// adjusted from the truth (see graph/map_score.h).
//
//   korvid-score [options] MAP TRUTH
//
// Prints "key value" lines; options take their value as "--name VALUE" or
// "--name=VALUE"; --help lists them.
#include <cmath>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "graph/frame_file.h"
#include "graph/graph_state.h"
#include "graph/map_score.h"

namespace {

const char kUsage[] =
    "usage: korvid-score [options] MAP TRUTH\n"
    "Scores the state file MAP against TRUTH: \"name w0 w1 w2 t0 t1 t2\" lines\n"
    "(world_from_marker, as korvid-make-hall --truth writes them), the scene.txt\n"
    "of korvid-synth, or another map's state file.\n"
    "  --align               move the truth onto the map first (the rigid motion that\n"
    "                        best fits the common marker positions): for a truth in\n"
    "                        another frame, such as a rendered room's\n"
    "  --per-marker          also one line per marker: \"marker NAME POSITION_ERROR\n"
    "                        ROTATION_ERROR_DEG\"\n"
    "  --fixed NAME          the fixed marker, left out of the NEES (default Tag36h11.0)\n"
    "  --views FILE          true views (\"v<k> ...\", world_from_camera): view errors\n"
    "  --frames FILE         the frame file the map was made from; with --views, also\n"
    "                        the floor: the observations adjusted from the truth\n"
    "  --sigma-u PX          image noise of the floor's covariance (default 0.2)\n"
    "  --p-ang R --p-pos P   stiffness of the fixed marker's prior (default 0.0001 0.01)\n"
    "  --fx F --fy F --cx C --cy C  camera of the floor (default 500 500 320 240)\n"
    "  --marker-half-size S  marker half side of the floor (default 0.1)\n"
    "  --help                this text\n"
    "Keys: markers_truth, markers_mapped, markers_missing, markers_unknown,\n"
    "mean_position_error, max_position_error, mean_rotation_error_deg, mean_nees,\n"
    "nees_markers; with --views views_truth, views_mapped, mean_view_position_error,\n"
    "max_view_position_error; with the floor the same keys prefixed floor_, and\n"
    "ratio_mean_position_error, ratio_max_position_error (map over floor).\n";

int usage(const std::string& why) {
  std::cerr << "korvid-score: " << why << "\n" << kUsage;
  return 2;
}

bool parsePositive(const std::string& text, double& value) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (!in || in.peek() != std::char_traits<char>::eof() || !std::isfinite(v) || !(v > 0)) {
    return false;
  }
  value = v;
  return true;
}

int fail(const std::string& what) {
  std::cerr << "korvid-score: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string viewsPath, framesPath;
  cmg::GraphSettings graphSettings;
  graphSettings.verbose = false;
  cmg::GrowthSettings growth;
  bool align = false, perMarker = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--align") {
      align = true;
      continue;
    }
    if (arg == "--per-marker") {
      perMarker = true;
      continue;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      positional.push_back(arg);
      continue;
    }
    std::string value;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage(arg + " needs a value");
    }
    bool ok = true;
    if (arg == "--fixed") {
      growth.fixed_marker_name = value;
      ok = !value.empty();
    } else if (arg == "--views") {
      viewsPath = value;
    } else if (arg == "--frames") {
      framesPath = value;
    } else if (arg == "--sigma-u") {
      ok = parsePositive(value, growth.sigma_u);
    } else if (arg == "--p-ang") {
      ok = parsePositive(value, growth.p_ang);
    } else if (arg == "--p-pos") {
      ok = parsePositive(value, growth.p_pos);
    } else if (arg == "--fx") {
      ok = parsePositive(value, graphSettings.camera.fx);
    } else if (arg == "--fy") {
      ok = parsePositive(value, graphSettings.camera.fy);
    } else if (arg == "--cx") {
      ok = parsePositive(value, graphSettings.camera.cx);
    } else if (arg == "--cy") {
      ok = parsePositive(value, graphSettings.camera.cy);
    } else if (arg == "--marker-half-size") {
      ok = parsePositive(value, graphSettings.marker_half_size);
    } else {
      return usage("unknown option " + arg);
    }
    if (!ok) return usage("bad value for " + arg + ": \"" + value + "\"");
  }
  if (positional.size() != 2) return usage("MAP and TRUTH are needed");
  if (!framesPath.empty() && viewsPath.empty()) return usage("--frames needs --views");

  std::string error;
  cmg::CMGraph map;
  if (!cmg::readGraphStateFile(positional[0], map, error)) return fail(error);
  cmg::NamedPoses markerTruth, viewTruth;
  if (!cmg::readMarkerTruthFile(positional[1], markerTruth, error)) return fail(error);
  if (align) {
    if (!framesPath.empty()) return usage("--align and --frames do not go together");
    if (cmg::alignTruthToMap(map, markerTruth) == 0) {
      return fail("the map and the truth have no marker in common");
    }
  }
  if (!viewsPath.empty() && !cmg::readNamedPosesFile(viewsPath, viewTruth, error)) {
    return fail(error);
  }

  const cmg::MapScore score = cmg::scoreMap(map, markerTruth, growth.fixed_marker_name,
                                            viewsPath.empty() ? nullptr : &viewTruth);
  cmg::printMapScore(std::cout, score, "");
  if (perMarker) {
    std::ostringstream lines;
    lines.imbue(std::locale::classic());
    lines.precision(6);
    for (const cmg::MarkerError& e : cmg::markerErrors(map, markerTruth)) {
      lines << "marker " << e.name << ' ' << e.position << ' ' << e.rotationDeg << '\n';
    }
    std::cout << lines.str();
  }
  if (framesPath.empty()) return 0;

  std::ifstream framesIn(framesPath);
  if (!framesIn) return fail("cannot open " + framesPath);
  std::vector<cmg::FrameObservations> frames;
  if (!readFrames(framesIn, frames, error)) return fail(framesPath + ": " + error);
  // The solver's own lines would mix with the keys.
  gLogLevel = 1;
  cmg::CMGraph floor;
  if (!cmg::adjustAtTruth(frames, markerTruth, viewTruth, graphSettings, growth, floor, error)) {
    return fail(error);
  }
  const cmg::MapScore floorScore =
      cmg::scoreMap(floor, markerTruth, growth.fixed_marker_name, &viewTruth);
  cmg::printMapScore(std::cout, floorScore, "floor_");
  std::ostringstream ratios;
  ratios.imbue(std::locale::classic());
  ratios.precision(6);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
  ratios << "ratio_mean_position_error "
         << ratio(score.meanPositionError, floorScore.meanPositionError) << '\n'
         << "ratio_max_position_error "
         << ratio(score.maxPositionError, floorScore.maxPositionError) << '\n';
  std::cout << ratios.str();
  return 0;
}
