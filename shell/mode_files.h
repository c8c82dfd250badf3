// The file steps of the two modes: the frame file that the batch mode reads
// and the map that both modes write at the end. A failure is fatal: it prints
// one error line and ends the process with status -1.
#pragma once

#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "shell/settings.h"

// Reads the frame file at `path`. Ends the process with status -1 and one
// error line when the file cannot be opened or is malformed.
std::vector<cmg::FrameObservations> load_all_frames(const std::string& path);

// Writes the graph state to `path` (atomically, see writeGraphStateFile),
// prints the quality line ("map written to map.txt: 36 markers, 150 views,
// reprojection RMS 0.42 px, worst marker Tag36h11.7 (1.31 px)"), then writes
// the exports that are asked for and names them in one more line. Ends the
// process with status -1 and one error line when a file cannot be written,
// or when no view joined the map: a file that stood at `path` is then left
// as it was, and no export is written.
void save_graph_states(const cmg::CMGraph& graph,
                       const std::string& path,
                       const MapExports& exports = MapExports());
