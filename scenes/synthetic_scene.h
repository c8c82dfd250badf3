// Synthetic scenes with known truth for tests, benchmarks and the example
// frame file: markers scattered over a wall and a camera that sweeps along it,
// with the exact (or noisy) observations a detector would have produced.
//
// The geometry is built with Eigen's own rotation types, independently of the
// graph's pose operations, so that the graph can be checked against it.
#pragma once

#include <string>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

struct SceneOptions {
  int markers = 10;
  int views = 10;
  int markersPerView = 5;  // each view sees the markers nearest to where it looks
  // When above 0, each view sees a count drawn uniformly from
  // [minMarkersPerView, markersPerView] instead.
  int minMarkersPerView = 0;
  double marker_half_size = 0.1;
  double spacing = 0.3;         // grid pitch of the markers on the wall
  double distance = 1.2;        // mean camera distance from the wall
  double pixelNoise = 0;        // sigma of the corner noise, pixels per coordinate
  double rotationNoise = 0;     // sigma of the observation rotation error, rad
  double translationNoise = 0;  // sigma of the relative observation translation error
  unsigned seed = 1;
  std::string family = "Tag36h11";
  CameraModel camera;

  // Presets and chained setters, so that a scene names only what it is
  // about: SceneOptions::wall(12, 40, 4).noisy().withSeed(9).
  //
  // `markers` markers on the wall and `views` views that see `perView` of
  // them each (from `minPerView` to `perView` when above 0).
  static SceneOptions wall(int markers, int views, int perView, int minPerView = 0) {
    SceneOptions options;
    options.markers = markers;
    options.views = views;
    options.markersPerView = perView;
    options.minMarkersPerView = minPerView;
    return options;
  }
  // Corner noise in pixels, rotation noise in radians and the relative
  // translation noise of the observation poses.
  SceneOptions& withNoise(double pixel, double rotation = 0, double translation = 0) {
    pixelNoise = pixel;
    rotationNoise = rotation;
    translationNoise = translation;
    return *this;
  }
  // The noise of most tests and benchmarks: 0.3 pixels, 0.02 rad and 2 %.
  SceneOptions& noisy() { return withNoise(0.3, 0.02, 0.02); }
  SceneOptions& withSeed(unsigned value) {
    seed = value;
    return *this;
  }
};

struct SyntheticScene {
  std::vector<std::string> markerNames;  // "<family>.<i>"; marker 0 is at the identity
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> world_from_marker;
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> world_from_camera;
  // Frame k: the observations of view k, nearest marker first.
  std::vector<FrameObservations> frames;
};

// Markers lie on a grid in the plane z = 0 (marker 0 exactly at the origin
// with no rotation, the others slightly tilted and offset); the cameras stand
// at z < 0 looking at the wall, sweeping the grid row by row so that
// consecutive views share markers and view 0 sees marker 0.
SyntheticScene makeSyntheticScene(const SceneOptions& options);

// The graph of the scene's frames as the growth places them, without any
// adjustment: the first marker fixed with the growth's default prior, every
// frame added as view "v<k>" from its observation poses.
CMGraph placedGraph(SyntheticScene& scene, const SceneOptions& options);

// The exact observation of a marker from a camera, with no noise.
MarkerObservation observeMarker(const CameraModel& camera,
                                double marker_half_size,
                                const std::string& name,
                                const Pose6& world_from_marker,
                                const Pose6& world_from_camera);

// A small wall (6 markers, 12 frames of 3 markers, 0.3 px of corner noise)
// mapped by the batch growth with the defaults: every residual, covariance
// and digit of the kind a real map has, for the tests of what writes maps.
CMGraph mappedNoisyWall(unsigned seed);

}  // namespace cmg
