// The graph model: records, pose and camera operations, growth, batch driver
// and state output. The solver calls live in cm_graph_optimize.cpp.
#include "graph/cm_graph.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

#include "base/log.h"
#include "graph/graph_print.h"
#include "graph/planar_pose.h"

namespace cmg {

// --- free pose and camera operations ----------------------------------------

Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& w) {
  const double theta = w.norm();
  if (theta > 10 * std::numeric_limits<double>::epsilon()) {
    const Eigen::Vector3d a = w / theta;
    Eigen::Matrix3d a_cross;
    a_cross << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
    return std::cos(theta) * Eigen::Matrix3d::Identity() + std::sin(theta) * a_cross +
           (1 - std::cos(theta)) * a * a.transpose();
  }
  return Eigen::Matrix3d::Identity();
}

Eigen::Matrix4d poseToMatrix(const Pose6& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = rotationFromVector(pose.head<3>());
  T.topRightCorner<3, 1>() = pose.tail<3>();
  return T;
}

Eigen::Matrix4d inversePoseMatrix(const Pose6& pose) {
  const Eigen::Matrix3d Rt = rotationFromVector(pose.head<3>()).transpose();
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Rt;
  T.topRightCorner<3, 1>() = -Rt * pose.tail<3>();
  return T;
}

Pose6 matrixToPose(const Eigen::Matrix4d& T) {
  const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
  const Eigen::Quaterniond q(R);
  double n = q.vec().norm();
  if (n < std::numeric_limits<double>::epsilon()) n = q.vec().stableNorm();
  Pose6 pose;
  // The angle is deliberately not folded into [0, pi]: a quaternion with a
  // negative scalar part gives an angle above pi about the vector part.
  if (n > 0) {
    pose.head<3>() = 2 * std::atan2(n, q.w()) * q.vec() / n;
  } else {
    pose.head<3>().setZero();
  }
  pose.tail<3>() = T.topRightCorner<3, 1>();
  return pose;
}

Eigen::Vector3d transformPoint(const Pose6& pose, const Eigen::Vector3d& X) {
  return rotationFromVector(pose.head<3>()) * X + pose.tail<3>();
}

Eigen::Vector2d projectPoint(const CameraModel& camera, const Eigen::Vector3d& Xc) {
  const double x = Xc.x() / Xc.z();
  const double y = Xc.y() / Xc.z();
  const std::array<double, 9> c = camera.coefficients();
  Eigen::Vector2d uv;
  projectNormalised(c.data(), x, y, uv.x(), uv.y());
  return uv;
}

Eigen::Vector2d normalisedPoint(const CameraModel& camera, const Eigen::Vector2d& pixel) {
  const Eigen::Vector2d distorted((pixel.x() - camera.cx) / camera.fx,
                                  (pixel.y() - camera.cy) / camera.fy);
  Eigen::Vector2d x = distorted;
  if (!camera.distorted()) return x;
  const double k1 = camera.k1, k2 = camera.k2, p1 = camera.p1, p2 = camera.p2, k3 = camera.k3;
  if (p1 == 0 && p2 == 0 && k3 == 0) {
    for (int i = 0; i < 20; ++i) {
      const double r2 = x.squaredNorm();
      x = distorted / (1 + r2 * (k1 + k2 * r2));
    }
    return x;
  }
  // Newton's method on distort(x) = distorted, with the Jacobian of the
  // model of projectNormalised (before the focal lengths).
  const auto miss = [&](const Eigen::Vector2d& p, double r2, double d) {
    const double xy = p.x() * p.y();
    return Eigen::Vector2d(p.x() * d + 2 * p1 * xy + p2 * (r2 + 2 * p.x() * p.x()) - distorted.x(),
                           p.y() * d + p1 * (r2 + 2 * p.y() * p.y()) + 2 * p2 * xy - distorted.y());
  };
  for (int i = 0; i < 50; ++i) {
    const double r2 = x.squaredNorm();
    const double d = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double dd = k1 + r2 * (2 * k2 + 3 * k3 * r2);  // d(d)/d(r^2)
    const double xy = x.x() * x.y();
    Eigen::Matrix2d J;
    J << d + 2 * x.x() * x.x() * dd + 2 * p1 * x.y() + 6 * p2 * x.x(),
        2 * xy * dd + 2 * p1 * x.x() + 2 * p2 * x.y(),
        2 * xy * dd + 2 * p1 * x.x() + 2 * p2 * x.y(),
        d + 2 * x.y() * x.y() * dd + 6 * p1 * x.y() + 2 * p2 * x.x();
    const Eigen::Vector2d step = J.inverse() * miss(x, r2, d);
    if (!step.allFinite()) break;
    x -= step;
    if (step.squaredNorm() <= 1e-32 * (1 + x.squaredNorm())) break;
  }
  const double r2 = x.squaredNorm();
  const double d = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
  // A root beyond the radius where the radial model folds back (r d(r)
  // stops growing: 1 + 3 k1 r^2 + 5 k2 r^4 + 7 k3 r^6 <= 0 on the way out)
  // is no point the lens sees, nor is no root at all.
  bool folded = false;
  for (int i = 1; i <= 32 && !folded; ++i) {
    const double s = r2 * i / 32;
    folded = !(1 + s * (3 * k1 + s * (5 * k2 + s * 7 * k3)) > 0);
  }
  if (folded || !(miss(x, r2, d).norm() <= 1e-9 * (1 + distorted.norm()))) {
    x.setConstant(std::numeric_limits<double>::quiet_NaN());
  }
  return x;
}

Eigen::Matrix<double, 3, 4> markerCorners(double s) {
  Eigen::Matrix<double, 3, 4> corners;
  corners << -s, s, s, -s,  //
      -s, -s, s, s,         //
      0, 0, 0, 0;
  return corners;
}

double quadPerimeter(const Corners& corners) {
  double sum = 0;
  for (int i = 0; i < 4; ++i) sum += (corners.col(i) - corners.col((i + 1) % 4)).norm();
  return sum;
}

// --- model -------------------------------------------------------------------

void CMGraph::printConfig() const {
  // Eigen's default matrix format: stream precision, one blank between
  // values, every value right-aligned to the widest.
  const Eigen::RowVector4d k(camera.fx, camera.fy, camera.cx, camera.cy);
  klog::always("-------------------");
  klog::always("calib:");
  klog::always("k=", k);
  // The three terms of real lenses are shown when a camera has them.
  if (camera.p1 != 0 || camera.p2 != 0 || camera.k3 != 0) {
    Eigen::Matrix<double, 1, 5> d;
    d << camera.k1, camera.k2, camera.p1, camera.p2, camera.k3;
    klog::always("d=", d);
  } else {
    klog::always("d=", Eigen::RowVector2d(camera.k1, camera.k2));
  }
  klog::always("");
  klog::always("marker_half_size=", marker_half_size);
  if (!markerSizes.empty()) {
    const auto count = [](std::size_t n, const char* one, const char* more) {
      return std::to_string(n) + " " + (n == 1 ? one : more);
    };
    klog::always("marker_sizes=", count(markerSizes.halfSizes.size(), "marker", "markers"), ", ",
                 count(markerSizes.familyHalfSizes.size(), "family", "families"));
  }
  klog::always("verbose=", verbose ? 1 : 0);
  klog::always("-------------------");
}

namespace {

GraphNode makeNode(const std::string& name, const Pose6& pose, const Matrix6& covariance) {
  GraphNode node;
  node.pose = pose;
  node.covariance = covariance;
  node.name = name;
  return node;
}

}  // namespace

int CMGraph::newMarker(const std::string& name, const Pose6& pose, const Matrix6& covariance) {
  markers.push_back(makeNode(name, pose, covariance));
  const int index = static_cast<int>(markers.size()) - 1;
  markerIndex[name] = index;
  if (verbose && gLogLevel >= 2) klog::printLine("newMarker m%d: %s\n", index, name.c_str());
  return index;
}

int CMGraph::newView(const std::string& name, const Pose6& pose, const Matrix6& covariance) {
  views.push_back(makeNode(name, pose, covariance));
  const int index = static_cast<int>(views.size()) - 1;
  if (verbose && gLogLevel >= 2) klog::printLine("newView v%d: %s\n", index, name.c_str());
  return index;
}

int CMGraph::newEdge(int view, int marker, const Corners& corners) {
  const int id = static_cast<int>(edges.size());
  GraphEdge edge;
  edge.view = static_cast<std::uint32_t>(view);
  edge.marker = marker;
  edge.corners = corners;
  edges.push_back(edge);
  views[view].edgeIds.push_back(id);
  markers[marker].edgeIds.push_back(id);
  if (verbose && gLogLevel >= 2) klog::printLine("newEdge v%d->m%d\n", view, marker);
  return id;
}

int CMGraph::parameterCount() const { return 6 * static_cast<int>(markers.size() + views.size()); }

int CMGraph::nextViewNumber() const {
  int next = 0;
  for (const GraphNode& view : views) {
    const std::string& name = view.name;
    if (name.size() < 2 || name.size() > 10 || name[0] != 'v') continue;
    if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const long long number = std::stoll(name.substr(1));
    if (number < INT32_MAX) next = std::max(next, static_cast<int>(number) + 1);
  }
  return next;
}

// --- growth -------------------------------------------------------------------

namespace {

// A marker's squared corner error, capped: a marker placed in the wrong
// basin must not outvote the rest.
constexpr double kCappedSquaredError = 4 * 10.0 * 10.0;

}  // namespace

int CMGraph::addView(const std::string& name, FrameObservations& observations, bool addNewMarkers) {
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
  std::vector<double> halfSizes;
  halfSizes.reserve(observations.size());
  for (const MarkerObservation& o : observations) {
    if (!o.pose.allFinite() || !o.corners.allFinite()) return kRefusedView;
    halfSizes.push_back(halfSizeOf(o.name));
  }
  // Look every name up before creating any marker, so that a marker created
  // by this frame never serves as its own anchor.
  std::vector<int> known(observations.size(), -1);
  int anchor = -1;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto it = markerIndex.find(observations[i].name);
    if (it != markerIndex.end()) {
      known[i] = it->second;
      if (anchor < 0) anchor = static_cast<int>(i);
    }
  }
  if (anchor < 0 && resolveAmbiguity && addNewMarkers) {
    // A frame that sees only markers still waiting for a clear sighting
    // places them now rather than stay unconnected.
    for (std::size_t i = 0; i < observations.size(); ++i) {
      if (waitingMarkers.count(observations[i].name) == 0) continue;
      known[i] = placeWaitingMarker(observations[i].name);
      if (known[i] >= 0 && anchor < 0) anchor = static_cast<int>(i);
    }
  }
  if (anchor < 0) return -1;

  // world_from_camera = world_from_marker * (camera_from_marker)^-1
  const Eigen::Matrix4d world_from_camera =
      poseToMatrix(markers[known[anchor]].pose) * inversePoseMatrix(observations[anchor].pose);
  std::vector<std::array<Pose6, 2>> candidates;
  if (resolveAmbiguity) {
    candidates.reserve(observations.size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
      candidates.push_back(observationCandidates(camera, halfSizes[i], observations[i]));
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
      markerPoses[i] = markers[known[i]].pose;
    } else if (addNewMarkers) {
      const Pose6& camera_from_marker = resolveAmbiguity ? candidates[i][0] : observations[i].pose;
      markerPoses[i] = matrixToPose(world_from_camera * poseToMatrix(camera_from_marker));
    } else {
      continue;
    }
    if (!markerPoses[i].allFinite()) return kRefusedView;
    const Eigen::Matrix4d camera_from_marker = camera_from_world * poseToMatrix(markerPoses[i]);
    for (int k = 0; k < 4; ++k) {
      const Eigen::Vector3d Xc = camera_from_marker.topLeftCorner<3, 3>() * corners.col(k) +
                                 camera_from_marker.col(3).head<3>();
      const Eigen::Vector2d r = projectPoint(camera, Xc) - observations[i].corners.col(k);
      if (!std::isfinite(r.squaredNorm())) return kRefusedView;
    }
  }

  const int v = newView(name, viewPose, Matrix6::Identity());
  std::vector<int> seen;
  // With the ambiguity in mind, the view is refined on the corners of all
  // its known markers before any new marker is placed from it: one marker's
  // pose, small and oblique, can be off by tens of degrees.
  const bool refine = resolveAmbiguity && addNewMarkers;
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
              waitingMarkers[observations[i].name];
          waiting.push_back({v, observations[i].corners, candidates[i]});
          if (waiting.size() < kMaxWaitingSightings &&
              !tellsPosesApart(camera, halfSizes[i], waiting.back())) {
            continue;
          }
          m = placeWaitingMarker(observations[i].name);
          if (m >= 0) seen.push_back(m);
          continue;
        }
        m = newMarker(observations[i].name, markerPoses[i], Matrix6::Identity());
      }
      const int e = newEdge(v, m, observations[i].corners);
      if (resolveAmbiguity) {
        edges[e].hasCandidates = true;
        edges[e].candidates = candidates[i];
        seen.push_back(m);
      }
    }
    if (refine && pass == 0) {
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
              matrixToPose(camera_from_world * poseToMatrix(markers[known[i]].pose));
          const double error =
              cornerSquaredError(camera, halfSizes[i], camera_from_marker, observations[i].corners);
          sum += std::isfinite(error) ? std::min(error, kCappedSquaredError) : kCappedSquaredError;
        }
        return sum;
      };
      Pose6 start = views[v].pose;
      double startScore = knownScore(start);
      for (std::size_t i = 0; i < observations.size(); ++i) {
        if (known[i] < 0) continue;
        for (int c = 0; c < 2; ++c) {
          const Pose6 candidate = matrixToPose(poseToMatrix(markers[known[i]].pose) *
                                               inversePoseMatrix(candidates[i][c]));
          const double score = knownScore(candidate);
          if (candidate.allFinite() && score < startScore) {
            start = candidate;
            startScore = score;
          }
        }
      }
      views[v].pose = start;
      const bool wasVerbose = verbose;
      verbose = false;
      optimizeOneViewPose(v, 20, 0.2, GrowthSettings::kHuberParameter,
                          GrowthSettings::kConvergedFunctionTolerance);
      verbose = wasVerbose;
      if (!(knownScore(views[v].pose) <= startScore)) views[v].pose = start;
    }
  }
  // A view only located against the map leaves the map as it was.
  if (addNewMarkers) {
    for (const int m : seen) replaceByBestSighting(m);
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

}  // namespace

void CMGraph::replaceByBestSighting(int m) {
  GraphNode& marker = markers[m];
  const std::size_t sightings = marker.edgeIds.size();
  if (m == fixedMarker || sightings < 2) return;
  for (const int id : marker.edgeIds) {
    if (!edges[id].hasCandidates) return;
  }
  const std::size_t scored = std::min(sightings, kMaxScoredSightings);
  const double halfSize = halfSizeOf(marker.name);
  const auto score = [&](const Eigen::Matrix4d& world_from_marker) {
    double sum = 0;
    for (std::size_t i = sightings - scored; i < sightings; ++i) {
      const int other = marker.edgeIds[i];
      const Pose6 camera_from_marker =
          matrixToPose(inversePoseMatrix(views[edges[other].view].pose) * world_from_marker);
      const double error =
          cornerSquaredError(camera, halfSize, camera_from_marker, edges[other].corners);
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
      return quadPerimeter(edges[a].corners) > quadPerimeter(edges[b].corners);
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
    const Eigen::Matrix4d world_from_camera = poseToMatrix(views[edges[id].view].pose);
    for (int c = 0; c < 2; ++c) {
      const Eigen::Matrix4d world_from_marker =
          world_from_camera * poseToMatrix(edges[id].candidates[c]);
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

namespace {

// A sighting tells the two poses apart when the mirrored one misses the
// corners clearly: four times the squared error of the better one, and by
// more than corner noise could explain.
constexpr double kApartRatio = 4;
constexpr double kApartMarginPx2 = 0.5;

// Poses this close (radians) need no telling apart: a marker seen nearly
// head-on, where either places it well enough for the adjustment.
constexpr double kSamePoseAngle = 15 * M_PI / 180;

}  // namespace

bool CMGraph::tellsPosesApart(const CameraModel& camera,
                              double halfSize,
                              const WaitingSighting& sighting) {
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

int CMGraph::placeWaitingMarker(const std::string& name) {
  const auto it = waitingMarkers.find(name);
  if (it == waitingMarkers.end()) return -1;
  const auto sightings = std::move(it->second);
  waitingMarkers.erase(it);
  const double halfSize = halfSizeOf(name);
  // The candidate, of any sighting, that explains all of them best.
  Pose6 best = Pose6::Constant(std::numeric_limits<double>::quiet_NaN());
  double bestScore = std::numeric_limits<double>::infinity();
  for (const WaitingSighting& from : sightings) {
    const Eigen::Matrix4d world_from_camera = poseToMatrix(views[from.view].pose);
    for (int c = 0; c < 2; ++c) {
      const Eigen::Matrix4d world_from_marker =
          world_from_camera * poseToMatrix(from.candidates[c]);
      double score = 0;
      for (const WaitingSighting& other : sightings) {
        const Pose6 camera_from_marker =
            matrixToPose(inversePoseMatrix(views[other.view].pose) * world_from_marker);
        const double error =
            cornerSquaredError(camera, halfSize, camera_from_marker, other.corners);
        score += std::isfinite(error) ? std::min(error, kCappedSquaredError) : kCappedSquaredError;
      }
      if (score < bestScore) {
        bestScore = score;
        best = matrixToPose(world_from_marker);
      }
    }
  }
  if (!best.allFinite()) return -1;
  const int m = newMarker(name, best, Matrix6::Identity());
  for (const WaitingSighting& sighting : sightings) {
    const int e = newEdge(sighting.view, m, sighting.corners);
    edges[e].hasCandidates = true;
    edges[e].candidates = sighting.candidates;
  }
  return m;
}

void CMGraph::placeWaitingMarkers() {
  while (!waitingMarkers.empty()) placeWaitingMarker(waitingMarkers.begin()->first);
}

int CMGraph::addFixedMarker(const std::string& name, double p_ang, double p_pos) {
  Matrix6 weight = Matrix6::Zero();
  weight.diagonal() << p_ang, p_ang, p_ang, p_pos, p_pos, p_pos;
  const int index = newMarker(name, Pose6::Zero(), weight);
  fixedMarker = index;
  prior.pose = markers[index].pose;
  prior.weight = weight;
  return index;
}

// --- batch processing ---------------------------------------------------------

namespace {

constexpr std::chrono::seconds kProgressInterval{5};

}  // namespace

int CMGraph::addViewAndAdjust(const std::string& name,
                              FrameObservations& observations,
                              const GrowthSettings& settings) {
  const int v = addView(name, observations, true);
  if (v < 0) return v;
  // A closed loop moves the whole map: a local window would only bend the
  // part near the new view.
  const bool loopClosed =
      (settings.loop_relaxation || settings.local_adjustment) && closesLoop(v, settings);
  if (settings.loop_relaxation && reanchorOnFixedMarker(v, settings)) {
    if (verbose && gLogLevel >= 2) {
      klog::printLine("--------------------map turned onto the fixed marker at view %d\n", v);
    }
    globalBA(settings.sigma_u, std::max(settings.final_max_iter, settings.max_iter_per_opt),
             GrowthSettings::kHuberParameter, GrowthSettings::kConvergedFunctionTolerance, false);
    viewsAtLastGlobal = views.size();
    return v;
  }
  if (settings.loop_relaxation && loopClosed) {
    if (verbose && gLogLevel >= 2) {
      klog::printLine("--------------------loop closed at view %d, relaxing the map\n", v);
    }
    if (!deferWholeAdjustment(WholeAdjustment::Relaxed, settings)) {
      wholeAdjustment(WholeAdjustment::Relaxed, settings);
    }
    viewsAtLastGlobal = views.size();
    return v;
  }
  const bool grown =
      views.size() <= static_cast<std::size_t>(std::max(settings.local_min_views, 0)) ||
      static_cast<double>(views.size()) >=
          (1 + settings.global_growth_ratio) * static_cast<double>(viewsAtLastGlobal);
  if (settings.local_adjustment && loopClosed) {
    // Closed once, to convergence: a short adjustment leaves the loop open
    // enough for the next views to find it closing again.
    if (!deferWholeAdjustment(WholeAdjustment::Converged, settings)) {
      wholeAdjustment(WholeAdjustment::Converged, settings);
    }
    viewsAtLastGlobal = views.size();
    return v;
  }
  if (!settings.local_adjustment || grown ||
      !localBA(v, settings.local_window, settings.max_iter_per_opt, GrowthSettings::kHuberParameter,
               GrowthSettings::kFunctionTolerance)) {
    if (!deferWholeAdjustment(WholeAdjustment::Short, settings)) {
      wholeAdjustment(WholeAdjustment::Short, settings);
    } else if (grown) {
      // The whole map is adjusted beside the frame loop; the new view
      // settles among its neighbours now.
      localBA(v, settings.local_window, settings.max_iter_per_opt, GrowthSettings::kHuberParameter,
              GrowthSettings::kFunctionTolerance);
    }
    viewsAtLastGlobal = views.size();
  }
  return v;
}

namespace {

// The fixed marker's sightings whose candidates are tried as its true pose
// when the map has turned away from it: the latest ones.
constexpr std::size_t kReanchorSightings = 20;

using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

}  // namespace

bool CMGraph::reanchorOnFixedMarker(int v, const GrowthSettings& settings) {
  if (fixedMarker < 0 || v < 0) return false;
  const std::vector<int>& sightings = markers[fixedMarker].edgeIds;
  // Only a view placed by other markers can tell: one placed by the fixed
  // marker alone fits it whatever the map says.
  bool sees = false, others = false;
  for (const int id : views[v].edgeIds) {
    (edges[id].marker == fixedMarker ? sees : others) = true;
  }
  if (!sees || !others || sightings.size() < 2) return false;
  const double halfSize = halfSizeOf(markers[fixedMarker].name);
  const Matrix4dList viewMatrices = [&] {
    Matrix4dList out;
    out.reserve(sightings.size());
    for (const int id : sightings) out.push_back(poseToMatrix(views[edges[id].view].pose));
    return out;
  }();
  // The fixed marker's capped squared corner error over its sightings when
  // every other pose of the map is moved by `moved` (the fixed marker stays
  // at its prior).
  const Eigen::Matrix4d fixedPose = poseToMatrix(markers[fixedMarker].pose);
  const auto score = [&](const Eigen::Matrix4d& moved) {
    double sum = 0;
    for (std::size_t k = 0; k < sightings.size(); ++k) {
      const Eigen::Matrix4d camera_from_world = (moved * viewMatrices[k]).inverse();
      const double error =
          cornerSquaredError(camera, halfSize, matrixToPose(camera_from_world * fixedPose),
                             edges[sightings[k]].corners);
      sum += std::isfinite(error) ? std::min(error, kCappedSquaredError) : kCappedSquaredError;
    }
    return sum;
  };
  // The view at hand must miss the fixed marker clearly.
  {
    const Eigen::Matrix4d camera_from_world = inversePoseMatrix(views[v].pose);
    const double error =
        cornerSquaredError(camera, halfSize, matrixToPose(camera_from_world * fixedPose),
                           edges[sightings.back()].corners);
    if (edges[sightings.back()].view != static_cast<std::uint32_t>(v) ||
        (std::isfinite(error) && std::sqrt(error / 4) <= settings.loop_reprojection_px)) {
      return false;
    }
  }
  const double before = score(Eigen::Matrix4d::Identity());
  double best = before;
  Eigen::Matrix4d bestMove = Eigen::Matrix4d::Identity();
  const std::size_t first =
      sightings.size() > kReanchorSightings ? sightings.size() - kReanchorSightings : 0;
  for (std::size_t k = first; k < sightings.size(); ++k) {
    const GraphEdge& edge = edges[sightings[k]];
    if (!edge.hasCandidates) continue;
    for (const Pose6& candidate : edge.candidates) {
      // Where the map puts the fixed marker if this sighting is right.
      const Eigen::Matrix4d seenAt = viewMatrices[k] * poseToMatrix(candidate);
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
  ++wholeMapMoves;
  for (GraphNode& view : views) view.pose = matrixToPose(bestMove * poseToMatrix(view.pose));
  for (std::size_t m = 0; m < markers.size(); ++m) {
    if (static_cast<int>(m) == fixedMarker) continue;
    markers[m].pose = matrixToPose(bestMove * poseToMatrix(markers[m].pose));
  }
  return true;
}

void CMGraph::wholeAdjustment(WholeAdjustment kind, const GrowthSettings& settings) {
  if (kind == WholeAdjustment::None) return;
  if (kind == WholeAdjustment::Short) {
    globalBA(settings.sigma_u, settings.max_iter_per_opt, GrowthSettings::kHuberParameter,
             GrowthSettings::kFunctionTolerance, false);
    return;
  }
  if (kind == WholeAdjustment::Relaxed) relaxPoseGraph();
  globalBA(settings.sigma_u, std::max(settings.final_max_iter, settings.max_iter_per_opt),
           GrowthSettings::kHuberParameter, GrowthSettings::kConvergedFunctionTolerance, false);
}

bool CMGraph::deferWholeAdjustment(WholeAdjustment kind, const GrowthSettings& settings) {
  // Small maps adjust as they always did: it costs little.
  if (!deferWholeAdjustments || !settings.local_adjustment ||
      views.size() <= static_cast<std::size_t>(std::max(settings.local_min_views, 0))) {
    return false;
  }
  dueAdjustment = std::max(dueAdjustment, kind);
  return true;
}

bool CMGraph::closesLoop(int v, const GrowthSettings& settings) const {
  const GraphNode& view = views[v];
  bool old = false;
  for (const int id : view.edgeIds) {
    const std::vector<int>& sightings = markers[edges[id].marker].edgeIds;
    // The sighting before this view's own, which is the marker's last.
    if (sightings.size() >= 2) {
      const int before = static_cast<int>(edges[sightings[sightings.size() - 2]].view);
      if (v - before >= settings.loop_min_gap) old = true;
    }
  }
  if (!old) return false;
  const Pose6 camera_from_world = matrixToPose(inversePoseMatrix(view.pose));
  double worst = 0;
  for (const int id : view.edgeIds) {
    const Pose6 camera_from_marker = matrixToPose(poseToMatrix(camera_from_world) *
                                                  poseToMatrix(markers[edges[id].marker].pose));
    const double error = cornerSquaredError(camera, halfSizeOf(markers[edges[id].marker].name),
                                            camera_from_marker, edges[id].corners);
    worst = std::max(worst, std::isfinite(error) ? error : std::numeric_limits<double>::max());
  }
  return std::sqrt(worst / 4) > settings.loop_reprojection_px;
}

std::vector<int> CMGraph::joinFrames(std::vector<FrameObservations>& frames,
                                     const std::function<std::string(int)>& viewName,
                                     const GrowthSettings& settings,
                                     const std::function<void(int, int, int)>& report,
                                     const AddFrame& add) {
  const auto join = [&](int frame) {
    return add ? add(viewName(frame), frames[frame])
               : addViewAndAdjust(viewName(frame), frames[frame], settings);
  };
  std::vector<int> delayed;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const int frame = static_cast<int>(k);
    const int v = join(frame);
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
    if (!settings.retry_until_stable || !progressed) break;
  }
  return delayed;
}

void CMGraph::BatchProcess(const CameraModel& cameraModel,
                           std::vector<FrameObservations>& frames,
                           const GrowthSettings& settings) {
  camera = cameraModel;
  if (fixedMarker < 0) addFixedMarker(settings.fixed_marker_name, settings.p_ang, settings.p_pos);
  const int firstNumber = nextViewNumber();
  const auto viewName = [firstNumber](int frame) {
    return "v" + std::to_string(firstNumber + frame);
  };

  const auto progress = [this](const char* what, int k) {
    if (verbose && gLogLevel >= 2) printGrowthLine(*this, what, k);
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
    if (!verbose || gLogLevel < 2) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextReport) return;
    nextReport = now + kProgressInterval;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double left =
        elapsed / static_cast<double>(done) * static_cast<double>(frames.size() - done);
    klog::printLine(
        "progress: %zu of %zu frames, %zu views, %zu markers, %.0f s, about %.0f s left\n", done,
        frames.size(), views.size(), markers.size(), elapsed, left);
  };

  // A frame that saw only markers introduced later may connect on a retry.
  const std::vector<int> left =
      joinFrames(frames, viewName, settings, [&](int frame, int v, int pass) {
        exitOnInterrupt();
        if (v == kRefusedView) {
          refused(frame);
        } else if (pass == 0) {
          if (v < 0) {
            if (verbose && gLogLevel >= 2)
              klog::printLine("--------------------delayed view %d\n", frame);
          } else {
            progress("added view", frame);
          }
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

  if (!waitingMarkers.empty()) {
    placeWaitingMarkers();
    if (!settings.do_covariance_estimation) {
      globalBA(settings.sigma_u, settings.max_iter_per_opt, GrowthSettings::kHuberParameter,
               GrowthSettings::kFunctionTolerance, false);
    }
  }
  if (settings.do_covariance_estimation) {
    ScopedTimer timer("[BatchProcess.optimizePose covariance]", 1000);
    finalAdjustment(settings, 1);
    if (verbose && gLogLevel >= 2) {
      klog::printLine("========================compute all covariance\n");
    }
  }
}

bool CMGraph::finalAdjustment(const GrowthSettings& settings, int shortIterations) {
  placeWaitingMarkers();
  if (settings.final_max_iter <= 0) {
    return globalBA(settings.sigma_u, shortIterations, GrowthSettings::kHuberParameter,
                    GrowthSettings::kFunctionTolerance, true);
  }
  return globalBA(settings.sigma_u, settings.final_max_iter, GrowthSettings::kHuberParameter,
                  GrowthSettings::kFinalFunctionTolerance, true);
}

}  // namespace cmg
