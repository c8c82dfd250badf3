/*
 * Builds a synthetic closed-corridor scene: markers on the walls of a rectangular corridor that
 * runs round a central block, and a camera that walks the centreline once, recording noisy marker
 * observations at each stop. makeHallScene first sizes the hall and places the markers. It then
 * renumbers them in the order the walk meets them and expresses every pose in marker 0's frame.
 * Finally it steps the camera round the loop, keeping each pose that still sees enough markers
 * once noise is added. observationFromCorners turns corner pixels into a pose through a
 * homography. mirroredPose, rotationAngleBetween and isMirrored test a pose against its planar
 * mirror ambiguity. A single seeded generator drives every random draw, so both the seed and the
 * order of the draws fix the scene.
 */
#include "processor/hall_scene.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "detector/tag_detector.h"
#include "processor/pose_from_homography.h"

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

// A Pose6 is a rotation vector (first three) followed by a translation; at zero angle the rotation
// stays identity, which also avoids dividing by a zero norm.
Eigen::Isometry3d toIsometry(const cmg::Pose6& pose) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  const double angle = pose.head<3>().norm();
  if (angle > 0) T.linear() = Eigen::AngleAxisd(angle, pose.head<3>() / angle).toRotationMatrix();
  T.translation() = pose.tail<3>();
  return T;
}

// Inverse of toIsometry: the angle-axis angle lies in [0, π], so angle times axis gives the
// rotation vector.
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

  // Each side starts where the previous one ended; for length 7 and depth 3.5 the starts are
  // (0,0), (7,0), (7,3.5) and (0,3.5), and the perimeter is 21.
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
    // fmod keeps the sign of s, so negative positions are wrapped up by one perimeter; s = -3 on a
    // perimeter of 21 becomes 18, which lands on side 3 at 18 - 7 - 3.5 - 7 = 0.5.
    s = std::fmod(s, perimeter);
    if (s < 0) s += perimeter;
    for (int i = 0; i < 3; ++i) {
      if (s < side[i]) return {i, s};
      s -= side[i];
    }
    // The clamp keeps rounding from placing the point past the end of the last side.
    return {3, std::min(s, side[3])};
  }

  Eigen::Vector2d point(double s) const {
    const auto [i, a] = locate(s);
    return start[i] + a * direction[i];
  }

  // Towards the block, which lies on the walker's left.
  static Eigen::Vector2d inward(const Eigen::Vector2d& direction) {
    // Turns the direction a quarter turn counter-clockwise: (1,0) becomes (0,1).
    return {-direction.y(), direction.x()};
  }
};

// Whether the segment a-b in the floor plane passes through the box
// [lo, hi] (Liang-Barsky clipping).
bool segmentHitsBox(const Eigen::Vector2d& a,
                    const Eigen::Vector2d& b,
                    const Eigen::Vector2d& lo,
                    const Eigen::Vector2d& hi) {
  // [t0, t1] is the part of the segment inside the box, trimmed by each boundary in turn. With p =
  // 0 the segment runs parallel to that boundary and lies wholly outside when q < 0; for a =
  // (0,0), b = (2,0) and box (1,1)-(3,3), the lower y boundary gives q = -1, so the result is
  // false.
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
  // The columns are the camera's x, y and z axes in the hall; with y pointing down, x = y × z
  // points right.
  R << y.cross(z), y, z;
  // Pitch and roll multiply on the right, so they turn about the camera's own x and z axes after
  // the heading has been set.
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

}  // namespace

// Fits the homography from the tag square (±1 in tag units) to the pixel corners and decomposes it
// with K. The translation comes out in half-size units, so it is scaled by marker_half_size. The
// pose can come out non-finite, which the frame loop checks.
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

// Keeps the translation and turns the rotation half a turn about the line of sight and half a turn
// about the marker's own normal, which gives the other planar pose that casts nearly the same
// corners.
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
  // Angle of the relative rotation, in [0, π].
  return Eigen::AngleAxisd(d).angle();
}

bool isMirrored(const cmg::Pose6& observed, const cmg::Pose6& truth, double minSeparation) {
  const cmg::Pose6 mirror = mirroredPose(truth);
  // When the truth and its mirror differ by less than minSeparation, the two cannot be told apart,
  // so nothing counts as mirrored.
  if (rotationAngleBetween(truth, mirror) < minSeparation) return false;
  return rotationAngleBetween(observed, mirror) < rotationAngleBetween(observed, truth);
}

HallScene makeHallScene(const HallOptions& o) {
  // The negated comparisons also reject NaN widths and sizes.
  if (o.markers < 1 || o.frames < 1 || o.minPerFrame < 1 || o.maxPerFrame < o.minPerFrame ||
      !(o.width > 0) || !(o.marker_half_size > 0)) {
    throw std::invalid_argument("hall: counts or sizes out of range");
  }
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
  // Each block side is the centreline side less the corridor width.
  if (scene.depth - o.width < 0.1 || scene.length - o.width < 0.1) {
    throw std::invalid_argument("hall: the block inside the corridor is less than 10 cm deep");
  }
  const Loop loop(scene.length, scene.depth);
  const double halfWidth = o.width / 2;

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);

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
  // The outer wall takes the odd marker when the count is odd.
  const int outerCount = (o.markers + 1) / 2;
  const int innerCount = o.markers / 2;
  for (const bool outer : {true, false}) {
    // The outer wall runs half a width past each corner of the centreline,
    // the block's wall stops half a width short of it.
    const double reach = outer ? halfWidth : -halfWidth;
    double usable[4], total = 0;
    for (int i = 0; i < 4; ++i) {
      // The wall length left on each side once the corner margins are taken off, floored at zero.
      usable[i] = std::max(0.0, loop.side[i] + 2 * reach - 2 * kCornerMargin);
      total += usable[i];
    }
    const int count = outer ? outerCount : innerCount;
    for (int j = 0; j < count; ++j) {
      const double offset = outer ? 0.0 : 0.5;
      // Positions run along the usable lengths laid end to end, starting from the middle of side 0
      // and spaced total/count apart; block markers are shifted half a spacing so the two walls
      // alternate.
      double u = std::fmod(usable[0] / 2 + (j + offset) * total / count, total);
      int i = 0;
      while (i < 3 && u >= usable[i]) u -= usable[i++];
      // Measured from the centreline start of side i; the outer wall begins halfWidth before that
      // start, and the block wall begins halfWidth after it.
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
      // Markers past a centreline corner are clamped to that side's ends, so the arc stays within
      // the side.
      double arc = std::clamp(along, 0.0, loop.side[i]);
      for (int previous = 0; previous < i; ++previous) arc += loop.side[previous];
      p.arc = arc;
      placed.push_back(p);
    }
  }
  // Taken before sorting: placed[0] is the first outer marker, in the middle of side 0.
  const double marker0Arc = placed[0].arc;
  // Orders markers by how far ahead of marker 0 the walk meets them; the stable sort keeps outer
  // before block markers on ties.
  std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
    const auto ahead = [&](double arc) {
      const double d = std::fmod(arc - marker0Arc, loop.perimeter);
      return d < 0 ? d + loop.perimeter : d;
    };
    return ahead(a.arc) < ahead(b.arc);
  });
  std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> hallFromMarker;
  for (int k = 0; k < o.markers; ++k) {
    hallFromMarker.push_back(placed[k].hallFromMarker);
    scene.markerNames.push_back(o.family + "." + std::to_string(k));
  }

  // The world frame is marker 0's own, so every pose is re-expressed relative to it.
  const Eigen::Isometry3d worldFromHall = hallFromMarker[0].inverse();
  for (const Eigen::Isometry3d& T : hallFromMarker) {
    scene.world_from_marker.push_back(toPose(worldFromHall * T));
  }
  scene.world_from_marker[0].setZero();  // exactly, not to rounding

  // Block markers sit exactly on the block's boundary at halfWidth, so the box shrinks by 1 cm to
  // keep their own sight lines from counting as blocked.
  const Eigen::Vector2d blockLo(halfWidth + 0.01, halfWidth + 0.01);
  const Eigen::Vector2d blockHi(scene.length - halfWidth - 0.01, scene.depth - halfWidth - 0.01);
  const cmg::CameraModel& camera = o.camera;
  // The image size is taken as twice the principal point.
  const double imageWidth = 2 * camera.cx, imageHeight = 2 * camera.cy;
  const Eigen::Matrix<double, 3, 4> localCorners = cmg::markerCorners(o.marker_half_size);
  const double cosMaxView = std::cos(o.maxViewAngleDeg * kDeg);

  // What the camera at hallFromCamera sees, nearest first, at most
  // maxPerFrame markers.
  const auto sight = [&](const Eigen::Isometry3d& hallFromCamera) {
    const Eigen::Isometry3d cameraFromHall = hallFromCamera.inverse();
    const Eigen::Vector3d c = hallFromCamera.translation();
    Sightings seen;
    for (int m = 0; m < o.markers; ++m) {
      const Eigen::Isometry3d& M = hallFromMarker[m];
      const Eigen::Vector3d toCamera = c - M.translation();
      const double distance = toCamera.norm();
      if (distance > o.maxDistance) continue;
      // The dot product divided by distance is the cosine between the marker's normal and the
      // direction to the camera; markers seen too obliquely or from behind are dropped.
      if (toCamera.dot(M.linear().col(2)) < cosMaxView * distance) continue;
      if (segmentHitsBox(c.head<2>(), M.translation().head<2>(), blockLo, blockHi)) continue;
      const Eigen::Isometry3d cameraFromMarker = cameraFromHall * M;
      Sighting s{m, distance, cmg::Corners::Zero()};
      bool inside = true;
      for (int k = 0; k < 4 && inside; ++k) {
        const Eigen::Vector3d X = cameraFromMarker * Eigen::Vector3d(localCorners.col(k));
        // Corners closer than 5 cm or behind the camera (NaN included) end the sighting before
        // projection.
        if (!(X.z() > 0.05)) {
          inside = false;
          break;
        }
        s.corners.col(k) = cmg::projectPoint(camera, X);
        inside = s.corners(0, k) >= o.imageMargin &&
                 s.corners(0, k) <= imageWidth - o.imageMargin &&
                 s.corners(1, k) >= o.imageMargin && s.corners(1, k) <= imageHeight - o.imageMargin;
      }
      for (int k = 0; k < 4 && inside; ++k) {
        // Each side between consecutive corners must span at least minSidePixels.
        inside = (s.corners.col(k) - s.corners.col((k + 1) % 4)).norm() >= o.minSidePixels;
      }
      if (inside) seen.push_back(s);
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const Sighting& a, const Sighting& b) { return a.distance < b.distance; });
    // Sorted nearest first, so truncating keeps the closest maxPerFrame markers.
    if (static_cast<int>(seen.size()) > o.maxPerFrame) seen.resize(o.maxPerFrame);
    return seen;
  };

  const double step = loop.perimeter / o.frames;
  // The walk starts kStartBehind metres before marker 0 and covers one perimeter in equal steps.
  const double startArc = marker0Arc - kStartBehind;
  for (int j = 0; j < o.frames; ++j) {
    const double arc = startArc + j * step;
    // The side comes from the nominal arc and only sets the direction of the lateral jitter.
    const int side = loop.locate(arc).first;
    const Eigen::Vector2d inward = Loop::inward(loop.direction[side]);
    bool kept = false;
    // Up to maxRedraws + 1 attempts, each drawing fresh random values from the shared generator.
    for (int attempt = 0; attempt <= o.maxRedraws && !kept; ++attempt) {
      // The first frame looks straight ahead at marker 0; every other pose
      // is jittered.
      const double jitter = j == 0 && attempt == 0 ? 0.0 : 1.0;
      const double s = arc + jitter * 0.25 * step * uniform(rng);
      const Eigen::Vector2d ground =
          loop.point(s) + jitter * o.lateralJitter * uniform(rng) * inward;
      // The heading aims at the centreline point lookAhead metres further on, so the camera turns
      // with the corners.
      const Eigen::Vector2d ahead = loop.point(s + o.lookAhead) - ground;
      const double heading =
          std::atan2(ahead.y(), ahead.x()) + jitter * o.yawJitterDeg * kDeg * uniform(rng);
      const double pitch = jitter * o.pitchJitterDeg * kDeg * uniform(rng);
      const double roll = jitter * o.rollJitterDeg * kDeg * uniform(rng);
      const double height = o.cameraHeight + jitter * o.heightJitter * uniform(rng);
      Eigen::Isometry3d hallFromCamera = Eigen::Isometry3d::Identity();
      hallFromCamera.linear() = lookRotation(heading, pitch, roll);
      hallFromCamera.translation() << ground.x(), ground.y(), height;

      const Sightings seen = sight(hallFromCamera);
      // Checked again after noise, because noisy corners can give a non-finite pose that is then
      // dropped.
      if (static_cast<int>(seen.size()) < o.minPerFrame) continue;
      cmg::FrameObservations frame;
      for (const Sighting& s : seen) {
        cmg::Corners noisy = s.corners;
        for (int k = 0; k < 4; ++k) {
          noisy(0, k) += o.pixelNoise * normal(rng);
          noisy(1, k) += o.pixelNoise * normal(rng);
        }
        cmg::MarkerObservation obs =
            observationFromCorners(scene.markerNames[s.marker], noisy, camera, o.marker_half_size);
        if (obs.pose.allFinite()) frame.push_back(obs);
      }
      if (static_cast<int>(frame.size()) < o.minPerFrame) continue;
      kept = true;
      if (attempt > 0) ++scene.redrawnFrames;
      scene.world_from_camera.push_back(toPose(worldFromHall * hallFromCamera));
      scene.frames.push_back(std::move(frame));
    }
    // Every frame is either kept or counted here, so kept plus skipped always equals o.frames.
    if (!kept) ++scene.skippedFrames;
  }
  return scene;
}

}  // namespace hall
