// The batch mode: builds the camera-marker graph from a frame file of
// recorded observations instead of live images, and writes the graph state.
#pragma once

#include "shell/settings.h"

// Sets up a graph from the settings, prints its camera, reads the frames of
// `settings.input`, runs BatchProcess under the timer
// "[CMGraph.BatchProcess]" and writes the state file `settings.output`.
// Returns 0; an unreadable or malformed frame file and an unwritable state
// file end the process with status -1.
int process_batch(const BatchSettings& settings);
