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
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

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
};

// Parse "auto", "dense", "sparse" and "auto", "dense_svd", "sparse_qr", "schur";
// false for anything else, leaving mode as it was.
bool parseLinearSolverMode(const std::string& text, LinearSolverMode& mode);
bool parseCovarianceMode(const std::string& text, CovarianceMode& mode);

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
  // mind (see CMGraph::addView); false places them from the observation
  // poses alone, as earlier versions did.
  bool pose_ambiguity = true;
};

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
};

// The whole adjustments of the growth, from the cheapest: the one after the
// map has grown, the one to convergence after a loop has closed, and the same
// after a relaxation of the map as a pose graph. A stronger one does the work
// of a weaker one.
enum class WholeAdjustment { None, Short, Converged, Relaxed };

class CMGraph {
 public:
  std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>> markers;
  std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>> views;
  std::vector<GraphEdge, Eigen::aligned_allocator<GraphEdge>> edges;
  PriorPose prior;
  int fixedMarker = -1;
  CameraModel camera;
  std::map<std::string, int> markerIndex;
  // The image file each view came from, by view name, where the front end
  // knows it (photo sets); the exports name it.
  std::map<std::string, std::string> viewImages;
  double marker_half_size = 1.0;
  MarkerSizes markerSizes;  // markers whose size is not marker_half_size
  bool verbose = true;
  SolverSettings solvers;
  // See GraphSettings::pose_ambiguity. A bare graph places by the
  // observation poses alone.
  bool resolveAmbiguity = false;

  // A sighting of a marker that is not placed yet (see addView).
  struct WaitingSighting {
    int view = -1;
    Corners corners = Corners::Zero();
    std::array<Pose6, 2> candidates;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };
  // A marker seen in at most kMaxWaitingSightings - 1 views, none of which
  // told its two planar poses apart, waits here with its sightings.
  static constexpr std::size_t kMaxWaitingSightings = 3;
  std::map<std::string, std::vector<WaitingSighting, Eigen::aligned_allocator<WaitingSighting>>>
      waitingMarkers;

  CMGraph() = default;
  explicit CMGraph(const GraphSettings& settings)
      : camera(settings.camera),
        marker_half_size(settings.marker_half_size),
        markerSizes(settings.marker_sizes),
        verbose(settings.verbose),
        solvers(settings.solvers),
        resolveAmbiguity(settings.pose_ambiguity) {}

  // --- model -------------------------------------------------------------

  // Half the side of marker `name`'s black square: its entry in
  // markerSizes, else marker_half_size.
  double halfSizeOf(const std::string& name) const {
    return markerSizes.halfSize(name, marker_half_size);
  }

  // Prints the camera, marker_half_size and verbose (eight lines, any level;
  // one more that counts the entries of markerSizes when it has any).
  void printConfig() const;

  // Appends a node and returns its index. newMarker also maps the name to the
  // index (overwriting an entry of the same name).
  int newMarker(const std::string& name, const Pose6& pose, const Matrix6& covariance);
  int newView(const std::string& name, const Pose6& pose, const Matrix6& covariance);

  // Appends the edge view->marker and lists it in both nodes' edgeIds, view
  // first. Indices are not checked.
  int newEdge(int view, int marker, const Corners& corners);

  // 6 x (markers + views).
  int parameterCount() const;

  // The N of the name "v<N>" that the next view should take: one past the
  // largest such N among the views, so that the views of a continued map
  // keep names of their own (0 for a graph without views).
  int nextViewNumber() const;

  // --- view initialisation and one-view optimisation -----------------------

  // Attaches a frame as a new view anchored on its largest known marker (by
  // corner perimeter); observations are sorted in place by decreasing
  // perimeter, after a second observation of a marker already observed in
  // the frame has been dropped (with a warning that names frame and marker).
  // With resolveAmbiguity, every observation has two candidate poses (the
  // planar solution nearer its own pose and the mirrored one, see
  // planar_pose.h): the view, placed by its largest known marker, is first
  // refined on the corners of all its known markers (one small oblique
  // marker's pose can be tens of degrees off). A new marker waits in
  // waitingMarkers until a sighting tells its two poses apart or it has
  // kMaxWaitingSightings sightings, and is then placed by the candidate that
  // explains all its sightings best, with an edge to each of their views; a
  // frame whose only markers are waiting ones places them at once. A marker
  // that rests on two to five views, or fits its sightings poorly (more than
  // two pixels per corner), is placed again by the candidate of its
  // sightings that explains them all clearly better than where it stands.
  static constexpr int kRefusedView = -2;
  int addView(const std::string& name, FrameObservations& observations, bool addNewMarkers);

  // Refines the pose of view v with every marker held fixed, then estimates
  // its covariance (scaled to sigma_u pixels). Returns false when v is -1 or
  // the solver fails; the view is then unchanged. A failed covariance step
  // keeps the previous covariance and still returns true.
  bool optimizeOneViewPose(
      int v, int maxIterations, double sigma_u, double huberParameter, double functionTolerance);

  // Locates a frame against the current map without keeping it: a temporary
  // view "vNow" (known markers only) is optimised, copied into `result` and
  // removed again, so every count, edgeIds list and markerIndex are as before.
  // Returns false when no marker is known or addView refuses the frame (result
  // untouched), or when the solver failed (result holds the unoptimised view).
  bool locateView(FrameObservations& observations,
                  GraphNode& result,
                  double sigma_u,
                  int maxIterations,
                  double huberParameter,
                  double functionTolerance);

  // --- fixed marker and bundle adjustment ----------------------------------

  // Creates the marker that defines the world frame, at the identity, with the
  // covariance diag(p_ang x3, p_pos x3), which also becomes the prior weight.
  // Call once, on a graph without markers.
  int addFixedMarker(const std::string& name, double p_ang, double p_pos);

  // Refines every view and marker pose together, holding the fixed marker to
  // its prior, with the graph's solvers. Requires
  // fixedMarker >= 0. Returns false, leaving the views unchanged, when the
  // solver fails. With doCovariance, fills every node's covariance (scaled to
  // sigma_u pixels); when that step fails all covariances stay as they were.
  bool globalBA(double sigma_u,
                int maxIterations,
                double huberParameter,
                double functionTolerance,
                bool doCovariance);

  // The same with the solvers given explicitly.
  bool globalBA(double sigma_u,
                int maxIterations,
                double huberParameter,
                double functionTolerance,
                bool doCovariance,
                const SolverSettings& solvers);

  // --- growth ----------------------------------------------------------------

  // Adds a frame as view `name` (addView with new markers) and, when it
  // joins, adjusts the whole map without covariances. Returns what addView
  // returns: the view index, -1 or kRefusedView, with the graph unchanged in
  // the last two cases.
  int addViewAndAdjust(const std::string& name,
                       FrameObservations& observations,
                       const GrowthSettings& settings);

  // Relaxes the whole map as a pose graph: every edge a relative pose between
  // its view and its marker (the nearer of its two planar candidates to the
  // present one), under a robust loss, the fixed marker held, solved from
  // the present poses to convergence. Corrects the drift a closing loop
  // reveals, which the reprojection adjustment, started in the wrong basin,
  // cannot. False when the solver fails (the map is then unchanged).
  bool relaxPoseGraph();

  // When the newest view v, placed by other markers, misses the fixed marker
  // by more than loop_reprojection_px, moves every other pose of the map
  // rigidly onto the candidate of one of the fixed marker's latest sightings
  // that explains all of its sightings four times better, and returns true.
  // The fixed marker's first sighting, oblique and far, may be mirrored, and
  // the map grows from it turned about the fixed marker; no adjustment turns
  // it back.
  bool reanchorOnFixedMarker(int v, const GrowthSettings& settings);

  // Whether the newest view v closes a loop, as GrowthSettings says.
  bool closesLoop(int v, const GrowthSettings& settings) const;

  // Adjusts view v, the markers it sees except the fixed one and up to
  // `window` of the latest other views of each of them, on every edge of
  // those views and on up to `window` earlier sightings of each of those
  // markers; every other pose is held. False when the solver fails or
  // nothing in the window is held (the window would float free; the caller
  // adjusts the whole map instead).
  bool localBA(
      int v, int window, int maxIterations, double huberParameter, double functionTolerance);

  // Views in the map at its last whole adjustment during the growth.
  std::size_t viewsAtLastGlobal = 0;

  // Runs the whole adjustment `kind` of the growth on this graph (nothing for
  // None): what addViewAndAdjust runs itself unless it defers it.
  void wholeAdjustment(WholeAdjustment kind, const GrowthSettings& settings);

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

  // A solve of globalBA ends after its current iteration once this is set:
  // the adjustment of a copy whose result nobody will take in.
  const std::atomic<bool>* stopRequested = nullptr;

  // Places every waiting marker by the candidate that explains its
  // sightings best (the end of a run: nothing more will tell them apart).
  void placeWaitingMarkers();

  // The last adjustment of a run, with every covariance, after the waiting
  // markers are placed: to convergence
  // with settings.final_max_iter iterations at most, or, with final_max_iter
  // 0, with `shortIterations` at tolerance 0.01 as earlier versions did.
  bool finalAdjustment(const GrowthSettings& settings, int shortIterations);

  // --- batch processing ----------------------------------------------------

  // Adds frames[k] as view viewName(k) (named when it is tried) in order,
  // then retries the frames that saw no known marker in passes while a pass
  // adds one (one pass without retry_until_stable): the growth of the batch
  // mode, which the live mode uses for the frames it kept. report(k, result,
  // pass) hears of every attempt, pass 0 first, with addViewAndAdjust's
  // result. `add`, when given, adds a frame in place of addViewAndAdjust
  // and answers as it does. Returns the frames that never joined, in order.
  using AddFrame = std::function<int(const std::string&, FrameObservations&)>;
  std::vector<int> joinFrames(std::vector<FrameObservations>& frames,
                              const std::function<std::string(int)>& viewName,
                              const GrowthSettings& settings,
                              const std::function<void(int, int, int)>& report,
                              const AddFrame& add = AddFrame());

  // Builds the graph from recorded frames: the fixed marker first, then every
  // frame in order (named "v<position>") with a bundle adjustment after each;
  // frames that see no known marker are retried at the end, in passes while
  // a pass adds one (once without retry_until_stable), and the final
  // optimisation estimates all covariances. Each frame's list is
  // reordered in place. A graph that holds a map already (see
  // readMapToContinue) grows on from it, its new views numbered after its
  // last; otherwise it must be empty.
  void BatchProcess(const CameraModel& camera,
                    std::vector<FrameObservations>& frames,
                    const GrowthSettings& settings);

  // --- output --------------------------------------------------------------

  // Writes markers, views and edges as text (16 significant digits). Does not
  // close the stream.
  void writeGraphState(std::ostream& os) const;

 private:
  // Places marker m again by the candidate of its sightings that explains
  // all of them best, when it rests on two to five views.
  void replaceByBestSighting(int m);
  static bool tellsPosesApart(const CameraModel& camera,
                              double halfSize,
                              const WaitingSighting& sighting);
  // Places a waiting marker and connects its sightings; -1 when none of
  // its candidates is finite (the sightings are then dropped).
  int placeWaitingMarker(const std::string& name);
  // Notes `kind` in dueAdjustment when the growth defers it; false when it
  // must run now.
  bool deferWholeAdjustment(WholeAdjustment kind, const GrowthSettings& settings);

 public:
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
