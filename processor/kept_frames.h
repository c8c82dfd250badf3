// The frames of a video or a camera that did not join the map as key frames,
// kept to join it when the run ends. Only what the graph needs of each is
// kept: per sighting the marker, its four corners and its observation pose
// (about 130 bytes), not the image nor the covariance.
//
// Up to `budget` frames every frame is kept. Beyond it the store thins itself
// to distinct places and directions: a frame the map located falls into a
// cell of its camera position (a cube of `distance` map units) and optical
// axis (a cube of side 2 sin(angle / 2) on the unit sphere), a frame that saw
// no mapped marker into a cell of its set of markers and the image position of
// its first (`pixels` square); each cell keeps the frame that sees most
// markers (the earlier one of equal count). The cells start at a sixteenth of
// those sizes and grow by sqrt(2) in every measure until the frames fit into
// three quarters of the budget, and again whenever they outgrow it, so a long
// recording keeps at most `budget` frames spread over all the places and
// directions it saw.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "graph/cm_graph.h"

class KeptFrames {
 public:
  struct Settings {
    int budget = 10000;          // frames kept before the store thins itself
    double distance = 0.075;     // map units: the side of a place cell (see above)
    double angleDegrees = 3.75;  // the angular size of a direction cell
    double pixels = 16;          // the side of an image cell
  };

  KeptFrames() = default;
  explicit KeptFrames(const Settings& settings) : settings_(settings) {}

  // Keeps frame `number` (its position in the recording). `located` is the
  // frame's world_from_camera by the map at the time, or null when it saw no
  // mapped marker. Observations without two markers are not kept.
  // `source` is the number the source gave the frame (-1: none), handed back
  // by take().
  void add(int number,
           const cmg::FrameObservations& observations,
           const cmg::Pose6* located,
           long source = -1);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // 0 while every frame is kept; n after the n-th thinning.
  int level() const { return level_; }
  // Frames offered to add(), kept or not.
  long offered() const { return offered_; }
  // The memory the store holds, bytes (the frames with their sightings, the
  // marker names and the cells of the thinning), without the allocator's
  // bookkeeping.
  std::size_t bytes() const;

  // Moves the kept frames out in the order they came, as observations (zero
  // covariance) and their numbers, and empties the store.
  void take(std::vector<cmg::FrameObservations>& frames,
            std::vector<int>& numbers,
            std::vector<long>* sources = nullptr);

 private:
  struct Sighting {
    int marker = 0;  // index into names_
    std::array<double, 8> corners{};
    std::array<double, 6> pose{};
  };
  struct Frame {
    int number = -1;  // -1: dropped, to be compacted away
    long source = -1;
    bool located = false;
    std::array<float, 3> position{}, axis{};
    std::vector<Sighting> sightings;
  };
  using Cell = std::vector<long long>;

  Cell cellOf(const Frame& frame, int level) const;
  // Places frames_[index] in its cell at the present level: it takes the cell
  // when the cell is free or holds a frame that sees fewer markers (which is
  // dropped); otherwise it is dropped itself.
  void placeInCell(std::size_t index);
  // Raises the level until the frames fit into three quarters of the budget.
  void thin();
  void compact();

  Settings settings_;
  std::vector<std::string> names_;
  std::map<std::string, int> nameIndex_;
  std::vector<Frame> frames_;
  std::map<Cell, std::size_t> cells_;
  std::size_t count_ = 0;  // frames of frames_ not dropped
  int level_ = 0;
  long offered_ = 0;
};
