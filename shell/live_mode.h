// The live mode: an image source plays its frames in the window "frame"
// through the tag processor until the user quits or the source is done; then
// the map gets its last adjustment and is written.
#pragma once

#include "shell/settings.h"

// Returns 0 after a normal run and -1 when the run could not start (unknown
// URL scheme, or a photo or list source without any readable image). Fatal
// source and processor errors, and a map that cannot be written, end the
// process inside with status -1.
int process_live(const LiveSettings& settings);
