// The growth's schedule: which adjustment runs after a view joins, loops
// found and closed, the end of a run, and the batch driver (see growth.h).
#include "graph/growth.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "graph/adjustment.h"
#include "graph/graph_print.h"
#include "graph/joint_start.h"
#include "graph/planar_pose.h"

namespace cmg {

namespace {

// Throttles the progress line of BatchProcess: after a line is printed, the next waits at least
// this long, however many frames join in between.
constexpr std::chrono::seconds kProgressInterval{5};

// Notes `kind` in growth.dueAdjustment when the growth defers it; false when
// it must run now.
bool deferWholeAdjustment(CMGraph& graph, WholeAdjustment kind, const GrowthSettings& settings);

}  // namespace

// Returns the new view's index, or addView's negative result unchanged. Only one adjustment path
// runs per view, tried in this order: re-anchoring onto the fixed marker, a relaxed adjustment for
// a closed loop, a converged adjustment for a closed loop under local adjustment, and then either
// a local window or a short whole adjustment.
int addViewAndAdjust(CMGraph& graph,
                     const std::string& name,
                     FrameObservations& observations,
                     const GrowthSettings& settings) {
  const int v = addView(graph, name, observations, true, &settings);
  // A negative result adds no view, so no adjustment runs. joinFrames retries -1 and leaves every
  // other negative value alone.
  if (v < 0) return v;
  // A closed loop moves the whole map: a local window would only bend the
  // part near the new view.
  const bool loopClosed =
      (settings.loop_relaxation || settings.local_adjustment) && closesLoop(graph, v, settings);
  // Re-anchoring comes before the loop cases. A map that was moved rigidly is adjusted at once
  // with the converged tolerance, and this adjustment is never deferred.
  if (settings.loop_relaxation && reanchorOnFixedMarker(graph, v, settings)) {
    if (graph.settings.verbose && gLogLevel >= 2) {
      klog::printLine("--------------------map turned onto the fixed marker at view %d\n", v);
    }
    globalBA(graph, settings.sigma_u, std::max(settings.final_max_iter, settings.max_iter_per_opt),
             GrowthSettings::kHuberParameter, GrowthSettings::kConvergedFunctionTolerance, false);
    graph.growth.viewsAtLastGlobal = graph.views.size();
    return v;
  }
  if (settings.loop_relaxation && loopClosed) {
    if (graph.settings.verbose && gLogLevel >= 2) {
      klog::printLine("--------------------loop closed at view %d, relaxing the map\n", v);
    }
    if (!deferWholeAdjustment(graph, WholeAdjustment::Relaxed, settings)) {
      wholeAdjustment(graph, WholeAdjustment::Relaxed, settings);
    }
    graph.growth.viewsAtLastGlobal = graph.views.size();
    return v;
  }
  // The map has grown enough for a whole adjustment when it is still small, or when it has gained
  // the given ratio since the last whole one. For example, with local_min_views 10,
  // global_growth_ratio 0.5 and viewsAtLastGlobal 20, a whole adjustment is due from 30 views on.
  // Clamping the minimum at 0 keeps a negative setting from turning into a huge size_t.
  const bool grown =
      graph.views.size() <= static_cast<std::size_t>(std::max(settings.local_min_views, 0)) ||
      static_cast<double>(graph.views.size()) >=
          (1 + settings.global_growth_ratio) * static_cast<double>(graph.growth.viewsAtLastGlobal);
  if (settings.local_adjustment && loopClosed) {
    // Closed once, to convergence: a short adjustment leaves the loop open
    // enough for the next views to find it closing again.
    if (!deferWholeAdjustment(graph, WholeAdjustment::Converged, settings)) {
      wholeAdjustment(graph, WholeAdjustment::Converged, settings);
    }
    graph.growth.viewsAtLastGlobal = graph.views.size();
    return v;
  }
  // Because of short-circuiting, localBA runs only when local adjustment is on and the map has not
  // grown. A failed local window falls back to the short whole adjustment.
  if (!settings.local_adjustment || grown ||
      !localBA(graph, v, settings.local_window, settings.max_iter_per_opt,
               GrowthSettings::kHuberParameter, GrowthSettings::kFunctionTolerance)) {
    if (!deferWholeAdjustment(graph, WholeAdjustment::Short, settings)) {
      wholeAdjustment(graph, WholeAdjustment::Short, settings);
    } else if (grown) {
      // The whole map is adjusted beside the frame loop; the new view
      // settles among its neighbours now.
      localBA(graph, v, settings.local_window, settings.max_iter_per_opt,
              GrowthSettings::kHuberParameter, GrowthSettings::kFunctionTolerance);
    }
    // A successful local window leaves the counter alone, so the growth ratio keeps counting from
    // the last whole adjustment.
    graph.growth.viewsAtLastGlobal = graph.views.size();
  }
  return v;
}

namespace {

// The fixed marker's sightings whose candidates are tried as its true pose
// when the map has turned away from it: the latest ones.
constexpr std::size_t kReanchorSightings = 20;

using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

}  // namespace

// Looks for one rigid move of every view and every non-fixed marker that makes the fixed marker's
// sightings fit its prior again. Each candidate of the latest sightings gives one trial move, and
// the move with the lowest capped score is kept. The move is applied only when it cuts the score
// to under a quarter. Returns true only if poses were changed.
bool reanchorOnFixedMarker(CMGraph& graph, int v, const GrowthSettings& settings) {
  if (graph.fixedMarker < 0 || v < 0) return false;
  const std::vector<int>& sightings = graph.markers[graph.fixedMarker].edgeIds;
  // Only a view placed by other markers can tell: one placed by the fixed
  // marker alone fits it whatever the map says.
  bool sees = false, others = false;
  for (const int id : graph.views[v].edgeIds) {
    (graph.edges[id].marker == graph.fixedMarker ? sees : others) = true;
  }
  // At least two sightings are needed, because the last one must be view v's own and the others
  // show where the map has put the marker.
  if (!sees || !others || sightings.size() < 2) return false;
  const double halfSize = graph.halfSizeOf(graph.markers[graph.fixedMarker].name);
  // The view matrices are built once, since score runs once for the current map and once for each
  // candidate.
  const Matrix4dList viewMatrices = [&] {
    Matrix4dList out;
    out.reserve(sightings.size());
    for (const int id : sightings)
      out.push_back(poseToMatrix(graph.views[graph.edges[id].view].pose));
    return out;
  }();
  // The fixed marker's capped squared corner error over its sightings when
  // every other pose of the map is moved by `moved` (the fixed marker stays
  // at its prior).
  const Eigen::Matrix4d fixedPose = poseToMatrix(graph.markers[graph.fixedMarker].pose);
  const auto score = [&](const Eigen::Matrix4d& moved) {
    double sum = 0;
    for (std::size_t k = 0; k < sightings.size(); ++k) {
      // moved times the view's world_from_camera pose gives the moved camera pose; its inverse,
      // times the fixed marker's prior, gives camera_from_marker.
      const Eigen::Matrix4d camera_from_world = (moved * viewMatrices[k]).inverse();
      const double error = cornerSquaredError(graph.settings.camera, halfSize,
                                              matrixToPose(camera_from_world * fixedPose),
                                              graph.edges[sightings[k]].corners);
      // The cap keeps one wild or non-finite sighting from outweighing all the others.
      sum += std::isfinite(error) ? std::min(error, kCappedSquaredError) : kCappedSquaredError;
    }
    return sum;
  };
  // The view at hand must miss the fixed marker clearly.
  {
    const Eigen::Matrix4d camera_from_world = inversePoseMatrix(graph.views[v].pose);
    const double error = cornerSquaredError(graph.settings.camera, halfSize,
                                            matrixToPose(camera_from_world * fixedPose),
                                            graph.edges[sightings.back()].corners);
    // The check gives up unless the fixed marker's last sighting belongs to v. It also gives up
    // when v already fits the marker: sqrt(error / 4) at or under loop_reprojection_px. For
    // example, an error of 400 gives 10 px, which passes a 5 px threshold.
    if (graph.edges[sightings.back()].view != static_cast<std::uint32_t>(v) ||
        (std::isfinite(error) && std::sqrt(error / 4) <= settings.loop_reprojection_px)) {
      return false;
    }
  }
  const double before = score(Eigen::Matrix4d::Identity());
  double best = before;
  Eigen::Matrix4d bestMove = Eigen::Matrix4d::Identity();
  // Only the latest kReanchorSightings sightings are tried: with 35 sightings the trials start at
  // index 15, and with 12 they start at 0.
  const std::size_t first =
      sightings.size() > kReanchorSightings ? sightings.size() - kReanchorSightings : 0;
  for (std::size_t k = first; k < sightings.size(); ++k) {
    const GraphEdge& edge = graph.edges[sightings[k]];
    if (!edge.hasCandidates) continue;
    for (const Pose6& candidate : edge.candidates) {
      // Where the map puts the fixed marker if this sighting is right.
      const Eigen::Matrix4d seenAt = viewMatrices[k] * poseToMatrix(candidate);
      // seenAt is the marker's world pose if this candidate were right. This move carries seenAt
      // onto the fixed prior and moves everything else along with it.
      const Eigen::Matrix4d moved = fixedPose * seenAt.inverse();
      if (!moved.allFinite()) continue;
      const double value = score(moved);
      if (value < best) {
        best = value;
        bestMove = moved;
      }
    }
  }
  // Clearly better, as a marker placed again must be.
  if (!(best < before / 4)) return false;
  ++graph.growth.wholeMapMoves;
  // Each view is moved, and so is each marker except the fixed one, which stays at its prior.
  for (GraphNode& view : graph.views) view.pose = matrixToPose(bestMove * poseToMatrix(view.pose));
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (static_cast<int>(m) == graph.fixedMarker) continue;
    graph.markers[m].pose = matrixToPose(bestMove * poseToMatrix(graph.markers[m].pose));
  }
  return true;
}

// None does nothing. Short runs max_iter_per_opt iterations with the ordinary tolerance. Relaxed
// first relaxes the pose graph and then runs the same adjustment as Converged. Both use at least
// max_iter_per_opt iterations, even when final_max_iter is 0 or negative.
void wholeAdjustment(CMGraph& graph,
                     WholeAdjustment kind,
                     const GrowthSettings& settings,
                     const std::atomic<bool>* stop) {
  if (kind == WholeAdjustment::None) return;
  if (kind == WholeAdjustment::Short) {
    globalBA(graph, settings.sigma_u, settings.max_iter_per_opt, GrowthSettings::kHuberParameter,
             GrowthSettings::kFunctionTolerance, false, graph.settings.solvers, stop);
    return;
  }
  if (kind == WholeAdjustment::Relaxed) relaxPoseGraph(graph);
  globalBA(graph, settings.sigma_u, std::max(settings.final_max_iter, settings.max_iter_per_opt),
           GrowthSettings::kHuberParameter, GrowthSettings::kConvergedFunctionTolerance, false,
           graph.settings.solvers, stop);
}

namespace {

// Deferral applies only on large maps that grow with local adjustment and have deferring turned
// on.
bool deferWholeAdjustment(CMGraph& graph, WholeAdjustment kind, const GrowthSettings& settings) {
  // Small maps adjust as they always did: it costs little.
  if (!graph.growth.deferWholeAdjustments || !settings.local_adjustment ||
      graph.views.size() <= static_cast<std::size_t>(std::max(settings.local_min_views, 0))) {
    return false;
  }
  // The pending kind only ever rises by the enum's declared order, so a later, lighter request
  // cannot replace a stronger one still due.
  graph.growth.dueAdjustment = std::max(graph.growth.dueAdjustment, kind);
  return true;
}

}  // namespace

// A loop closes when two things hold. First, one of v's markers had its previous sighting at least
// loop_min_gap views before v. Second, the worst edge of v misses the current map by more than
// loop_reprojection_px.
bool closesLoop(const CMGraph& graph, int v, const GrowthSettings& settings) {
  const GraphNode& view = graph.views[v];
  bool old = false;
  for (const int id : view.edgeIds) {
    const std::vector<int>& sightings = graph.markers[graph.edges[id].marker].edgeIds;
    // The sighting before this view's own, which is the marker's last.
    if (sightings.size() >= 2) {
      const int before = static_cast<int>(graph.edges[sightings[sightings.size() - 2]].view);
      // For example, with v = 50, an earlier sighting at view 30 and a loop_min_gap of 15, the gap
      // of 20 counts as old.
      if (v - before >= settings.loop_min_gap) old = true;
    }
  }
  if (!old) return false;
  const Pose6 camera_from_world = matrixToPose(inversePoseMatrix(view.pose));
  double worst = 0;
  for (const int id : view.edgeIds) {
    const Pose6 camera_from_marker = matrixToPose(
        poseToMatrix(camera_from_world) * poseToMatrix(graph.markers[graph.edges[id].marker].pose));
    const double error = cornerSquaredError(
        graph.settings.camera, graph.halfSizeOf(graph.markers[graph.edges[id].marker].name),
        camera_from_marker, graph.edges[id].corners);
    // A non-finite error is counted as the largest double, so it always counts as a miss.
    worst = std::max(worst, std::isfinite(error) ? error : std::numeric_limits<double>::max());
  }
  return std::sqrt(worst / 4) > settings.loop_reprojection_px;
}

// Every frame is tried once in order and reported with pass 0. Only frames that returned -1 are
// tried again, in later passes. When add is set, it replaces addViewAndAdjust. Returns the frames
// that never joined, in their original order.
std::vector<int> joinFrames(CMGraph& graph,
                            std::vector<FrameObservations>& frames,
                            const std::function<std::string(int)>& viewName,
                            const GrowthSettings& settings,
                            const std::function<void(int, int, int)>& report,
                            const AddFrame& add) {
  const auto join = [&](int frame) {
    return add ? add(viewName(frame), frames[frame])
               : addViewAndAdjust(graph, viewName(frame), frames[frame], settings);
  };
  std::vector<int> delayed;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const int frame = static_cast<int>(k);
    const int v = join(frame);
    // A refused frame, or one with any negative result other than -1, is reported but never
    // retried.
    if (v == -1) delayed.push_back(frame);
    report(frame, v, 0);
  }
  // A frame that connects may bring the markers of another: pass again while
  // a pass adds one.
  for (int pass = 1; !delayed.empty(); ++pass) {
    std::vector<int> still;
    for (const int frame : delayed) {
      const int v = join(frame);
      if (v == -1) still.push_back(frame);
      report(frame, v, pass);
    }
    const bool progressed = still.size() < delayed.size();
    delayed.swap(still);
    // Without retry_until_stable only one retry pass runs. With it, passes continue until one
    // joins no frame.
    if (!settings.retry_until_stable || !progressed) break;
  }
  return delayed;
}

// On unknown text the function returns false and leaves start as it was.
bool parseMapStart(const std::string& text, MapStart& start) {
  if (text == "joint") {
    start = MapStart::Joint;
  } else if (text == "incremental") {
    start = MapStart::Incremental;
  } else {
    return false;
  }
  return true;
}

// On unknown text the function returns false and leaves evidence as it was.
bool parseSequenceEvidence(const std::string& text, SequenceEvidence& evidence) {
  if (text == "auto") {
    evidence = SequenceEvidence::Auto;
  } else if (text == "true") {
    evidence = SequenceEvidence::On;
  } else if (text == "false") {
    evidence = SequenceEvidence::Off;
  } else {
    return false;
  }
  return true;
}

// Off, or no views, returns false with no breaks, and On returns true with no breaks. Auto puts a
// break before each view whose origin, or its predecessor's, is unknown, whose source differs, or
// whose number does not rise. It returns true if any view has a known origin. For example, numbers
// 3, 4, 4 from one source give a break at view 2.
bool sequenceOf(SequenceEvidence evidence,
                const std::vector<int>& viewFrames,
                const std::vector<FrameOrigin>& origins,
                std::vector<int>& breaks) {
  breaks.clear();
  if (evidence == SequenceEvidence::Off || viewFrames.empty()) return false;
  if (evidence == SequenceEvidence::On) return true;
  // An origin is unknown when the frame index is out of range or its number is negative.
  const auto originOf = [&](int v) -> const FrameOrigin* {
    const int k = viewFrames[v];
    return k >= 0 && k < static_cast<int>(origins.size()) && origins[k].number >= 0 ? &origins[k]
                                                                                    : nullptr;
  };
  bool any = false;
  for (std::size_t v = 0; v < viewFrames.size(); ++v) {
    const FrameOrigin* here = originOf(static_cast<int>(v));
    if (here != nullptr) any = true;
    if (v == 0) continue;
    const FrameOrigin* before = originOf(static_cast<int>(v) - 1);
    if (here == nullptr || before == nullptr || here->source != before->source ||
        here->number <= before->number) {
      breaks.push_back(static_cast<int>(v));
    }
  }
  return any;
}

namespace {

// The joint start of BatchProcess on an empty graph (see growth.h): the
// views and edges of every frame connected to the fixed marker, their poses
// chosen together, the map adjusted to convergence. Returns the frames that
// did not join, in order.
bool startJointly(CMGraph& graph,
                  std::vector<FrameObservations>& frames,
                  const std::function<std::string(int)>& viewName,
                  const GrowthSettings& settings,
                  const std::vector<FrameOrigin>& origins,
                  const std::function<void(int, int)>& report,
                  std::vector<int>& left) {
  // Markers that share a frame share a component; only the fixed marker's
  // can be placed.
  std::map<std::string, int> ids;
  std::vector<int> parent;
  const auto idOf = [&](const std::string& name) {
    const auto it = ids.find(name);
    if (it != ids.end()) return it->second;
    const int id = static_cast<int>(parent.size());
    ids.emplace(name, id);
    parent.push_back(id);
    return id;
  };
  // Finds a marker's component root, halving the path on the way up so that later lookups take
  // fewer steps.
  const std::function<int(int)> root = [&](int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  // The fixed marker gets an id even when no frame sees it, so the component test below always has
  // a root to compare against.
  const int fixedId = idOf(graph.markers[graph.fixedMarker].name);
  std::vector<char> usable(frames.size(), 0);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    FrameObservations& frame = frames[k];
    prepareObservations(viewName(static_cast<int>(k)), frame);
    bool finite = true;
    for (const MarkerObservation& o : frame) {
      finite = finite && o.pose.allFinite() && o.corners.allFinite();
    }
    // A frame with non-finite values is reported as refused and is neither used nor put into left.
    if (!finite) {
      report(static_cast<int>(k), kRefusedView);
      continue;
    }
    if (frame.empty()) continue;
    usable[k] = 1;
    const int first = root(idOf(frame.front().name));
    // All of the frame's markers are joined into the first marker's component.
    for (const MarkerObservation& o : frame) parent[root(idOf(o.name))] = first;
  }
  std::vector<int> viewFrames;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    exitOnInterrupt();
    const int frame = static_cast<int>(k);
    if (!usable[k]) {
      // A refused frame was reported; an empty one never joins.
      if (frames[k].empty()) left.push_back(frame);
      continue;
    }
    // Frames outside the fixed marker's component cannot be placed: they go into left and are
    // reported with -1.
    if (root(idOf(frames[k].front().name)) != root(fixedId)) {
      left.push_back(frame);
      report(frame, -1);
      continue;
    }
    // Views and new markers start at zero with identity weights; jointStart chooses their poses.
    const int v = graph.newView(viewName(frame), Pose6::Zero(), Matrix6::Identity());
    for (const MarkerObservation& o : frames[k]) {
      auto it = graph.markerIndex.find(o.name);
      const int m = it != graph.markerIndex.end()
                        ? it->second
                        : graph.newMarker(o.name, Pose6::Zero(), Matrix6::Identity());
      graph.newEdge(v, m, o.corners);
    }
    viewFrames.push_back(frame);
    report(frame, v);
  }
  // When no frame reaches the fixed marker, the start still counts as done, and every frame is
  // left over.
  if (graph.views.empty()) return true;

  JointStartOptions options;
  options.sequence =
      sequenceOf(settings.sequence_evidence, viewFrames, origins, options.sequenceBreaks);
  JointStartReport started;
  // A false result makes BatchProcess restore the graph as it was before the joint start.
  if (!jointStart(graph, options, &started)) return false;
  if (graph.settings.verbose && gLogLevel >= 2) {
    klog::printLine(
        "--------------------joint start: %d markers and %d views placed together, %d of %zu "
        "detections ambiguous, corner noise %.2f px%s\n",
        started.placedMarkers, started.placedViews, started.ambiguousEdges, graph.edges.size(),
        started.noisePx, options.sequence ? ", frames in sequence" : "");
  }
  exitOnInterrupt();
  wholeAdjustment(graph, WholeAdjustment::Converged, settings);
  graph.growth.viewsAtLastGlobal = graph.views.size();
  return true;
}

}  // namespace

void BatchProcess(CMGraph& graph,
                  const CameraModel& cameraModel,
                  std::vector<FrameObservations>& frames,
                  const GrowthSettings& settings,
                  const std::vector<FrameOrigin>& origins) {
  graph.settings.camera = cameraModel;
  if (graph.fixedMarker < 0)
    graph.addFixedMarker(settings.fixed_marker_name, settings.p_ang, settings.p_pos);
  // View names continue from the graph's next view number, so a second batch does not reuse names.
  const int firstNumber = graph.nextViewNumber();
  const auto viewName = [firstNumber](int frame) {
    return "v" + std::to_string(firstNumber + frame);
  };

  const auto progress = [&graph](const char* what, int k) {
    if (graph.settings.verbose && gLogLevel >= 2) printGrowthLine(graph, what, k);
  };
  const auto refused = [](int k) {
    klog::warn("CMGraph::BatchProcess", "frame ", k,
               " refused: its poses or corners are not finite, or too large to use");
  };

  // A long run says every few seconds how far it is and how long the rest
  // will take at the pace so far.
  const auto start = std::chrono::steady_clock::now();
  auto nextReport = start + kProgressInterval;
  const auto reportProgress = [&](std::size_t done) {
    if (!graph.settings.verbose || gLogLevel < 2) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextReport) return;
    nextReport = now + kProgressInterval;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // done is at least 1 here, because frame + 1 is passed. For example, 20 of 100 frames in 10 s
    // leaves about 40 s.
    const double left =
        elapsed / static_cast<double>(done) * static_cast<double>(frames.size() - done);
    klog::printLine(
        "progress: %zu of %zu frames, %zu views, %zu markers, %.0f s, about %.0f s left\n", done,
        frames.size(), graph.views.size(), graph.markers.size(), elapsed, left);
  };

  // An empty map starts jointly; should no detection give a pose, it grows
  // frame by frame after all.
  std::vector<int> left;
  // A joint start needs an empty graph with pose ambiguity on; otherwise the map grows frame by
  // frame.
  bool joint =
      settings.map_start == MapStart::Joint && graph.settings.pose_ambiguity && graph.views.empty();
  if (joint) {
    // The copy lets a failed joint start drop the views, markers and edges it has already added.
    const CMGraph empty = graph;
    joint = startJointly(
        graph, frames, viewName, settings, origins,
        [&](int frame, int v) {
          if (v == kRefusedView) {
            refused(frame);
          } else if (v >= 0) {
            progress("added view", frame);
          }
        },
        left);
    if (!joint) graph = empty;
  }
  if (joint) {
    for (const int frame : left) {
      if (gLogLevel >= 2) {
        klog::printLine("view %d is not connected to the current graph, ignored!\n", frame);
      }
    }
  } else {
    // A frame that saw only markers introduced later may connect on a retry.
    const std::vector<int> left =
        joinFrames(graph, frames, viewName, settings, [&](int frame, int v, int pass) {
          exitOnInterrupt();
          if (v == kRefusedView) {
            refused(frame);
          } else if (pass == 0) {
            if (v < 0) {
              if (graph.settings.verbose && gLogLevel >= 2)
                klog::printLine("--------------------delayed view %d\n", frame);
            } else {
              progress("added view", frame);
            }
            // Only the first pass counts toward progress, so done never exceeds the number of
            // frames.
            reportProgress(static_cast<std::size_t>(frame) + 1);
          } else if (v >= 0) {
            progress("added delayed view", frame);
          } else if (!settings.retry_until_stable && gLogLevel >= 2) {
            // One pass reports as it goes, as it always did.
            klog::printLine("view %d is not connected to the current graph, ignored!\n", frame);
          }
        });
    if (settings.retry_until_stable) {
      for (const int frame : left) {
        if (gLogLevel >= 2) {
          klog::printLine("view %d is not connected to the current graph, ignored!\n", frame);
        }
      }
    }
  }

  // Markers still waiting are placed after all frames. The short adjustment is skipped when
  // finalAdjustment is about to run anyway.
  if (!graph.growth.waitingMarkers.empty()) {
    placeWaitingMarkers(graph);
    if (!settings.do_covariance_estimation) {
      globalBA(graph, settings.sigma_u, settings.max_iter_per_opt, GrowthSettings::kHuberParameter,
               GrowthSettings::kFunctionTolerance, false);
    }
  }
  if (settings.do_covariance_estimation) {
    ScopedTimer timer("[BatchProcess.optimizePose covariance]", 1000);
    // Covariance estimation goes through finalAdjustment, with 1 as the iteration count used when
    // final_max_iter is not positive.
    finalAdjustment(graph, settings, 1);
    if (graph.settings.verbose && gLogLevel >= 2) {
      klog::printLine("========================compute all covariance\n");
    }
  }
}

// Builds a jointly started copy with the fixed marker back at its prior, and adjusts both the copy
// and graph itself to convergence. graph is replaced only when the copy's robust reprojection cost
// is strictly lower. graph stays adjusted even when the copy loses.
bool startAgainJointly(CMGraph& graph,
                       const GrowthSettings& settings,
                       const std::atomic<bool>* stop,
                       std::pair<double, double>* costs) {
  if (graph.fixedMarker < 0 || graph.views.empty() || !graph.settings.pose_ambiguity) return false;
  const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  CMGraph restarted = graph;
  restarted.markers[restarted.fixedMarker].pose = restarted.prior.pose;
  JointStartOptions options;
  options.stop = stop;
  if (!jointStart(restarted, options)) return false;
  wholeAdjustment(restarted, WholeAdjustment::Converged, settings, stop);
  // A stop request returns false. The copy is dropped, but graph may already be partly adjusted.
  if (stopped()) return false;
  wholeAdjustment(graph, WholeAdjustment::Converged, settings, stop);
  if (stopped()) return false;
  const double before = robustReprojectionCost(graph, GrowthSettings::kHuberParameter);
  const double after = robustReprojectionCost(restarted, GrowthSettings::kHuberParameter);
  // Both costs are reported even when the restart is rejected.
  if (costs != nullptr) *costs = {before, after};
  // A NaN cost rejects the restart.
  if (!(after < before)) return false;
  graph = std::move(restarted);
  return true;
}

bool restartJointly(CMGraph& graph, const GrowthSettings& settings) {
  if (graph.fixedMarker < 0 || graph.views.empty() || !graph.settings.pose_ambiguity) return false;
  // Waiting markers are placed first, so the compared copy and the current map both contain them.
  placeWaitingMarkers(graph);
  std::pair<double, double> costs;
  if (!startAgainJointly(graph, settings, nullptr, &costs)) return false;
  if (graph.settings.verbose && gLogLevel >= 2) {
    klog::printLine(
        "--------------------map started again jointly: its corners fit better (cost %.4g, was "
        "%.4g)\n",
        costs.second, costs.first);
  }
  return true;
}

// Waiting markers are placed first. A final_max_iter of 0 or less runs only shortIterations with
// the ordinary tolerance; otherwise final_max_iter runs with the final tolerance.
bool finalAdjustment(CMGraph& graph, const GrowthSettings& settings, int shortIterations) {
  placeWaitingMarkers(graph);
  if (settings.final_max_iter <= 0) {
    return globalBA(graph, settings.sigma_u, shortIterations, GrowthSettings::kHuberParameter,
                    GrowthSettings::kFunctionTolerance, true);
  }
  return globalBA(graph, settings.sigma_u, settings.final_max_iter, GrowthSettings::kHuberParameter,
                  GrowthSettings::kFinalFunctionTolerance, true);
}

}  // namespace cmg
