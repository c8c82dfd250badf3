#include "shell/batch_mode.h"

#include "base/log.h"
#include "graph/cm_graph.h"
#include "shell/mode_files.h"

int process_batch(const BatchSettings& settings) {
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
