// Scores a map written by korvid against the true marker poses, and with the
// frame file and the true views against the floor: the same observations
// adjusted from the truth (see scenes/map_score.h).
//
//   korvid-score [options] MAP TRUTH
//
// Prints "key value" lines; --help lists the options.
#include <cmath>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/input_file.h"
#include "base/log.h"
#include "graph/frame_file.h"
#include "graph/graph_state.h"
#include "scenes/map_score.h"

namespace {

const char kUsage[] = "usage: korvid-score [options] MAP TRUTH";

const char kDescription[] =
    "Scores the state file MAP against TRUTH: \"name w0 w1 w2 t0 t1 t2\" lines\n"
    "(world_from_marker, as korvid-make-hall --truth writes them), the scene.txt\n"
    "of korvid-synth, or another map's state file.";

const char kFooter[] =
    "Keys: markers_truth, markers_mapped, markers_missing, markers_unknown,\n"
    "mean_position_error, max_position_error, mean_rotation_error_deg, mean_nees,\n"
    "nees_markers; with --views views_truth, views_mapped, mean_view_position_error,\n"
    "max_view_position_error; with the floor the same keys prefixed floor_, and\n"
    "ratio_mean_position_error, ratio_max_position_error (map over floor).\n"
    "Exit status: 0 scored, 1 a file cannot be read or the scores cannot be\n"
    "made (a TRUTH of no marker; frames that do not fit the truth, RMS above\n"
    "20 px at the true poses), 2 a command line that cannot be used.";

int fail(const std::string& what) {
  std::cerr << "korvid-score: " << klog::printable(what) << "\n";
  return 1;
}

}  // namespace

// The order of the steps sets the exit status and the output. The command line is parsed first,
// then the map and the truth are read and the truth is optionally aligned. The views are read
// next, the map is scored and printed, then the per-marker lines. Only with --frames is the floor
// built, scored and printed with its ratios.
int main(int argc, char** argv) {
  std::string mapPath, truthPath, viewsPath, framesPath;
  cmg::GraphSettings graphSettings;
  // Set before parsing. No option below changes it, so the floor's adjustment, which takes these
  // settings, always runs with verbose off.
  graphSettings.verbose = false;
  // Shared by both scores. The fixed marker name leaves that marker out of the NEES of the map and
  // of the floor, and sigma_u, p_ang and p_pos only shape the floor's adjustment.
  cmg::GrowthSettings growth;
  bool align = false, perMarker = false;

  kcli::Parser parser("korvid-score", kUsage, kDescription, kFooter);
  // One range for every numeric option, so 0 and negative values are refused at parse time rather
  // than reaching the floor's solver.
  const kcli::Range positive = kcli::Range::positive();
  parser.app.add_flag("--align", align,
                      "move the truth onto the map first (the rigid motion that best fits the "
                      "common marker positions): for a truth in another frame, such as a rendered "
                      "room's");
  parser.app.add_flag("--per-marker", perMarker,
                      "also one line per marker: \"marker NAME POSITION_ERROR "
                      "ROTATION_ERROR_DEG\"");
  // A CLI11 validator passes on an empty return and fails with the returned text, so only an empty
  // name is refused here.
  parser
      .text("--fixed", growth.fixed_marker_name,
            "the fixed marker, left out of the NEES (default Tag36h11.0)", "NAME")
      ->check(CLI::Validator(
          [](std::string& v) { return v.empty() ? std::string("needs a marker name") : ""; }, ""));
  parser.text("--views", viewsPath, "true views (\"v<k> ...\", world_from_camera): view errors",
              "FILE");
  parser.text("--frames", framesPath,
              "the frame file the map was made from; with --views, also the floor: the "
              "observations adjusted from the truth",
              "FILE");
  parser.number("--sigma-u", growth.sigma_u, positive,
                "image noise of the floor's covariance (default 0.2)", "PX");
  parser.number("--p-ang", growth.p_ang, positive,
                "stiffness of the fixed marker's prior, angle (default 0.0001)", "R");
  parser.number("--p-pos", growth.p_pos, positive,
                "stiffness of the fixed marker's prior, position (default 0.01)", "P");
  parser.number("--fx", graphSettings.camera.fx, positive, "camera of the floor (default 500)",
                "F");
  parser.number("--fy", graphSettings.camera.fy, positive, "(default 500)", "F");
  parser.number("--cx", graphSettings.camera.cx, positive, "(default 320)", "C");
  parser.number("--cy", graphSettings.camera.cy, positive, "(default 240)", "C");
  parser.number("--marker-half-size", graphSettings.marker_half_size, positive,
                "marker half side of the floor (default 0.1)", "S");
  parser.text("MAP", mapPath, "the state file to score", "")->required();
  parser.text("TRUTH", truthPath, "the true marker poses", "")->required();
  // A status comes back only when the program must stop (help, or a command line that cannot be
  // used), and it becomes the exit status.
  if (const auto status = parser.parse(argc, argv)) return *status;
  // The floor is adjusted from the true views, so frames alone give nothing to score against.
  if (!framesPath.empty() && viewsPath.empty()) return parser.error("--frames needs --views");

  std::string error;
  cmg::CMGraph map;
  if (!cmg::readGraphStateFile(mapPath, map, error)) return fail(error);
  cmg::NamedPoses markerTruth, viewTruth;
  if (!cmg::readMarkerTruthFile(truthPath, markerTruth, error)) return fail(error);
  // Every error would be an average over nothing, printed as 0.
  if (markerTruth.empty()) return fail(truthPath + " holds no marker: there is nothing to score");
  // This pairing is refused only after the map and truth have been read, so an unreadable file
  // exits 1 before this command-line error can exit.
  if (align) {
    if (!framesPath.empty()) return parser.error("--align and --frames do not go together");
    // The returned count is the number of common markers. Zero leaves no rigid motion to fit.
    if (cmg::alignTruthToMap(map, markerTruth) == 0) {
      return fail("the map and the truth have no marker in common");
    }
  }
  if (!viewsPath.empty() && !cmg::readNamedPosesFile(viewsPath, viewTruth, error)) {
    return fail(error);
  }

  // A null views pointer means no view keys are scored or printed.
  const cmg::MapScore score = cmg::scoreMap(map, markerTruth, growth.fixed_marker_name,
                                            viewsPath.empty() ? nullptr : &viewTruth);
  cmg::printMapScore(std::cout, score, "");
  if (perMarker) {
    // The classic locale keeps the decimal point a '.' whatever the global locale, and the block
    // is written to std::cout in a single write.
    std::ostringstream lines;
    lines.imbue(std::locale::classic());
    lines.precision(6);
    for (const cmg::MarkerError& e : cmg::markerErrors(map, markerTruth)) {
      lines << "marker " << e.name << ' ' << e.position << ' ' << e.rotationDeg << '\n';
    }
    std::cout << lines.str();
  }
  if (framesPath.empty()) return 0;

  kfile::InputFile framesIn;
  // The size cap is passed to open. Failing to open gets a short message, and every other problem
  // is described with the cap.
  const kfile::InputProblem problem = framesIn.open(framesPath, kMaxFrameFileBytes);
  if (problem == kfile::InputProblem::kCannotOpen) return fail("cannot open " + framesPath);
  if (problem != kfile::InputProblem::kNone) {
    return fail(kfile::describe(problem, framesPath, "frame file", kMaxFrameFileBytes));
  }
  std::vector<cmg::FrameObservations> frames;
  if (!readFrames(framesIn.stream(), frames, error)) return fail(framesPath + ": " + error);
  // The solver's own lines would mix with the keys.
  gLogLevel = 1;
  cmg::CMGraph floor;
  // The floor is the same observations adjusted from the true marker and view poses. Its failure
  // (for example RMS above 20 px at the truth) exits 1 after the map's keys were already printed.
  if (!cmg::adjustAtTruth(frames, markerTruth, viewTruth, graphSettings, growth, floor, error)) {
    return fail(error);
  }
  const cmg::MapScore floorScore =
      cmg::scoreMap(floor, markerTruth, growth.fixed_marker_name, &viewTruth);
  cmg::printMapScore(std::cout, floorScore, "floor_");
  std::ostringstream ratios;
  ratios.imbue(std::locale::classic());
  ratios.precision(6);
  // A floor error of 0 gives NaN rather than a division by zero. For example, a map mean of 0.02
  // over a floor mean of 0.01 prints 2.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
  ratios << "ratio_mean_position_error "
         << ratio(score.meanPositionError, floorScore.meanPositionError) << '\n'
         << "ratio_max_position_error "
         << ratio(score.maxPositionError, floorScore.maxPositionError) << '\n';
  std::cout << ratios.str();
  return 0;
}
