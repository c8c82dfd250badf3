// The joint start of a map: every marker's and every view's pose chosen from
// all observations together, before any adjustment.
//
// A marker seen far and askew fits two planar poses (planar_pose.h) almost
// equally well; a growth that takes frames one at a time must commit to one
// of them on the sightings it has so far, and every view placed from a wrong
// choice inherits the error. Here the map is instead started best-first:
// from the fixed marker, the next pose placed is always the one whose
// placed neighbours tell its two basins apart most clearly, weighing every
// observation by both its candidates (how strongly its corners prefer one,
// and how well each agrees with the neighbours, with the anisotropic
// rotation uncertainty of a marker seen askew). Where the views are frames
// of one recording, the camera moves little from one frame to the next, and
// that counts as evidence too; for photos in any order it is never assumed.
// The poses so started are then relaxed as a pose graph in which each
// detection takes the candidate nearer the present poses (a max-mixture:
// both alternatives of every ambiguous observation stay open), in the
// spirit of rotation averaging with the two alternatives of each
// observation (Ch'ng et al., ICRA 2020) and of the pairwise start of marker
// maps (Muñoz-Salinas et al., Pattern Recognition 2018); the bundle
// adjustment follows as in the incremental growth.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

struct JointStartOptions {
  // The views, in index order, are the frames of one recording (a video):
  // a view's pose is near its neighbours'. Never for photos in any order.
  bool sequence = false;
  // Where the recording breaks (the first view of each further piece), when
  // `sequence` is set; the views of different pieces are not neighbours.
  std::vector<int> sequenceBreaks;
  // With `stop`, the start gives up (returning false, the map unchanged)
  // soon after *stop is set: a start on a copy whose result nobody will
  // take in.
  const std::atomic<bool>* stop = nullptr;
};

struct JointStartReport {
  int placedMarkers = 0, placedViews = 0;
  // Views and markers not connected to the fixed marker keep their poses.
  int unplaced = 0;
  // Edges whose corners fit their two poses alike (within 4 sigma^2).
  int ambiguousEdges = 0;
  // How many choices of the weak ties between clusters of markers were
  // adjusted to find the one that explains the corners best.
  int alternatives = 0;
  // The corner noise estimated from the observations, pixels.
  double noisePx = 0;
  // Every placement in order: the node (a marker's index, or the number of
  // markers plus a view's index) and how clearly its placed neighbours
  // preferred its pose over the other basin (squared sigmas), to trace
  // where a map went wrong.
  std::vector<std::pair<int, double>> placements;
};

// Places every marker and view of `graph` connected to the fixed marker from
// the corners of its edges alone (present poses other than the fixed
// marker's are ignored), fills each edge's two candidates, and relaxes the
// result as a pose graph. Requires a fixed marker. Returns false when no
// edge touches the fixed marker's component, or when options.stop was set
// (nothing is then changed).
bool jointStart(CMGraph& graph,
                const JointStartOptions& options,
                JointStartReport* report = nullptr);

// Sum over every edge of Huber's loss (threshold huberParameter pixels) of
// its squared corner errors, as the whole adjustment minimises it: the
// figure by which two maps of the same edges are compared. Infinite when a
// marker lies behind a view that sees it.
double robustReprojectionCost(const CMGraph& graph, double huberParameter);

}  // namespace cmg
