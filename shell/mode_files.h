// The file steps of the two modes: the frame file that the batch mode reads
// and the map that both modes write at the end. A failure is fatal: it prints
// one error line and ends the process with status -1.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/frame_file.h"
#include "graph/frame_images.h"
#include "graph/localise.h"
#include "shell/settings.h"

// Reads the frame file at `path`. Ends the process with status -1 and one
// error line when the file cannot be opened or is malformed.
// With a `sieve` whose `known` holds the markers the map holds before the
// frames join (its fixed marker, those of a continued map), frames of one
// observation that can never join are left empty and counted in one line;
// the sieve then also names every marker of the file (FrameSieve).
// The images of the frames of the frame file `path`, from "<path>.images"
// when it is there (graph/frame_images.h); empty when it is not. A file that
// cannot be read, or holds another number of lines than `frames`, is named
// in a warning from `who` that ends with what follows (`otherwise`) and
// left aside.
std::vector<cmg::FrameImage> load_frame_images(const std::string& path,
                                               std::size_t frames,
                                               const char* who = "load_all_frames",
                                               const char* otherwise = "the views keep no image");

std::vector<cmg::FrameObservations> load_all_frames(const std::string& path,
                                                    FrameSieve* sieve = nullptr);

// Writes the graph state to `path` (atomically, see writeGraphStateFile),
// prints the quality line ("map written to map.txt: 36 markers, 150 views,
// reprojection RMS 0.42 px, worst marker Tag36h11.7 (1.31 px)"), then writes
// the exports that are asked for and names them in one more line (that they
// clash with nothing was checked before the run, see shell/run_files.h). Ends the
// process with status -1 and one error line when a file cannot be written,
// or when no view joined the map (none beyond the first `viewsBefore`, the
// views of a continued map): a file that stood at `path` is then left as it
// was, and no export is written. When the covariance step of the last
// adjustment failed (CMGraph::covarianceFailed), everything is written and
// the process ends with status -1 and a line that says so. After Ctrl+C (base/log.h) nothing is
// written: the process ends with status 2 (as save_trajectory does).
// With growth.sigma_u_auto, scales every covariance of the adjusted map from
// sigma_u to the corner noise its residuals show (sigma0), and says so; a
// sigma0 below 0.01 px is taken as 0.01 px, with a warning.
void scale_covariances_to_sigma0(cmg::CMGraph& graph, const cmg::GrowthSettings& growth);

// Returns the run's exit status: 0, or exports.folded_map_status when the
// written map has folded (a line then says so and what to try).
int save_graph_states(const cmg::CMGraph& graph,
                      const std::string& path,
                      const MapExports& exports = MapExports(),
                      std::size_t viewsBefore = 0);

// Ends the process with status -1 and one "[settings error]" line when no
// frame read from `input` sees the marker `fixedMarker` (`sieve` of
// load_all_frames names every marker of the file, `firstName` the first):
// the map grows from that marker, so no frame could join, and the run would
// only say so at its end.
void require_fixed_marker(const FrameSieve& sieve,
                          const std::string& fixedMarker,
                          const std::string& input);

// Warns ("[settings warn]") about each entry of the marker sizes file `path`
// that names no marker of `names`, which are described by `where` ("the
// frames of frames.txt"): a misspelt name leaves its marker at
// marker_half_size without a word otherwise.
void warn_unused_marker_sizes(const cmg::MarkerSizes& sizes,
                              const std::string& path,
                              const std::set<std::string>& names,
                              const std::string& where);

// The markers of the saved map `start.localise_map`, to locate frames
// against (cmg::markersOf). Ends the process with status -1 and one
// "[localise error]" line when the map cannot be read or holds no marker
// (a missing trajectory file is found before, see shell/run_files.h).
cmg::CMGraph load_localise_map(const MapStart& start, const cmg::GraphSettings& graph);

// Writes the located frames to `start.trajectory` and prints one line:
// "trajectory written to traj.txt: 12 of 15 frames located against 16
// markers, reprojection RMS 0.41 px". Ends the process with status -1 when
// the file cannot be written.
void save_trajectory(const MapStart& start,
                     const cmg::LocatedFrames& located,
                     std::size_t frames,
                     std::size_t markers);

// The map `path` with its observations (cmg::readMapToContinue), as a graph
// built with `graph` that grows on from it. Ends the process with status -1
// and one "[continue_map error]" line when it cannot be read.
cmg::CMGraph load_map_to_continue(const std::string& path,
                                  const cmg::GraphSettings& graph,
                                  const cmg::GrowthSettings& growth);
