// A frame joins the map as a view: placed by its known markers, with both
// planar poses of every detection in mind; new markers wait until a sighting
// tells their poses apart (see addView in growth.h).
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "graph/adjustment.h"
#include "graph/growth.h"
#include "graph/planar_pose.h"

namespace cmg {

namespace {

// Two poses of a marker this far apart (radians) lie in different basins:
// the mirror image of an oblique marker is turned by about twice its angle
// off the line of sight, while the candidates of one basin from different
// views scatter by the noise.
constexpr double kOtherBasinAngle = 30 * M_PI / 180;

// One pose wins over another when it explains the corners better by this
// many times sigma_u squared (a likelihood ratio of e^4).
constexpr double kEvidenceSigma2 = 8;

// Angle (radians) between the rotations of two poses.
double poseAngle(const Pose6& a, const Pose6& b) {
  const Eigen::Matrix3d difference =
      rotationFromVector(a.head<3>()) * rotationFromVector(b.head<3>()).transpose();
  return std::acos(std::clamp((difference.trace() - 1) / 2, -1.0, 1.0));
}

// Places a waiting marker and connects its sightings; -1 when none of
// its candidates is finite (the sightings are then dropped).
// With ambiguity_evidence (settings given), a marker whose sightings do
// not tell its basins apart is noted in growth.doubtfulMarkers with the
// best pose of its other basin.
int placeWaitingMarker(CMGraph& graph,
                       const std::string& name,
                       const GrowthSettings* settings = nullptr);
// With ambiguity_evidence: a view placed by one doubtful marker alone, whose
// own sighting tells the marker's two poses apart, lands metres from the
// view added last when the marker sits in the wrong basin, and next to it
// when it sits in the right one: the marker (and the views placed by it
// alone) then move to its other basin. Returns whether it moved.
bool turnDoubtfulMarker(CMGraph& graph,
                        int v,
                        int m,
                        const std::array<Pose6, 2>& candidates,
                        const Corners& corners,
                        double halfSize,
                        double sigma_u);
// Places marker m again by the candidate of its sightings that explains
// all of them best, when it rests on two to five views.
void replaceByBestSighting(CMGraph& graph, int m);
bool tellsPosesApart(const CameraModel& camera, double halfSize, const WaitingSighting& sighting);
using WaitingList = std::vector<WaitingSighting, Eigen::aligned_allocator<WaitingSighting>>;
// The two basins of a waiting marker: the candidate, of any sighting, that
// explains all its sightings (from the views that hold them) best, and the
// best one turned by more than kOtherBasinAngle from it, with their capped
// squared corner errors (other is infinite when every candidate lies in
// one basin).
struct Basins {
  Pose6 best = Pose6::Constant(std::numeric_limits<double>::quiet_NaN());
  Pose6 other = Pose6::Constant(std::numeric_limits<double>::quiet_NaN());
  double bestScore = std::numeric_limits<double>::infinity();
  double otherScore = std::numeric_limits<double>::infinity();
  // Whether the sightings tell them apart against corner noise of sigma_u.
  bool toldApart(double sigma_u) const;
};
// The capped squared corner error of every sighting of a marker placed at
// world_from_marker.
double sightingsScore(const CMGraph& graph,
                      double halfSize,
                      const WaitingList& sightings,
                      const Eigen::Matrix4d& world_from_marker) {
  double score = 0;
  for (const WaitingSighting& other : sightings) {
    const Pose6 camera_from_marker =
        matrixToPose(inversePoseMatrix(graph.views[other.view].pose) * world_from_marker);
    const double error =
        cornerSquaredError(graph.settings.camera, halfSize, camera_from_marker, other.corners);
    score += std::isfinite(error) ? std::min(error, kCappedSquaredError) : kCappedSquaredError;
  }
  return score;
}

Basins basinsOf(const CMGraph& graph, double halfSize, const WaitingList& sightings);

}  // namespace

void prepareObservations(const std::string& name, FrameObservations& observations) {
  // One marker is in one place: a second observation of the same name in a
  // frame (a misread code, a tag printed twice) is dropped, the first kept.
  for (std::size_t i = 0; i < observations.size(); ++i) {
    for (std::size_t j = i + 1; j < observations.size();) {
      if (observations[j].name == observations[i].name) {
        klog::warn("CMGraph::addView", "frame ", name, ": marker ", observations[j].name,
                   " is seen more than once; the first observation is kept");
        observations.erase(observations.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
  // The marker that is largest in the image gives the best initial pose.
  std::sort(observations.begin(), observations.end(),
            [](const MarkerObservation& a, const MarkerObservation& b) {
              return quadPerimeter(a.corners) > quadPerimeter(b.corners);
            });
}

int addView(CMGraph& graph,
            const std::string& name,
            FrameObservations& observations,
            bool addNewMarkers,
            const GrowthSettings* settings) {
  const bool weighEvidence = settings != nullptr && settings->ambiguity_evidence;
  prepareObservations(name, observations);
  std::vector<double> halfSizes;
  halfSizes.reserve(observations.size());
  for (const MarkerObservation& o : observations) {
    if (!o.pose.allFinite() || !o.corners.allFinite()) return kRefusedView;
    halfSizes.push_back(graph.halfSizeOf(o.name));
  }
  // Look every name up before creating any marker, so that a marker created
  // by this frame never serves as its own anchor.
  std::vector<int> known(observations.size(), -1);
  int anchor = -1;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto it = graph.markerIndex.find(observations[i].name);
    if (it != graph.markerIndex.end()) {
      known[i] = it->second;
      if (anchor < 0) anchor = static_cast<int>(i);
    }
  }
  if (anchor < 0 && graph.settings.pose_ambiguity && addNewMarkers) {
    // A frame that sees only markers still waiting for a clear sighting
    // places them now rather than stay unconnected.
    for (std::size_t i = 0; i < observations.size(); ++i) {
      if (graph.growth.waitingMarkers.count(observations[i].name) == 0) continue;
      known[i] = placeWaitingMarker(graph, observations[i].name, settings);
      if (known[i] >= 0 && anchor < 0) anchor = static_cast<int>(i);
    }
  }
  if (anchor < 0) return -1;

  // world_from_camera = world_from_marker * (camera_from_marker)^-1
  const Eigen::Matrix4d world_from_camera = poseToMatrix(graph.markers[known[anchor]].pose) *
                                            inversePoseMatrix(observations[anchor].pose);
  std::vector<std::array<Pose6, 2>> candidates;
  if (graph.settings.pose_ambiguity) {
    candidates.reserve(observations.size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
      candidates.push_back(
          observationCandidates(graph.settings.camera, halfSizes[i], observations[i]));
    }
  }
  const Pose6 viewPose = matrixToPose(world_from_camera);

  // Every pose and reprojection residual of the frame is computed before
  // anything is added, so that a frame that cannot be used leaves no trace.
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> markerPoses(observations.size());
  if (!viewPose.allFinite()) return kRefusedView;
  const Eigen::Matrix4d camera_from_world = inversePoseMatrix(viewPose);
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const Eigen::Matrix<double, 3, 4> corners = markerCorners(halfSizes[i]);
    if (known[i] >= 0) {
      markerPoses[i] = graph.markers[known[i]].pose;
    } else if (addNewMarkers) {
      const Pose6& camera_from_marker =
          graph.settings.pose_ambiguity ? candidates[i][0] : observations[i].pose;
      markerPoses[i] = matrixToPose(world_from_camera * poseToMatrix(camera_from_marker));
    } else {
      continue;
    }
    if (!markerPoses[i].allFinite()) return kRefusedView;
    const Eigen::Matrix4d camera_from_marker = camera_from_world * poseToMatrix(markerPoses[i]);
    for (int k = 0; k < 4; ++k) {
      const Eigen::Vector3d Xc = camera_from_marker.topLeftCorner<3, 3>() * corners.col(k) +
                                 camera_from_marker.col(3).head<3>();
      const Eigen::Vector2d r =
          projectPoint(graph.settings.camera, Xc) - observations[i].corners.col(k);
      if (!std::isfinite(r.squaredNorm())) return kRefusedView;
    }
  }

  const int v = graph.newView(name, viewPose, Matrix6::Identity());
  std::vector<int> seen;
  // With the ambiguity in mind, the view is refined on the corners of all
  // its known markers before any new marker is placed from it: one marker's
  // pose, small and oblique, can be off by tens of degrees.
  const bool refine = graph.settings.pose_ambiguity && addNewMarkers;
  for (int pass = refine ? 0 : 1; pass < 2; ++pass) {
    for (std::size_t i = 0; i < observations.size(); ++i) {
      int m = known[i];
      if ((m >= 0) != (pass == 0) && refine) continue;
      if (m < 0) {
        if (!addNewMarkers) continue;
        if (refine) {
          // A new marker is placed once one sighting tells its two poses
          // apart, or once it has a few sightings to choose among; until
          // then it waits, so that no view is located by a coin toss.
          std::vector<WaitingSighting, Eigen::aligned_allocator<WaitingSighting>>& waiting =
              graph.growth.waitingMarkers[observations[i].name];
          waiting.push_back({v, observations[i].corners, candidates[i]});
          if (weighEvidence) {
            // One far, oblique sighting rarely decides at a pixel of noise,
            // but those of the views placed by other markers add up.
            if (waiting.size() < kMaxEvidenceSightings &&
                !basinsOf(graph, halfSizes[i], waiting).toldApart(settings->sigma_u)) {
              continue;
            }
          } else if (waiting.size() < kMaxWaitingSightings &&
                     !tellsPosesApart(graph.settings.camera, halfSizes[i], waiting.back())) {
            continue;
          }
          m = placeWaitingMarker(graph, observations[i].name, settings);
          if (m >= 0) seen.push_back(m);
          continue;
        }
        m = graph.newMarker(observations[i].name, markerPoses[i], Matrix6::Identity());
      }
      const int e = graph.newEdge(v, m, observations[i].corners);
      if (graph.settings.pose_ambiguity) {
        graph.edges[e].hasCandidates = true;
        graph.edges[e].candidates = candidates[i];
        seen.push_back(m);
      }
    }
    if (refine && pass == 0) {
      if (weighEvidence && v > 0) {
        int only = -1, count = 0;
        for (std::size_t i = 0; i < observations.size(); ++i) {
          if (known[i] < 0) continue;
          only = static_cast<int>(i);
          ++count;
        }
        if (count == 1 && graph.growth.doubtfulMarkers.count(known[only]) != 0) {
          turnDoubtfulMarker(graph, v, known[only], candidates[only], observations[only].corners,
                             halfSizes[only], settings->sigma_u);
        }
      }
      // The refinement starts from the pose, among both poses of every
      // known marker, that explains all known markers best: the largest
      // marker can be the one placed in the wrong basin. A refinement that
      // ends worse than its start (a wrong minimum) is not kept.
      const auto knownScore = [&](const Pose6& world_from_camera_pose) {
        const Eigen::Matrix4d camera_from_world = inversePoseMatrix(world_from_camera_pose);
        double sum = 0;
        for (std::size_t i = 0; i < observations.size(); ++i) {
          if (known[i] < 0) continue;
          const Pose6 camera_from_marker =
              matrixToPose(camera_from_world * poseToMatrix(graph.markers[known[i]].pose));
          const double error = cornerSquaredError(graph.settings.camera, halfSizes[i],
                                                  camera_from_marker, observations[i].corners);
          sum += std::isfinite(error) ? std::min(error, kCappedSquaredError) : kCappedSquaredError;
        }
        return sum;
      };
      Pose6 start = graph.views[v].pose;
      double startScore = knownScore(start);
      for (std::size_t i = 0; i < observations.size(); ++i) {
        if (known[i] < 0) continue;
        for (int c = 0; c < 2; ++c) {
          const Pose6 candidate = matrixToPose(poseToMatrix(graph.markers[known[i]].pose) *
                                               inversePoseMatrix(candidates[i][c]));
          const double score = knownScore(candidate);
          if (candidate.allFinite() && score < startScore) {
            start = candidate;
            startScore = score;
          }
        }
      }
      graph.views[v].pose = start;
      const bool wasVerbose = graph.settings.verbose;
      graph.settings.verbose = false;
      optimizeOneViewPose(graph, v, 20, 0.2, GrowthSettings::kHuberParameter,
                          GrowthSettings::kConvergedFunctionTolerance);
      graph.settings.verbose = wasVerbose;
      if (!(knownScore(graph.views[v].pose) <= startScore)) graph.views[v].pose = start;
    }
  }
  // A view only located against the map leaves the map as it was.
  if (addNewMarkers) {
    for (const int m : seen) replaceByBestSighting(graph, m);
  }
  return v;
}

namespace {

// A marker that rests on more views than this keeps its place while it
// explains them well: the adjustment has settled it, and the views it
// carries would move with it.
constexpr std::size_t kMaxSightingsToReplace = 5;

// ...but one whose corners miss by more than this on average (pixels, root
// mean square per corner) sits in the wrong basin: a marker first seen small
// and far fits its early sightings in either pose, and the close views that
// come later cannot turn it round against the robust loss.
constexpr double kPoorFitRmsPx = 1;

// The candidates of a well-sighted marker come from this many of its
// sightings, those where it looks largest, so that the search stays cheap.
constexpr std::size_t kMaxCandidateSightings = 20;

// A well-sighted marker is judged by its latest this many sightings, where a
// misplacement shows first (a loop that closes, a view that drifted), so
// that the cost of a sighting does not grow with the recording.
constexpr std::size_t kMaxScoredSightings = 50;

// How much better a candidate must explain a marker's sightings than its
// current pose for the marker to move.
constexpr double kReplaceRatio = 0.25;
// A marker that fits poorly moves for less: the views it has pulled along
// fit any other pose less well than they would after an adjustment.
constexpr double kPoorFitReplaceRatio = 0.5;

void replaceByBestSighting(CMGraph& graph, int m) {
  GraphNode& marker = graph.markers[m];
  const std::size_t sightings = marker.edgeIds.size();
  if (m == graph.fixedMarker || sightings < 2) return;
  for (const int id : marker.edgeIds) {
    if (!graph.edges[id].hasCandidates) return;
  }
  const std::size_t scored = std::min(sightings, kMaxScoredSightings);
  const double halfSize = graph.halfSizeOf(marker.name);
  const auto score = [&](const Eigen::Matrix4d& world_from_marker) {
    double sum = 0;
    for (std::size_t i = sightings - scored; i < sightings; ++i) {
      const int other = marker.edgeIds[i];
      const Pose6 camera_from_marker = matrixToPose(
          inversePoseMatrix(graph.views[graph.edges[other].view].pose) * world_from_marker);
      const double error = cornerSquaredError(graph.settings.camera, halfSize, camera_from_marker,
                                              graph.edges[other].corners);
      sum += std::isfinite(error) ? std::min(error, kCappedSquaredError) : kCappedSquaredError;
    }
    return sum;
  };
  const double current = score(poseToMatrix(marker.pose));
  if (sightings > kMaxSightingsToReplace &&
      current <= static_cast<double>(scored) * 4 * kPoorFitRmsPx * kPoorFitRmsPx) {
    return;
  }
  std::vector<int> from(marker.edgeIds);
  if (from.size() > kMaxCandidateSightings) {
    const auto larger = [&](int a, int b) {
      return quadPerimeter(graph.edges[a].corners) > quadPerimeter(graph.edges[b].corners);
    };
    std::nth_element(from.begin(), from.begin() + kMaxCandidateSightings, from.end(), larger);
    from.resize(kMaxCandidateSightings);
  }
  // The marker moves only when another candidate explains its sightings
  // clearly better than where it stands: views that drifted a little must
  // not trade a settled marker for its mirror image.
  Pose6 best = marker.pose;
  double bestScore = current;
  for (const int id : from) {
    const Eigen::Matrix4d world_from_camera = poseToMatrix(graph.views[graph.edges[id].view].pose);
    for (int c = 0; c < 2; ++c) {
      const Eigen::Matrix4d world_from_marker =
          world_from_camera * poseToMatrix(graph.edges[id].candidates[c]);
      const double candidate = score(world_from_marker);
      if (candidate < bestScore) {
        bestScore = candidate;
        best = matrixToPose(world_from_marker);
      }
    }
  }
  const double ratio = sightings > kMaxSightingsToReplace ? kPoorFitReplaceRatio : kReplaceRatio;
  if (best.allFinite() && bestScore < ratio * current) marker.pose = best;
}

}  // namespace

namespace {

// A sighting tells the two poses apart when the mirrored one misses the
// corners clearly: four times the squared error of the better one, and by
// more than corner noise could explain.
constexpr double kApartRatio = 4;
constexpr double kApartMarginPx2 = 0.5;

// Poses this close (radians) need no telling apart: a marker seen nearly
// head-on, where either places it well enough for the adjustment.
constexpr double kSamePoseAngle = 15 * M_PI / 180;

bool tellsPosesApart(const CameraModel& camera, double halfSize, const WaitingSighting& sighting) {
  const Eigen::Matrix3d difference =
      rotationFromVector(sighting.candidates[0].head<3>()) *
      rotationFromVector(sighting.candidates[1].head<3>()).transpose();
  const double cosine = std::clamp((difference.trace() - 1) / 2, -1.0, 1.0);
  if (std::acos(cosine) < kSamePoseAngle) return true;
  double error[2];
  for (int c = 0; c < 2; ++c) {
    error[c] = cornerSquaredError(camera, halfSize, sighting.candidates[c], sighting.corners);
  }
  const double lower = std::min(error[0], error[1]);
  const double higher = std::max(error[0], error[1]);
  return std::isfinite(lower) && higher >= kApartRatio * lower && higher - lower > kApartMarginPx2;
}

Basins basinsOf(const CMGraph& graph, double halfSize, const WaitingList& sightings) {
  // Every candidate of every sighting, scored over all sightings.
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> poses;
  std::vector<double> scores;
  poses.reserve(2 * sightings.size());
  scores.reserve(2 * sightings.size());
  for (const WaitingSighting& from : sightings) {
    const Eigen::Matrix4d world_from_camera = poseToMatrix(graph.views[from.view].pose);
    for (int c = 0; c < 2; ++c) {
      const Eigen::Matrix4d world_from_marker =
          world_from_camera * poseToMatrix(from.candidates[c]);
      if (!world_from_marker.allFinite()) continue;
      const double score = sightingsScore(graph, halfSize, sightings, world_from_marker);
      poses.push_back(matrixToPose(world_from_marker));
      scores.push_back(score);
    }
  }
  Basins basins;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    if (scores[k] < basins.bestScore) {
      basins.bestScore = scores[k];
      basins.best = poses[k];
    }
  }
  for (std::size_t k = 0; k < poses.size(); ++k) {
    if (scores[k] < basins.otherScore && poseAngle(poses[k], basins.best) > kOtherBasinAngle) {
      basins.otherScore = scores[k];
      basins.other = poses[k];
    }
  }
  return basins;
}

bool Basins::toldApart(double sigma_u) const {
  return otherScore - bestScore > kEvidenceSigma2 * sigma_u * sigma_u;
}

}  // namespace

namespace {

int placeWaitingMarker(CMGraph& graph, const std::string& name, const GrowthSettings* settings) {
  const auto it = graph.growth.waitingMarkers.find(name);
  if (it == graph.growth.waitingMarkers.end()) return -1;
  const auto sightings = std::move(it->second);
  graph.growth.waitingMarkers.erase(it);
  const double halfSize = graph.halfSizeOf(name);
  if (settings != nullptr && settings->ambiguity_evidence) {
    const Basins basins = basinsOf(graph, halfSize, sightings);
    if (!basins.best.allFinite()) return -1;
    const int m = graph.newMarker(name, basins.best, Matrix6::Identity());
    for (const WaitingSighting& sighting : sightings) {
      const int e = graph.newEdge(sighting.view, m, sighting.corners);
      graph.edges[e].hasCandidates = true;
      graph.edges[e].candidates = sighting.candidates;
    }
    if (!basins.toldApart(settings->sigma_u) && basins.other.allFinite())
      graph.growth.doubtfulMarkers[m] = basins.other;
    return m;
  }
  // The candidate, of any sighting, that explains all of them best.
  Pose6 best = Pose6::Constant(std::numeric_limits<double>::quiet_NaN());
  double bestScore = std::numeric_limits<double>::infinity();
  for (const WaitingSighting& from : sightings) {
    const Eigen::Matrix4d world_from_camera = poseToMatrix(graph.views[from.view].pose);
    for (int c = 0; c < 2; ++c) {
      const Eigen::Matrix4d world_from_marker =
          world_from_camera * poseToMatrix(from.candidates[c]);
      const double score = sightingsScore(graph, halfSize, sightings, world_from_marker);
      if (score < bestScore) {
        bestScore = score;
        best = matrixToPose(world_from_marker);
      }
    }
  }
  if (!best.allFinite()) return -1;
  const int m = graph.newMarker(name, best, Matrix6::Identity());
  for (const WaitingSighting& sighting : sightings) {
    const int e = graph.newEdge(sighting.view, m, sighting.corners);
    graph.edges[e].hasCandidates = true;
    graph.edges[e].candidates = sighting.candidates;
  }
  return m;
}

}  // namespace

namespace {

// The view placed by a doubtful marker's other basin must land this much
// nearer the view added last than by its current one.
constexpr double kTurnDistanceRatio = 0.25;

bool turnDoubtfulMarker(CMGraph& graph,
                        int v,
                        int m,
                        const std::array<Pose6, 2>& candidates,
                        const Corners& corners,
                        double halfSize,
                        double sigma_u) {
  const auto doubt = graph.growth.doubtfulMarkers.find(m);
  if (doubt == graph.growth.doubtfulMarkers.end()) return false;
  double error[2];
  for (int c = 0; c < 2; ++c)
    error[c] = cornerSquaredError(graph.settings.camera, halfSize, candidates[c], corners);
  if (!(std::abs(error[0] - error[1]) > kEvidenceSigma2 * sigma_u * sigma_u)) return false;
  const Pose6& seen = candidates[error[0] <= error[1] ? 0 : 1];
  const Eigen::Vector3d last = graph.views[v - 1].pose.tail<3>();
  const Pose6 other = doubt->second;
  const auto distance = [&](const Pose6& world_from_marker) {
    const Eigen::Matrix4d world_from_camera =
        poseToMatrix(world_from_marker) * inversePoseMatrix(seen);
    return (world_from_camera.col(3).head<3>() - last).norm();
  };
  const double here = distance(graph.markers[m].pose);
  const double there = distance(other);
  if (!(there < kTurnDistanceRatio * here)) return false;
  graph.growth.doubtfulMarkers.erase(doubt);
  graph.markers[m].pose = other;
  // The views placed by this marker alone followed it into the wrong basin:
  // each takes the place its own candidates give in the other one, the
  // nearer of the two to where it stood.
  for (const int id : graph.markers[m].edgeIds) {
    const int u = static_cast<int>(graph.edges[id].view);
    if (u == v || graph.views[u].edgeIds.size() != 1 || !graph.edges[id].hasCandidates) continue;
    const Eigen::Vector3d stood = graph.views[u].pose.tail<3>();
    Pose6 best = graph.views[u].pose;
    double nearest = std::numeric_limits<double>::infinity();
    for (const Pose6& candidate : graph.edges[id].candidates) {
      const Pose6 place = matrixToPose(poseToMatrix(other) * inversePoseMatrix(candidate));
      const double d = (place.tail<3>() - stood).norm();
      if (place.allFinite() && d < nearest) {
        nearest = d;
        best = place;
      }
    }
    graph.views[u].pose = best;
  }
  return true;
}

}  // namespace

void placeWaitingMarkers(CMGraph& graph) {
  while (!graph.growth.waitingMarkers.empty())
    placeWaitingMarker(graph, graph.growth.waitingMarkers.begin()->first);
}

bool locateView(CMGraph& graph,
                FrameObservations& observations,
                GraphNode& result,
                double sigma_u,
                int maxIterations,
                double huberParameter,
                double functionTolerance) {
  const std::size_t edgeCount = graph.edges.size();
  const int v = addView(graph, "vNow", observations, false);
  if (v < 0) return false;  // nothing known, or a frame that cannot be used
  const bool ok =
      optimizeOneViewPose(graph, v, maxIterations, sigma_u, huberParameter, functionTolerance);
  result = graph.views[v];

  // Undo the temporary view. Its edges are the newest, so they are normally
  // the last entry of each marker's list.
  for (const int id : graph.views[v].edgeIds) {
    std::vector<int>& ids = graph.markers[graph.edges[id].marker].edgeIds;
    if (!ids.empty() && ids.back() == id) {
      ids.pop_back();
    } else {
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
  }
  graph.edges.resize(edgeCount);
  graph.views.pop_back();
  return ok;
}

}  // namespace cmg
