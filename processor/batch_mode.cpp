/*
 * Runs the batch mode: graph and batch settings come from configuration keys with defaults, all
 * recorded frames are loaded, BatchProcess runs over them under a timer, and the graph state is
 * saved.
 */
#include "processor/batch_mode.h"

#include "graph/cm_graph.h"
#include "processor/frame_file.h"
#include "base/config.h"
#include "base/log.h"

int process_batch() {
  cmg::CMGraph graph;
  graph.loadCamera();
  graph.marker_half_size = iniGet("marker_half_size", 0.1);
  graph.verbose = iniGet("verbose", true);
  graph.printConfig();

  cmg::BatchSettings settings;
  settings.fixed_marker_name = iniGet("fixed_marker_name", "Tag36h11.0");
  settings.p_ang = iniGet("p_ang", 0.0001);
  settings.p_pos = iniGet("p_pos", 0.01);
  settings.sigma_u = iniGet("sigma_u", 0.2);
  settings.max_iter_per_opt = iniGet("max_iter_per_opt", 20);
  settings.do_covariance_estimation = iniGet("do_covariance_estimation", true);

  std::vector<cmg::FrameObservations> frames = load_all_frames();
  {
    // The block limits the timer's scope to BatchProcess, so saving is outside it.
    ScopedTimer timer("[CMGraph.BatchProcess]", 1000);
    graph.BatchProcess(graph.camera, frames, settings);
  }
  save_graph_states(graph);
  return 0;
}
