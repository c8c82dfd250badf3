// The ranges of the graph's settings and their check(), in the manner of
// Ceres' Solver::Options::IsValid: settings built in code are checked as
// those read from the configuration, whose keys (shell/settings.cpp) are read
// against the same ranges. Each range is named after its key.
#pragma once

#include <climits>

#include "base/range.h"
#include "graph/cm_graph.h"

namespace cmg {

namespace limits {
// A focal length in pixels: a long lens on a fine sensor reaches a few times
// 1e5, nothing real reaches 1e7.
inline constexpr krange::Range kFocalLength{0, true, 1e7};
// The principal point and the distortion coefficients.
inline constexpr krange::Range kCameraTerm = krange::Range::any();
// sigma_fx, ..., sigma_k2.
inline constexpr krange::Range kCameraSigma = krange::Range::nonNegative();
inline constexpr krange::Range kMarkerHalfSize = krange::Range::positive();
inline constexpr krange::Range kPAng = krange::Range::positive();
inline constexpr krange::Range kPPos = krange::Range::positive();
inline constexpr krange::Range kSigmaU = krange::Range::positive();
inline constexpr krange::Whole kMaxIterPerOpt{0, 1000000};
inline constexpr krange::Whole kFinalMaxIter{0, 1000000};
inline constexpr krange::Whole kLoopMinGap{1, INT_MAX};
inline constexpr krange::Range kLoopReprojectionPx = krange::Range::positive();
inline constexpr krange::Whole kLocalWindow{1, INT_MAX};
inline constexpr krange::Range kGlobalGrowthRatio = krange::Range::positive();
inline constexpr krange::Whole kLocalMinViews{0, INT_MAX};
}  // namespace limits

// Each returns valid or the first field that is not, named by its key; the
// covariances of the camera are checked as the sigmas they were made from.
krange::Check check(const CameraModel& camera);
krange::Check check(const SolverSettings& solvers);
krange::Check check(const MarkerSizes& sizes);
krange::Check check(const GraphSettings& graph);
krange::Check check(const GrowthSettings& growth);

}  // namespace cmg
