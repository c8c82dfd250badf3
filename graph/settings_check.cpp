#include "graph/settings_check.h"

#include <cmath>

namespace cmg {

namespace {

// A covariance diagonal entry, the square of a sigma of at least 0 (which
// may overflow to infinity).
void sigma(krange::Check& check, const char* key, double variance) {
  check.require(key, variance >= 0, krange::shown(variance >= 0 ? std::sqrt(variance) : variance),
                "is out of range; expected " + limits::kCameraSigma.text());
}

}  // namespace

krange::Check check(const CameraModel& camera) {
  krange::Check check;
  check.number("fx", camera.fx, limits::kFocalLength)
      .number("fy", camera.fy, limits::kFocalLength)
      .number("cx", camera.cx, limits::kCameraTerm)
      .number("cy", camera.cy, limits::kCameraTerm)
      .number("k1", camera.k1, limits::kCameraTerm)
      .number("k2", camera.k2, limits::kCameraTerm)
      .number("p1", camera.p1, limits::kCameraTerm)
      .number("p2", camera.p2, limits::kCameraTerm)
      .number("k3", camera.k3, limits::kCameraTerm);
  const char* intrinsicKeys[4] = {"sigma_fx", "sigma_fy", "sigma_cx", "sigma_cy"};
  for (int i = 0; i < 4; ++i) sigma(check, intrinsicKeys[i], camera.intrinsicsCovariance(i, i));
  const char* distortionKeys[2] = {"sigma_k1", "sigma_k2"};
  for (int i = 0; i < 2; ++i) sigma(check, distortionKeys[i], camera.distortionCovariance(i, i));
  // A calibration file gives both sides of the image size or neither.
  check.require(
      "calibration_file",
      (camera.width > 0) == (camera.height > 0) && camera.width >= 0 && camera.height >= 0,
      std::to_string(camera.width) + "x" + std::to_string(camera.height),
      "is no image size; expected both sides above 0, or both 0");
  return check;
}

krange::Check check(const SolverSettings& solvers) {
  krange::Check check;
  const int linear = static_cast<int>(solvers.linear_solver);
  const int covariance = static_cast<int>(solvers.covariance_algorithm);
  check.require("linear_solver",
                linear >= 0 && linear <= static_cast<int>(LinearSolverMode::Sparse),
                std::to_string(linear), "is not known; expected auto, dense or sparse");
  check.require("covariance_algorithm",
                covariance >= 0 && covariance <= static_cast<int>(CovarianceMode::Schur),
                std::to_string(covariance),
                "is not known; expected auto, dense_svd, sparse_qr or schur");
  const int gauge = static_cast<int>(solvers.covariance_gauge);
  check.require("covariance_gauge", gauge >= 0 && gauge <= static_cast<int>(CovarianceGauge::Prior),
                std::to_string(gauge), "is not known; expected fixed_marker or prior");
  return check;
}

krange::Check check(const MarkerSizes& sizes) {
  krange::Check check;
  for (const auto* table : {&sizes.halfSizes, &sizes.familyHalfSizes}) {
    for (const auto& [name, halfSize] : *table) {
      check.require("marker_sizes", limits::kMarkerHalfSize.holds(halfSize),
                    name + " " + krange::shown(2 * halfSize),
                    "names a side that is not a number above 0");
    }
  }
  return check;
}

krange::Check check(const GraphSettings& graph) {
  krange::Check check;
  check.add(cmg::check(graph.camera));
  check.number("marker_half_size", graph.marker_half_size, limits::kMarkerHalfSize);
  check.add(cmg::check(graph.marker_sizes));
  check.add(cmg::check(graph.solvers));
  return check;
}

krange::Check check(const GrowthSettings& growth) {
  krange::Check check;
  check.number("p_ang", growth.p_ang, limits::kPAng)
      .number("p_pos", growth.p_pos, limits::kPPos)
      .number("sigma_u", growth.sigma_u, limits::kSigmaU)
      .whole("max_iter_per_opt", growth.max_iter_per_opt, limits::kMaxIterPerOpt)
      .whole("final_max_iter", growth.final_max_iter, limits::kFinalMaxIter)
      .whole("loop_min_gap", growth.loop_min_gap, limits::kLoopMinGap)
      .number("loop_reprojection_px", growth.loop_reprojection_px, limits::kLoopReprojectionPx)
      .whole("local_window", growth.local_window, limits::kLocalWindow)
      .number("global_growth_ratio", growth.global_growth_ratio, limits::kGlobalGrowthRatio)
      .whole("local_min_views", growth.local_min_views, limits::kLocalMinViews);
  return check;
}

}  // namespace cmg
