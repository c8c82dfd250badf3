#include "processor/kept_frames.h"

#include <algorithm>
#include <cmath>

namespace {

// Past this many thinnings a cell spans kilometres and half the sphere of
// directions: only the sets of markers still tell frames apart.
constexpr int kMaxLevel = 140;

long long cellIndex(double value, double side) {
  const double index = std::floor(value / side);
  // A wild pose would overflow the integer; it shares the outermost cell.
  return static_cast<long long>(std::clamp(index, -1e15, 1e15));
}

}  // namespace

void KeptFrames::add(int number,
                     const cmg::FrameObservations& observations,
                     const cmg::Pose6* located,
                     long source) {
  ++offered_;
  if (observations.size() < 2) return;
  Frame frame;
  frame.number = number;
  frame.source = source;
  frame.sightings.reserve(observations.size());
  for (const cmg::MarkerObservation& o : observations) {
    Sighting s;
    const auto known = nameIndex_.find(o.name);
    if (known == nameIndex_.end()) {
      s.marker = static_cast<int>(names_.size());
      nameIndex_.emplace(o.name, s.marker);
      names_.push_back(o.name);
    } else {
      s.marker = known->second;
    }
    for (int k = 0; k < 8; ++k) s.corners[k] = o.corners(k % 2, k / 2);
    for (int k = 0; k < 6; ++k) s.pose[k] = o.pose(k);
    frame.sightings.push_back(s);
  }
  if (located) {
    frame.located = true;
    const Eigen::Matrix3d rotation = cmg::rotationFromVector(located->head<3>());
    for (int k = 0; k < 3; ++k) {
      frame.position[k] = static_cast<float>((*located)(3 + k));
      frame.axis[k] = static_cast<float>(rotation(k, 2));
    }
  }
  frames_.push_back(std::move(frame));
  ++count_;
  if (level_ > 0) placeInCell(frames_.size() - 1);
  if (count_ > static_cast<std::size_t>(std::max(settings_.budget, 1))) {
    thin();
  } else if (frames_.size() > 2 * count_ + 64) {
    compact();
  }
}

KeptFrames::Cell KeptFrames::cellOf(const Frame& frame, int level) const {
  // From a sixteenth of the settings' cells, growing by sqrt(2) a level: the
  // thinning stops near the budget rather than far below it.
  const double scale = std::pow(2.0, (level - 1) / 2.0) / 16;
  Cell cell;
  if (frame.located) {
    const double side = std::max(settings_.distance, 1e-6) * scale;
    cell.push_back(1);
    for (int k = 0; k < 3; ++k) cell.push_back(cellIndex(frame.position[k], side));
    const double angle = std::max(settings_.angleDegrees, 0.1) * scale;
    // Beyond a half turn one cell holds every direction.
    const double chord = angle >= 180 ? 0 : 2 * std::sin(angle * M_PI / 360);
    for (int k = 0; k < 3; ++k) cell.push_back(chord > 0 ? cellIndex(frame.axis[k], chord) : 0);
    return cell;
  }
  // Without a place the frame is told apart by what it sees and where.
  const Sighting& s = frame.sightings.front();
  const double side = std::max(settings_.pixels, 1.0) * scale;
  cell.push_back(0);
  cell.push_back(cellIndex((s.corners[0] + s.corners[2] + s.corners[4] + s.corners[6]) / 4, side));
  cell.push_back(cellIndex((s.corners[1] + s.corners[3] + s.corners[5] + s.corners[7]) / 4, side));
  std::vector<long long> markers;
  for (const Sighting& m : frame.sightings) markers.push_back(m.marker);
  std::sort(markers.begin(), markers.end());
  cell.insert(cell.end(), markers.begin(), markers.end());
  return cell;
}

void KeptFrames::placeInCell(std::size_t index) {
  Frame& frame = frames_[index];
  const auto [it, inserted] = cells_.emplace(cellOf(frame, level_), index);
  if (inserted) return;
  Frame& holder = frames_[it->second];
  Frame& loser = frame.sightings.size() > holder.sightings.size() ? holder : frame;
  if (&loser == &holder) it->second = index;
  loser.number = -1;
  loser.sightings = std::vector<Sighting>();
  --count_;
}

void KeptFrames::thin() {
  const std::size_t target = static_cast<std::size_t>(std::max(settings_.budget, 1)) * 3 / 4;
  while (count_ > target && level_ < kMaxLevel) {
    ++level_;
    cells_.clear();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (frames_[i].number >= 0) placeInCell(i);
    }
  }
  // At the last level only the sets of markers tell frames apart, and a small
  // budget may still be short of them: the frames that see the fewest
  // markers (the later of equals) go until it holds.
  const std::size_t budget = static_cast<std::size_t>(std::max(settings_.budget, 1));
  if (count_ > budget) {
    std::vector<std::size_t> alive;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (frames_[i].number >= 0) alive.push_back(i);
    }
    std::stable_sort(alive.begin(), alive.end(), [this](std::size_t a, std::size_t b) {
      return frames_[a].sightings.size() > frames_[b].sightings.size();
    });
    for (std::size_t k = budget; k < alive.size(); ++k) {
      frames_[alive[k]].number = -1;
      frames_[alive[k]].sightings = std::vector<Sighting>();
      --count_;
    }
  }
  compact();
}

void KeptFrames::compact() {
  std::vector<Frame> kept;
  kept.reserve(count_);
  for (Frame& frame : frames_) {
    if (frame.number >= 0) kept.push_back(std::move(frame));
  }
  frames_.swap(kept);
  cells_.clear();
  if (level_ == 0) return;
  for (std::size_t i = 0; i < frames_.size(); ++i) cells_.emplace(cellOf(frames_[i], level_), i);
}

std::size_t KeptFrames::bytes() const {
  std::size_t total = sizeof(*this) + frames_.capacity() * sizeof(Frame);
  for (const Frame& frame : frames_) total += frame.sightings.capacity() * sizeof(Sighting);
  for (const std::string& name : names_) total += sizeof(std::string) + name.capacity() + 1;
  // A map node: three links and a colour, then the pair.
  const std::size_t node = 4 * sizeof(void*);
  for (const auto& entry : nameIndex_) {
    total += node + sizeof(entry) + entry.first.capacity() + 1;
  }
  for (const auto& entry : cells_) {
    total += node + sizeof(entry) + entry.first.capacity() * sizeof(long long);
  }
  return total;
}

void KeptFrames::take(std::vector<cmg::FrameObservations>& frames,
                      std::vector<int>& numbers,
                      std::vector<long>* sources) {
  frames.clear();
  numbers.clear();
  if (sources) sources->clear();
  for (const Frame& frame : frames_) {
    if (frame.number < 0) continue;
    cmg::FrameObservations observations;
    observations.reserve(frame.sightings.size());
    for (const Sighting& s : frame.sightings) {
      cmg::MarkerObservation o;
      o.name = names_[s.marker];
      for (int k = 0; k < 8; ++k) o.corners(k % 2, k / 2) = s.corners[k];
      for (int k = 0; k < 6; ++k) o.pose(k) = s.pose[k];
      observations.push_back(std::move(o));
    }
    frames.push_back(std::move(observations));
    numbers.push_back(frame.number);
    if (sources) sources->push_back(frame.source);
  }
  *this = KeptFrames(settings_);
}
