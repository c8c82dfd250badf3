#include "scenes/corridor_scene.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace hall {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;
// Markers keep this far from the ends of a piece of wall, so that none sits
// where two walls meet.
constexpr double kCornerMargin = 0.3;
// Markers hang up to this far off their even spacing along the wall.
constexpr double kAlongJitter = 0.1;

Eigen::Vector2d horizontal(const Eigen::Vector3d& v) { return v.head<2>(); }

// The unit normal to the left of a horizontal direction.
Eigen::Vector3d leftOf(const Eigen::Vector3d& direction) {
  const Eigen::Vector2d d = horizontal(direction).normalized();
  return Eigen::Vector3d(-d.y(), d.x(), 0);
}

// The line `offset` to the left of `line` (to its right when negative),
// horizontally, bent at each corner so that its pieces stay parallel to the
// line's (a mitre); the heights stay.
Points3 offsetLine(const Points3& line, double offset) {
  Points3 out;
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d in = leftOf(line[i > 0 ? i : 1] - line[i > 0 ? i - 1 : 0]);
    const Eigen::Vector3d on = leftOf(line[i + 1 < n ? i + 1 : i] - line[i + 1 < n ? i : i - 1]);
    const double cosine = in.dot(on);
    if (!(cosine > -0.99)) throw std::invalid_argument("corridor: a line turns back on itself");
    out.push_back(line[i] + offset * (in + on) / (1 + cosine));
  }
  return out;
}

// The line run on by `before` past its first point and `after` past its
// last, along its end pieces.
Points3 extended(Points3 line, double before, double after) {
  const std::size_t n = line.size();
  const Eigen::Vector3d first = line[0] - line[1], last = line[n - 1] - line[n - 2];
  line[0] += before * first / horizontal(first).norm();
  line[n - 1] += after * last / horizontal(last).norm();
  return line;
}

// A floor line as arc length: the point, horizontal direction and floor
// height at any distance along it. Beyond the ends it runs on straight, so
// that a camera at the end of a walk still has an ahead.
struct FloorLine {
  Points3 points;
  std::vector<double> at;  // arc length at each point
  double length = 0;

  explicit FloorLine(Points3 line) : points(std::move(line)) {
    at.push_back(0);
    for (std::size_t i = 1; i < points.size(); ++i) {
      length += horizontal(points[i] - points[i - 1]).norm();
      at.push_back(length);
    }
  }

  Eigen::Vector3d point(double s) const {
    std::size_t i = 1;
    while (i + 1 < points.size() && s > at[i]) ++i;
    const double piece = at[i] - at[i - 1];
    const double t = piece > 0 ? (s - at[i - 1]) / piece : 0;
    return points[i - 1] + t * (points[i] - points[i - 1]);
  }
};

// What the walk can see of a marker, besides its pose: the wall it hangs
// on, whose own face does not hide it.
struct PlacedMarker {
  Eigen::Isometry3d layoutFromMarker;
  int wall;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using PlacedMarkers = std::vector<PlacedMarker, Eigen::aligned_allocator<PlacedMarker>>;

// Whether the segment p-q passes through the wall's opaque face (its end q
// excluded: a marker on the wall does not hide itself).
bool wallHides(const LayoutWall& wall, const Eigen::Vector3d& p, const Eigen::Vector3d& q) {
  const Eigen::Vector2d d = horizontal(q - p), e = horizontal(wall.b - wall.a);
  const double denominator = d.x() * e.y() - d.y() * e.x();
  if (std::abs(denominator) < 1e-12) return false;  // parallel: seen edge on
  const Eigen::Vector2d r = horizontal(wall.a - p);
  const double t = (r.x() * e.y() - r.y() * e.x()) / denominator;
  const double u = (r.x() * d.y() - r.y() * d.x()) / denominator;
  if (!(t > 0 && t < 1 - 1e-9 && u >= 0 && u <= 1)) return false;
  const double z = p.z() + t * (q.z() - p.z());
  const double floor = wall.a.z() + u * (wall.b.z() - wall.a.z());
  return z >= floor && z <= floor + wall.height;
}

// Whether the segment p-q passes through the box (slab clipping).
bool boxHides(const LayoutBox& box, const Eigen::Vector3d& p, const Eigen::Vector3d& q) {
  double t0 = 0, t1 = 1;
  const Eigen::Vector3d d = q - p;
  for (int axis = 0; axis < 3; ++axis) {
    if (d[axis] == 0) {
      if (p[axis] < box.lo[axis] || p[axis] > box.hi[axis]) return false;
      continue;
    }
    double a = (box.lo[axis] - p[axis]) / d[axis], b = (box.hi[axis] - p[axis]) / d[axis];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    if (t0 > t1) return false;
  }
  return true;
}

struct Sighting {
  int marker;
  double distance;
  cmg::Corners corners;  // exact
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using Sightings = std::vector<Sighting, Eigen::aligned_allocator<Sighting>>;

// What the camera at layoutFromCamera sees, nearest first, at most
// maxPerFrame markers: the same rules as the halls', with walls and boxes
// in three dimensions.
Sightings sight(const HallOptions& o,
                const CorridorLayout& layout,
                const PlacedMarkers& markers,
                const Eigen::Isometry3d& layoutFromCamera) {
  const double cosMaxView = std::cos(o.maxViewAngleDeg * kDeg);
  const Eigen::Isometry3d cameraFromLayout = layoutFromCamera.inverse();
  const Eigen::Vector3d c = layoutFromCamera.translation();
  Sightings seen;
  for (int m = 0; m < static_cast<int>(markers.size()); ++m) {
    const Eigen::Isometry3d& M = markers[m].layoutFromMarker;
    const Eigen::Vector3d centre = M.translation();
    const Eigen::Vector3d toCamera = c - centre;
    const double distance = toCamera.norm();
    if (distance > o.maxDistance) continue;
    if (toCamera.dot(M.linear().col(2)) < cosMaxView * distance) continue;
    bool hidden = false;
    for (std::size_t w = 0; w < layout.walls.size() && !hidden; ++w) {
      hidden = static_cast<int>(w) != markers[m].wall && wallHides(layout.walls[w], c, centre);
    }
    for (std::size_t b = 0; b < layout.boxes.size() && !hidden; ++b) {
      hidden = boxHides(layout.boxes[b], c, centre);
    }
    if (hidden) continue;
    Sighting s{m, distance, cmg::Corners::Zero()};
    if (seenCorners(o, cameraFromLayout * M, s.corners)) seen.push_back(s);
  }
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Sighting& a, const Sighting& b) { return a.distance < b.distance; });
  if (static_cast<int>(seen.size()) > o.maxPerFrame) seen.resize(o.maxPerFrame);
  return seen;
}

// Camera axes: x right, y down, z forward, turned to `heading` about the
// vertical, then up by `pitch` and about the axis of sight by `roll`.
Eigen::Matrix3d lookRotation(double heading, double pitch, double roll) {
  const Eigen::Vector3d z(std::cos(heading), std::sin(heading), 0);
  const Eigen::Vector3d y(0, 0, -1);
  Eigen::Matrix3d R;
  R << y.cross(z), y, z;
  return R * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()).toRotationMatrix() *
         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Opaque steps under a straight flight along x from floor point `bottom` to
// `top`, across y from yLow to yHigh, from height `base` up: the solid that
// hides what lies beneath a stair.
void addFlightSolid(CorridorLayout& layout,
                    const Eigen::Vector3d& bottom,
                    const Eigen::Vector3d& top,
                    double yLow,
                    double yHigh,
                    double base) {
  constexpr int kSteps = 9;
  for (int k = 0; k < kSteps; ++k) {
    const Eigen::Vector3d p = bottom + (top - bottom) * k / kSteps;
    const Eigen::Vector3d q = bottom + (top - bottom) * (k + 1) / kSteps;
    // A step's solid reaches up to the lower of its two edges, just under
    // the walked floor.
    layout.boxes.push_back({Eigen::Vector3d(std::min(p.x(), q.x()), yLow, base),
                            Eigen::Vector3d(std::max(p.x(), q.x()), yHigh, p.z() - 0.02)});
  }
}

// Placement in the layout of marker `at` along wall `wall`, `height` above
// the floor there, printed face (+z) out of the wall, upright (+y down).
Eigen::Isometry3d markerOnWall(const LayoutWall& wall, double at, double height) {
  const double length = horizontal(wall.b - wall.a).norm();
  const Eigen::Vector3d floor = wall.a + (at / length) * (wall.b - wall.a);
  const Eigen::Vector3d z = wall.face;
  const Eigen::Vector3d y(0, 0, -1);
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() << y.cross(z), y, z;
  T.translation() = floor + Eigen::Vector3d(0, 0, height);
  return T;
}

}  // namespace

void addWall(CorridorLayout& layout, const Points3& line, int side, double first, double every) {
  if (line.size() < 2 || !(every > 0)) throw std::invalid_argument("corridor: a wall of no line");
  double start = 0;  // arc length at the start of the piece
  double next = first;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    LayoutWall wall;
    wall.a = line[i];
    wall.b = line[i + 1];
    wall.face = side * leftOf(wall.b - wall.a);
    const double length = horizontal(wall.b - wall.a).norm();
    for (; next < start + length; next += every) {
      const double at = next - start;
      if (at >= kCornerMargin && at <= length - kCornerMargin) wall.markersAt.push_back(at);
    }
    layout.walls.push_back(wall);
    start += length;
  }
}

void addCorridor(CorridorLayout& layout,
                 const Points3& centreline,
                 double width,
                 double spacing,
                 bool endWalls) {
  const double h = width / 2;
  const Points3 line = extended(centreline, h, h);
  // Alternately left and right: each wall holds one marker every two
  // spacings, the right wall's halfway between the left wall's.
  addWall(layout, offsetLine(line, h), -1, spacing / 2, 2 * spacing);
  addWall(layout, offsetLine(line, -h), 1, 1.5 * spacing, 2 * spacing);
  if (!endWalls) return;
  const int count = std::max(1, static_cast<int>((width - 2 * kCornerMargin) / spacing) + 1);
  const double first = width / 2 - spacing * (count - 1) / 2.0;
  const std::size_t n = line.size();
  // Across the start from left to right, across the end from right to
  // left: both face into the corridor on their left.
  const Points3 startLeft = offsetLine({line[0], line[1]}, h);
  const Points3 startRight = offsetLine({line[0], line[1]}, -h);
  const Points3 endLeft = offsetLine({line[n - 2], line[n - 1]}, h);
  const Points3 endRight = offsetLine({line[n - 2], line[n - 1]}, -h);
  addWall(layout, {startLeft[0], startRight[0]}, 1, first, spacing);
  addWall(layout, {endRight[1], endLeft[1]}, 1, first, spacing);
}

Points3 outAndBack(const Points3& path, double lane) {
  Points3 walk = offsetLine(path, -lane);
  Points3 back(path.rbegin(), path.rend());
  back = offsetLine(back, -lane);
  walk.insert(walk.end(), back.begin(), back.end());
  return walk;
}

bool isCorridorShape(HallShape shape) {
  switch (shape) {
    case HallShape::Corridor:
    case HallShape::CorridorL:
    case HallShape::Stairwell:
    case HallShape::Aisles:
      return true;
    case HallShape::Rectangle:
    case HallShape::OutAndBack:
    case HallShape::FigureEight:
    case HallShape::TwoLoops:
      break;
  }
  return false;
}

HallOptions corridorOptions(HallShape shape) {
  HallOptions o;
  o.shape = shape;
  o.markers = 60;
  o.frames = 1200;
  o.markerSpacing = 1;
  o.width = 2.4;
  o.pixelNoise = 0.5;
  o.minPerFrame = 1;
  o.maxPerFrame = 3;
  o.markerHeightMin = 1.2;
  o.markerHeightMax = 1.9;
  o.heightJitter = 0.1;
  o.lateralJitter = 0.2;
  o.yawJitterDeg = 8;
  o.gaze = Gaze::Sweeping;
  return o;
}

CorridorLayout corridorLayout(const HallOptions& o) {
  using V = Eigen::Vector3d;
  const double length = o.length > 0 ? o.length : o.markers * o.markerSpacing;
  const double w = o.width, h = o.width / 2, s = o.markerSpacing;
  // The walk keeps this far right of the centreline on the way out (and so
  // of the other side on the way back).
  const double lane = std::min(0.2, w / 8);
  if (!(length >= 2 * w) || !(s > 0)) {
    throw std::invalid_argument("corridor: shorter than twice its width, or no marker spacing");
  }
  CorridorLayout l;
  switch (o.shape) {
    case HallShape::Corridor: {
      const Points3 centre = {V(0, 0, 0), V(length, 0, 0)};
      addCorridor(l, centre, w, s, true);
      l.walk = outAndBack(centre, lane);
      break;
    }
    case HallShape::CorridorL: {
      const double leg = length / 2;
      const Points3 centre = {V(0, 0, 0), V(leg, 0, 0), V(leg, leg, 0)};
      addCorridor(l, centre, w, s, true);
      l.walk = outAndBack(centre, lane);
      break;
    }
    case HallShape::Stairwell: {
      // Floor 1 along +x to x = L, then the shaft beyond it, as wide as the
      // corridor and split by a thin wall along y = 0: the first flight
      // climbs half a floor along +x on the right, a landing across the
      // far end, the second flight climbs back along -x on the left to
      // floor 2, which lies over floor 1.
      const double L = length / 2, H = o.floorHeight;
      if (!(H > 2.2)) throw std::invalid_argument("stairwell: floors less than 2.2 apart");
      // Flights of 32 degrees, the landing a flight's width deep.
      const double run = H / 2 / std::tan(32 * kDeg);
      const double t = 0.1, flight = (w - t) / 2;
      const double landing = flight, far = L + run + landing;
      const double y1 = -(t + flight) / 2, y2 = -y1;  // the flights' middles
      // Walls: the right side from floor 1 along the first flight to the
      // landing, across the landing's end, and back along the second
      // flight and floor 2; the left side of floor 1 (where the solid under
      // the second flight begins), the right side of floor 2; both faces of
      // the wall between the flights; the dead ends of both floors.
      addWall(l, {V(-h, -h, 0), V(L, -h, 0), V(L + run, -h, H / 2), V(far, -h, H / 2)}, 1, s / 2,
              2 * s);
      addWall(l, {V(far, -h, H / 2), V(far, h, H / 2)}, 1, h - s / 2, s);
      addWall(l, {V(far, h, H / 2), V(L + run, h, H / 2), V(L, h, H), V(-h, h, H)}, 1, s / 2,
              2 * s);
      addWall(l, {V(-h, h, 0), V(L, h, 0)}, -1, 1.5 * s, 2 * s);
      addWall(l, {V(L, -h, H), V(-h, -h, H)}, -1, 1.5 * s, 2 * s);
      addWall(l, {V(L, -t / 2, 0), V(L + run, -t / 2, H / 2)}, -1, 1.5 * s, 2 * s);
      addWall(l, {V(L + run, t / 2, H / 2), V(L, t / 2, H)}, -1, 1.5 * s, 2 * s);
      for (const double z : {0.0, H}) addWall(l, {V(-h, -h, z), V(-h, h, z)}, -1, h - s / 2, s);
      // The slab between the floors, the solid under the flights and the
      // landing.
      l.boxes.push_back({V(-h - 1, -h - 1, H - 0.25), V(L, h + 1, H - 0.02)});
      addFlightSolid(l, V(L, 0, 0), V(L + run, 0, H / 2), -h, -t / 2, -1);
      addFlightSolid(l, V(L + run, 0, H / 2), V(L, 0, H), t / 2, h, -1);
      l.boxes.push_back({V(L + run, -h, -1), V(far, h, H / 2 - 0.02)});
      const Points3 path = {V(0, 0, 0),
                            V(L - 1, 0, 0),
                            V(L, y1, 0),
                            V(L + run, y1, H / 2),
                            V(L + run + landing / 2, y1, H / 2),
                            V(L + run + landing / 2, y2, H / 2),
                            V(L + run, y2, H / 2),
                            V(L, y2, H),
                            V(L - 1, 0, H),
                            V(0, 0, H)};
      l.walk = outAndBack(path, std::min(lane, flight / 4));
      break;
    }
    case HallShape::Aisles: {
      // Aisles along +y, the first at x in [0, w], shelves shelfDepth deep
      // between them; cross aisles as wide as an aisle at both ends; the
      // outer walls hold markers too.
      const int n = o.aisles;
      const double d = o.shelfDepth;
      if (n < 1 || !(d > 0.1)) throw std::invalid_argument("aisles: no aisle, or shelves too thin");
      const double A = length / n, right = n * w + (n - 1) * d;
      addWall(l, {V(0, 0, 0), V(0, A, 0)}, -1, s / 2, 2 * s);
      addWall(l, {V(right, 0, 0), V(right, A, 0)}, 1, 1.5 * s, 2 * s);
      for (int i = 0; i + 1 < n; ++i) {
        const double x0 = (i + 1) * w + i * d, x1 = x0 + d;
        addWall(l, {V(x0, 0, 0), V(x0, A, 0)}, 1, 1.5 * s, 2 * s);
        addWall(l, {V(x1, 0, 0), V(x1, A, 0)}, -1, s / 2, 2 * s);
        l.walls.back().height = l.walls[l.walls.size() - 2].height = 3;
        l.boxes.push_back({V(x0 + 0.01, 0.01, 0), V(x1 - 0.01, A - 0.01, 3)});
      }
      addWall(l, {V(0, -w, 0), V(right, -w, 0)}, 1, s, 2 * s);
      addWall(l, {V(0, A + w, 0), V(right, A + w, 0)}, -1, s, 2 * s);
      // Up the first aisle, down the next, ...; back along the front cross
      // aisle (after the last aisle, along the back one and down the first
      // when the count is odd).
      Points3 path;
      for (int i = 0; i < n; ++i) {
        const double x = w / 2 + i * (w + d);
        const double near = -w / 2, farEnd = A + w / 2;
        path.push_back(V(x, i % 2 == 0 ? near : farEnd, 0));
        path.push_back(V(x, i % 2 == 0 ? farEnd : near, 0));
      }
      if (n % 2 == 1) path.push_back(V(w / 2, A + w / 2, 0));
      path.push_back(V(w / 2, -w / 2, 0));
      l.walk = path;
      break;
    }
    case HallShape::Rectangle:
    case HallShape::OutAndBack:
    case HallShape::FigureEight:
    case HallShape::TwoLoops:
      throw std::invalid_argument(std::string("corridor: ") + hallShapeName(o.shape) +
                                  " is not a corridor shape");
  }
  return l;
}

HallScene makeLayoutScene(const CorridorLayout& layout, const HallOptions& o) {
  const FloorLine walk(layout.walk);
  if (!(walk.length >= 0.01)) throw std::invalid_argument("corridor: a walk of no length");
  HallScene scene;
  scene.walkLength = walk.length;

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);

  PlacedMarkers markers;
  Eigen::Vector2d lo = Eigen::Vector2d::Constant(INFINITY), hi = -lo;
  for (std::size_t w = 0; w < layout.walls.size(); ++w) {
    const LayoutWall& wall = layout.walls[w];
    lo = lo.cwiseMin(horizontal(wall.a)).cwiseMin(horizontal(wall.b));
    hi = hi.cwiseMax(horizontal(wall.a)).cwiseMax(horizontal(wall.b));
    const double length = horizontal(wall.b - wall.a).norm();
    for (const double at : wall.markersAt) {
      const double along =
          std::clamp(at + kAlongJitter * uniform(rng), kCornerMargin, length - kCornerMargin);
      const double height =
          o.markerHeightMin + (o.markerHeightMax - o.markerHeightMin) * (0.5 + 0.5 * uniform(rng));
      markers.push_back({markerOnWall(wall, along, height), static_cast<int>(w)});
    }
  }
  if (markers.empty()) throw std::invalid_argument("corridor: no marker on any wall");
  scene.length = hi.x() - lo.x();
  scene.depth = hi.y() - lo.y();

  // The frames, markers named by their index in `markers` for now.
  std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> layoutFromCameras;
  const double step = walk.length / o.frames;
  for (int j = 0; j < o.frames; ++j) {
    const double arc = j * step;
    bool kept = false;
    for (int attempt = 0; attempt <= o.maxRedraws && !kept; ++attempt) {
      // The first frame stands on the walk's first point looking ahead;
      // every other pose is jittered.
      const double jitter = j == 0 && attempt == 0 ? 0.0 : 1.0;
      const double s = std::clamp(arc + jitter * 0.25 * step * uniform(rng), 0.0, walk.length);
      const Eigen::Vector3d floor = walk.point(s);
      const Eigen::Vector3d ahead = walk.point(s + o.lookAhead) - floor;
      const Eigen::Vector3d ground =
          floor + jitter * o.lateralJitter * uniform(rng) * leftOf(ahead);
      double heading = std::atan2(ahead.y(), ahead.x()) + o.lookDeg * kDeg;
      if (o.gaze == Gaze::Sideways) heading += 90 * kDeg;
      if (o.gaze == Gaze::Sweeping)
        heading += o.sweepDeg * kDeg * std::sin(2 * kPi * s / o.sweepPeriod);
      heading += jitter * o.yawJitterDeg * kDeg * uniform(rng);
      // Up a stair the camera looks up it.
      const double pitch = std::atan2(ahead.z(), horizontal(ahead).norm()) +
                           jitter * o.pitchJitterDeg * kDeg * uniform(rng);
      const double roll = jitter * o.rollJitterDeg * kDeg * uniform(rng);
      const double height = o.cameraHeight + jitter * o.heightJitter * uniform(rng);
      Eigen::Isometry3d layoutFromCamera = Eigen::Isometry3d::Identity();
      layoutFromCamera.linear() = lookRotation(heading, pitch, roll);
      layoutFromCamera.translation() = ground + Eigen::Vector3d(0, 0, height);

      const Sightings seen = sight(o, layout, markers, layoutFromCamera);
      if (static_cast<int>(seen.size()) < o.minPerFrame) continue;
      cmg::FrameObservations frame;
      for (const Sighting& sighting : seen) {
        cmg::Corners noisy = sighting.corners;
        for (int k = 0; k < 4; ++k) {
          noisy(0, k) += o.pixelNoise * normal(rng);
          noisy(1, k) += o.pixelNoise * normal(rng);
        }
        cmg::MarkerObservation obs = observationFromCorners(std::to_string(sighting.marker), noisy,
                                                            o.camera, o.marker_half_size);
        if (obs.pose.allFinite()) frame.push_back(obs);
      }
      if (static_cast<int>(frame.size()) < o.minPerFrame) continue;
      kept = true;
      if (attempt > 0) ++scene.redrawnFrames;
      layoutFromCameras.push_back(layoutFromCamera);
      scene.frames.push_back(std::move(frame));
    }
    if (!kept) ++scene.skippedFrames;
  }

  // Numbered in the order the walk first sees them. A marker that no frame
  // sees is no part of the survey (an end wall that a sideways gaze never
  // faces): it is left out of the truth, which a map could never reach.
  std::vector<int> number(markers.size(), -1);
  int count = 0;
  for (cmg::FrameObservations& frame : scene.frames) {
    for (cmg::MarkerObservation& obs : frame) {
      const int m = std::stoi(obs.name);
      if (number[m] < 0) number[m] = count++;
      obs.name = o.family + "." + std::to_string(number[m]);
    }
  }
  if (count == 0) throw std::invalid_argument("corridor: no frame sees a marker");
  std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> ordered(count);
  for (std::size_t m = 0; m < markers.size(); ++m) {
    if (number[m] >= 0) ordered[number[m]] = markers[m].layoutFromMarker;
  }
  for (int k = 0; k < count; ++k) scene.markerNames.push_back(o.family + "." + std::to_string(k));
  const Eigen::Isometry3d worldFromLayout = ordered[0].inverse();
  for (const Eigen::Isometry3d& T : ordered) {
    scene.world_from_marker.push_back(cmg::matrixToPose((worldFromLayout * T).matrix()));
  }
  scene.world_from_marker[0].setZero();  // exactly, not to rounding
  for (const Eigen::Isometry3d& T : layoutFromCameras) {
    scene.world_from_camera.push_back(cmg::matrixToPose((worldFromLayout * T).matrix()));
  }
  return scene;
}

}  // namespace hall
