#include "graph/background_adjuster.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "graph/growth.h"
#include "graph/marker_checks.h"

namespace cmg {

namespace {

// The frame loop shows the camera; the worker only makes the map better
// sooner. On a machine whose cores are all busy the worker gives way to the
// loop. On Linux a thread has a nice value of its own.
constexpr int kWorkerNiceness = 10;

void lowerThisThreadsPriority() {
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) setpriority(PRIO_PROCESS, thread, std::min(now + kWorkerNiceness, 19));
}

using Matrix4List = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

// Moves the nodes of `nodes` that have a motion; an old node untouched since
// the copy takes its adjusted pose as it is, without a round trip through
// matrices.
void applyMotions(std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>>& nodes,
                  const PoseList& before,
                  const std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>>& adjusted,
                  const Matrix4List& motion,
                  const std::vector<char>& moved) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!moved[i]) continue;
    if (i < before.size() && nodes[i].pose == before[i]) {
      nodes[i].pose = adjusted[i].pose;
      continue;
    }
    const Pose6 pose = matrixToPose(motion[i] * poseToMatrix(nodes[i].pose));
    if (pose.allFinite()) nodes[i].pose = pose;
  }
}

}  // namespace

void takeInAdjustment(CMGraph& graph,
                      const PoseList& viewsBefore,
                      const PoseList& markersBefore,
                      const CMGraph& adjusted) {
  const std::size_t oldViews = viewsBefore.size(), oldMarkers = markersBefore.size();
  if (graph.views.size() < oldViews || graph.markers.size() < oldMarkers ||
      adjusted.views.size() != oldViews || adjusted.markers.size() != oldMarkers) {
    return;
  }
  Matrix4List viewMotion(graph.views.size()), markerMotion(graph.markers.size());
  std::vector<char> viewMoved(graph.views.size(), 0), markerMoved(graph.markers.size(), 0);
  for (std::size_t v = 0; v < oldViews; ++v) {
    viewMotion[v] = poseToMatrix(adjusted.views[v].pose) * inversePoseMatrix(viewsBefore[v]);
    viewMoved[v] = 1;
  }
  for (std::size_t m = 0; m < oldMarkers; ++m) {
    markerMotion[m] = poseToMatrix(adjusted.markers[m].pose) * inversePoseMatrix(markersBefore[m]);
    markerMoved[m] = 1;
  }
  // A new view was placed by a marker it sees, which was placed before it;
  // a new marker by a view that saw it. Passes in the order of addition
  // reach nearly all of them at the first go; a view that saw only markers
  // placed after it (a waiting marker) is reached by a later pass.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t v = oldViews; v < graph.views.size(); ++v) {
      if (viewMoved[v]) continue;
      for (const int id : graph.views[v].edgeIds) {
        const int m = graph.edges[id].marker;
        if (!markerMoved[m]) continue;
        viewMotion[v] = markerMotion[m];
        viewMoved[v] = progress = true;
        break;
      }
    }
    for (std::size_t m = oldMarkers; m < graph.markers.size(); ++m) {
      if (markerMoved[m]) continue;
      for (const int id : graph.markers[m].edgeIds) {
        const std::size_t v = graph.edges[id].view;
        if (!viewMoved[v]) continue;
        markerMotion[m] = viewMotion[v];
        markerMoved[m] = progress = true;
        break;
      }
    }
  }
  applyMotions(graph.views, viewsBefore, adjusted.views, viewMotion, viewMoved);
  applyMotions(graph.markers, markersBefore, adjusted.markers, markerMotion, markerMoved);
}

BackgroundAdjuster::~BackgroundAdjuster() {
  if (!job_) return;
  job_->stop.store(true, std::memory_order_relaxed);
  job_->thread.join();
}

void BackgroundAdjuster::update(CMGraph& graph) {
  if (job_ && job_->done.load(std::memory_order_acquire)) takeIn(graph);
  if (!job_ && graph.growth.dueAdjustment != WholeAdjustment::None) start(graph);
}

void BackgroundAdjuster::finish(CMGraph& graph) {
  if (job_) takeIn(graph);
  const WholeAdjustment due = std::exchange(graph.growth.dueAdjustment, WholeAdjustment::None);
  cmg::wholeAdjustment(graph, due, settings_);
}

void BackgroundAdjuster::start(CMGraph& graph) {
  auto job = std::make_unique<Job>();
  job->kind = std::exchange(graph.growth.dueAdjustment, WholeAdjustment::None);
  job->wholeMapMoves = graph.growth.wholeMapMoves;
  job->graph = graph;
  // The worker is silent: its progress lines would interleave with the
  // frame loop's.
  job->graph.settings.verbose = false;
  job->graph.growth.deferWholeAdjustments = false;
  job->viewsBefore.reserve(graph.views.size());
  for (const GraphNode& view : graph.views) job->viewsBefore.push_back(view.pose);
  job->markersBefore.reserve(graph.markers.size());
  for (const GraphNode& marker : graph.markers) job->markersBefore.push_back(marker.pose);
  job->mayStartJointly = settings_.map_start == MapStart::Joint && graph.settings.pose_ambiguity &&
                         (jointTriedAt_ == 0 || 2 * graph.views.size() >= 3 * jointTriedAt_);
  Job* worker = job.get();
  const GrowthSettings settings = settings_;
  job->thread = std::thread([worker, settings] {
    lowerThisThreadsPriority();
    cmg::wholeAdjustment(worker->graph, worker->kind, settings, &worker->stop);
    if (worker->mayStartJointly && !worker->stop.load(std::memory_order_relaxed) &&
        checkFold(worker->graph).folded()) {
      worker->triedJointly = true;
      worker->startedJointly =
          startAgainJointly(worker->graph, settings, &worker->stop, &worker->costs);
    }
    worker->done.store(true, std::memory_order_release);
  });
  job_ = std::move(job);
  ++started_;
}

void BackgroundAdjuster::takeIn(CMGraph& graph) {
  job_->thread.join();
  if (job_->triedJointly) {
    ++jointTries_;
    jointTriedAt_ = job_->viewsBefore.size();
  }
  // The map turned as a whole since the copy (onto its fixed marker, which
  // was adjusted to convergence then): the copy's motions no longer apply.
  if (job_->wholeMapMoves != graph.growth.wholeMapMoves) {
    job_.reset();
    return;
  }
  takeInAdjustment(graph, job_->viewsBefore, job_->markersBefore, job_->graph);
  if (job_->startedJointly) {
    ++jointStarts_;
    if (graph.settings.verbose && gLogLevel >= 2) {
      klog::printLine(
          "--------------------map folded, started again jointly beside the frame loop: its "
          "corners fit better (cost %.4g, was %.4g)\n",
          job_->costs.second, job_->costs.first);
    }
  }
  job_.reset();
  ++takenIn_;
}

}  // namespace cmg
