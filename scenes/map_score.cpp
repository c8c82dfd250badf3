/*
 * Reads true marker and view poses from plain pose lists, scene files or state files, and scores a
 * map against them. A pose is six numbers: a rotation vector whose norm is the angle, then a
 * translation. Map nodes are joined to truth entries by name. Positions are compared directly and
 * rotations by the angle of their relative rotation, so the truth must already be in the map's
 * frame: either both use the fixed marker's frame, or alignTruthToMap has moved it. adjustAtTruth
 * builds and adjusts a floor graph at the true poses, which scoreMap can then score like any map.
 */
#include "scenes/map_score.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <locale>
#include <ostream>
#include <set>
#include <sstream>

#include "base/input_file.h"
#include "graph/adjustment.h"
#include "graph/frame_file.h"
#include "graph/graph_state.h"
#include "graph/map_export.h"

namespace cmg {

namespace {

constexpr double kRadToDeg = 180 / 3.14159265358979323846;

// Turns a rotation vector into a matrix. A zero vector gives the identity, which also avoids
// dividing by a zero norm.
Eigen::Matrix3d rotationOf(const Pose6& pose) {
  const double angle = pose.head<3>().norm();
  if (angle == 0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, pose.head<3>() / angle).toRotationMatrix();
}

// The angle in radians, from 0 to pi, of the rotation from a's orientation to b's, taken from
// R_a^T R_b; equal orientations give 0.
double rotationAngle(const Pose6& a, const Pose6& b) {
  return Eigen::AngleAxisd(rotationOf(a).transpose() * rotationOf(b)).angle();
}

}  // namespace

bool readNamedPoses(std::istream& in, NamedPoses& poses, std::string& error) {
  // Cleared first, so on failure poses holds the lines read before the bad one.
  poses.clear();
  std::string line;
  // number counts every line, skipped ones too, so an error names the line an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // Drops a trailing carriage return, so files with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream fields(line);
    fields.imbue(std::locale::classic());
    std::string name, rest;
    Pose6 pose;
    fields >> name;
    for (int i = 0; i < 6; ++i) fields >> pose[i];
    // Fails on a missing or unparsable field or a non-finite value. It also fails on any seventh
    // word, since reading rest succeeds only when one is left.
    if (!fields || !pose.allFinite() || (fields >> rest)) {
      error = "line " + std::to_string(number) +
              ": expected \"name w0 w1 w2 t0 t1 t2\" with finite numbers";
      return false;
    }
    // emplace keeps the first pose of a name, and its false second marks the repeat.
    if (!poses.emplace(name, pose).second) {
      error = "line " + std::to_string(number) + ": " + name + " is given twice";
      return false;
    }
  }
  return true;
}

namespace {

// Opens a truth file: a regular file no larger than a map state file.
bool openTruth(const std::string& path, kfile::InputFile& file, std::string& error) {
  // The file may be no larger than kMaxFrameFileBytes. A file that cannot be opened gets a short
  // message; every other problem gets the library's description.
  const kfile::InputProblem problem = file.open(path, kMaxFrameFileBytes);
  if (problem == kfile::InputProblem::kNone) return true;
  error = problem == kfile::InputProblem::kCannotOpen
              ? "cannot open " + path
              : kfile::describe(problem, path, "truth file", kMaxFrameFileBytes);
  return false;
}

}  // namespace

bool readNamedPosesFile(const std::string& path, NamedPoses& poses, std::string& error) {
  kfile::InputFile file;
  if (!openTruth(path, file, error)) return false;
  std::istream& in = file.stream();
  if (!readNamedPoses(in, poses, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool readMarkerTruthFile(const std::string& path, NamedPoses& markers, std::string& error) {
  kfile::InputFile file;
  if (!openTruth(path, file, error)) return false;
  std::istream& in = file.stream();
  // The first word tells the format: a count starts a state file, a scene
  // keyword or comment a scene file, anything else a list of named poses.
  std::string first;
  in >> first;
  // Reading the first word can set eof or fail on an empty or one-word file, and seekg does
  // nothing on a failed stream. The flags are therefore cleared before rewinding, so each reader
  // below starts at the first byte.
  in.clear();
  in.seekg(0);
  // Only digits makes a state file: "12" is one, "12a" or "-1" is not. An empty file matches
  // neither test and goes to readNamedPoses, which returns true with no markers.
  const bool stateFile =
      !first.empty() && first.find_first_not_of("0123456789") == std::string::npos;
  const bool scene = first == "camera" || first == "marker" || first == "wall" || first == "view" ||
                     (!first.empty() && first[0] == '#');
  markers.clear();
  if (stateFile) {
    CMGraph other;
    if (!readGraphState(in, other, error)) {
      error = path + ": " + error;
      return false;
    }
    // Only the other map's markers are taken; if a name repeats, its first pose stays.
    for (const GraphNode& marker : other.markers) markers.emplace(marker.name, marker.pose);
    return true;
  }
  if (!scene) {
    if (!readNamedPoses(in, markers, error)) {
      error = path + ": " + error;
      return false;
    }
    return true;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    fields.imbue(std::locale::classic());
    std::string keyword;
    // Lines with no first word or with another keyword, comments included, are passed over.
    if (!(fields >> keyword) || keyword != "marker") continue;
    std::string name, code;
    double grid = 0, halfSize = 0;
    Pose6 pose;
    // Grid, code and half-size are read only to reach the pose, then dropped.
    fields >> name >> grid >> code >> halfSize;
    for (int i = 0; i < 6; ++i) fields >> pose[i];
    if (!fields || !pose.allFinite()) {
      error = path + ": line " + std::to_string(number) +
              ": expected \"marker NAME GRID CODE HALF_SIZE w0 w1 w2 t0 t1 t2\"";
      return false;
    }
    if (!markers.emplace(name, pose).second) {
      error = path + ": line " + std::to_string(number) + ": " + name + " is given twice";
      return false;
    }
  }
  return true;
}

int alignTruthToMap(const CMGraph& map, NamedPoses& markerTruth) {
  std::vector<const GraphNode*> common;
  std::set<std::string> seen;
  // Collects the markers in both, in the map's order and each name once, so the first of them
  // anchors the case of one or two common markers.
  for (const GraphNode& marker : map.markers) {
    if (markerTruth.count(marker.name) && seen.insert(marker.name).second) {
      common.push_back(&marker);
    }
  }
  if (common.empty()) return 0;
  Eigen::Matrix4d map_from_truth;
  // With fewer than three points a best-fit rotation is not determined, so the first common
  // marker's full pose is used, and its truth lands exactly on its map pose. For example, with its
  // truth at the identity and its map pose a shift of (1, 0, 0), every truth pose shifts by (1, 0,
  // 0).
  if (common.size() < 3) {
    map_from_truth =
        poseToMatrix(common[0]->pose) * inversePoseMatrix(markerTruth.at(common[0]->name));
  } else {
    Eigen::Matrix3Xd truth(3, common.size()), mapped(3, common.size());
    for (std::size_t i = 0; i < common.size(); ++i) {
      truth.col(i) = markerTruth.at(common[i]->name).tail<3>();
      mapped.col(i) = common[i]->pose.tail<3>();
    }
    // Least-squares rigid fit of the truth positions onto the map positions. false turns off
    // scaling, so truth distances keep their length.
    map_from_truth = Eigen::umeyama(truth, mapped, false);
  }
  // Every truth pose moves, including markers the map lacks, and rotations turn with the fit as
  // well.
  for (auto& named : markerTruth) {
    named.second = matrixToPose(map_from_truth * poseToMatrix(named.second));
  }
  return static_cast<int>(common.size());
}

std::vector<MarkerError> markerErrors(const CMGraph& map, const NamedPoses& markerTruth) {
  std::vector<MarkerError> errors;
  std::set<std::string> seen;
  for (const GraphNode& marker : map.markers) {
    const auto truth = markerTruth.find(marker.name);
    // A marker without truth, or a name already handled, gives no entry.
    if (truth == markerTruth.end() || !seen.insert(marker.name).second) continue;
    errors.push_back({marker.name, (marker.pose.tail<3>() - truth->second.tail<3>()).norm(),
                      kRadToDeg * rotationAngle(marker.pose, truth->second)});
  }
  return errors;
}

double positionNees(const Eigen::Vector3d& d, const Matrix6& covariance) {
  const Eigen::Matrix3d C = covariance.bottomRightCorner<3, 3>();
  const Eigen::LLT<Eigen::Matrix3d> llt(C);
  if (llt.info() != Eigen::Success || !C.allFinite()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return d.dot(llt.solve(d));
}

MapScore scoreMap(const CMGraph& map,
                  const NamedPoses& markerTruth,
                  const std::string& fixedMarker,
                  const NamedPoses* viewTruth) {
  MapScore score;
  score.truthMarkers = static_cast<int>(markerTruth.size());
  std::set<std::string> mapped;
  double positionSum = 0, rotationSum = 0, neesSum = 0;
  for (const GraphNode& marker : map.markers) {
    const auto truth = markerTruth.find(marker.name);
    if (truth == markerTruth.end()) {
      // Counted per map entry, before names are made unique, so a name without truth that appears
      // twice counts twice.
      ++score.unknownMarkers;
      continue;
    }
    if (!mapped.insert(marker.name).second) continue;  // a name twice counts once
    const Eigen::Vector3d d = marker.pose.tail<3>() - truth->second.tail<3>();
    const double error = d.norm();
    positionSum += error;
    score.maxPositionError = std::max(score.maxPositionError, error);
    rotationSum += rotationAngle(marker.pose, truth->second);
    // The fixed marker's covariance is the prior's, so it says nothing about its error and is left
    // out of the NEES.
    if (marker.name != fixedMarker) {
      const double nees = positionNees(d, marker.covariance);
      // A NaN from a block that is not positive definite drops the marker from the NEES mean but
      // not from the error means.
      if (std::isfinite(nees)) {
        neesSum += nees;
        ++score.neesMarkers;
      }
    }
  }
  score.mappedMarkers = static_cast<int>(mapped.size());
  // For example, 10 truth names with 8 of them mapped leave 2 missing.
  score.missingMarkers = score.truthMarkers - score.mappedMarkers;
  // With nothing mapped the means stay 0 rather than dividing by zero.
  if (score.mappedMarkers > 0) {
    score.meanPositionError = positionSum / score.mappedMarkers;
    score.meanRotationErrorDeg = kRadToDeg * rotationSum / score.mappedMarkers;
  }
  if (score.neesMarkers > 0) score.meanNees = neesSum / score.neesMarkers;

  if (viewTruth) {
    score.truthViews = static_cast<int>(viewTruth->size());
    double viewSum = 0;
    // Views are matched by name only: views without truth are skipped uncounted, and repeated
    // names are not merged.
    for (const GraphNode& view : map.views) {
      const auto truth = viewTruth->find(view.name);
      if (truth == viewTruth->end()) continue;
      const double error = (view.pose.tail<3>() - truth->second.tail<3>()).norm();
      viewSum += error;
      score.maxViewPositionError = std::max(score.maxViewPositionError, error);
      ++score.mappedViews;
    }
    if (score.mappedViews > 0) score.meanViewPositionError = viewSum / score.mappedViews;
  }
  return score;
}

bool adjustAtTruth(const std::vector<FrameObservations>& frames,
                   const NamedPoses& markerTruth,
                   const NamedPoses& viewTruth,
                   const GraphSettings& graphSettings,
                   const GrowthSettings& growth,
                   CMGraph& floor,
                   std::string& error) {
  // The graph passed in is replaced. On a false return it holds whatever was built up to the
  // failure.
  floor = CMGraph(graphSettings);
  const auto fixedTruth = markerTruth.find(growth.fixed_marker_name);
  if (fixedTruth == markerTruth.end()) {
    error = "the fixed marker " + growth.fixed_marker_name + " has no truth";
    return false;
  }
  // The prior holds the fixed marker at the identity: a truth in another
  // frame would be pulled away from it and every error would be a frame
  // error.
  if (fixedTruth->second.norm() > 1e-9) {
    error = "the truth of the fixed marker " + growth.fixed_marker_name +
            " is not the identity, so the truth is not in the map's frame";
    return false;
  }
  // The prior takes its angle and position terms from the growth settings, as the batch mode's
  // fixed marker does.
  floor.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);

  for (std::size_t k = 0; k < frames.size(); ++k) {
    const FrameObservations& frame = frames[k];
    // A frame is used only if it is non-empty and every observation's pose and corners are finite;
    // one bad observation drops the whole frame.
    bool usable = !frame.empty();
    for (const MarkerObservation& obs : frame) {
      usable = usable && obs.pose.allFinite() && obs.corners.allFinite();
    }
    if (!usable) continue;
    // The name uses the frame's index k, skipped frames included, so v<k> matches the view truth
    // written per frame.
    const std::string name = "v" + std::to_string(k);
    const auto view = viewTruth.find(name);
    if (view == viewTruth.end()) {
      error = "view " + name + " has no truth";
      return false;
    }
    const int v = floor.newView(name, view->second, Matrix6::Identity());
    std::set<std::string> inFrame;
    for (const MarkerObservation& obs : frame) {
      // A second observation of a marker in one frame is ignored; the first is kept.
      if (!inFrame.insert(obs.name).second) continue;
      auto known = floor.markerIndex.find(obs.name);
      // A marker is added on first sight, at its true pose with identity covariance.
      if (known == floor.markerIndex.end()) {
        const auto truth = markerTruth.find(obs.name);
        if (truth == markerTruth.end()) {
          error = "marker " + obs.name + " (frame " + std::to_string(k) + ") has no truth";
          return false;
        }
        floor.newMarker(obs.name, truth->second, Matrix6::Identity());
        known = floor.markerIndex.find(obs.name);
      }
      floor.newEdge(v, known->second, obs.corners);
    }
  }
  // Checked after all frames because addFixedMarker creates the fixed marker whether or not any
  // frame sees it.
  if (floor.markers[floor.fixedMarker].edgeIds.empty()) {
    error = "the fixed marker " + growth.fixed_marker_name + " is never observed";
    return false;
  }
  // Frames of another scene whose names happen to match (every synthetic
  // wall names its markers alike) would give a floor of that scene and a
  // ratio of nothing: at the true poses their corners are far off.
  const double rmsAtTruth = reprojectionSummary(floor).overall;
  // Written as a negated <= so that a NaN RMS is rejected too.
  if (!(rmsAtTruth <= kMaxRmsAtTruthPx)) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(3);
    text << "the frames do not fit the truth: reprojection RMS " << rmsAtTruth
         << " px at the true poses (at most " << kMaxRmsAtTruthPx
         << " px expected); are they of another scene, or of another camera or marker size?";
    error = text.str();
    return false;
  }
  // Started at the truth, the solve only has to settle into the nearest
  // minimum, so it is run far past the growth's tolerance.
  constexpr int kIterations = 500;
  constexpr double kTolerance = 1e-10;
  // Uses the growth's sigma_u and Huber parameter, so the floor minimises the same robust loss a
  // growth does.
  if (!cmg::globalBA(floor, growth.sigma_u, kIterations, GrowthSettings::kHuberParameter,
                     kTolerance, true)) {
    error = "the adjustment at the truth failed";
    return false;
  }
  return true;
}

// Builds the whole text with the classic locale and six significant digits, then writes it at
// once, so out's locale and format flags do not change the numbers.
void printMapScore(std::ostream& out, const MapScore& score, const std::string& prefix) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.precision(6);
  // The generic lambda prints value in its own type, so counts stay integers.
  const auto line = [&](const char* key, auto value) {
    text << prefix << key << ' ' << value << '\n';
  };
  line("markers_truth", score.truthMarkers);
  line("markers_mapped", score.mappedMarkers);
  line("markers_missing", score.missingMarkers);
  line("markers_unknown", score.unknownMarkers);
  line("mean_position_error", score.meanPositionError);
  line("max_position_error", score.maxPositionError);
  line("mean_rotation_error_deg", score.meanRotationErrorDeg);
  line("mean_nees", score.meanNees);
  line("nees_markers", score.neesMarkers);
  // View lines appear only when the score had a view truth with at least one entry.
  if (score.truthViews > 0) {
    line("views_truth", score.truthViews);
    line("views_mapped", score.mappedViews);
    line("mean_view_position_error", score.meanViewPositionError);
    line("max_view_position_error", score.maxViewPositionError);
  }
  out << text.str();
}

}  // namespace cmg
