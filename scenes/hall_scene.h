// A closed corridor round a rectangular block, with markers on both walls and
// a camera that walks round it once: the scene of a large map whose loop
// closes, with known truth.
//
// Unlike the wall of scenes/synthetic_scene.h, the observation poses are not
// the true poses with added error: they are recovered from the noisy corner
// pixels through the same homography and pose code as the live mode, so that a
// small or oblique marker can come back mirrored about the line of sight (the
// two-fold ambiguity of a plane seen nearly in parallel projection), as it
// does with real images.
//
// Hall frame: z up, the centreline is the rectangle (0,0)-(length,depth)
// walked counter-clockwise, so the block is on the camera's left. Everything
// handed out is in the world frame, which is marker 0's frame.
//
// Other shapes (HallShape) test other loops: a long corridor walked out and
// back, a figure eight whose two loops cross, and two loops that share a
// corridor. Their walk is a closed line of straight pieces, their markers
// hang evenly along every wall, numbered in the order the walk first sees
// them.
#pragma once

#include <Eigen/Geometry>
#include <string>
#include <vector>

#include "graph/cm_graph.h"

namespace hall {

using PoseList = std::vector<cmg::Pose6, Eigen::aligned_allocator<cmg::Pose6>>;

enum class HallShape {
  // The corridor round one block (the shape of earlier versions; the same
  // seed gives the same hall).
  Rectangle,
  // One straight corridor without a block, walked to its far end along one
  // side and back along the other: the loop closes where it started.
  OutAndBack,
  // Two blocks at opposite corners of a crossing: the walk goes round one
  // clockwise and round the other counter-clockwise, through the crossing
  // twice.
  FigureEight,
  // Two blocks side by side: the walk goes round both, down the corridor
  // between them twice, in the same direction.
  TwoLoops,
  // The corridor shapes (scenes/corridor_scene.h): the camera walks in a
  // narrow corridor, out to its far end and back, and sees few markers,
  // most of them far ahead and oblique. A straight corridor;
  Corridor,
  // one that turns a right angle to the left halfway;
  CorridorL,
  // a corridor on each of two floors, one above the other, joined by a stair
  // of two flights with a landing between them (the walk climbs it);
  Stairwell,
  // parallel aisles between shelves that hold markers on both faces, walked
  // up one aisle and down the next, back along the front.
  Aisles,
};

// "rectangle", "out-and-back", "figure-eight", "two-loops", "corridor",
// "corridor-l", "stairwell", "aisles"; false for anything else, leaving
// shape as it was.
bool parseHallShape(const std::string& text, HallShape& shape);
const char* hallShapeName(HallShape shape);

// Where the camera looks, before lookDeg and the yaw jitter turn it.
enum class Gaze {
  Forward,   // ahead, along the walk
  Sideways,  // 90 degrees to the left of ahead: at the left wall
  // Ahead, swinging left and right by sweepDeg, once every sweepPeriod of
  // walk (a person scanning the walls as they go).
  Sweeping,
};

// "forward", "sideways", "sweeping"; false for anything else, leaving gaze
// as it was.
bool parseGaze(const std::string& text, Gaze& gaze);
const char* gazeName(Gaze gaze);

struct HallOptions {
  HallShape shape = HallShape::Rectangle;
  int markers = 60;
  int frames = 500;
  // Side lengths of the centreline rectangle. When either is 0 they follow
  // from `perimeter` (long side twice the short one); when that is 0 too,
  // from the marker count: markerSpacing of centreline per marker, so that a
  // frame sees two to five markers whatever the count, and never less than
  // the smallest hall whose block is a metre deep. The other shapes take the
  // length of their walk from `perimeter` or markerSpacing alike (length and
  // depth are the rectangle's only) and their proportions from the shape:
  // the out-and-back corridor is half the walk long; each block of the
  // figure eight is twice as long as deep, those of the two loops one and a
  // half times.
  double length = 0;
  double depth = 0;
  double perimeter = 0;
  double markerSpacing = 0.5;
  double width = 2.5;  // wall to wall
  double pixelNoise = 0.3;
  unsigned seed = 1;
  cmg::CameraModel camera;  // the image is 2 cx by 2 cy pixels
  double marker_half_size = 0.1;
  std::string family = "Tag36h11";

  // What a frame sees: markers in front whose corners lie inside the image
  // by imageMargin pixels, no farther than maxDistance, seen no more than
  // maxViewAngleDeg off their normal, with no side shorter than minSidePixels
  // (a detector cannot read a code narrower than that) and not hidden by the
  // block; the nearest maxPerFrame of them. A camera pose that sees fewer than
  // minPerFrame is drawn again, up to maxRedraws times; then the frame is left
  // out.
  int minPerFrame = 2;
  int maxPerFrame = 5;
  double imageMargin = 10;
  double maxDistance = 6;
  double maxViewAngleDeg = 75;
  double minSidePixels = 8;
  int maxRedraws = 100;

  // The walk: height, lateral and yaw, pitch and roll jitter (uniform
  // within +-), how far ahead on the centreline the camera looks, and how
  // far it turns from there (degrees, positive to the left: 90 looks at the
  // left wall, -90 at the right one).
  double cameraHeight = 1.5;
  double heightJitter = 0.15;
  double lateralJitter = 0.4;
  double yawJitterDeg = 25;
  double pitchJitterDeg = 5;
  double rollJitterDeg = 3;
  double lookAhead = 2;
  double lookDeg = 0;
  double markerHeightMin = 1.0, markerHeightMax = 2.0;
  Gaze gaze = Gaze::Forward;
  double sweepDeg = 35;
  double sweepPeriod = 4;

  // Of the corridor shapes only: the stairwell's height from floor to
  // floor; the aisles' count and the depth of the shelves between them.
  double floorHeight = 3;
  int aisles = 4;
  double shelfDepth = 1.2;
};

struct HallScene {
  double length = 0, depth = 0;          // the centreline rectangle used, or a block's
  double walkLength = 0;                 // of the centreline walked once
  std::vector<std::string> markerNames;  // "<family>.<i>", numbered along the walk
  PoseList world_from_marker;            // marker 0 exactly at the identity
  PoseList world_from_camera;            // of frame k
  std::vector<cmg::FrameObservations> frames;
  int redrawnFrames = 0;  // frames whose first camera pose saw too few markers
  int skippedFrames = 0;  // positions left out after maxRedraws
};

// Deterministic for a seed. Throws std::invalid_argument when the options
// describe no hall (a block less than 10 cm deep, fewer than one marker or
// frame, counts per frame out of order).
HallScene makeHallScene(const HallOptions& options);

// The exact image corners of a marker at cameraFromMarker in the camera of
// `o`, when all four lie in front of it (by 5 cm), o.imageMargin or more
// inside the image and o.minSidePixels or more apart: the rule by which the
// generated scenes decide that a frame sees a marker. False otherwise
// (`corners` then partly written).
bool seenCorners(const HallOptions& o,
                 const Eigen::Isometry3d& cameraFromMarker,
                 cmg::Corners& corners);

// The observation of one marker as the live mode makes it from its four
// corner pixels: the homography from the tag points (+-1, +-1), the pose from
// that homography, the translation in map units. Not finite when the corners
// give no pose (all on one line).
cmg::MarkerObservation observationFromCorners(const std::string& name,
                                              const cmg::Corners& corners,
                                              const cmg::CameraModel& camera,
                                              double marker_half_size);

// The mirror image of a camera_from_marker pose about the line of sight to
// the marker's centre: the other pose that explains the corners when the
// marker is seen in nearly parallel projection. The same translation, the
// marker turned half round the line of sight and half round its own normal.
cmg::Pose6 mirroredPose(const cmg::Pose6& camera_from_marker);

// Angle (radians) between the rotations of two poses.
double rotationAngleBetween(const cmg::Pose6& a, const cmg::Pose6& b);

// Whether an observed camera_from_marker pose is nearer the mirror of the
// true one than the true one itself, for markers seen far enough off their
// normal (minSeparation radians between truth and mirror) that the two can
// be told apart.
bool isMirrored(const cmg::Pose6& observed, const cmg::Pose6& truth, double minSeparation = 0.2);

}  // namespace hall
