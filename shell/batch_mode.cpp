#include "shell/batch_mode.h"

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>

#include "base/log.h"
#include "graph/cm_graph.h"
#include "graph/graph_state.h"
#include "graph/localise.h"
#include "shell/mode_files.h"

namespace {

[[noreturn]] void fail(const std::string& text) {
  klog::error("localise", text);
  std::exit(-1);
}

// The frames located against a saved map, which stays as it is.
int localise(const BatchSettings& settings) {
  if (settings.trajectory.empty()) fail("cannot open trajectory file: ");
  cmg::CMGraph saved;
  std::string error;
  if (!cmg::readGraphStateFile(settings.localise_map, saved, error)) fail(error);
  if (saved.markers.empty()) fail(settings.localise_map + " holds no marker");
  cmg::CMGraph markers = cmg::markersOf(saved, settings.graph);
  std::vector<cmg::FrameObservations> frames = load_all_frames(settings.input);
  const cmg::LocatedFrames located = cmg::localiseFrames(markers, frames, settings.growth);
  if (!cmg::writeTrajectoryFile(settings.trajectory, located, error)) fail(error);
  double sum = 0;
  for (const cmg::LocatedFrame& f : located) sum += f.rmsPx * f.rmsPx;
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::fixed << std::setprecision(2) << "trajectory written to " << settings.trajectory
       << ": " << located.size() << " of " << frames.size() << " frames located against "
       << markers.markers.size() << " markers, reprojection RMS "
       << (located.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(located.size()))) << " px";
  klog::infoLine(line.str());
  return 0;
}

}  // namespace

int process_batch(const BatchSettings& settings) {
  if (!settings.localise_map.empty()) return localise(settings);
  cmg::CMGraph graph(settings.graph);
  graph.printConfig();

  std::vector<cmg::FrameObservations> frames = load_all_frames(settings.input);
  {
    ScopedTimer timer("[CMGraph.BatchProcess]", 1000);
    graph.BatchProcess(graph.camera, frames, settings.growth);
  }
  save_graph_states(graph, settings.output, settings.exports);
  return 0;
}
