// The frame file of the batch mode: marker observations recorded earlier.
//
// Frame file: white-space separated tokens, line layout free.
//   F                      number of frames
//   F times:  n            number of observations of this frame
//     n times: name r0 r1 r2 t0 t1 t2 x0 y0 x1 y1 x2 y2 x3 y3
// (name, the marker pose in the camera frame as rotation vector and
// translation, then the four corner pixels in the detector's order.) Tokens
// after the last frame are ignored.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "graph/cm_graph.h"

// Parses a frame file from a stream, reading no further than the end of the
// last frame. Every count and number is checked: a count that is absent, not
// an integer, negative or (when the stream can tell its size) larger than the
// rest of the file could hold, a number that is not a number or not finite, a
// token longer than a frame file holds, or a file that ends inside a frame
// makes it return false with `error` saying where (frame k and observation j
// counted from 0, the field, the line). Numbers are read in the classic
// notation whatever the global locale. `frames` is complete on success and
// unspecified on failure; it takes about three times the file's size.
bool readFrames(std::istream& in, std::vector<cmg::FrameObservations>& frames, std::string& error);

// What the batch growth can never add: a frame of one observation joins
// only when its marker is in the map, and a marker gets into the map only as
// the fixed marker, as a marker of a map that is continued (`known`), or
// through a frame of two or more observations. readFrames with a sieve
// leaves the other frames of one observation empty (they keep their place,
// and so their number) and counts them in `dropped`; they are kept in a
// compact form until the end of the file decides, so that a file of millions
// of them takes a fraction of the memory.
struct FrameSieve {
  std::set<std::string> known;
  std::size_t dropped = 0;
  // Every marker name of the file, and the first one, whether its frame was
  // kept or not: what the file holds, for the checks of the settings.
  std::set<std::string> names;
  std::string firstName;
};
bool readFrames(std::istream& in,
                std::vector<cmg::FrameObservations>& frames,
                std::string& error,
                FrameSieve& sieve);

// Writes frames in the layout readFrames reads, one observation per line,
// with 17 significant digits so that a round trip is exact.
void writeFrames(std::ostream& out, const std::vector<cmg::FrameObservations>& frames);

// The largest frame file or map state file that is read: far more than a
// run of a million frames writes, and refused before anything is read.
inline constexpr std::uintmax_t kMaxFrameFileBytes = std::uintmax_t{4} << 30;
// Why an observation cannot be used, or an empty string when it can: two
// corners closer than a pixel, corners that cross (a self-intersecting
// quad), an area under a pixel or under 1 % of the square of the longest
// side (corners on about one line), or a marker behind the camera (t2 <= 0).
// One such observation pulls a whole map away from its other corners.
std::string observationDefect(const cmg::MarkerObservation& observation);
// The same for the corners alone (all but the camera test).
std::string cornersDefect(const cmg::Corners& corners);

// Drops every observation of `frames` that observationDefect refuses (the
// frames stay, so that frame numbers hold) and says so on standard output
// under `tag`, naming frame and marker ("frame 3, marker Tag36h11.5
// dropped: two of its corners coincide"), the first twenty one by one and
// the rest in a count. Returns the number dropped.
std::size_t dropUnusableObservations(std::vector<cmg::FrameObservations>& frames,
                                     const std::string& tag);
