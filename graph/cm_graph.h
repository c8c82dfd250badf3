// The camera-marker graph: markers (square fiducials, each with its pose in
// the world frame) and views (camera frames, each with the camera's pose in the
// world frame) as nodes, detections (the four corner pixels of one marker seen
// in one view) as edges, refined by bundle adjustment with a robust loss.
//
// Pose convention. A `Pose6` (w0 w1 w2 t0 t1 t2) is a rotation vector (unit
// axis times angle, radians) followed by a translation; it maps a point of its
// owner's local frame into the parent frame: X_parent = R(w) * X_local + t.
//
//   marker pose         world_from_marker
//   view pose           world_from_camera   (where the camera stands)
//   observation pose    camera_from_marker  (from the front-end)
//   cameraPose          camera_from_world   (the optimisation variable of a view)
//
// World units are those of `marker_half_size` (and of a marker sizes file,
// see marker_sizes.h).
#pragma once

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <array>
#include <climits>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/range.h"
#include "graph/marker_sizes.h"

namespace cmg {

using Pose6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
// Column i holds the pixel (u_i, v_i) of corner i, in the detector's corner
// order; in memory that is u_0 v_0 u_1 v_1 u_2 v_2 u_3 v_3.
using Corners = Eigen::Matrix<double, 2, 4>;

// Pinhole camera with OpenCV's five distortion coefficients (k1 k2 p1 p2 k3,
// the "plumb bob" model of OpenCV's calibration and of ROS), shared by all
// views. With p1 = p2 = k3 = 0 it is the two-term radial model of earlier
// versions, computed with the same operations (see projectNormalised).
struct CameraModel {
  // Uncertainty of every intrinsic and distortion term unless configured.
  static constexpr double kDefaultSigma = 0.1;

  double fx = 500, fy = 500;  // focal lengths, pixels
  double cx = 320, cy = 240;  // principal point, pixels
  double k1 = 0, k2 = 0;      // radial distortion of r^2 and r^4
  double p1 = 0, p2 = 0;      // tangential distortion
  double k3 = 0;              // radial distortion of r^6
  // The image size the camera was calibrated at (pixels); 0 when unknown.
  // Only the live mode reads it, to refuse frames of another size.
  int width = 0, height = 0;
  // Covariances of (fx, fy, cx, cy) and (k1, k2); stored, never read.
  Eigen::Matrix4d intrinsicsCovariance = sigmaSquared<4>(kDefaultSigma);
  Eigen::Matrix2d distortionCovariance = sigmaSquared<2>(kDefaultSigma);

  // Whether any distortion coefficient is non-zero.
  bool distorted() const { return k1 != 0 || k2 != 0 || p1 != 0 || p2 != 0 || k3 != 0; }

  // fx fy cx cy k1 k2 p1 p2 k3, in the order of projectNormalised.
  std::array<double, 9> coefficients() const { return {fx, fy, cx, cy, k1, k2, p1, p2, k3}; }

  // The ranges of the terms, named after their keys; check() tests them and
  // the configuration reads fx ... k3 and sigma_fx ... sigma_k2 against them.
  // A focal length in pixels: a long lens on a fine sensor reaches a few
  // times 1e5, nothing real reaches 1e7.
  static constexpr krange::Range kFocalLength{0, true, 1e7};
  static constexpr krange::Range kCameraTerm = krange::Range::any();  // cx, cy, k1 ... k3
  static constexpr krange::Range kCameraSigma = krange::Range::nonNegative();

  // Valid, or the first term that is not, named by its key; the covariances
  // are checked as the sigmas they were made from.
  krange::Check check() const;

  // diag(sigma^2, ...): the covariance of independent terms of one sigma.
  template <int N>
  static Eigen::Matrix<double, N, N> sigmaSquared(double sigma) {
    Eigen::Matrix<double, N, N> covariance = Eigen::Matrix<double, N, N>::Zero();
    covariance.diagonal().setConstant(sigma * sigma);
    return covariance;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The pixel (u, v) of the normalised image point (x, y) = (X/Z, Y/Z), with
// c = fx fy cx cy k1 k2 p1 p2 k3 (CameraModel::coefficients), by OpenCV's
// model (cv::projectPoints):
//
//   r^2 = x^2 + y^2,   d = 1 + k1 r^2 + k2 r^4 + k3 r^6
//   x'  = x d + 2 p1 x y + p2 (r^2 + 2 x^2)
//   y'  = y d + p1 (r^2 + 2 y^2) + 2 p2 x y
//   u   = fx x' + cx,   v = fy y' + cy
//
// T is double or a ceres::Jet; no allocation. Without p1, p2 and k3 the
// two-term model is evaluated in its own order of operations, so that maps
// of cameras without them come out bit for bit as before.
template <typename T>
void projectNormalised(const double* c, const T& x, const T& y, T& u, T& v) {
  const double fx = c[0], fy = c[1], cx = c[2], cy = c[3];
  const double k1 = c[4], k2 = c[5], p1 = c[6], p2 = c[7], k3 = c[8];
  const T r2 = x * x + y * y;
  if (p1 == 0 && p2 == 0 && k3 == 0) {
    const T d = T(1.0) + r2 * (T(k1) + T(k2) * r2);
    u = T(fx) * x * d + T(cx);
    v = T(fy) * y * d + T(cy);
    return;
  }
  const T d = T(1.0) + r2 * (T(k1) + r2 * (T(k2) + r2 * T(k3)));
  const T xy = x * y;
  const T dx = T(2 * p1) * xy + T(p2) * (r2 + T(2.0) * x * x);
  const T dy = T(p1) * (r2 + T(2.0) * y * y) + T(2 * p2) * xy;
  u = T(fx) * (x * d + dx) + T(cx);
  v = T(fy) * (y * d + dy) + T(cy);
}

// A marker or a view.
struct GraphNode {
  Pose6 pose = Pose6::Zero();
  Matrix6 covariance = Matrix6::Zero();  // in the order of Pose6
  std::string name;
  std::vector<int> edgeIds;  // edges touching this node, in creation order

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One marker seen in one view.
struct GraphEdge {
  std::uint32_t view = 0;
  std::int32_t marker = 0;
  Corners corners = Corners::Zero();
  // The two planar poses (camera_from_marker) that explain the corners, the
  // observation's own first; set by a growth that resolves the ambiguity.
  bool hasCandidates = false;
  std::array<Pose6, 2> candidates{Pose6::Zero(), Pose6::Zero()};

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One marker seen in one frame, as the front-end or a frame file gives it.
struct MarkerObservation {
  std::string name;                      // marker name, e.g. "Tag36h11.0"
  Pose6 pose = Pose6::Zero();            // camera_from_marker, world units
  Matrix6 covariance = Matrix6::Zero();  // carried along, never read
  Corners corners = Corners::Zero();     // images of the marker corners 0..3

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using FrameObservations =
    std::vector<MarkerObservation, Eigen::aligned_allocator<MarkerObservation>>;

// The prior that ties the fixed marker to the world frame. `weight` is
// diag(p_ang x3, p_pos x3): deviations are divided by these values.
struct PriorPose {
  Pose6 pose = Pose6::Zero();
  Matrix6 weight = Matrix6::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// How globalBA solves. The dense methods suit a handful of nodes; the sparse
// ones keep a map of thousands of views fast. Auto takes the dense method up
// to kDenseParameterLimit parameters, so small graphs are solved exactly as
// before, and above it the sparse solver and the Schur covariance.
enum class LinearSolverMode { Auto, Dense, Sparse };
enum class CovarianceMode { Auto, DenseSvd, SparseQr, Schur };
// Which frame the covariances describe the poses in. FixedMarker: the fixed
// marker's own frame, the marker held exactly while the covariance is taken,
// so that a marker's covariance is the uncertainty of where it stands
// relative to the fixed one (what a user measuring from that marker sees).
// Prior: the world frame that the fixed marker's prior ties loosely to it;
// every covariance then also carries the prior's uncertainty of that frame,
// as earlier versions did.
enum class CovarianceGauge { FixedMarker, Prior };
// How the derivatives of the corner reprojection terms are taken. Analytic:
// by hand (MarkerReprojectionCost), a fraction of the time; Automatic: by
// Ceres' automatic differentiation, as earlier versions did. Both give the
// same residuals and derivatives to rounding, so maps differ by rounding.
enum class CornerJacobians { Analytic, Automatic };

struct SolverSettings {
  static constexpr int kDenseParameterLimit = 120;

  // Dense: normal Cholesky. Sparse: Schur complement that eliminates the
  // views first, leaving a sparse system of the marker poses.
  LinearSolverMode linear_solver = LinearSolverMode::Auto;
  // DenseSvd: SVD of the whole Jacobian with a reciprocal condition test.
  // SparseQr: sparse QR of the Jacobian with its rank test.
  // Schur: the views eliminated from JᵀJ, the dense remainder of the marker
  // poses inverted by Cholesky with a reciprocal condition test (see
  // schur_covariance.h); linear in the number of views.
  CovarianceMode covariance_algorithm = CovarianceMode::Auto;
  CovarianceGauge covariance_gauge = CovarianceGauge::FixedMarker;
  CornerJacobians corner_jacobians = CornerJacobians::Analytic;

  // Valid, or the first mode that is not one of its enum, named by its key.
  krange::Check check() const;
};

// Parse "auto", "dense", "sparse" and "auto", "dense_svd", "sparse_qr", "schur";
// false for anything else, leaving mode as it was.
bool parseLinearSolverMode(const std::string& text, LinearSolverMode& mode);
bool parseCovarianceMode(const std::string& text, CovarianceMode& mode);
// "fixed_marker", "prior"; false for anything else, leaving gauge as it was.
bool parseCovarianceGauge(const std::string& text, CovarianceGauge& gauge);
// "analytic", "automatic"; false for anything else, leaving `jacobians` as it was.
bool parseCornerJacobians(const std::string& text, CornerJacobians& jacobians);

// What a graph is built with: the camera, the unit of the map, whether it
// prints its progress, and how its adjustments solve.
struct GraphSettings {
  CameraModel camera;
  double marker_half_size = 0.1;  // half the side of a marker's black square
  // Markers of other sizes, by name or family; the others are of
  // marker_half_size.
  MarkerSizes marker_sizes;
  bool verbose = true;  // progress lines: new nodes, solver summaries, growth
  SolverSettings solvers;
  // Place views and markers with both planar poses of every detection in
  // mind (see addView in growth.h); false places them from the observation
  // poses alone, as earlier versions did.
  bool pose_ambiguity = true;

  static constexpr krange::Range kMarkerHalfSize = MarkerSizes::kHalfSize;

  // Valid, or the first field that is not (the camera's, the marker sizes'
  // and the solvers' included), named by its key.
  krange::Check check() const;
};

// How a recording's map is started: Joint chooses every marker's and view's
// pose from all observations together before the first adjustment
// (joint_start.h); Incremental grows it frame by frame, each frame placed by
// the markers placed before it, as earlier versions did.
enum class MapStart { Joint, Incremental };
// Whether consecutive frames count as evidence of where a view is (the
// camera moves little from one to the next): Auto where the frames are known
// to be those of one video or camera (their images file says so), On for
// any frame file read in order, Off never.
enum class SequenceEvidence { Auto, On, Off };
bool parseMapStart(const std::string& text, MapStart& start);
bool parseSequenceEvidence(const std::string& text, SequenceEvidence& evidence);

// How the map grows: the marker that defines the world frame, the stiffness
// of its prior, and the adjustment after every added view and at the end.
// The defaults are the batch mode's; the live mode names no fixed marker (the
// first one seen) and adjusts with fewer iterations.
struct GrowthSettings {
  // Every adjustment of the growth uses this Huber threshold (pixels) and
  // relative function tolerance.
  static constexpr double kHuberParameter = 10;
  static constexpr double kFunctionTolerance = 0.01;

  std::string fixed_marker_name = "Tag36h11.0";
  double p_ang = 0.0001;  // a deviation of p_ang rad of the fixed marker costs one pixel
  double p_pos = 0.01;    // and so does one of p_pos map units
  double sigma_u = 0.2;   // image noise, pixels; scales every covariance
  // After the last adjustment, scale every covariance to the corner noise
  // that the map's own residuals show (sigma0) instead of sigma_u.
  bool sigma_u_auto = false;
  // A frame located against a saved map gets, beside the covariance its
  // corners give, the one the markers' own covariances add (see
  // pose_uncertainty.h); false takes the markers as exact, as earlier
  // versions did.
  bool localise_marker_uncertainty = true;
  int max_iter_per_opt = 20;
  bool do_covariance_estimation = true;
  // The batch mode retries its delayed frames while a pass adds one; false
  // retries them once.
  bool retry_until_stable = true;
  // The last adjustment runs to convergence with at most this many
  // iterations before the covariance is taken. 0 keeps the short last
  // adjustment of earlier versions: one iteration in the batch mode, twice
  // max_iter_per_opt in the live mode, at tolerance 0.01.
  int final_max_iter = 200;
  // Solves that should end at the minimum stop when the cost falls by less
  // than this share in an iteration. The last adjustment goes further: on a
  // long loop the cost flattens well before the poses settle (1e-6 left a
  // 2000-view hall 5 % and a 15000-view one 20 % off the minimum).
  static constexpr double kConvergedFunctionTolerance = 1e-6;
  static constexpr double kFinalFunctionTolerance = 1e-10;
  // When a view sees a marker last seen at least loop_min_gap views before
  // and the frame's known markers disagree on where the view stands by more
  // than loop_reprojection_px (root mean square per corner), the loop has
  // closed: the map is relaxed as a pose graph and adjusted to convergence
  // before it grows on. false grows on with a whole adjustment to
  // convergence alone, as earlier versions did, which cannot undo the drift
  // of a long loop (see the README).
  bool loop_relaxation = true;
  // A new marker waits until its sightings, weighed together, tell its two
  // planar poses apart by more than the corner noise sigma_u explains (see
  // addView in growth.h). false places it once one sighting tells them
  // apart by itself or after kMaxWaitingSightings, as earlier versions did:
  // at a pixel of noise a far, oblique sighting often seems to tell them
  // apart and is wrong.
  bool ambiguity_evidence = false;
  // How the batch mode's map, and the map of the frames a video or photo
  // set kept for the end of its run, is started (see MapStart).
  MapStart map_start = MapStart::Joint;
  SequenceEvidence sequence_evidence = SequenceEvidence::Auto;
  int loop_min_gap = 30;
  double loop_reprojection_px = 10;
  // After an added view only the view, the markers it sees (the fixed one
  // held) and up to local_window recent views of each of those markers are
  // adjusted, so that the cost of a view does not grow with the map; the
  // whole map is adjusted when it has grown by global_growth_ratio since its
  // last whole adjustment, when a loop closes and at the end. false adjusts
  // the whole map after every view, as earlier versions did.
  bool local_adjustment = true;
  int local_window = 20;
  double global_growth_ratio = 0.1;
  // Up to this many views the whole map is adjusted after every view anyway:
  // it costs little, and small maps come out as they always did.
  int local_min_views = 100;

  // The ranges of the number fields, named after their keys: check() tests
  // them, and the configuration's keys are read against them.
  static constexpr krange::Range kPAng = krange::Range::positive();
  static constexpr krange::Range kPPos = krange::Range::positive();
  static constexpr krange::Range kSigmaU = krange::Range::positive();
  static constexpr krange::Whole kMaxIterPerOpt{0, 1000000};
  static constexpr krange::Whole kFinalMaxIter{0, 1000000};
  static constexpr krange::Whole kLoopMinGap{1, INT_MAX};
  static constexpr krange::Range kLoopReprojectionPx = krange::Range::positive();
  static constexpr krange::Whole kLocalWindow{1, INT_MAX};
  static constexpr krange::Range kGlobalGrowthRatio = krange::Range::positive();
  static constexpr krange::Whole kLocalMinViews{0, INT_MAX};

  // Valid, or the first field that is not, named by its key.
  krange::Check check() const;
};

// The whole adjustments of the growth, from the cheapest: the one after the
// map has grown, the one to convergence after a loop has closed, and the same
// after a relaxation of the map as a pose graph. A stronger one does the work
// of a weaker one.
enum class WholeAdjustment { None, Short, Converged, Relaxed };

// A sighting of a marker that is not placed yet (see addView in growth.h).
struct WaitingSighting {
  int view = -1;
  Corners corners = Corners::Zero();
  std::array<Pose6, 2> candidates;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// What the growth (growth.h) keeps between two frames. It travels with the
// map: a copy adjusted beside the frame loop and a map read to be continued
// carry it along.
struct GrowthState {
  // Markers seen in fewer than kMaxWaitingSightings views, none of which
  // told their two planar poses apart, wait here with their sightings.
  std::map<std::string, std::vector<WaitingSighting, Eigen::aligned_allocator<WaitingSighting>>>
      waitingMarkers;
  // With ambiguity_evidence: markers placed before their sightings told
  // their two basins apart, by index, with the best pose of the other basin.
  std::map<int, Pose6, std::less<int>, Eigen::aligned_allocator<std::pair<const int, Pose6>>>
      doubtfulMarkers;
  // Views in the map at its last whole adjustment during the growth.
  std::size_t viewsAtLastGlobal = 0;
  // With this set, a growth past local_min_views views (with
  // local_adjustment) leaves its whole adjustments to the caller, who runs
  // them beside the frame loop on a copy (see background_adjuster.h): the new
  // view is adjusted locally, and dueAdjustment notes the strongest whole
  // adjustment that would have run. The caller clears it.
  bool deferWholeAdjustments = false;
  WholeAdjustment dueAdjustment = WholeAdjustment::None;
  // Counts the rigid moves of the whole map (reanchorOnFixedMarker). An
  // adjustment of a copy made before such a move no longer fits the map, and
  // is dropped instead of taken in.
  std::uint64_t wholeMapMoves = 0;
};

// The map: markers and views as nodes, detections as edges, the camera and
// the marker sizes they are measured with, and the marker that fixes the
// world frame. It grows by growth.h, is adjusted by adjustment.h, printed by
// graph_print.h, and written and read by graph_state.h.
class CMGraph {
 public:
  std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>> markers;
  std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>> views;
  std::vector<GraphEdge, Eigen::aligned_allocator<GraphEdge>> edges;
  PriorPose prior;
  int fixedMarker = -1;
  std::map<std::string, int> markerIndex;
  // The image file each view came from, by view name, where the front end
  // knows it (photo sets); the exports name it.
  std::map<std::string, std::string> viewImages;
  // The frame number (from 0) of a view that came from a video or a camera,
  // whose viewImages entry is then the video's path or the camera's URL
  // (graph/frame_images.h).
  std::map<std::string, long> viewFrames;
  // The camera, the marker sizes, the progress lines, the solvers and the
  // placement the map is built with.
  GraphSettings settings;
  GrowthState growth;
  // Whether the covariance step of the last whole-map adjustment that asked
  // for one failed: the covariances are then those of an earlier step (or
  // none), not those of the poses.
  bool covarianceFailed = false;

  // A bare graph (one read from a state file, or built by hand in a test)
  // keeps the values it always had: markers of half size 1, placed by the
  // observation poses alone.
  CMGraph() {
    settings.marker_half_size = 1.0;
    settings.pose_ambiguity = false;
  }
  explicit CMGraph(const GraphSettings& graphSettings) : settings(graphSettings) {}

  // Half the side of marker `name`'s black square: its entry in
  // settings.marker_sizes, else settings.marker_half_size.
  double halfSizeOf(const std::string& name) const {
    return settings.marker_sizes.halfSize(name, settings.marker_half_size);
  }

  // Appends a node and returns its index. newMarker also maps the name to the
  // index (overwriting an entry of the same name).
  int newMarker(const std::string& name, const Pose6& pose, const Matrix6& covariance);
  int newView(const std::string& name, const Pose6& pose, const Matrix6& covariance);

  // Appends the edge view->marker and lists it in both nodes' edgeIds, view
  // first. Indices are not checked.
  int newEdge(int view, int marker, const Corners& corners);

  // Creates the marker that defines the world frame, at the identity, with the
  // covariance diag(p_ang x3, p_pos x3), which also becomes the prior weight.
  // Call once, on a graph without markers.
  int addFixedMarker(const std::string& name, double p_ang, double p_pos);

  // 6 x (markers + views).
  int parameterCount() const;

  // The N of the name "v<N>" that the next view should take: one past the
  // largest such N among the views, so that the views of a continued map
  // keep names of their own (0 for a graph without views).
  int nextViewNumber() const;

  // Writes markers, views and edges as text (16 significant digits), in the
  // format of graph_state.h. Does not close the stream.
  void writeGraphState(std::ostream& os) const;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// --- free pose and camera operations ----------------------------------------

// Rodrigues' formula; exactly the identity when |w| <= 10 * 2^-52.
Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& w);

// [R t; 0 0 0 1].
Eigen::Matrix4d poseToMatrix(const Pose6& pose);

// [R^T -R^T t; 0 0 0 1].
Eigen::Matrix4d inversePoseMatrix(const Pose6& pose);

// Rotation vector from the upper-left block through a unit quaternion, with
// the angle 2*atan2(|v|, w) left unfolded in [0, 2pi); translation from the
// last column.
Pose6 matrixToPose(const Eigen::Matrix4d& T);

// R(w) * X + t.
Eigen::Vector3d transformPoint(const Pose6& pose, const Eigen::Vector3d& X);

// Pixel of a camera-frame point: x = X/Z, y = Y/Z (Z is not checked), then
// projectNormalised.
Eigen::Vector2d projectPoint(const CameraModel& camera, const Eigen::Vector3d& Xc);

// The normalised image point (x, y) whose pixel is `pixel`: the inverse of
// projectNormalised. Without distortion (x - cx) / fx and (y - cy) / fy;
// with k1, k2 alone 20 fixed-point steps as in earlier versions (enough for
// the moderate distortion of real lenses); with p1, p2 or k3 Newton's method
// from the distorted point, to about 1e-15; not finite when Newton finds
// no point, or only one beyond the radius where the radial model folds back
// (a pixel that no point in front of the lens reaches).
Eigen::Vector2d normalisedPoint(const CameraModel& camera, const Eigen::Vector2d& pixel);

// The corners (-s,-s,0), (s,-s,0), (s,s,0), (-s,s,0) of a marker of half
// size s, one per column, in the detector's corner order.
Eigen::Matrix<double, 3, 4> markerCorners(double s);

// Sum of the four side lengths of a quadrilateral of pixels.
double quadPerimeter(const Corners& corners);

}  // namespace cmg
