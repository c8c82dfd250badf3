// Corridors walked with the camera in them, with known truth: the surveys
// where a frame sees one to three markers, most of them far ahead and at a
// steep angle, so that many observations come back mirrored.
//
// A scene is a layout (CorridorLayout): the floor line the camera walks,
// walls as flat pieces that hold markers on one face and hide what lies
// behind them, and boxes that hide what lies behind them. The shapes of
// HallShape that isCorridorShape names are layouts built from a few calls of
// addCorridor, addWall and outAndBack; makeLayoutScene turns any layout into
// frames the way makeHallScene does for the halls: markers numbered in the
// order the walk first sees them (those no frame sees left out), world =
// marker 0's frame, observation poses from noisy corners through
// observationFromCorners.
//
// Layout frame: z up, metres (map units); a floor point's z is the height
// of the floor there, so that a stair is a walk and walls whose floor rises.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "scenes/hall_scene.h"

namespace hall {

using Points3 = std::vector<Eigen::Vector3d>;

// One flat piece of wall, opaque from its floor up to `height` above it.
struct LayoutWall {
  Eigen::Vector3d a, b;  // the ends at floor level; z is the floor's height
  // Horizontal unit normal of the face that holds the markers.
  Eigen::Vector3d face;
  double height = 2.6;
  // Where markers hang: distances from a along the wall.
  std::vector<double> markersAt;
};

// An opaque axis-aligned box (a shelf, the slab between two floors, the
// solid under a stair).
struct LayoutBox {
  Eigen::Vector3d lo, hi;
};

struct CorridorLayout {
  // The floor under the camera, walked from the first point to the last.
  Points3 walk;
  std::vector<LayoutWall> walls;
  std::vector<LayoutBox> boxes;
};

// Adds the wall along `line` (floor points; pieces shorter than two corner
// margins hold no marker) whose markers face the left of the line's
// direction when side is +1, its right when -1. Markers hang at first,
// first + every, ... along the line, none within 0.3 of a corner.
void addWall(CorridorLayout& layout, const Points3& line, int side, double first, double every);

// Adds the two walls of a corridor `width` wide round `centreline`, running
// on past each end by half the width, with one marker every `spacing`,
// alternately on the left and the right wall; with endWalls, a wall across
// each end (markers `spacing` apart, centred) that closes it.
void addCorridor(
    CorridorLayout& layout, const Points3& centreline, double width, double spacing, bool endWalls);

// `path` walked out on the lane `lane` to its right and back on the lane to
// the other side, so that the camera turns round at the far end on a short
// crossing rather than on the spot. The lanes bend at the corners of path
// (mitred), which must turn by less than 180 degrees.
Points3 outAndBack(const Points3& path, double lane);

// Whether makeHallScene builds `shape` as a corridor layout.
bool isCorridorShape(HallShape shape);

// The defaults of the corridor shapes: 2.4 wide, a marker every metre at
// heights 1.2 to 1.9, one to three markers a frame, 1200 frames, 0.5 px, a
// gaze that sweeps 35 degrees left and right of ahead every 4 m of walk.
// The other fields keep the halls' defaults.
HallOptions corridorOptions(HallShape shape);

// The layout of a corridor shape for `options`: the corridors are
// `options.length` long in all, or markers times markerSpacing when that is
// 0. Throws std::invalid_argument for a shape that is not a corridor.
CorridorLayout corridorLayout(const HallOptions& options);

// The frames of a walk through `layout` with the camera, noise, gaze, jitter
// and visibility of `options` (its shape and sizes are not read).
// Deterministic for options.seed. The scene's markers are those some frame
// sees. Throws std::invalid_argument when no frame sees a marker or the walk
// is shorter than a centimetre.
HallScene makeLayoutScene(const CorridorLayout& layout, const HallOptions& options);

}  // namespace hall
