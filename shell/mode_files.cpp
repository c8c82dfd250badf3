#include "shell/mode_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "graph/frame_file.h"
#include "graph/graph_state.h"

namespace {

[[noreturn]] void fail(const char* tag, const std::string& text) {
  klog::error(tag, text);
  std::exit(-1);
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

void save_graph_states(const cmg::CMGraph& graph, const std::string& path) {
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
}
