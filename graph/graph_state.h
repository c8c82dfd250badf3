// The graph state file: what a run leaves behind, and what a later run or a
// test reads back.
//
//   M                       number of markers, then per marker eight lines:
//   name w0 w1 w2 t0 t1 t2  world_from_marker
//   six lines of six        its covariance, in the order of Pose6
//   <tab>N e_1 ... e_N      its edges, in creation order
//   V                       number of views, then eight lines per view as above
//                           (pose world_from_camera)
//   E                       number of edges, then one line per edge:
//   view marker
//
// Numbers have 16 significant digits in the classic notation. The camera and
// the marker size are not part of the file; the fixed marker is its first.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

// Writes the state of `graph` to `path` atomically: the text goes to a
// temporary file in the same folder (".<name>.korvid-tmp-<pid>-XXXXXX"),
// which replaces `path` only once it is complete, so a failed run never
// leaves a truncated file where a good one stood; temporary files of the
// same map left by a killed run are removed. A replaced map keeps its mode
// (and owner, where the process may set it); a map without write permission
// for its owner is not replaced. A symbolic link is written through (a
// dangling one creates its target); a device or a pipe is written into as
// it stands. Returns false (and leaves no temporary file) when any step
// fails; `error` then holds the message to print.
bool writeGraphStateFile(const CMGraph& graph, const std::string& path, std::string& error);

// Reads what CMGraph::writeGraphState writes into `graph`, replacing its
// markers (with markerIndex), views and edges; camera, marker size, solver
// settings, prior and fixed marker stay as they were. Every count, number
// and index is checked: on a malformed file it returns false with `error`
// saying what and where (line numbers from 1), and `graph` is unspecified.
// Numbers are read in the classic notation whatever the global locale.
bool readGraphState(std::istream& in, CMGraph& graph, std::string& error);

// readGraphState on the file at `path`; false with "cannot open ..." when
// it cannot be read.
bool readGraphStateFile(const std::string& path, CMGraph& graph, std::string& error);

// The state file holds no corners, and without them a map cannot be adjusted
// again. Beside the map goes a frame file with one frame per view, in the
// order of the views: the markers the view sees, each at the pose the map
// gives it in that view, with the corners that were measured.
//
// The observations file ends in a line that old readers never reach,
//   # map fnv1a64:<checksum of the map's bytes> worst_edge_px:<pixels>
// which ties it to the one map it was written with, and says how far the
// worst of its corners lies from where the map puts it.
std::string observationsPathOf(const std::string& mapPath);
std::string mapChecksum(std::string_view text);
std::vector<FrameObservations> viewObservations(const CMGraph& graph);
bool writeViewObservationsFile(const CMGraph& graph, const std::string& path, std::string& error);

// Writes the map to `path` and, when `observations` is set and the map is a
// file of its own (no device or pipe), its observations beside it
// (observationsPath is then set to their path). Both are complete before
// either replaces what stood there, the observations first: a failure
// leaves the old pair as it was, and a run stopped between the two renames
// leaves observations that do not name the map beside them.
bool writeMapWithObservations(const CMGraph& graph,
                              const std::string& path,
                              bool observations,
                              std::string& observationsPath,
                              std::string& error);

// Reads the map at `mapPath` and the frame file beside it into `graph` (built
// with the settings the map should grow with, and empty) so that new views
// can join it as if it had never been written: every edge gets its corners
// back (and, with settings.pose_ambiguity, its two planar poses), the first marker
// (the one every map is fixed to) is held at the origin as addFixedMarker
// holds it, and the map counts as adjusted as a whole. False with `error`
// naming the file and what does not fit; `graph` is then unspecified.
// Refused: observations written with another map (their checksum), and
// corners further from where the map's view and marker put them than
// twice the map's worst edge when it was written, or 10 px (10 times the
// median edge for observations of earlier versions, which name no map).
bool readMapToContinue(const std::string& mapPath,
                       const GrowthSettings& growth,
                       CMGraph& graph,
                       std::string& error);

}  // namespace cmg
