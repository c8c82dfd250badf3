#include "scenes/hall_scene.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "detector/tag_detector.h"
#include "processor/pose_from_homography.h"
#include "scenes/corridor_scene.h"

namespace hall {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;
// Markers keep this far from the corners of the block, so that none sits
// where two walls meet.
constexpr double kCornerMargin = 0.3;
// The camera starts this far behind marker 0 on the centreline, so that its
// first frame sees the marker that fixes the world frame.
constexpr double kStartBehind = 3;

Eigen::Isometry3d toIsometry(const cmg::Pose6& pose) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  const double angle = pose.head<3>().norm();
  if (angle > 0) T.linear() = Eigen::AngleAxisd(angle, pose.head<3>() / angle).toRotationMatrix();
  T.translation() = pose.tail<3>();
  return T;
}

cmg::Pose6 toPose(const Eigen::Isometry3d& T) {
  const Eigen::AngleAxisd aa(T.linear());
  cmg::Pose6 pose;
  pose.head<3>() = aa.angle() * aa.axis();
  pose.tail<3>() = T.translation();
  return pose;
}

// The centreline rectangle, walked counter-clockwise from (0, 0).
struct Loop {
  double side[4];
  Eigen::Vector2d start[4];
  Eigen::Vector2d direction[4];
  double perimeter = 0;

  Loop(double length, double depth) {
    const double sides[4] = {length, depth, length, depth};
    const Eigen::Vector2d dirs[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    Eigen::Vector2d p(0, 0);
    for (int i = 0; i < 4; ++i) {
      side[i] = sides[i];
      start[i] = p;
      direction[i] = dirs[i];
      p += sides[i] * dirs[i];
    }
    perimeter = 2 * (length + depth);
  }

  // Side and distance along it of centreline position s (any real).
  std::pair<int, double> locate(double s) const {
    s = std::fmod(s, perimeter);
    if (s < 0) s += perimeter;
    for (int i = 0; i < 3; ++i) {
      if (s < side[i]) return {i, s};
      s -= side[i];
    }
    return {3, std::min(s, side[3])};
  }

  Eigen::Vector2d point(double s) const {
    const auto [i, a] = locate(s);
    return start[i] + a * direction[i];
  }

  Eigen::Vector2d directionAt(double s) const { return direction[locate(s).first]; }

  // Towards the block, which lies on the walker's left.
  static Eigen::Vector2d inward(const Eigen::Vector2d& direction) {
    return {-direction.y(), direction.x()};
  }
};

// Whether the segment a-b in the floor plane passes through the box
// [lo, hi] (Liang-Barsky clipping).
bool segmentHitsBox(const Eigen::Vector2d& a,
                    const Eigen::Vector2d& b,
                    const Eigen::Vector2d& lo,
                    const Eigen::Vector2d& hi) {
  double t0 = 0, t1 = 1;
  const Eigen::Vector2d d = b - a;
  for (int axis = 0; axis < 2; ++axis) {
    const double p[2] = {-d[axis], d[axis]};
    const double q[2] = {a[axis] - lo[axis], hi[axis] - a[axis]};
    for (int k = 0; k < 2; ++k) {
      if (p[k] == 0) {
        if (q[k] < 0) return false;
        continue;
      }
      const double t = q[k] / p[k];
      if (p[k] < 0) {
        t0 = std::max(t0, t);
      } else {
        t1 = std::min(t1, t);
      }
      if (t0 > t1) return false;
    }
  }
  return true;
}

Eigen::Matrix3d lookRotation(double heading, double pitch, double roll) {
  // Camera axes: x right, y down, z forward; level at pitch = roll = 0.
  const Eigen::Vector3d z(std::cos(heading), std::sin(heading), 0);
  const Eigen::Vector3d y(0, 0, -1);
  Eigen::Matrix3d R;
  R << y.cross(z), y, z;
  return R * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()).toRotationMatrix() *
         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

struct Sighting {
  int marker;
  double distance;
  cmg::Corners corners;  // exact

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using Sightings = std::vector<Sighting, Eigen::aligned_allocator<Sighting>>;

using Isometries = std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>;

// A floor-plan box that hides what lies behind it.
struct Box {
  Eigen::Vector2d lo, hi;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using Boxes = std::vector<Box, Eigen::aligned_allocator<Box>>;

// What the camera at hallFromCamera sees, nearest first, at most
// maxPerFrame markers.
Sightings sight(const HallOptions& o,
                const Isometries& hallFromMarker,
                const Boxes& boxes,
                const Eigen::Isometry3d& hallFromCamera) {
  const double cosMaxView = std::cos(o.maxViewAngleDeg * kDeg);
  const Eigen::Isometry3d cameraFromHall = hallFromCamera.inverse();
  const Eigen::Vector3d c = hallFromCamera.translation();
  Sightings seen;
  for (int m = 0; m < static_cast<int>(hallFromMarker.size()); ++m) {
    const Eigen::Isometry3d& M = hallFromMarker[m];
    const Eigen::Vector3d toCamera = c - M.translation();
    const double distance = toCamera.norm();
    if (distance > o.maxDistance) continue;
    if (toCamera.dot(M.linear().col(2)) < cosMaxView * distance) continue;
    bool hidden = false;
    for (const Box& box : boxes) {
      hidden = hidden || segmentHitsBox(c.head<2>(), M.translation().head<2>(), box.lo, box.hi);
    }
    if (hidden) continue;
    Sighting s{m, distance, cmg::Corners::Zero()};
    if (seenCorners(o, cameraFromHall * M, s.corners)) seen.push_back(s);
  }
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Sighting& a, const Sighting& b) { return a.distance < b.distance; });
  if (static_cast<int>(seen.size()) > o.maxPerFrame) seen.resize(o.maxPerFrame);
  return seen;
}

// The frames of one walk along `path` (a Loop or a Polyline) from startArc,
// with the markers of each frame (indices into hallFromMarker) and the
// camera poses in the hall frame; names[m] names marker m's observations.
template <class Path>
void walkFrames(const HallOptions& o,
                const Path& path,
                double startArc,
                const Isometries& hallFromMarker,
                const Boxes& boxes,
                const std::vector<std::string>& names,
                std::mt19937& rng,
                HallScene& scene,
                Isometries& hallFromCameras) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double step = path.perimeter / o.frames;
  for (int j = 0; j < o.frames; ++j) {
    const double arc = startArc + j * step;
    const Eigen::Vector2d inward = Loop::inward(path.directionAt(arc));
    bool kept = false;
    for (int attempt = 0; attempt <= o.maxRedraws && !kept; ++attempt) {
      // The first frame looks straight ahead at marker 0; every other pose
      // is jittered.
      const double jitter = j == 0 && attempt == 0 ? 0.0 : 1.0;
      const double s = arc + jitter * 0.25 * step * uniform(rng);
      const Eigen::Vector2d ground =
          path.point(s) + jitter * o.lateralJitter * uniform(rng) * inward;
      const Eigen::Vector2d ahead = path.point(s + o.lookAhead) - ground;
      double heading = std::atan2(ahead.y(), ahead.x()) + o.lookDeg * kDeg +
                       jitter * o.yawJitterDeg * kDeg * uniform(rng);
      if (o.gaze == Gaze::Sideways) heading += 90 * kDeg;
      if (o.gaze == Gaze::Sweeping) {
        heading += o.sweepDeg * kDeg * std::sin(2 * kPi * s / o.sweepPeriod);
      }
      const double pitch = jitter * o.pitchJitterDeg * kDeg * uniform(rng);
      const double roll = jitter * o.rollJitterDeg * kDeg * uniform(rng);
      const double height = o.cameraHeight + jitter * o.heightJitter * uniform(rng);
      Eigen::Isometry3d hallFromCamera = Eigen::Isometry3d::Identity();
      hallFromCamera.linear() = lookRotation(heading, pitch, roll);
      hallFromCamera.translation() << ground.x(), ground.y(), height;

      const Sightings seen = sight(o, hallFromMarker, boxes, hallFromCamera);
      if (static_cast<int>(seen.size()) < o.minPerFrame) continue;
      cmg::FrameObservations frame;
      for (const Sighting& s : seen) {
        cmg::Corners noisy = s.corners;
        for (int k = 0; k < 4; ++k) {
          noisy(0, k) += o.pixelNoise * normal(rng);
          noisy(1, k) += o.pixelNoise * normal(rng);
        }
        cmg::MarkerObservation obs =
            observationFromCorners(names[s.marker], noisy, o.camera, o.marker_half_size);
        if (obs.pose.allFinite()) frame.push_back(obs);
      }
      if (static_cast<int>(frame.size()) < o.minPerFrame) continue;
      kept = true;
      if (attempt > 0) ++scene.redrawnFrames;
      hallFromCameras.push_back(hallFromCamera);
      scene.frames.push_back(std::move(frame));
    }
    if (!kept) ++scene.skippedFrames;
  }
}

// A closed walk of straight pieces through the given points.
struct Polyline {
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> start, direction;
  std::vector<double> side;
  double perimeter = 0;

  template <class Points>
  explicit Polyline(const Points& points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Eigen::Vector2d d = points[(i + 1) % points.size()] - points[i];
      start.push_back(points[i]);
      direction.push_back(d.normalized());
      side.push_back(d.norm());
      perimeter += d.norm();
    }
  }

  std::pair<int, double> locate(double s) const {
    s = std::fmod(s, perimeter);
    if (s < 0) s += perimeter;
    const int last = static_cast<int>(side.size()) - 1;
    for (int i = 0; i < last; ++i) {
      if (s < side[i]) return {i, s};
      s -= side[i];
    }
    return {last, std::min(s, side[last])};
  }

  Eigen::Vector2d point(double s) const {
    const auto [i, a] = locate(s);
    return start[i] + a * direction[i];
  }

  Eigen::Vector2d directionAt(double s) const { return direction[locate(s).first]; }
};

// A wall whose markers face `face`, from a to b.
struct Wall {
  Eigen::Vector2d a, b, face;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using Walls = std::vector<Wall, Eigen::aligned_allocator<Wall>>;

// The walk, walls and blocks of the shapes other than the rectangle, for a
// walk of about `walkLength` and a corridor `width` wide.
struct Layout {
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> walk;
  Walls walls;
  Boxes boxes;
  double length = 0, depth = 0;
};

// The walls of a corridor piece from centreline point p to q, both sides,
// shortened by `trimP` and `trimQ` at its ends (where it meets another
// piece).
void addCorridor(Walls& walls,
                 const Eigen::Vector2d& p,
                 const Eigen::Vector2d& q,
                 double halfWidth,
                 double trimP,
                 double trimQ) {
  const Eigen::Vector2d d = (q - p).normalized();
  const Eigen::Vector2d left = Loop::inward(d);
  const Eigen::Vector2d a = p + trimP * d, b = q - trimQ * d;
  walls.push_back({a + halfWidth * left, b + halfWidth * left, -left});
  walls.push_back({a - halfWidth * left, b - halfWidth * left, left});
}

Layout layoutOf(const HallOptions& o, double walkLength) {
  Layout l;
  const double w = o.width, h = o.width / 2;
  using V = Eigen::Vector2d;
  switch (o.shape) {
    case HallShape::OutAndBack: {
      // Out along the right half, back along the left; dead ends have walls.
      const double length = std::max(walkLength / 2, 2 * w);
      const double a = h / 2;
      l.length = length;
      l.depth = w;
      l.walk = {V(0, -a), V(length, -a), V(length, a), V(0, a)};
      const double end = h;  // the end walls stand this far past the turns
      l.walls.push_back({V(-end, -h), V(length + end, -h), V(0, 1)});
      l.walls.push_back({V(length + end, h), V(-end, h), V(0, -1)});
      l.walls.push_back({V(length + end, -h), V(length + end, h), V(-1, 0)});
      l.walls.push_back({V(-end, h), V(-end, -h), V(1, 0)});
      break;
    }
    case HallShape::FigureEight: {
      // Crossing at the origin; block A below left, B above right.
      const double depth = std::max(walkLength / 12, w + 1);
      const double length = 2 * depth;
      l.length = length;
      l.depth = depth;
      l.walk = {V(0, 0), V(0, -depth), V(-length, -depth), V(-length, 0),
                V(0, 0), V(length, 0), V(length, depth),   V(0, depth)};
      for (int side : {-1, 1}) {
        const V c(side * length, side * depth);  // the far corner of the loop
        // The loop's four corridor pieces, trimmed at every corner.
        const V corners[4] = {V(0, 0), V(0, c.y()), c, V(c.x(), 0)};
        for (int i = 0; i < 4; ++i) {
          addCorridor(l.walls, corners[i], corners[(i + 1) % 4], h, h, h);
        }
        l.boxes.push_back(
            {V(std::min(side * h, c.x() - side * h), std::min(side * h, c.y() - side * h)),
             V(std::max(side * h, c.x() - side * h), std::max(side * h, c.y() - side * h))});
        // The solid corner across the crossing from each block.
        const double far = length + depth + 10;
        l.boxes.push_back({V(side > 0 ? h : -far, side > 0 ? -far : h),
                           V(side > 0 ? far : -h, side > 0 ? -h : far)});
      }
      break;
    }
    case HallShape::TwoLoops: {
      // Blocks side by side; the walk goes round the right one
      // counter-clockwise, then round the left one clockwise.
      const double depth = std::max(walkLength / 10, w + 1);
      const double length = 1.5 * depth;
      l.length = length;
      l.depth = depth;
      l.walk = {V(length, 0), V(2 * length, 0), V(2 * length, depth), V(length, depth),
                V(length, 0), V(0, 0),          V(0, depth),          V(length, depth)};
      const V grid[6] = {V(0, 0),     V(length, 0),     V(2 * length, 0),
                         V(0, depth), V(length, depth), V(2 * length, depth)};
      const int pieces[7][2] = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {0, 3}, {1, 4}, {2, 5}};
      for (const auto& piece : pieces) {
        addCorridor(l.walls, grid[piece[0]], grid[piece[1]], h, h, h);
      }
      for (int k = 0; k < 2; ++k) {
        l.boxes.push_back({V(k * length + h, h), V((k + 1) * length - h, depth - h)});
      }
      break;
    }
    case HallShape::Rectangle:
    case HallShape::Corridor:
    case HallShape::CorridorL:
    case HallShape::Stairwell:
    case HallShape::Aisles:
      break;
  }
  // Markers hang on the faces of the boxes: shrunk a little, a box hides
  // only what lies behind it.
  for (Box& box : l.boxes) {
    box.lo.array() += 0.01;
    box.hi.array() -= 0.01;
  }
  return l;
}

}  // namespace

bool parseHallShape(const std::string& text, HallShape& shape) {
  for (const HallShape s :
       {HallShape::Rectangle, HallShape::OutAndBack, HallShape::FigureEight, HallShape::TwoLoops,
        HallShape::Corridor, HallShape::CorridorL, HallShape::Stairwell, HallShape::Aisles}) {
    if (text == hallShapeName(s)) {
      shape = s;
      return true;
    }
  }
  return false;
}

const char* hallShapeName(HallShape shape) {
  switch (shape) {
    case HallShape::OutAndBack:
      return "out-and-back";
    case HallShape::FigureEight:
      return "figure-eight";
    case HallShape::TwoLoops:
      return "two-loops";
    case HallShape::Corridor:
      return "corridor";
    case HallShape::CorridorL:
      return "corridor-l";
    case HallShape::Stairwell:
      return "stairwell";
    case HallShape::Aisles:
      return "aisles";
    case HallShape::Rectangle:
      break;
  }
  return "rectangle";
}

bool parseGaze(const std::string& text, Gaze& gaze) {
  for (const Gaze g : {Gaze::Forward, Gaze::Sideways, Gaze::Sweeping}) {
    if (text == gazeName(g)) {
      gaze = g;
      return true;
    }
  }
  return false;
}

const char* gazeName(Gaze gaze) {
  switch (gaze) {
    case Gaze::Sideways:
      return "sideways";
    case Gaze::Sweeping:
      return "sweeping";
    case Gaze::Forward:
      break;
  }
  return "forward";
}

cmg::MarkerObservation observationFromCorners(const std::string& name,
                                              const cmg::Corners& corners,
                                              const cmg::CameraModel& camera,
                                              double marker_half_size) {
  // The tag points of corners 0..3, as the detector pairs them.
  static const double kTagX[4] = {-1, 1, 1, -1};
  static const double kTagY[4] = {-1, -1, 1, 1};
  april::tag::QuadHomography homography;
  for (int k = 0; k < 4; ++k) {
    homography.addCorrespondence(kTagX[k], kTagY[k], corners(0, k), corners(1, k));
  }
  homography.compute();
  const cv::Matx33d K(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
  cv::Matx33d R;
  cv::Vec3d T;
  RTfromKH(K, homography.H, R, T);
  const cv::Vec3d w = rotationVectorOf(R);
  cmg::MarkerObservation obs;
  obs.name = name;
  obs.corners = corners;
  obs.pose << w[0], w[1], w[2], T[0] * marker_half_size, T[1] * marker_half_size,
      T[2] * marker_half_size;
  return obs;
}

cmg::Pose6 mirroredPose(const cmg::Pose6& camera_from_marker) {
  const Eigen::Isometry3d T = toIsometry(camera_from_marker);
  const Eigen::Vector3d sight = T.translation().normalized();
  Eigen::Isometry3d mirrored = T;
  mirrored.linear() = Eigen::AngleAxisd(kPi, sight).toRotationMatrix() * T.linear() *
                      Eigen::AngleAxisd(kPi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return toPose(mirrored);
}

double rotationAngleBetween(const cmg::Pose6& a, const cmg::Pose6& b) {
  const Eigen::Matrix3d d = toIsometry(a).linear().transpose() * toIsometry(b).linear();
  return Eigen::AngleAxisd(d).angle();
}

bool isMirrored(const cmg::Pose6& observed, const cmg::Pose6& truth, double minSeparation) {
  const cmg::Pose6 mirror = mirroredPose(truth);
  if (rotationAngleBetween(truth, mirror) < minSeparation) return false;
  return rotationAngleBetween(observed, mirror) < rotationAngleBetween(observed, truth);
}

namespace {

// The shapes other than the rectangle: a closed walk through a layout of
// corridors, markers evenly along every wall.
HallScene makePathHall(const HallOptions& o) {
  HallScene scene;
  const double walkLength =
      o.perimeter > 0 ? o.perimeter : std::max(6 * (o.width + 1), o.markers * o.markerSpacing);
  const Layout layout = layoutOf(o, walkLength);
  const Polyline path(layout.walk);
  scene.length = layout.length;
  scene.depth = layout.depth;
  scene.walkLength = path.perimeter;

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  double total = 0;
  for (const Wall& wall : layout.walls) {
    total += std::max(0.0, (wall.b - wall.a).norm() - 2 * kCornerMargin);
  }
  if (!(total > 0)) throw std::invalid_argument("hall: no wall to hang a marker on");
  Isometries hallFromMarker;
  std::vector<std::string> tempNames;
  for (int j = 0; j < o.markers; ++j) {
    double u = (j + 0.5) * total / o.markers;
    std::size_t i = 0;
    for (; i + 1 < layout.walls.size(); ++i) {
      const double usable =
          std::max(0.0, (layout.walls[i].b - layout.walls[i].a).norm() - 2 * kCornerMargin);
      if (u < usable) break;
      u -= usable;
    }
    const Wall& wall = layout.walls[i];
    const Eigen::Vector2d along = (wall.b - wall.a).normalized();
    const Eigen::Vector2d onWall = wall.a + (kCornerMargin + u) * along;
    const double height =
        o.markerHeightMin + (o.markerHeightMax - o.markerHeightMin) * (0.5 + 0.5 * uniform(rng));
    const Eigen::Vector3d z(wall.face.x(), wall.face.y(), 0);
    const Eigen::Vector3d y(0, 0, -1);
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() << y.cross(z), y, z;
    T.translation() << onWall.x(), onWall.y(), height;
    hallFromMarker.push_back(T);
    tempNames.push_back(std::to_string(j));
  }

  Isometries hallFromCameras;
  walkFrames(o, path, 0.0, hallFromMarker, layout.boxes, tempNames, rng, scene, hallFromCameras);

  // Numbered in the order the walk first sees them; the unseen last.
  std::vector<int> number(o.markers, -1);
  int next = 0;
  for (cmg::FrameObservations& frame : scene.frames) {
    for (cmg::MarkerObservation& obs : frame) {
      const int m = std::stoi(obs.name);
      if (number[m] < 0) number[m] = next++;
      obs.name = o.family + "." + std::to_string(number[m]);
    }
  }
  for (int& n : number) {
    if (n < 0) n = next++;
  }
  Isometries ordered(o.markers);
  for (int m = 0; m < o.markers; ++m) ordered[number[m]] = hallFromMarker[m];
  for (int k = 0; k < o.markers; ++k)
    scene.markerNames.push_back(o.family + "." + std::to_string(k));
  const Eigen::Isometry3d worldFromHall = ordered[0].inverse();
  for (const Eigen::Isometry3d& T : ordered) {
    scene.world_from_marker.push_back(toPose(worldFromHall * T));
  }
  scene.world_from_marker[0].setZero();
  for (const Eigen::Isometry3d& T : hallFromCameras) {
    scene.world_from_camera.push_back(toPose(worldFromHall * T));
  }
  return scene;
}

}  // namespace

HallScene makeHallScene(const HallOptions& o) {
  if (o.markers < 1 || o.frames < 1 || o.minPerFrame < 1 || o.maxPerFrame < o.minPerFrame ||
      !(o.width > 0) || !(o.marker_half_size > 0)) {
    throw std::invalid_argument("hall: counts or sizes out of range");
  }
  if (!(o.sweepPeriod > 0)) throw std::invalid_argument("hall: a sweep of no period");
  if (isCorridorShape(o.shape)) return makeLayoutScene(corridorLayout(o), o);
  if (o.shape != HallShape::Rectangle) return makePathHall(o);
  HallScene scene;
  // The smallest hall: a block one metre deep.
  const double smallest = 6 * (o.width + 1);
  if (o.length > 0 && o.depth > 0) {
    scene.length = o.length;
    scene.depth = o.depth;
  } else {
    const double perimeter =
        o.perimeter > 0 ? o.perimeter : std::max(smallest, o.markers * o.markerSpacing);
    scene.length = perimeter / 3;
    scene.depth = perimeter / 6;
  }
  if (scene.depth - o.width < 0.1 || scene.length - o.width < 0.1) {
    throw std::invalid_argument("hall: the block inside the corridor is less than 10 cm deep");
  }
  const Loop loop(scene.length, scene.depth);
  scene.walkLength = loop.perimeter;
  const double halfWidth = o.width / 2;

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);

  // Markers: evenly along each wall, alternately on the outer wall (the
  // walker's right, including the end walls met at the turns) and on the
  // block, kept off the corners; numbered in the order the walk meets them,
  // from an outer marker in the middle of the first side, so that the walk
  // starts on a straight.
  struct Placed {
    double arc;  // where the walk passes it
    Eigen::Isometry3d hallFromMarker;
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };
  std::vector<Placed, Eigen::aligned_allocator<Placed>> placed;
  const int outerCount = (o.markers + 1) / 2;
  const int innerCount = o.markers / 2;
  for (const bool outer : {true, false}) {
    // The outer wall runs half a width past each corner of the centreline,
    // the block's wall stops half a width short of it.
    const double reach = outer ? halfWidth : -halfWidth;
    double usable[4], total = 0;
    for (int i = 0; i < 4; ++i) {
      usable[i] = std::max(0.0, loop.side[i] + 2 * reach - 2 * kCornerMargin);
      total += usable[i];
    }
    const int count = outer ? outerCount : innerCount;
    for (int j = 0; j < count; ++j) {
      const double offset = outer ? 0.0 : 0.5;
      double u = std::fmod(usable[0] / 2 + (j + offset) * total / count, total);
      int i = 0;
      while (i < 3 && u >= usable[i]) u -= usable[i++];
      const double along = -reach + kCornerMargin + std::min(u, usable[i]);
      const Eigen::Vector2d inward = Loop::inward(loop.direction[i]);
      const Eigen::Vector2d onWall =
          loop.start[i] + along * loop.direction[i] + (outer ? -halfWidth : halfWidth) * inward;
      const double height =
          o.markerHeightMin + (o.markerHeightMax - o.markerHeightMin) * (0.5 + 0.5 * uniform(rng));
      // The printed face (+z) looks into the corridor, upright (+y down).
      const Eigen::Vector2d face = outer ? inward : Eigen::Vector2d(-inward);
      const Eigen::Vector3d z(face.x(), face.y(), 0);
      const Eigen::Vector3d y(0, 0, -1);
      Placed p;
      p.hallFromMarker.setIdentity();
      p.hallFromMarker.linear() << y.cross(z), y, z;
      p.hallFromMarker.translation() << onWall.x(), onWall.y(), height;
      double arc = std::clamp(along, 0.0, loop.side[i]);
      for (int previous = 0; previous < i; ++previous) arc += loop.side[previous];
      p.arc = arc;
      placed.push_back(p);
    }
  }
  const double marker0Arc = placed[0].arc;
  std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
    const auto ahead = [&](double arc) {
      const double d = std::fmod(arc - marker0Arc, loop.perimeter);
      return d < 0 ? d + loop.perimeter : d;
    };
    return ahead(a.arc) < ahead(b.arc);
  });
  Isometries hallFromMarker;
  for (int k = 0; k < o.markers; ++k) {
    hallFromMarker.push_back(placed[k].hallFromMarker);
    scene.markerNames.push_back(o.family + "." + std::to_string(k));
  }

  const Eigen::Isometry3d worldFromHall = hallFromMarker[0].inverse();
  for (const Eigen::Isometry3d& T : hallFromMarker) {
    scene.world_from_marker.push_back(toPose(worldFromHall * T));
  }
  scene.world_from_marker[0].setZero();  // exactly, not to rounding

  const Boxes boxes = {
      {Eigen::Vector2d(halfWidth + 0.01, halfWidth + 0.01),
       Eigen::Vector2d(scene.length - halfWidth - 0.01, scene.depth - halfWidth - 0.01)}};
  Isometries hallFromCameras;
  walkFrames(o, loop, marker0Arc - kStartBehind, hallFromMarker, boxes, scene.markerNames, rng,
             scene, hallFromCameras);
  for (const Eigen::Isometry3d& T : hallFromCameras) {
    scene.world_from_camera.push_back(toPose(worldFromHall * T));
  }
  return scene;
}

bool seenCorners(const HallOptions& o,
                 const Eigen::Isometry3d& cameraFromMarker,
                 cmg::Corners& corners) {
  const cmg::CameraModel& camera = o.camera;
  const double imageWidth = 2 * camera.cx, imageHeight = 2 * camera.cy;
  const Eigen::Matrix<double, 3, 4> localCorners = cmg::markerCorners(o.marker_half_size);
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d X = cameraFromMarker * Eigen::Vector3d(localCorners.col(k));
    if (!(X.z() > 0.05)) return false;
    corners.col(k) = cmg::projectPoint(camera, X);
    if (!(corners(0, k) >= o.imageMargin && corners(0, k) <= imageWidth - o.imageMargin &&
          corners(1, k) >= o.imageMargin && corners(1, k) <= imageHeight - o.imageMargin)) {
      return false;
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (!((corners.col(k) - corners.col((k + 1) % 4)).norm() >= o.minSidePixels)) return false;
  }
  return true;
}

}  // namespace hall
