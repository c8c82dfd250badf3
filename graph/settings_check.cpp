// The check() of the graph's settings structs, in the manner of Ceres'
// Solver::Options::IsValid: settings built in code are checked as those read
// from the configuration, whose keys (shell/settings.cpp) are read against
// the same ranges.
#include <cmath>

#include "graph/cm_graph.h"
#include "graph/marker_sizes.h"

namespace cmg {

namespace {

// A covariance diagonal entry, the square of a sigma of at least 0 (which
// may overflow to infinity).
void sigma(krange::Check& check, const char* key, double variance) {
  // The stored value is a variance, so the message shows its square root, the sigma as configured:
  // a variance of 4 shows as 2. A negative variance is shown as it stands (-4 shows as -4). NaN
  // fails the >= 0 test and is refused, while infinity passes.
  check.require(key, variance >= 0, krange::shown(variance >= 0 ? std::sqrt(variance) : variance),
                "is out of range; expected " + CameraModel::kCameraSigma.text());
}

}  // namespace

// The order of the chained checks is the order in which faults are reported, so fx is named before
// cx when both are bad.
krange::Check CameraModel::check() const {
  krange::Check check;
  check.number("fx", fx, kFocalLength)
      .number("fy", fy, kFocalLength)
      .number("cx", cx, kCameraTerm)
      .number("cy", cy, kCameraTerm)
      .number("k1", k1, kCameraTerm)
      .number("k2", k2, kCameraTerm)
      .number("p1", p1, kCameraTerm)
      .number("p2", p2, kCameraTerm)
      .number("k3", k3, kCameraTerm);
  // The first four diagonal entries of the intrinsics covariance belong to fx, fy, cx and cy, in
  // that order.
  const char* intrinsicKeys[4] = {"sigma_fx", "sigma_fy", "sigma_cx", "sigma_cy"};
  for (int i = 0; i < 4; ++i) sigma(check, intrinsicKeys[i], intrinsicsCovariance(i, i));
  const char* distortionKeys[2] = {"sigma_k1", "sigma_k2"};
  for (int i = 0; i < 2; ++i) sigma(check, distortionKeys[i], distortionCovariance(i, i));
  // A calibration file gives both sides of the image size or neither.
  check.require("calibration_file", (width > 0) == (height > 0) && width >= 0 && height >= 0,
                std::to_string(width) + "x" + std::to_string(height),
                "is no image size; expected both sides above 0, or both 0");
  return check;
}

// Each enum is cast to int and must lie between 0 and its last enumerator. This refuses values
// forced in by a cast, such as 7 or -1.
krange::Check SolverSettings::check() const {
  krange::Check check;
  const int linear = static_cast<int>(linear_solver);
  const int covariance = static_cast<int>(covariance_algorithm);
  check.require("linear_solver",
                linear >= 0 && linear <= static_cast<int>(LinearSolverMode::Sparse),
                std::to_string(linear), "is not known; expected auto, dense or sparse");
  check.require("covariance_algorithm",
                covariance >= 0 && covariance <= static_cast<int>(CovarianceMode::Schur),
                std::to_string(covariance),
                "is not known; expected auto, dense_svd, sparse_qr or schur");
  const int gauge = static_cast<int>(covariance_gauge);
  check.require("covariance_gauge", gauge >= 0 && gauge <= static_cast<int>(CovarianceGauge::Prior),
                std::to_string(gauge), "is not known; expected fixed_marker or prior");
  const int jacobians = static_cast<int>(corner_jacobians);
  check.require("corner_jacobians",
                jacobians >= 0 && jacobians <= static_cast<int>(CornerJacobians::Automatic),
                std::to_string(jacobians), "is not known; expected analytic or automatic");
  return check;
}

krange::Check MarkerSizes::check() const {
  krange::Check check;
  // halfSizes is checked before familyHalfSizes. The message shows the full side, twice the half
  // size, so a half size of 0 reads "Tag16h5 0".
  for (const auto* table : {&halfSizes, &familyHalfSizes}) {
    for (const auto& [name, halfSize] : *table) {
      check.require("marker_sizes", kHalfSize.holds(halfSize),
                    name + " " + krange::shown(2 * halfSize),
                    "names a side that is not a number above 0");
    }
  }
  return check;
}

// The nested checks are merged in this order (camera, marker_half_size, marker_sizes, solvers),
// which decides which fault comes first.
krange::Check GraphSettings::check() const {
  krange::Check check;
  check.add(camera.check());
  check.number("marker_half_size", marker_half_size, kMarkerHalfSize);
  check.add(marker_sizes.check());
  check.add(solvers.check());
  return check;
}

// Real-valued keys go through number() and integer counts through whole(). The listed order
// decides which fault is named first.
krange::Check GrowthSettings::check() const {
  krange::Check check;
  check.number("p_ang", p_ang, kPAng)
      .number("p_pos", p_pos, kPPos)
      .number("sigma_u", sigma_u, kSigmaU)
      .whole("max_iter_per_opt", max_iter_per_opt, kMaxIterPerOpt)
      .whole("final_max_iter", final_max_iter, kFinalMaxIter)
      .whole("loop_min_gap", loop_min_gap, kLoopMinGap)
      .number("loop_reprojection_px", loop_reprojection_px, kLoopReprojectionPx)
      .whole("local_window", local_window, kLocalWindow)
      .number("global_growth_ratio", global_growth_ratio, kGlobalGrowthRatio)
      .whole("local_min_views", local_min_views, kLocalMinViews);
  return check;
}

}  // namespace cmg
