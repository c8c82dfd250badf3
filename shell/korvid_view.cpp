// korvid-view: the page of export_html made from a saved map, for maps
// written without it or by earlier versions: the state file with the
// observations and the images written beside it.
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/config.h"
#include "base/log.h"
#include "graph/frame_images.h"
#include "graph/graph_state.h"
#include "graph/map_html.h"
#include "graph/marker_checks.h"
#include "shell/settings.h"

namespace {

// Names the tool in the usage line and as the prefix of every error and warning line, for example
// "[korvid-view error] ...".
const char kTool[] = "korvid-view";

const char kUsage[] = "usage: korvid-view [options] MAP";

const char kDescription[] =
    "Writes one HTML page that shows the map MAP (a state file written by korvid)\n"
    "in 3D: markers, views, the world axes, the edges, the 95 % ellipsoids, the\n"
    "suspicious markers and the quality line, as export_html does. The page holds\n"
    "everything it shows (three.js included): open it in a browser, offline.\n"
    "\n"
    "The observations beside the map (MAP.frames) give the edges, the\n"
    "reprojection RMS and the checks of the markers; the images (MAP.images) the\n"
    "image of every view. Without MAP.frames the page shows the poses alone.\n"
    "The camera and the marker sizes are those of the korvid configuration the\n"
    "map was made with (--config, or korvid.ini when there is one).";

const char kFooter[] =
    "Exit status: 0 written, 1 the map or its observations cannot be read or the\n"
    "page cannot be written, 2 a command line or configuration that cannot be used.";

void errorLine(const std::string& text) {
  klog::writeLine(std::cerr, std::string("[") + kTool + " error] " + text);
}

void warnLine(const std::string& text) {
  klog::writeLine(std::cerr, std::string("[") + kTool + " warn] " + text);
}

// MAP with the extension .html in place of its own ("map.txt" -> "map.html").
std::string defaultOutput(const std::string& mapPath) {
  std::filesystem::path page(mapPath);
  // Swaps the last extension, or adds one when there is none: "maps/a.txt" gives "maps/a.html",
  // "map" gives "map.html", "a.b.txt" gives "a.b.html".
  page.replace_extension(".html");
  return page.string();
}

}  // namespace

// Parses the command line, loads the configuration, checks the settings and the paths, reads the
// map, then writes the page. Exit 2 ends a run before any file is read; exit 1 marks a read or
// write failure.
int main(int argc, char** argv, char** envp) {
  std::string mapPath, outputPath, configPath;
  kcli::Parser parser(kTool, kUsage, kDescription, kFooter);
  parser.text("-o,--output", outputPath,
              "the page to write (default MAP with .html for its extension)", "FILE");
  CLI::Option* configOption = parser.text(
      "--config", configPath,
      "the korvid configuration the map was made with (default korvid.ini when there is one)",
      "FILE");
  parser.text("MAP", mapPath, "the state file of the map", "")->required();
  // A status is set when the run must end now, for example after help or a command line that
  // cannot be used.
  if (const auto status = parser.parse(argc, argv)) return *status;
  // Comes after parsing, since MAP is known only then.
  if (outputPath.empty()) outputPath = defaultOutput(mapPath);

  std::error_code ec;
  // korvid.ini in the working folder is used only when --config was not given. With the error_code
  // form, a failed check counts as no file instead of throwing.
  if (!*configOption && std::filesystem::exists("korvid.ini", ec)) configPath = "korvid.ini";
  // The configuration's lines would only repeat what the map's run said.
  std::ostringstream echo;
  // Standard output goes into the string stream while the configuration and the environment load.
  // It is put back before anything else is printed, so the only line left on standard output is
  // the summary at the end.
  std::streambuf* const out = std::cout.rdbuf(echo.rdbuf());
  const IniLoadResult loaded =
      configPath.empty() ? IniLoadResult::kLoaded : iniLoadFile(configPath);
  iniLoadEnv(envp);
  std::cout.rdbuf(out);
  if (loaded != IniLoadResult::kLoaded) {
    errorLine("cannot read the configuration " + configPath);
    return 2;
  }
  std::vector<SettingsProblem> problems;
  const BatchSettings settings = readBatchSettings(&problems);
  // Every problem is printed before the run ends, so one run names them all.
  for (const SettingsProblem& problem : problems) errorLine(describe(problem));
  if (!problems.empty()) return 2;

  const std::string framesPath = cmg::observationsPathOf(mapPath);
  // Runs after the settings are read, because the calibration and marker size paths come from
  // them. The output is checked against each file the run reads.
  if (const auto status = parser.refusePaths({{"--output", outputPath}},
                                             {{"MAP", mapPath},
                                              {"MAP .frames", framesPath},
                                              {"MAP .images", cmg::imagesPathOf(mapPath)},
                                              {"--config", configPath},
                                              {"calibration_file", settings.files.calibration_file},
                                              {"marker_sizes", settings.files.marker_sizes}})) {
    return *status;
  }

  cmg::CMGraph graph(settings.graph);
  std::string error;
  // The observations decide how the map is read. readMapToContinue also uses the growth settings
  // and the camera, which is why its error adds the hint about --config. Without observations,
  // only the poses are loaded.
  const bool observations = std::filesystem::exists(framesPath, ec);
  if (observations) {
    if (!cmg::readMapToContinue(mapPath, settings.growth, graph, error)) {
      errorLine(error + " (is the camera of --config the map's?)");
      return 1;
    }
  } else {
    if (!cmg::readGraphStateFile(mapPath, graph, error)) {
      errorLine(error);
      return 1;
    }
    warnLine(framesPath +
             " does not exist: the page shows the poses without edges, "
             "reprojection RMS or checks of the markers");
  }

  std::vector<cmg::MarkerCheck> checks;
  // The checks need the observations, so a map read without them is never checked, whatever the
  // settings say.
  const bool check = observations && settings.exports.marker_checks;
  if (check) {
    cmg::SizeGroups groups;
    // The size groups are passed only when marker_size_groups is set; otherwise the pointer is
    // null.
    checks = cmg::checkMarkers(graph, settings.exports.marker_size_groups ? &groups : nullptr);
  }
  // The page title is the bare file name: "/data/room/map.txt" gives "map.txt".
  const std::string title = std::filesystem::path(mapPath).filename().string();
  if (!cmg::writeMapHtml(graph, outputPath, "--output", error, check ? &checks : nullptr, title)) {
    errorLine(error);
    return 1;
  }
  // Standard output was put back, so this summary line is printed.
  std::cout << outputPath << ": " << graph.markers.size() << " markers, " << graph.views.size()
            << " views\n";
  return 0;
}
