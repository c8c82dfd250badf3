#include "shell/mode_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>

#include "base/log.h"
#include "graph/frame_file.h"
#include "graph/graph_state.h"
#include "graph/map_export.h"

namespace {

[[noreturn]] void fail(const char* tag, const std::string& text) {
  klog::error(tag, text);
  std::exit(-1);
}

std::string count(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

std::vector<cmg::FrameObservations> load_all_frames(const std::string& path) {
  std::error_code ec;
  // A folder opens like a file on Linux but reads as empty; say what it is.
  const bool folder = std::filesystem::is_directory(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || folder || !in.is_open()) {
    fail("load_all_frames", "cannot open input file: " + path);
  }
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  if (!readFrames(in, frames, error)) {
    fail("load_all_frames", "malformed input file: " + path + ": " + error + ", exit!");
  }
  return frames;
}

void save_graph_states(const cmg::CMGraph& graph,
                       const std::string& path,
                       const MapExports& exports) {
  const char kTag[] = "save_graph_states";
  if (path.empty()) fail(kTag, "cannot open output file: ");
  // A map of nothing but the fixed marker is no map; one that stood there
  // before is worth more.
  if (graph.views.empty()) {
    std::error_code ec;
    fail(kTag, "no frame joined the map, so " + path +
                   (std::filesystem::exists(path, ec) ? " is left as it was" : " is not written"));
  }
  std::string error;
  if (!cmg::writeGraphStateFile(graph, path, error)) fail(kTag, error);

  // How well the map explains its corners, so that a bad map shows without
  // opening it; `verbose` governs the progress lines, not this summary.
  const cmg::ReprojectionSummary rms = cmg::reprojectionSummary(graph);
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::fixed << std::setprecision(2) << "map written to " << path << ": "
       << count(graph.markers.size(), "marker") << ", " << count(graph.views.size(), "view")
       << ", reprojection RMS " << rms.overall << " px";
  if (rms.worstMarker >= 0) {
    line << ", worst marker " << graph.markers[rms.worstMarker].name << " ("
         << rms.marker[rms.worstMarker] << " px)";
  }
  klog::infoLine(line.str());

  struct Export {
    const char* key;
    const std::string& path;
    bool (*write)(const cmg::CMGraph&, const std::string&, const std::string&, std::string&);
  };
  const Export all[] = {{"export_json", exports.json, &cmg::writeMapJson},
                        {"export_ply", exports.ply, &cmg::writeMapPly},
                        {"export_svg", exports.svg, &cmg::writeMapSvg}};
  std::string written;
  for (const Export& e : all) {
    if (e.path.empty()) continue;
    if (!e.write(graph, e.path, std::string(e.key) + " file", error)) fail(kTag, error);
    written += (written.empty() ? "" : ", ") + e.path;
  }
  if (!written.empty()) klog::infoLine("exports: ", written);
}
