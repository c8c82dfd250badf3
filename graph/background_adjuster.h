// Whole adjustments beside the frame loop. A whole adjustment of a map of
// thousands of views takes longer than a frame; the live mode lets the growth
// defer it (GrowthState::deferWholeAdjustments), runs it on a worker thread on a
// copy of the map, and takes the result in between two frames. Views and
// markers added meanwhile were placed against the poses of before: each is
// carried along with the node it hangs on, so that what the frame loop built
// on top of the old poses stays where it was relative to them.
#pragma once

#include <Eigen/StdVector>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

using PoseList = std::vector<Pose6, Eigen::aligned_allocator<Pose6>>;

// Takes into `graph` the whole adjustment `adjusted` of an earlier copy of
// it, whose view and marker poses were `viewsBefore` and `markersBefore`
// when the copy was made. Every node of the copy moves by the rigid motion
// that the adjustment gave it (world_from_node, after times before⁻¹),
// applied to where it stands now: a node untouched since the copy takes the
// adjusted pose, one that a local adjustment moved meanwhile keeps that
// move on top. A node added since rides along with a node it is attached to
// (a view with the first marker of its edges that has a motion, a marker
// with the first such view), so that each new node keeps its place relative
// to the one it was placed by. Nothing happens when `graph` has fewer nodes
// than the copy (it is another map).
void takeInAdjustment(CMGraph& graph,
                      const PoseList& viewsBefore,
                      const PoseList& markersBefore,
                      const CMGraph& adjusted);

// One whole adjustment at a time on a worker thread (Ceres with one thread),
// on a copy of the map that the worker owns; the frame loop only copies the
// map when it starts one and takes the poses in when it has finished.
//
// With map_start=joint, the worker then checks the adjusted copy
// (checkFold): a live map that has folded, as when a marker placed early
// from far and askew took the wrong one of its two poses, is started again
// from all its sightings together (startAgainJointly) and taken in when its
// corners fit better. A map that stays folded is tried again once it has
// grown by half.
class BackgroundAdjuster {
 public:
  explicit BackgroundAdjuster(const GrowthSettings& settings) : settings_(settings) {}
  // Stops a running adjustment after its current iteration and drops it.
  ~BackgroundAdjuster();
  BackgroundAdjuster(const BackgroundAdjuster&) = delete;
  BackgroundAdjuster& operator=(const BackgroundAdjuster&) = delete;

  // Between two frames: takes in a finished adjustment, then starts the one
  // that graph.dueAdjustment notes (clearing it) when none is running. A
  // note made while one runs waits for the next call after it has finished.
  void update(CMGraph& graph);

  // The end of the growth: waits for a running adjustment and takes it in,
  // then runs what is still due on `graph` itself, so that the map is where
  // the synchronous growth would have left it before its last adjustment.
  void finish(CMGraph& graph);

  bool running() const { return job_ != nullptr; }
  // Adjustments started and taken in so far.
  int started() const { return started_; }
  int takenIn() const { return takenIn_; }
  // Joint starts tried on a folded copy, and those taken in.
  int jointTries() const { return jointTries_; }
  int jointStarts() const { return jointStarts_; }

 private:
  struct Job {
    CMGraph graph;  // the worker's own copy
    PoseList viewsBefore, markersBefore;
    WholeAdjustment kind = WholeAdjustment::None;
    std::uint64_t wholeMapMoves = 0;  // the map's count when the copy was made
    bool mayStartJointly = false;
    bool triedJointly = false;    // the copy had folded
    bool startedJointly = false;  // and its joint start fit better
    std::pair<double, double> costs;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  void start(CMGraph& graph);
  void takeIn(CMGraph& graph);

  GrowthSettings settings_;
  std::unique_ptr<Job> job_;
  int started_ = 0;
  int takenIn_ = 0;
  int jointTries_ = 0;
  int jointStarts_ = 0;
  // Views of the map when a joint start was last tried.
  std::size_t jointTriedAt_ = 0;
};

}  // namespace cmg
