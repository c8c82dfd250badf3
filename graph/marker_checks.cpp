#include "graph/marker_checks.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <memory>
#include <set>
#include <sstream>

#include "graph/cost_functions.h"
#include "graph/growth.h"
#include "graph/map_export.h"
#include "graph/planar_pose.h"

namespace cmg {

namespace {

constexpr double kRadToDeg = 180 / 3.14159265358979323846;
// Enough sightings for the widest angle between them; more only cost time.
constexpr std::size_t kMaxSpreadSightings = 200;

// The corners of a marker whose half size is exp(logScale) times
// `halfSize`.
struct ScaledMarkerError {
  ScaledMarkerError(const CameraModel& camera, double halfSize, const Corners& observed)
      : half_size(halfSize) {
    const std::array<double, 9> c = camera.coefficients();
    for (int i = 0; i < 9; ++i) intrinsics[i] = c[i];
    for (int i = 0; i < 8; ++i) corners[i] = observed.data()[i];
  }

  template <typename T>
  bool operator()(const T* camera_from_world,
                  const T* world_from_marker,
                  const T* logScale,
                  T* residuals) const {
    markerCornerResiduals(camera_from_world, world_from_marker, T(half_size) * exp(logScale[0]),
                          intrinsics, corners, residuals);
    return true;
  }

  double intrinsics[9];
  double half_size;
  double corners[8];
};

// A weak pull of a log scale towards 0, so that the scale of a marker seen
// from one direction only (where size and distance trade against each
// other) stays where it is.
struct LogScalePrior {
  template <typename T>
  bool operator()(const T* logScale, T* residual) const {
    residual[0] = logScale[0];
    return true;
  }
};

// The half size each marker's corners fit, the map adjusted again with a
// scale of its own for every marker: with the views held where the map has
// them, a size error would be hidden by the views that the wrong size
// already moved. Sizes are relative (the map's unit follows its sizes), so
// the median marker is taken to be of its configured size. 0 for a marker
// without sightings; all 0 when the solve fails.
std::vector<double> fittedHalfSizes(const CMGraph& graph) {
  const std::size_t M = graph.markers.size();
  std::vector<double> fitted(M, 0.0);
  if (graph.fixedMarker < 0 || graph.edges.empty()) return fitted;
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> cams(graph.views.size());
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    cams[v] = matrixToPose(inversePoseMatrix(graph.views[v].pose));
  }
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> poses(M);
  for (std::size_t m = 0; m < M; ++m) poses[m] = graph.markers[m].pose;
  std::vector<double> logScales(M, 0.0);

  ceres::Problem::Options problemOptions;
  problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problemOptions);
  ceres::HuberLoss loss(GrowthSettings::kHuberParameter);
  for (const GraphEdge& edge : graph.edges) {
    const std::string& name = graph.markers[edge.marker].name;
    problem.AddResidualBlock(
        new ceres::AutoDiffCostFunction<ScaledMarkerError, 8, 6, 6, 1>(
            new ScaledMarkerError(graph.settings.camera, graph.halfSizeOf(name), edge.corners)),
        &loss, cams[edge.view].data(), poses[edge.marker].data(), &logScales[edge.marker]);
  }
  for (std::size_t m = 0; m < M; ++m) {
    if (!problem.HasParameterBlock(&logScales[m])) continue;
    problem.AddResidualBlock(
        new ceres::AutoDiffCostFunction<LogScalePrior, 1, 1>(new LogScalePrior), nullptr,
        &logScales[m]);
  }
  // The fixed marker holds the frame and the unit.
  double* fixedPose = poses[graph.fixedMarker].data();
  if (problem.HasParameterBlock(fixedPose)) problem.SetParameterBlockConstant(fixedPose);
  if (problem.HasParameterBlock(&logScales[graph.fixedMarker])) {
    problem.SetParameterBlockConstant(&logScales[graph.fixedMarker]);
  }

  ceres::Solver::Options options;
  options.max_num_iterations = 100;
  options.function_tolerance = GrowthSettings::kConvergedFunctionTolerance;
  options.num_threads = 1;
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
  for (Pose6& cam : cams) {
    if (problem.HasParameterBlock(cam.data())) ordering->AddElementToGroup(cam.data(), 0);
  }
  for (std::size_t m = 0; m < M; ++m) {
    if (problem.HasParameterBlock(poses[m].data())) {
      ordering->AddElementToGroup(poses[m].data(), 1);
      ordering->AddElementToGroup(&logScales[m], 1);
    }
  }
  options.linear_solver_ordering = ordering;
  std::string why;
  if (!options.IsValid(&why)) options.linear_solver_type = ceres::DENSE_SCHUR;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  if (summary.termination_type == ceres::FAILURE) return fitted;

  std::vector<double> seen;
  for (std::size_t m = 0; m < M; ++m) {
    if (!graph.markers[m].edgeIds.empty() && std::isfinite(logScales[m])) {
      seen.push_back(logScales[m]);
    }
  }
  if (seen.empty()) return fitted;
  std::nth_element(seen.begin(), seen.begin() + seen.size() / 2, seen.end());
  const double median = seen[seen.size() / 2];
  for (std::size_t m = 0; m < M; ++m) {
    if (graph.markers[m].edgeIds.empty() || !std::isfinite(logScales[m])) continue;
    fitted[m] = graph.halfSizeOf(graph.markers[m].name) * std::exp(logScales[m] - median);
  }
  return fitted;
}

// The widest angle (degrees) between two of the views, seen from the marker.
double spreadOf(const CMGraph& graph, const GraphNode& marker, const std::vector<int>& views) {
  std::vector<Eigen::Vector3d> directions;
  const std::size_t step = std::max<std::size_t>(1, views.size() / kMaxSpreadSightings);
  for (std::size_t i = 0; i < views.size(); i += step) {
    const Eigen::Vector3d d = graph.views[views[i]].pose.tail<3>() - marker.pose.tail<3>();
    if (d.norm() > 0) directions.push_back(d.normalized());
  }
  double widest = 0;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    for (std::size_t j = i + 1; j < directions.size(); ++j) {
      const double c = std::max(-1.0, std::min(1.0, directions[i].dot(directions[j])));
      widest = std::max(widest, std::acos(c));
    }
  }
  return kRadToDeg * widest;
}

}  // namespace

namespace {

// The two size groups of `checks`, whose fittedHalfSize and spreadDeg are
// set: the widest gap between the sorted log ratios of fitted to configured
// side, of the markers seen from directions apart.
SizeGroups findSizeGroups(const std::vector<MarkerCheck>& checks) {
  SizeGroups groups;
  std::vector<std::pair<double, int>> judged;
  for (const MarkerCheck& check : checks) {
    if (check.fittedHalfSize > 0 && check.spreadDeg >= MarkerCheck::kMinSpreadDeg) {
      judged.push_back({std::log(check.fittedHalfSize / check.halfSize), check.marker});
    }
  }
  if (judged.size() < 2 * static_cast<std::size_t>(SizeGroups::kMinMembers)) return groups;
  std::sort(judged.begin(), judged.end());
  std::size_t split = 0;
  double widest = 0;
  for (std::size_t k = SizeGroups::kMinMembers; k + SizeGroups::kMinMembers <= judged.size(); ++k) {
    const double gap = judged[k].first - judged[k - 1].first;
    if (gap > widest) {
      widest = gap;
      split = k;
    }
  }
  if (split == 0 || widest < std::log(SizeGroups::kMinRatio)) return groups;
  const auto median = [&judged](std::size_t from, std::size_t to) {
    std::vector<double> values;
    for (std::size_t k = from; k < to; ++k) values.push_back(judged[k].first);
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const double centre[2] = {median(0, split), median(split, judged.size())};
  groups.found = true;
  groups.ratio = std::exp(centre[1] - centre[0]);
  // Every marker whose size was fitted joins the nearer group, those seen
  // from one direction too.
  for (const MarkerCheck& check : checks) {
    if (!(check.fittedHalfSize > 0)) continue;
    const double r = std::log(check.fittedHalfSize / check.halfSize);
    groups.members[std::abs(r - centre[1]) < std::abs(r - centre[0]) ? 1 : 0].push_back(
        check.marker);
  }
  return groups;
}

std::string joinNames(const CMGraph& graph, const std::vector<int>& markers) {
  constexpr std::size_t kShown = 12;
  std::string text;
  for (std::size_t k = 0; k < markers.size() && k < kShown; ++k) {
    text += (k == 0 ? "" : " ") + graph.markers[markers[k]].name;
  }
  if (markers.size() > kShown) text += " ...";
  return text;
}

}  // namespace

std::vector<MarkerCheck> checkMarkers(const CMGraph& graph, SizeGroups* groups) {
  const ReprojectionSummary rms = reprojectionSummary(graph);
  const std::vector<double> fitted = fittedHalfSizes(graph);
  std::vector<MarkerCheck> checks(graph.markers.size());
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    const GraphNode& marker = graph.markers[m];
    MarkerCheck& check = checks[m];
    check.marker = static_cast<int>(m);
    check.halfSize = graph.halfSizeOf(marker.name);
    std::set<int> seen;
    std::vector<int> views;
    for (const int id : marker.edgeIds) {
      const int v = static_cast<int>(graph.edges[id].view);
      if (seen.insert(v).second) views.push_back(v);
    }
    check.views = static_cast<int>(views.size());
    if (views.empty()) continue;  // the fixed marker of a map that has not grown
    check.oneView = views.size() == 1;
    check.rmsPx = rms.marker[m];
    check.highRms = std::isfinite(rms.overall) &&
                    check.rmsPx > MarkerCheck::kRmsFactor * rms.overall &&
                    check.rmsPx > rms.overall + MarkerCheck::kMinRmsExcessPx;
    check.spreadDeg = spreadOf(graph, marker, views);
    check.fittedHalfSize = fitted[m];
    check.wrongSize =
        check.spreadDeg >= MarkerCheck::kMinSpreadDeg && check.fittedHalfSize > 0 &&
        std::abs(check.fittedHalfSize / check.halfSize - 1) > MarkerCheck::kSizeTolerance;
  }
  if (!groups) return checks;
  *groups = findSizeGroups(checks);
  if (!groups->found) return checks;
  // Each marker against its own group: the groups' sides are told by their
  // ratio, and a marker is named only when it fits neither.
  for (int g = 0; g < 2; ++g) {
    std::vector<double> ratios;
    for (const int m : groups->members[g]) {
      ratios.push_back(checks[m].fittedHalfSize / checks[m].halfSize);
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    const double centre = ratios[ratios.size() / 2];
    for (const int m : groups->members[g]) {
      MarkerCheck& check = checks[m];
      check.sizeGroup = g;
      check.wrongSize = check.spreadDeg >= MarkerCheck::kMinSpreadDeg &&
                        std::abs(check.fittedHalfSize / check.halfSize / centre - 1) >
                            MarkerCheck::kSizeTolerance;
    }
  }
  return checks;
}

std::string describeSizeGroups(const CMGraph& graph, const SizeGroups& groups) {
  if (!groups.found) return "";
  // The smaller group is named; the world marker's group sets the unit.
  const int named = groups.members[1].size() <= groups.members[0].size() ? 1 : 0;
  const std::vector<int>& few = groups.members[named];
  const std::vector<int>& rest = groups.members[1 - named];
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::fixed << std::setprecision(2) << "markers of two sizes: " << few.size()
       << (few.size() == 1 ? " marker fits" : " markers fit") << " a side "
       << (named == 1 ? groups.ratio : 1 / groups.ratio) << " times that of the " << rest.size()
       << " others, each against its configured side (" << joinNames(graph, few)
       << "); their absolute sides are not known";
  // Markers at marker_half_size against those the sizes file names, about
  // two apart: a side given where its half belongs, or the other way round.
  const MarkerSizes& sizes = graph.settings.marker_sizes;
  const auto fromFile = [&sizes](const std::string& name) {
    const std::string::size_type dot = name.rfind('.');
    return sizes.halfSizes.count(name) > 0 ||
           (dot != std::string::npos && sizes.familyHalfSizes.count(name.substr(0, dot)) > 0);
  };
  // Most of each group is enough: a marker seen from few directions apart
  // may fall on the wrong side.
  const auto share = [&](int g, bool named) {
    std::size_t n = 0;
    for (const int m : groups.members[g]) n += fromFile(graph.markers[m].name) == named ? 1 : 0;
    return static_cast<double>(n) / static_cast<double>(groups.members[g].size());
  };
  int split = -1;
  for (int g = 0; g < 2 && !sizes.empty(); ++g) {
    if (share(g, false) >= 0.75 && share(1 - g, true) >= 0.75) split = g;
  }
  if (split >= 0 && groups.ratio > 1.7 && groups.ratio < 2.3) {
    line << "; the markers at marker_half_size fit about " << (split == 1 ? "twice" : "half")
         << " the side configured, against those of marker_sizes: marker_half_size is half the "
            "side, marker_sizes gives whole sides";
  } else {
    line << ": name the sides in a marker_sizes file";
  }
  return line.str();
}

std::string describeMarkerCheck(const CMGraph& graph, const MarkerCheck& check) {
  if (!check.suspicious()) return "";
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::setprecision(3) << "suspicious marker " << graph.markers[check.marker].name << ":";
  const char* separator = " ";
  if (check.wrongSize) {
    line << separator << "its corners fit a side of " << 2 * check.fittedHalfSize << ", not "
         << 2 * check.halfSize << " (seen from " << std::fixed << std::setprecision(0)
         << check.spreadDeg << " degrees apart)" << std::defaultfloat << std::setprecision(3);
    separator = "; ";
  }
  if (check.highRms) {
    line << separator << "reprojection RMS " << std::fixed << std::setprecision(2) << check.rmsPx
         << " px, far above the map's" << std::defaultfloat << std::setprecision(3);
    separator = "; ";
  }
  if (check.oneView) line << separator << "seen from one view only";
  return line.str();
}

FoldCheck checkFold(const CMGraph& graph) {
  FoldCheck check;
  const double far2 = 4 * FoldCheck::kFarPx * FoldCheck::kFarPx;
  for (const GraphEdge& edge : graph.edges) {
    const double error = edgeSquaredError(graph, edge);
    ++check.edges;
    if (!std::isfinite(error)) {
      check.behind = true;
      ++check.farEdges;
    } else if (error > far2) {
      ++check.farEdges;
    }
  }
  return check;
}

std::string describeFold(const FoldCheck& check, bool incrementalStart) {
  if (!check.folded()) return std::string();
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << "map folded: " << check.farEdges << " of " << check.edges << " sightings lie more than "
       << FoldCheck::kFarPx << " px from where the map puts them";
  if (check.behind) line << ", some behind the camera that saw them";
  line << "; check the camera's calibration against the images and marker_half_size (or "
          "marker_sizes)";
  if (incrementalStart) line << ", and try map_start=joint";
  return line.str();
}

}  // namespace cmg
