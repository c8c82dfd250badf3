// The live mode: an image source plays its frames in the window "frame"
// through the tag processor until the user quits or the source is done.
#pragma once

// Returns 0 after a normal run and -1 when the run could not start (unknown
// URL scheme, or a photo or list source without any readable image). Fatal
// source and processor errors end the process inside with status -1.
int process_live();
