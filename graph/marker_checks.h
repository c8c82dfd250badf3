// Markers whose sightings speak against them, checked after the last
// adjustment: a printed size that does not fit the corners, corners that fit
// far worse than the map's, or a single view that cannot confirm anything.
// A marker of the wrong size fits its corners perfectly well from one
// direction (a larger marker farther away looks the same); only sightings
// from directions apart tell its size.
#pragma once

#include <string>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

struct MarkerCheck {
  // A size is named wrong beyond this share off, when the sightings come
  // from directions at least kMinSpreadDeg apart.
  static constexpr double kSizeTolerance = 0.10;
  static constexpr double kMinSpreadDeg = 20;
  // A marker's RMS is far above the map's beyond this factor (and at least
  // kMinRmsExcessPx above it, so that a clean map does not name markers for
  // a few hundredths of a pixel).
  static constexpr double kRmsFactor = 3;
  static constexpr double kMinRmsExcessPx = 0.5;

  int marker = -1;
  int views = 0;         // distinct views that see it
  double spreadDeg = 0;  // widest angle between two of those views, at the marker
  double rmsPx = 0;      // over its corners
  double halfSize = 0;   // as configured
  // The half size its corners fit, the map adjusted with a scale for every
  // marker and the median marker taken at its configured size; 0: not
  // estimated.
  double fittedHalfSize = 0;
  bool wrongSize = false;  // fitted beyond kSizeTolerance, from kMinSpreadDeg apart
  bool highRms = false;
  bool oneView = false;

  // With two size groups (SizeGroups): 0 the group of the smaller fitted
  // sides, 1 that of the larger; -1 otherwise.
  int sizeGroup = -1;

  bool suspicious() const { return wrongSize || highRms || oneView; }
};

// Markers printed in two sizes and mapped as one: the fitted sides, each
// against its configured side, fall into two groups far apart. The map's
// unit is then a compromise that the world marker's group pulls, so no
// absolute side can be trusted, only the ratio between the groups; each
// marker is then checked against its own group.
struct SizeGroups {
  // Groups are told apart beyond this ratio, with at least kMinMembers
  // markers seen from directions apart in each.
  static constexpr double kMinRatio = 1.25;
  static constexpr int kMinMembers = 2;

  bool found = false;
  double ratio = 1;             // the larger group's fitted sides over the smaller's
  std::vector<int> members[2];  // marker indices: [0] smaller sides, [1] larger
};

// One check per marker of `graph`, in the order of graph.markers. The map
// is not changed: the sizes are fitted on a copy of its poses, an
// adjustment of the whole map with one more parameter per marker. With
// `groups`, markers of two sizes are found and described there, and each
// marker's size is checked against its group's; without, against the
// median marker, as earlier versions did.
std::vector<MarkerCheck> checkMarkers(const CMGraph& graph, SizeGroups* groups = nullptr);

// One line for two size groups ("markers of two sizes: ..."), naming the
// markers of the smaller group and the ratio, and saying when the split is
// that of the markers at marker_half_size against those of the sizes file
// with a ratio of about two (a side given for a half); empty when none
// were found.
std::string describeSizeGroups(const CMGraph& graph, const SizeGroups& groups);

// "suspicious marker NAME: ..." naming every reason, for a marker that has
// one; empty otherwise.
std::string describeMarkerCheck(const CMGraph& graph, const MarkerCheck& check);

// Whether a map has folded: a marker placed in the wrong one of its two
// planar poses (or a camera or marker size that does not fit the images)
// leaves sightings that no adjustment brings near their corners. A sound map
// has at most a few such sightings (misread tags); a folded one has many,
// or puts a marker behind a view that sees it.
struct FoldCheck {
  // A sighting is far off when its corners lie this far (RMS, pixels) from
  // where the map puts them: the Huber threshold of every adjustment,
  // beyond which the map stops listening to a sighting.
  static constexpr double kFarPx = 10;
  // The map has folded when more than this share of its sightings (and at
  // least kMinFar of them) is far off.
  static constexpr double kFarShare = 0.02;
  static constexpr int kMinFar = 3;

  int edges = 0;
  int farEdges = 0;
  bool behind = false;  // some corner lies behind the camera that saw it
  bool folded() const { return behind || (farEdges >= kMinFar && farEdges > kFarShare * edges); }
};
FoldCheck checkFold(const CMGraph& graph);

// "map folded: ..." with what to try, for a folded map; empty otherwise.
// `incrementalStart` adds the hint to start the map jointly.
std::string describeFold(const FoldCheck& check, bool incrementalStart);

}  // namespace cmg
