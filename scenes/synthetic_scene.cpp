/*
 * Builds marker scenes with known truth: markers on a slightly tilted grid in the plane z = 0,
 * cameras that sweep along the grid, and what each camera observes, with optional noise.
 * makeSyntheticScene takes every random value from one mt19937 seeded from the options, so the
 * order of the draws fixes the scene for a given seed. observeMarker gives the exact pose and
 * projected corners, and noise is added to those afterwards. placedGraph and mappedNoisyWall turn
 * a scene into a graph: the first adds views without adjustment, the second runs the batch growth.
 */
#include "scenes/synthetic_scene.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "graph/growth.h"

namespace cmg {

namespace {

// Pose6 holds a rotation vector in its first three entries and a translation in the last three. A
// zero rotation vector has no axis, so the identity rotation is kept instead of dividing by zero.
Eigen::Isometry3d toIsometry(const Pose6& pose) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  const double angle = pose.head<3>().norm();
  if (angle > 0) T.linear() = Eigen::AngleAxisd(angle, pose.head<3>() / angle).toRotationMatrix();
  T.translation() = pose.tail<3>();
  return T;
}

// The inverse of toIsometry: the angle-axis of the rotation, scaled back into a rotation vector.
Pose6 toPose(const Eigen::Isometry3d& T) {
  const Eigen::AngleAxisd aa(T.linear());
  Pose6 pose;
  pose.head<3>() = aa.angle() * aa.axis();
  pose.tail<3>() = T.translation();
  return pose;
}

// Snake order: odd rows run right to left, so consecutive indices stay neighbours. With cols = 3,
// index 3 lands at row 1, column 2, and index 5 at row 1, column 0.
Eigen::Vector3d gridPosition(int index, int cols, double spacing) {
  const int row = index / cols;
  const int col = row % 2 == 0 ? index % cols : cols - 1 - index % cols;
  return {col * spacing, row * spacing, 0.0};
}

}  // namespace

MarkerObservation observeMarker(const CameraModel& camera,
                                double marker_half_size,
                                const std::string& name,
                                const Pose6& world_from_marker,
                                const Pose6& world_from_camera) {
  // Marker corners are expressed in the camera frame as inverse(world_from_camera) times
  // world_from_marker.
  const Eigen::Isometry3d camera_from_marker =
      toIsometry(world_from_camera).inverse() * toIsometry(world_from_marker);
  MarkerObservation obs;
  obs.name = name;
  obs.pose = toPose(camera_from_marker);
  const double s = marker_half_size;
  // Corners go (-s,-s), (s,-s), (s,s), (-s,s) in the marker's own plane z = 0.
  const double corner_x[4] = {-s, s, s, -s};
  const double corner_y[4] = {-s, -s, s, s};
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector3d p = camera_from_marker * Eigen::Vector3d(corner_x[i], corner_y[i], 0);
    obs.corners.col(i) = projectPoint(camera, p);
  }
  return obs;
}

SyntheticScene makeSyntheticScene(const SceneOptions& options) {
  std::mt19937 rng(options.seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  SyntheticScene scene;

  // The grid is square or nearly so; for example, 10 markers give ceil(3.16) = 4 columns and 3
  // rows.
  const int cols = std::max(1, static_cast<int>(std::ceil(std::sqrt(options.markers))));
  std::vector<Eigen::Vector3d> centres;
  for (int i = 0; i < options.markers; ++i) {
    scene.markerNames.push_back(options.family + "." + std::to_string(i));
    Pose6 pose = Pose6::Zero();
    centres.push_back(gridPosition(i, cols, options.spacing));
    // Marker 0 keeps the zero pose, so the scene is in its frame. The others turn up to 0.15 rad
    // about each axis and move up to 0.05 off the wall.
    if (i > 0) {
      pose.head<3>() << 0.15 * uniform(rng), 0.15 * uniform(rng), 0.15 * uniform(rng);
      centres.back().z() = 0.05 * uniform(rng);
    }
    pose.tail<3>() = centres.back();
    scene.world_from_marker.push_back(pose);
  }

  for (int k = 0; k < options.views; ++k) {
    // Where the camera looks: a point that walks along the grid in marker
    // order, so view 0 looks at marker 0.
    const double along = options.views > 1
                             ? (options.markers - 1) * static_cast<double>(k) / (options.views - 1)
                             : 0.0;
    // along runs from 0 at view 0 to markers - 1 at the last view, and target lies between grid
    // points a and b. For example, with 10 markers and 19 views, view 3 gives along 1.5, a = 1, b
    // = 2.
    const int a = static_cast<int>(std::floor(along));
    const int b = std::min(a + 1, options.markers - 1);
    const Eigen::Vector3d target = centres[a] + (along - a) * (centres[b] - centres[a]);

    // The camera stands distance ±20 % in front of the wall (negative z) and up to 0.15 to the
    // side.
    const Eigen::Vector3d centre =
        target + Eigen::Vector3d(0.15 * uniform(rng), 0.15 * uniform(rng),
                                 -options.distance * (1 + 0.2 * uniform(rng)));
    const Eigen::Vector3d z = (target - centre).normalized();
    const Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d world_from_camera_rotation;
    world_from_camera_rotation << x, y, z;
    // A roll of up to 0.3 rad about the optical axis.
    const Eigen::AngleAxisd roll(0.3 * uniform(rng), Eigen::Vector3d::UnitZ());
    Eigen::Isometry3d world_from_camera = Eigen::Isometry3d::Identity();
    world_from_camera.linear() = world_from_camera_rotation * roll.toRotationMatrix();
    world_from_camera.translation() = centre;
    const Pose6 camPose = toPose(world_from_camera);
    scene.world_from_camera.push_back(camPose);

    std::vector<int> order(options.markers);
    std::iota(order.begin(), order.end(), 0);
    // Nearest markers come first; a stable sort breaks ties by index.
    std::stable_sort(order.begin(), order.end(), [&](int l, int r) {
      return (centres[l] - target).squaredNorm() < (centres[r] - target).squaredNorm();
    });
    int seen = options.markersPerView;
    // A count is drawn only when the minimum lies strictly between 0 and markersPerView; otherwise
    // every view sees markersPerView.
    if (options.minMarkersPerView > 0 && options.minMarkersPerView < options.markersPerView) {
      seen = std::uniform_int_distribution<int>(options.minMarkersPerView,
                                                options.markersPerView)(rng);
    }
    order.resize(std::min(seen, options.markers));

    FrameObservations frame;
    for (const int m : order) {
      MarkerObservation obs =
          observeMarker(options.camera, options.marker_half_size, scene.markerNames[m],
                        scene.world_from_marker[m], camPose);
      // Corner noise leaves obs.pose exact.
      for (int i = 0; i < 4; ++i) {
        obs.corners(0, i) += options.pixelNoise * normal(rng);
        obs.corners(1, i) += options.pixelNoise * normal(rng);
      }
      // Drawing pose noise uses the generator, so enabling it changes every later draw, and with
      // them the remaining views. The translation is scaled by a single factor, so its error lies
      // along the ray.
      if (options.rotationNoise > 0 || options.translationNoise > 0) {
        Eigen::Isometry3d camera_from_marker = toIsometry(obs.pose);
        const Eigen::Vector3d dw(normal(rng), normal(rng), normal(rng));
        const Eigen::AngleAxisd dR(
            options.rotationNoise * dw.norm(),
            dw.norm() > 0 ? Eigen::Vector3d(dw.normalized()) : Eigen::Vector3d::UnitX());
        camera_from_marker.linear() = dR.toRotationMatrix() * camera_from_marker.linear();
        camera_from_marker.translation() *= 1 + options.translationNoise * normal(rng);
        obs.pose = toPose(camera_from_marker);
      }
      frame.push_back(obs);
    }
    scene.frames.push_back(std::move(frame));
  }
  return scene;
}

CMGraph placedGraph(SyntheticScene& scene, const SceneOptions& options) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.camera = options.camera;
  graph.settings.marker_half_size = options.marker_half_size;
  const GrowthSettings growth;
  graph.addFixedMarker(scene.markerNames[0], growth.p_ang, growth.p_pos);
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    cmg::addView(graph, "v" + std::to_string(k), scene.frames[k], true);
  }
  return graph;
}

CMGraph mappedNoisyWall(unsigned seed) {
  SceneOptions options = SceneOptions::wall(6, 12, 3).withNoise(0.3).withSeed(seed);
  SyntheticScene scene = makeSyntheticScene(options);
  GraphSettings settings;
  settings.verbose = false;
  CMGraph graph(settings);
  BatchProcess(graph, graph.settings.camera, scene.frames, GrowthSettings());
  return graph;
}

}  // namespace cmg
