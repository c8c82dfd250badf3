// The batch mode: builds the camera-marker graph from a frame file of
// recorded observations instead of live images, and writes the graph state.
#pragma once

// Sets up a graph from the configuration (camera, marker_half_size default
// 0.1, verbose default true), reads the frames named by `input`, runs
// BatchProcess under the timer "[CMGraph.BatchProcess]" and writes the state
// file named by `output`. Returns 0; an unreadable or malformed frame file and
// an unwritable state file end the process with status -1.
int process_batch();
