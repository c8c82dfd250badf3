// The renderer's room (synth::makeRoom) as frames of detections with known
// truth: each view's markers projected with the renderer's camera, their
// corners given Gaussian noise of a known size and their poses recovered
// from those corners as the live mode does (hall::observationFromCorners).
// The scene of tests and benchmarks that need the corner noise exactly known,
// which detecting the rendered images would not give.
//
// Everything handed out is in marker 0's frame (marker 0 at the identity), so
// a batch map fixed at marker 0 is compared with the truth as it is.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "scenes/map_score.h"

namespace room {

struct RoomOptions {
  int markersPerWall = 9;
  int views = 150;
  double pixelNoise = 0.3;  // per corner coordinate, pixels
  // Views are moved off the renderer's circle by up to this much (map units)
  // and turned by up to jitterDeg, drawn from the seed, so that seeds give
  // different surveys of the same room.
  double jitter = 0.1;
  double jitterDeg = 4;
  unsigned seed = 1;
  double marker_half_size = 0.1;
  // Markers of another size, by index: the room's printed sizes.
  std::map<int, double> halfSizes;
  // What a view sees: markers whose corners lie in the image by imageMargin
  // pixels, seen no more than maxViewAngleDeg off their normal, with no side
  // shorter than minSidePixels.
  double imageMargin = 8;
  double maxViewAngleDeg = 70;
  double minSidePixels = 12;
};

struct RoomScene {
  cmg::CameraModel camera;               // 640x480, no distortion
  std::vector<std::string> markerNames;  // "Tag36h11.<i>"
  std::vector<double> halfSizes;         // of each marker, as printed
  cmg::NamedPoses markers;               // world_from_marker, in marker 0's frame
  cmg::NamedPoses views;                 // "v<k>": world_from_camera of frame k
  std::vector<cmg::FrameObservations> frames;
};

// Deterministic for a seed. Frames that see no marker stay empty.
RoomScene makeRoomScene(const RoomOptions& options);

}  // namespace room
