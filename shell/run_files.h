// The files of a run, checked in one place before any work: nothing the run
// writes may be a file it reads or another file it writes (after links, `.`
// and `..`, and by inode), every file it writes needs a folder that takes
// it, and the keys that only go together must come together. The drivers
// then never find out at the end of a run that its map cannot be written.
#pragma once

#include <string>

#include "shell/settings.h"

// Prints one error line for each problem and returns false when the run
// cannot start. `configFile` is the configuration file that was loaded
// (empty for none). The lines:
// - `[settings error] korvid.ini: output="f.txt" names the same file as
//   input="f.txt", which this run reads` (or "also writes"); a derived file
//   is named by its rule, as `<output>.frames="m.txt.frames"`;
// - `[settings error] korvid.ini: output="no/map.txt" cannot be written:
//   its folder "no" does not exist` (or is not writable, is a folder);
// - `[settings error] ...: continue_map="m.txt" cannot be given with
//   localise_map: ...`;
// - a batch map run without `output`: "[save_graph_states error] cannot
//   open output file: ", as the end of the run said it before (a live run
//   without one, a window of detections, is warned and goes on); a
//   localising run without `trajectory`: "[localise error] cannot open
//   trajectory file: ".
// `output` may be `continue_map` itself (the map grows in place); what is
// written never replaces the saved map of `localise_map`.
// Standard output redirected onto a file the run reads (`korvid >>
// frames.txt`) is refused too: `[settings error] standard output names the
// same file as input="frames.txt", which this run reads` (unless a written
// key that names standard output already says so); `standardOutputRead`,
// when given, then becomes true, so that the caller writes nothing more
// there.
bool runFilesUsable(const BatchSettings& settings,
                    const std::string& configFile,
                    bool* standardOutputRead = nullptr);
bool runFilesUsable(const LiveSettings& settings,
                    const std::string& configFile,
                    bool* standardOutputRead = nullptr);
