/*
 * Builds a synthetic room survey from options and a seed: a room of four walls with markersPerWall
 * markers each, the true marker and view poses, and each view's noisy observations. All poses are
 * re-expressed relative to the first marker, so that marker sits at the identity, as adjustAtTruth
 * requires of the fixed marker. Each view pose is jittered, and each marker visible from it is
 * projected. Its corners get Gaussian noise and are turned back into an observation. One mt19937
 * seeded by o.seed makes every draw, so a seed repeats the scene exactly.
 */
#include "scenes/room_scene.h"

#include <cmath>
#include <random>

#include "scenes/hall_scene.h"
#include "synth/scene.h"

namespace room {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rotation vector first, then translation, the order Pose6 uses.
cmg::Pose6 toPose6(const synth::Pose& p) {
  cmg::Pose6 out;
  out << p.w[0], p.w[1], p.w[2], p.t[0], p.t[1], p.t[2];
  return out;
}

// Whether `m` is seen well enough from `world_from_camera` to be detected;
// fills its true corners.
bool visible(const synth::Scene& scene,
             const synth::Marker& m,
             const synth::Pose& world_from_camera,
             const RoomOptions& o,
             cv::Point2d corners[4]) {
  if (!synth::projectCorners(scene, m, world_from_camera, corners)) return false;
  // Every corner must lie at least imageMargin inside the image. Every side, 3 back to 0 included,
  // must be at least minSidePixels long.
  for (int k = 0; k < 4; ++k) {
    if (corners[k].x < o.imageMargin || corners[k].y < o.imageMargin ||
        corners[k].x > scene.camera.width - o.imageMargin ||
        corners[k].y > scene.camera.height - o.imageMargin) {
      return false;
    }
    if (cv::norm(corners[k] - corners[(k + 1) % 4]) < o.minSidePixels) return false;
  }
  // The printed face is on the marker's +Z side.
  const cv::Vec3d normal = m.world_from_marker.rotation() * cv::Vec3d(0, 0, 1);
  const cv::Vec3d toEye = world_from_camera.t - m.world_from_marker.t;
  // The angle between the face normal and the direction to the camera must be below
  // maxViewAngleDeg. At 60 degrees the cosine is 0.5, so the normal's component along toEye must
  // exceed half its length. The rotated +Z is a unit vector, so it needs no normalising.
  return normal.dot(toEye) > std::cos(o.maxViewAngleDeg * kPi / 180) * cv::norm(toEye);
}

}  // namespace

RoomScene makeRoomScene(const RoomOptions& o) {
  synth::Camera camera;
  const int count = 4 * o.markersPerWall;
  synth::Scene scene = synth::makeRoom("Tag36h11", std::vector<std::uint64_t>(count, 0), 6,
                                       o.markersPerWall, o.views, o.marker_half_size, camera);
  RoomScene room;
  room.camera.fx = camera.fx;
  room.camera.fy = camera.fy;
  room.camera.cx = camera.cx;
  room.camera.cy = camera.cy;
  room.camera.width = camera.width;
  room.camera.height = camera.height;

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Composing this in front turns world poses into poses relative to marker 0, which thereby
  // becomes the identity.
  const synth::Pose fixedFromWorld = scene.markers[0].world_from_marker.inverse();
  for (std::size_t i = 0; i < scene.markers.size(); ++i) {
    synth::Marker& m = scene.markers[i];
    const auto size = o.halfSizes.find(static_cast<int>(i));
    // halfSizes overrides a marker's size by index; the projection and the observation both use
    // the overridden size.
    if (size != o.halfSizes.end()) m.halfSize = size->second;
    room.markerNames.push_back(m.name);
    room.halfSizes.push_back(m.halfSize);
    room.markers.emplace(m.name, toPose6(fixedFromWorld.compose(m.world_from_marker)));
  }
  for (std::size_t v = 0; v < scene.views.size(); ++v) {
    synth::Pose pose = scene.views[v].second;
    const double turn = o.jitterDeg * kPi / 180;
    // A rotation-only jitter composed on the right turns the camera about its own centre without
    // moving it; the translation jitter below is added in world coordinates.
    const synth::Pose jitter{
        cv::Vec3d(turn * uniform(rng), turn * uniform(rng), turn * uniform(rng)),
        cv::Vec3d(0, 0, 0)};
    pose = pose.compose(jitter);
    pose.t +=
        cv::Vec3d(o.jitter * uniform(rng), 0.3 * o.jitter * uniform(rng), o.jitter * uniform(rng));
    const std::string name = "v" + std::to_string(v);
    room.views.emplace(name, toPose6(fixedFromWorld.compose(pose)));
    cmg::FrameObservations frame;
    for (const synth::Marker& m : scene.markers) {
      cv::Point2d corners[4];
      if (!visible(scene, m, pose, o, corners)) continue;
      cmg::Corners noisy;
      for (int k = 0; k < 4; ++k) {
        // Visibility uses the true corners, so which markers draw noise, and in what order, does
        // not depend on pixelNoise. A seed therefore gives the same standard normals at every
        // noise level, only scaled.
        noisy(0, k) = corners[k].x + o.pixelNoise * normal(rng);
        noisy(1, k) = corners[k].y + o.pixelNoise * normal(rng);
      }
      cmg::MarkerObservation obs =
          hall::observationFromCorners(m.name, noisy, room.camera, m.halfSize);
      if (obs.pose.allFinite()) frame.push_back(obs);
    }
    // A frame is pushed even when empty, so frame k stays the view named v<k>.
    room.frames.push_back(frame);
  }
  return room;
}

}  // namespace room
