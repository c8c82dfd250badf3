// How the map grows: a frame joins as a view placed by the markers the map
// knows (addView), new markers wait until a sighting tells their two planar
// poses apart, loops are found and closed, and the adjustments of
// adjustment.h run on a schedule (addViewAndAdjust); the batch driver
// (BatchProcess, joinFrames) feeds a recording through it. What the growth
// keeps between frames travels with the map (CMGraph::growth).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

// --- one view --------------------------------------------------------------

// A marker placed after this many sightings at the latest, told apart or not.
constexpr std::size_t kMaxWaitingSightings = 3;
// The same with ambiguity_evidence, which weighs the sightings together.
constexpr std::size_t kMaxEvidenceSightings = 12;

// A marker's squared corner error, capped where the growth compares poses: a
// marker placed in the wrong basin must not outvote the rest.
constexpr double kCappedSquaredError = 4 * 10.0 * 10.0;

// Attaches a frame as a new view anchored on its largest known marker (by
// corner perimeter); observations are sorted in place by decreasing
// perimeter, after a second observation of a marker already observed in
// the frame has been dropped (with a warning that names frame and marker).
// With pose_ambiguity, every observation has two candidate poses (the
// planar solution nearer its own pose and the mirrored one, see
// planar_pose.h): the view, placed by its largest known marker, is first
// refined on the corners of all its known markers (one small oblique
// marker's pose can be tens of degrees off). A new marker waits in
// growth.waitingMarkers until a sighting tells its two poses apart or it has
// kMaxWaitingSightings sightings, and is then placed by the
// candidate that explains all its sightings best, with an edge to each of
// their views; a frame whose only markers are waiting ones places them at
// once. A marker that rests on two to five views, or fits its sightings
// poorly (more than two pixels per corner), is placed again by the
// candidate of its sightings that explains them all clearly better than
// where it stands. Returns the view's index, -1 when the frame sees no
// known marker, kRefusedView when its numbers cannot be used (the graph is
// unchanged in the last two cases).
constexpr int kRefusedView = -2;
//
// With settings->ambiguity_evidence (addViewAndAdjust passes its settings) a
// new marker waits instead until its sightings together tell its two basins
// apart against the corner noise sigma_u, or it has kMaxEvidenceSightings;
// one placed before they do (a frame saw only waiting markers) keeps its
// other basin in growth.doubtfulMarkers, and turns to it, with the views it
// alone placed, when a view placed by it alone tells its poses apart and
// lands far from the view added before in the current basin only.
// What addView does to a frame's observations first: a second observation
// of a marker already observed in the frame is dropped (with a warning that
// names frame and marker), and the rest sorted by decreasing perimeter.
void prepareObservations(const std::string& name, FrameObservations& observations);

int addView(CMGraph& graph,
            const std::string& name,
            FrameObservations& observations,
            bool addNewMarkers,
            const GrowthSettings* settings = nullptr);

// Locates a frame against the current map without keeping it: a temporary
// view "vNow" (known markers only) is optimised, copied into `result` and
// removed again, so every count, edgeIds list and markerIndex are as before.
// Returns false when no marker is known or addView refuses the frame (result
// untouched), or when the solver failed (result holds the unoptimised view).
bool locateView(CMGraph& graph,
                FrameObservations& observations,
                GraphNode& result,
                double sigma_u,
                int maxIterations,
                double huberParameter,
                double functionTolerance);

// Places every waiting marker by the candidate that explains its
// sightings best (the end of a run: nothing more will tell them apart).
void placeWaitingMarkers(CMGraph& graph);

// --- the schedule ------------------------------------------------------------

// Adds a frame as view `name` (addView with new markers) and, when it
// joins, adjusts the map: locally, or as a whole when it has grown, when a
// loop closed (relaxed first with loop_relaxation) or always without
// local_adjustment. Returns what addView returns.
int addViewAndAdjust(CMGraph& graph,
                     const std::string& name,
                     FrameObservations& observations,
                     const GrowthSettings& settings);

// When the newest view v, placed by other markers, misses the fixed marker
// by more than loop_reprojection_px, moves every other pose of the map
// rigidly onto the candidate of one of the fixed marker's latest sightings
// that explains all of its sightings four times better, and returns true.
// The fixed marker's first sighting, oblique and far, may be mirrored, and
// the map grows from it turned about the fixed marker; no adjustment turns
// it back.
bool reanchorOnFixedMarker(CMGraph& graph, int v, const GrowthSettings& settings);

// Whether the newest view v closes a loop, as GrowthSettings says.
bool closesLoop(const CMGraph& graph, int v, const GrowthSettings& settings);

// Runs the whole adjustment `kind` of the growth on the graph (nothing for
// None): what addViewAndAdjust runs itself unless it defers it (see
// GrowthState::deferWholeAdjustments). With `stop`, its adjustment to the
// minimum ends after the current iteration once *stop is set (see globalBA).
void wholeAdjustment(CMGraph& graph,
                     WholeAdjustment kind,
                     const GrowthSettings& settings,
                     const std::atomic<bool>* stop = nullptr);

// The last adjustment of a run, with every covariance, after the waiting
// markers are placed: to convergence
// with settings.final_max_iter iterations at most, or, with final_max_iter
// 0, with `shortIterations` at tolerance 0.01 as earlier versions did.
bool finalAdjustment(CMGraph& graph, const GrowthSettings& settings, int shortIterations);

// --- a recording ---------------------------------------------------------------

// Adds frames[k] as view viewName(k) (named when it is tried) in order,
// then retries the frames that saw no known marker in passes while a pass
// adds one (one pass without retry_until_stable): the growth of the batch
// mode, which the live mode uses for the frames it kept. report(k, result,
// pass) hears of every attempt, pass 0 first, with addViewAndAdjust's
// result. `add`, when given, adds a frame in place of addViewAndAdjust
// and answers as it does. Returns the frames that never joined, in order.
using AddFrame = std::function<int(const std::string&, FrameObservations&)>;
std::vector<int> joinFrames(CMGraph& graph,
                            std::vector<FrameObservations>& frames,
                            const std::function<std::string(int)>& viewName,
                            const GrowthSettings& settings,
                            const std::function<void(int, int, int)>& report,
                            const AddFrame& add = AddFrame());

// Builds the graph from recorded frames: the fixed marker first, then every
// frame in order (named "v<position>") with a bundle adjustment after each;
// frames that see no known marker are retried at the end, in passes while
// a pass adds one (once without retry_until_stable), and the final
// optimisation estimates all covariances. Each frame's list is
// reordered in place. A graph that holds a map already (see
// readMapToContinue) grows on from it, its new views numbered after its
// last; otherwise it must be empty.
//
// With settings.map_start Joint (and the graph's pose_ambiguity), an empty
// graph is instead started jointly: every frame connected to the fixed
// marker becomes a view, in order, with an edge to each marker it sees; all
// their poses are chosen together (jointStart, joint_start.h), and the map
// is adjusted to convergence before the last adjustment. Frames not
// connected to the fixed marker are reported as never joined. `origins`,
// when given (one per frame), says where each frame came from, for the
// sequence evidence (see SequenceEvidence).
struct FrameOrigin {
  long number = -1;    // the frame's number in its video or camera; -1: a photo, or not known
  std::string source;  // the video or camera
};
void BatchProcess(CMGraph& graph,
                  const CameraModel& camera,
                  std::vector<FrameObservations>& frames,
                  const GrowthSettings& settings,
                  const std::vector<FrameOrigin>& origins = {});

// Starts a map grown frame by frame (the live mode's, at the end of its
// run) again from its own views and edges, on a copy: every pose chosen
// together (jointStart, without sequence evidence: the views of the frames
// a video kept join after the others), adjusted to convergence, and taken
// in place of the map when it explains the corners better (a lower robust
// reprojection cost), as when a marker placed early from far and askew
// has folded it. Returns whether the map was replaced.
bool restartJointly(CMGraph& graph, const GrowthSettings& settings);

// What restartJointly does once the waiting markers are placed, without a
// word: the map is started again on a copy and both are adjusted to
// convergence; `graph` becomes the better one. `costs`, when given,
// receives the robust reprojection cost of the map as it was (adjusted) and
// of the restarted one. With `stop`, it gives up soon after *stop is set,
// leaving `graph` adjusted or as it was. Returns whether the map was
// replaced.
bool startAgainJointly(CMGraph& graph,
                       const GrowthSettings& settings,
                       const std::atomic<bool>* stop = nullptr,
                       std::pair<double, double>* costs = nullptr);

// Whether the joint start uses the frames' order, and where the recording
// breaks (the first view of each further piece), for views made of
// `frames[viewFrames[v]]`: SequenceEvidence On takes every frame for the
// next of one recording; Auto only frames of one video or camera numbered
// in increasing order (origins), broken where the source changes or the
// number goes back; Off never.
bool sequenceOf(SequenceEvidence evidence,
                const std::vector<int>& viewFrames,
                const std::vector<FrameOrigin>& origins,
                std::vector<int>& breaks);

}  // namespace cmg
