// Test support: poses written out, the angle between two rotations, the
// camera of the renderer as the graph's camera, and the tolerances the tests
// share.
#pragma once

#include "graph/cm_graph.h"
#include "synth/scene.h"

namespace korvid_testing {

// How close results must be where only rounding separates them. Named so
// that a test says which kind of closeness it claims.
namespace tolerance {
// Two evaluations of the same formula in different order or precision.
constexpr double kRounding = 1e-12;
// A solve run to convergence (function tolerance 1e-15) against the exact
// answer of noise-free data.
constexpr double kConverged = 1e-6;
}  // namespace tolerance

// (w0 w1 w2 t0 t1 t2).
cmg::Pose6 pose6(double w0, double w1, double w2, double t0, double t1, double t2);

// The angle of a^-1 b for two rotation vectors, radians, from Eigen's own
// rotation types rather than the graph's.
double rotationError(const cmg::Pose6& a, const cmg::Pose6& b);

// The renderer's camera as the graph's camera model (same intrinsics and
// distortion; the image size has no place there).
cmg::CameraModel cameraModelOf(const synth::Camera& camera);

}  // namespace korvid_testing
