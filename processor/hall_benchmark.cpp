// How well the batch mode's growth maps a closed corridor, against the truth
// and against the floor (the same observations adjusted from the truth). A
// map of a long loop grows by chaining views; a mirrored observation taken
// for the truth, or drift that the loop's closure cannot undo, shows as an
// error well above the floor's, and covariances that do not account for it
// as a NEES well above 3.
//
//   hall_benchmark [--seeds 1,2,3] [--noise PX] [--small] [--smoke] [--curve]
//                  [MARKERS:FRAMES ...]
//
// Default sizes 60:500 and 200:2000, seed 1, corner noise 0.3 px; --small adds
// a 20:100 hall, --smoke runs that one only and fails when its floor is not
// sane. Each row is printed as soon as it is done: size, seed, the
// CPU and wall seconds of the growth (BatchProcess, covariances included),
// markers mapped of those in the hall, views, the mean and largest marker
// position error, the floor's mean, their ratio, the mean rotation error,
// the mean NEES of the map and of the floor, and the share of observations
// whose pose came back mirrored.
//
// --table runs the halls of tableHalls() (or those named by --hall) over the
// seeds, with a summary per hall; --kind halls or --kind corridors keeps one
// group: the closed halls, or the corridors walked out and back with the
// camera in them (scenes/corridor_scene.h). --trace N prints the error of the growing
// map every N frames of the named halls; --trace-views N prints a line per
// frame, with the error of its view and of every marker it sees, to find the
// placement where the error enters (see traceViews).
//
// --curve prints, instead, how the cost of an added view evolves: the
// growth's first pass frame by frame (addViewAndAdjust, as BatchProcess
// runs it), the mean milliseconds per added view in blocks of 1000 views,
// then the seconds of the last adjustment with covariances.
//
// For one-core figures, pin the process and keep the sparse libraries
// single-threaded:
//
//   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 taskset -c 0 hall_benchmark
#include <unistd.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "graph/cm_graph.h"
#include "graph/growth.h"
#include "graph/joint_start.h"
#include "scenes/corridor_scene.h"
#include "scenes/hall_scene.h"
#include "scenes/map_score.h"
#include "testing/capture.h"

namespace {

struct Size {
  int markers;
  int frames;
};

struct Row {
  bool ok = false;
  double cpu = 0;
  cmg::MapScore map, floor;
  int views = 0;
  bool mapCovariance = false, floorCovariance = false;
};

// A failed covariance step leaves every marker with the identity that
// addView gave it.
bool hasCovariances(const cmg::CMGraph& graph) {
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (static_cast<int>(m) != graph.fixedMarker &&
        graph.markers[m].covariance != cmg::Matrix6::Identity()) {
      return true;
    }
  }
  return false;
}

cmg::NamedPoses named(const std::vector<std::string>& names, const hall::PoseList& poses) {
  cmg::NamedPoses out;
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace(names[i], poses[i]);
  return out;
}

// How many groups the markers fall into when two markers seen in one frame
// are joined: a scene of more than one cannot be mapped whole, and its
// floor has no covariances.
int markerGroups(const hall::HallScene& scene) {
  std::map<std::string, std::string> parent;
  const std::function<std::string(const std::string&)> root = [&](const std::string& name) {
    const auto it = parent.find(name);
    if (it == parent.end() || it->second == name) return name;
    return it->second = root(it->second);
  };
  for (const cmg::FrameObservations& frame : scene.frames) {
    for (const cmg::MarkerObservation& obs : frame) {
      parent.emplace(obs.name, obs.name);
      parent[root(obs.name)] = root(frame[0].name);
    }
  }
  int groups = 0;
  for (const auto& [name, up] : parent) groups += name == up ? 1 : 0;
  return groups;
}

double mirroredShare(const hall::HallScene& scene) {
  std::map<std::string, int> index;
  for (std::size_t m = 0; m < scene.markerNames.size(); ++m) index[scene.markerNames[m]] = m;
  int mirrored = 0, total = 0;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    const Eigen::Matrix4d cameraFromWorld = cmg::inversePoseMatrix(scene.world_from_camera[k]);
    for (const cmg::MarkerObservation& obs : scene.frames[k]) {
      const cmg::Pose6 truth = cmg::matrixToPose(
          cameraFromWorld * cmg::poseToMatrix(scene.world_from_marker[index[obs.name]]));
      mirrored += hall::isMirrored(obs.pose, truth) ? 1 : 0;
      ++total;
    }
  }
  return total > 0 ? static_cast<double>(mirrored) / total : 0;
}

// A hall and the settings the batch mode maps it with.
struct Hall {
  hall::HallOptions options;
  hall::HallScene scene;
  cmg::GraphSettings graphSettings;
  cmg::GrowthSettings growth;

  Hall(const Size& size, unsigned seed, double noise)
      : Hall(
            [&] {
              hall::HallOptions o;
              o.markers = size.markers;
              o.frames = size.frames;
              o.pixelNoise = noise;
              return o;
            }(),
            seed) {}

  Hall(const hall::HallOptions& hallOptions, unsigned seed) : options(hallOptions) {
    options.seed = seed;
    const double noise = options.pixelNoise;
    scene = hall::makeHallScene(options);
    graphSettings.camera = options.camera;
    graphSettings.marker_half_size = options.marker_half_size;
    graphSettings.verbose = false;
    growth.fixed_marker_name = scene.markerNames[0];
    growth.sigma_u = noise > 0 ? noise : growth.sigma_u;
  }
};

// The halls of --table: shapes, marker densities, cameras and noise that a
// default for closing loops has to suit.
struct TableHall {
  const char* name;
  hall::HallOptions options;
};

std::vector<TableHall> tableHalls() {
  using hall::HallShape;
  const auto make = [](HallShape shape, int markers, int frames, double perimeter, double noise,
                       double look, int minPerFrame, int maxPerFrame) {
    hall::HallOptions o;
    o.shape = shape;
    o.markers = markers;
    o.frames = frames;
    o.perimeter = perimeter;
    o.pixelNoise = noise;
    o.lookDeg = look;
    o.minPerFrame = minPerFrame;
    o.maxPerFrame = maxPerFrame;
    return o;
  };
  // name, shape, markers, frames, walk (0: half a unit per marker), corner
  // noise, look (degrees left of ahead), markers a frame sees.
  return {
      {"rect-60", make(HallShape::Rectangle, 60, 500, 0, 0.3, 0, 2, 5)},
      {"rect-200", make(HallShape::Rectangle, 200, 2000, 0, 0.3, 0, 2, 5)},
      {"rect-150m", make(HallShape::Rectangle, 200, 2000, 150, 0.3, 0, 2, 5)},
      {"rect-150m-1px", make(HallShape::Rectangle, 200, 2000, 150, 1.0, 0, 2, 5)},
      {"rect-dense-1px", make(HallShape::Rectangle, 120, 600, 30, 1.0, 0, 2, 6)},
      {"rect-fine-right", make(HallShape::Rectangle, 100, 1000, 0, 0.1, -90, 1, 6)},
      {"out-back", make(HallShape::OutAndBack, 60, 500, 0, 0.3, 0, 2, 5)},
      {"out-back-long", make(HallShape::OutAndBack, 200, 1000, 100, 0.5, 0, 1, 6)},
      {"eight", make(HallShape::FigureEight, 120, 1000, 0, 0.3, 0, 2, 5)},
      {"eight-sparse-1px", make(HallShape::FigureEight, 60, 800, 80, 1.0, 0, 1, 6)},
      {"eight-dense", make(HallShape::FigureEight, 160, 1000, 50, 0.2, 0, 1, 6)},
      {"two-loops", make(HallShape::TwoLoops, 100, 800, 0, 0.3, 0, 2, 5)},
      {"two-loops-sparse", make(HallShape::TwoLoops, 40, 600, 60, 0.7, 0, 1, 4)},
  };
}

// The corridors of --table: the surveys where a frame sees one to four
// markers, most of them far ahead and oblique, so that at 1 px a sixth of
// the observations come back mirrored; markers at heights 1.2 to 1.9.
std::vector<TableHall> tableCorridors() {
  using hall::Gaze;
  using hall::HallShape;
  const auto make = [](HallShape shape, double length, double spacing, double width, int frames,
                       double noise, Gaze gaze, int minPerFrame, int maxPerFrame) {
    hall::HallOptions o = hall::corridorOptions(shape);
    o.length = length;
    o.markerSpacing = spacing;
    o.width = width;
    o.frames = frames;
    o.pixelNoise = noise;
    o.gaze = gaze;
    o.minPerFrame = minPerFrame;
    o.maxPerFrame = maxPerFrame;
    return o;
  };
  const auto sixAisles = [](hall::HallOptions o) {
    o.aisles = 6;
    return o;
  };
  // With a marker every 1.25 m, frames that see no side shorter than 8
  // pixels join the markers in several groups that no map can put
  // together; 6 pixels join them all.
  const auto sixPixelSides = [](hall::HallOptions o) {
    o.minSidePixels = 6;
    return o;
  };
  // name, shape, length of the corridors in all, marker spacing along them,
  // width, frames (about ten per metre of walk), corner noise, gaze,
  // markers a frame sees. Looking at the wall from the middle of a 2.4 m
  // corridor with a marker every metre sees one marker in most frames, and
  // two frames that see one marker each join no two markers: the sideways
  // corridor is 3 m wide with a marker every half metre.
  return {
      {"corridor-60m-0.5px",
       make(HallShape::Corridor, 60, 1, 2.4, 1200, 0.5, Gaze::Sweeping, 1, 3)},
      {"corridor-60m-1px", make(HallShape::Corridor, 60, 1, 2.4, 1200, 1.0, Gaze::Sweeping, 1, 3)},
      {"corridor-150m-0.5px",
       sixPixelSides(make(HallShape::Corridor, 150, 1.25, 2.4, 3000, 0.5, Gaze::Sweeping, 1, 3))},
      {"corridor-fwd-0.3px", make(HallShape::Corridor, 60, 1, 2.4, 1200, 0.3, Gaze::Forward, 1, 3)},
      {"corridor-side-0.7px",
       make(HallShape::Corridor, 60, 0.5, 3, 1200, 0.7, Gaze::Sideways, 1, 3)},
      {"corridor-L-0.5px", make(HallShape::CorridorL, 80, 1, 2.4, 1600, 0.5, Gaze::Sweeping, 1, 4)},
      {"stairwell-0.5px", make(HallShape::Stairwell, 60, 1, 2.4, 1400, 0.5, Gaze::Sweeping, 1, 3)},
      {"stairwell-fwd-1px", make(HallShape::Stairwell, 60, 1, 2.4, 1400, 1.0, Gaze::Forward, 1, 3)},
      {"aisles-0.5px", make(HallShape::Aisles, 60, 1, 2.4, 900, 0.5, Gaze::Sweeping, 1, 4)},
      {"aisles-6-fwd-0.8px",
       sixAisles(make(HallShape::Aisles, 60, 1, 2.4, 1000, 0.8, Gaze::Forward, 1, 3))},
  };
}

// Which group of --table to run.
enum class Kind { All, Halls, Corridors };

std::vector<TableHall> tableRows(Kind kind) {
  std::vector<TableHall> rows;
  if (kind != Kind::Corridors) rows = tableHalls();
  if (kind != Kind::Halls) {
    const std::vector<TableHall> corridors = tableCorridors();
    rows.insert(rows.end(), corridors.begin(), corridors.end());
  }
  return rows;
}

// Whether --relaxation and --evidence override the defaults: -1 no, 0 off,
// 1 on.
int gRelaxation = -1;
int gEvidence = -1;
// --start joint|incremental and --sequence on|off: -1 the defaults.
int gStart = -1;
int gSequence = -1;
// --jacobians analytic|automatic: the corner terms' derivatives; -1 the default.
int gJacobians = -1;

void applyOverrides(cmg::GrowthSettings& growth) {
  if (gRelaxation >= 0) growth.loop_relaxation = gRelaxation == 1;
  if (gEvidence >= 0) growth.ambiguity_evidence = gEvidence == 1;
  if (gStart >= 0)
    growth.map_start = gStart == 1 ? cmg::MapStart::Joint : cmg::MapStart::Incremental;
  if (gSequence >= 0) {
    growth.sequence_evidence =
        gSequence == 1 ? cmg::SequenceEvidence::On : cmg::SequenceEvidence::Off;
  }
}

Row runHall(const Hall& hall, const std::string& label, unsigned seed, bool print);

Row runOne(const Size& size, unsigned seed, double noise, bool print) {
  char label[32];
  std::snprintf(label, sizeof label, "%d:%d", size.markers, size.frames);
  return runHall(Hall(size, seed, noise), label, seed, print);
}

Row runHall(const Hall& hall, const std::string& label, unsigned seed, bool print) {
  const hall::HallOptions& options = hall.options;
  const hall::HallScene& scene = hall.scene;
  const cmg::NamedPoses markerTruth = named(scene.markerNames, scene.world_from_marker);
  std::vector<std::string> viewNames;
  for (std::size_t k = 0; k < scene.frames.size(); ++k)
    viewNames.push_back("v" + std::to_string(k));
  const cmg::NamedPoses viewTruth = named(viewNames, scene.world_from_camera);

  cmg::GraphSettings graphSettings = hall.graphSettings;
  if (gJacobians >= 0) {
    graphSettings.solvers.corner_jacobians =
        gJacobians == 1 ? cmg::CornerJacobians::Analytic : cmg::CornerJacobians::Automatic;
  }
  cmg::GrowthSettings growth = hall.growth;
  applyOverrides(growth);

  const int groups = markerGroups(scene);
  if (groups > 1) {
    std::fprintf(stderr, "%s seed %u: the frames join the markers in %d groups, not one\n",
                 label.c_str(), seed, groups);
  }
  Row row;
  std::vector<cmg::FrameObservations> frames = scene.frames;
  cmg::CMGraph graph(graphSettings);
  const auto wallStart = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  {
    // Timer lines and warnings would bury the table.
    const korvid_testing::OutputCapture silence;
    cmg::BatchProcess(graph, options.camera, frames, growth);
  }
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  row.cpu = cpu;
  row.map = cmg::scoreMap(graph, markerTruth, growth.fixed_marker_name, &viewTruth);
  row.views = static_cast<int>(graph.views.size());
  row.mapCovariance = hasCovariances(graph);

  cmg::CMGraph floor;
  std::string error;
  bool floorOk;
  {
    const korvid_testing::OutputCapture silence;
    floorOk = cmg::adjustAtTruth(scene.frames, markerTruth, viewTruth, graphSettings, growth, floor,
                                 error);
  }
  if (!floorOk) {
    std::fprintf(stderr, "%s seed %u: floor: %s\n", label.c_str(), seed, error.c_str());
    return row;
  }
  row.floor = cmg::scoreMap(floor, markerTruth, growth.fixed_marker_name, &viewTruth);
  row.floorCovariance = hasCovariances(floor);
  row.ok = true;

  if (print) {
    char mapped[32], nees[32], floorNees[32];
    std::snprintf(mapped, sizeof mapped, "%d/%d", row.map.mappedMarkers, row.map.truthMarkers);
    const auto neesText = [](char* text, std::size_t size, bool estimated, double value) {
      if (estimated) {
        std::snprintf(text, size, "%.2f", value);
      } else {
        std::snprintf(text, size, "no cov");
      }
    };
    neesText(nees, sizeof nees, row.mapCovariance, row.map.meanNees);
    neesText(floorNees, sizeof floorNees, row.floorCovariance, row.floor.meanNees);
    const double ratio = row.floor.meanPositionError > 0
                             ? row.map.meanPositionError / row.floor.meanPositionError
                             : NAN;
    std::printf(
        "%-19s %4u %8.1f %8.1f %8s %5d/%-5zu %9.4g %9.4g %9.4f %9.4g %8.2f %10s %10s %6.1f%%\n",
        label.c_str(), seed, cpu, wall, mapped, row.views, scene.frames.size(),
        row.map.meanPositionError, row.map.maxPositionError, row.floor.meanPositionError, ratio,
        row.map.meanRotationErrorDeg, nees, floorNees, 100 * mirroredShare(scene));
    std::fflush(stdout);
  }
  return row;
}

void costCurve(const Size& size, unsigned seed, double noise) {
  Hall hall(size, seed, noise);
  hall::HallScene& scene = hall.scene;
  const cmg::GrowthSettings& growth = hall.growth;
  cmg::CMGraph graph(hall.graphSettings);
  graph.settings.camera = hall.options.camera;
  graph.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);
  const korvid_testing::OutputCapture silence;
  std::vector<double> block;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    const std::clock_t start = std::clock();
    const int v = cmg::addViewAndAdjust(graph, "v" + std::to_string(k), scene.frames[k], growth);
    if (v >= 0)
      block.push_back(1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    if (block.size() == 1000 || (k + 1 == scene.frames.size() && !block.empty())) {
      double sum = 0;
      for (const double ms : block) sum += ms;
      std::fprintf(stderr, "views %6zu to %6zu: %8.2f ms per view\n",
                   graph.views.size() - block.size() + 1, graph.views.size(), sum / block.size());
      block.clear();
    }
  }
  const std::clock_t start = std::clock();
  cmg::finalAdjustment(graph, growth, 1);
  std::fprintf(stderr, "last adjustment with covariances: %.1f s\n",
               static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
}

void printHeader() {
  std::printf("%-19s %4s %8s %8s %8s %11s %9s %9s %9s %9s %8s %10s %10s %7s\n", "hall", "seed",
              "cpu s", "wall s", "markers", "views", "mean err", "max err", "floor", "ratio",
              "rot deg", "NEES", "floor NEES", "mirror");
  std::fflush(stdout);
}

// Every hall of the table (or those picked) over the seeds, then one line
// per hall: the mean and largest ratio of the mean marker error to the
// floor's, the mean and largest ratio of the NEES to the floor's, and the
// mean and largest CPU seconds.
int runTable(const std::vector<std::string>& picked,
             const std::vector<unsigned>& seeds,
             Kind kind) {
  const auto state = [](int value) { return value < 0 ? "default" : (value ? "on" : "off"); };
  std::printf("relaxation %s, ambiguity evidence %s, start %s, sequence %s, %ld cores online\n",
              state(gRelaxation), state(gEvidence),
              gStart < 0 ? "default" : (gStart ? "joint" : "incremental"), state(gSequence),
              sysconf(_SC_NPROCESSORS_ONLN));
  printHeader();
  struct Summary {
    std::string name;
    double ratioSum = 0, ratioMax = 0, neesSum = 0, neesMax = 0, cpuSum = 0, cpuMax = 0;
    int runs = 0, failed = 0;
  };
  std::vector<Summary> summaries;
  bool allOk = true;
  for (const TableHall& entry : tableRows(kind)) {
    if (!picked.empty() && std::find(picked.begin(), picked.end(), entry.name) == picked.end()) {
      continue;
    }
    Summary sum;
    sum.name = entry.name;
    for (const unsigned seed : seeds) {
      const Row row = runHall(Hall(entry.options, seed), entry.name, seed, true);
      allOk = row.ok && allOk;
      if (!row.ok || !row.mapCovariance || !row.floorCovariance || row.map.missingMarkers > 0) {
        ++sum.failed;
      }
      if (!row.ok) continue;
      const double ratio = row.map.meanPositionError / row.floor.meanPositionError;
      const double nees = row.map.meanNees / row.floor.meanNees;
      sum.ratioSum += ratio;
      sum.ratioMax = std::max(sum.ratioMax, ratio);
      sum.neesSum += nees;
      sum.neesMax = std::max(sum.neesMax, nees);
      sum.cpuSum += row.cpu;
      sum.cpuMax = std::max(sum.cpuMax, row.cpu);
      ++sum.runs;
    }
    summaries.push_back(sum);
  }
  std::printf("\n%-19s %5s %10s %10s %10s %10s %8s %8s %s\n", "hall", "runs", "ratio", "max",
              "NEES/floor", "max", "cpu s", "max", "missing/no cov");
  for (const Summary& sum : summaries) {
    const double n = sum.runs > 0 ? sum.runs : NAN;
    std::printf("%-19s %5d %10.3f %10.3f %10.3f %10.3f %8.1f %8.1f %d\n", sum.name.c_str(),
                sum.runs, sum.ratioSum / n, sum.ratioMax, sum.neesSum / n, sum.neesMax,
                sum.cpuSum / n, sum.cpuMax, sum.failed);
  }
  return allOk ? 0 : 1;
}

// How the error of the map against the truth evolves as the growth's first
// pass adds frame after frame: one line every `every` frames.
void trace(const Hall& hall, int every) {
  cmg::GrowthSettings growth = hall.growth;
  applyOverrides(growth);
  hall::HallScene scene = hall.scene;
  const cmg::NamedPoses markerTruth = named(scene.markerNames, scene.world_from_marker);
  cmg::CMGraph graph(hall.graphSettings);
  graph.settings.camera = hall.options.camera;
  graph.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    {
      const korvid_testing::OutputCapture silence;
      cmg::addViewAndAdjust(graph, "v" + std::to_string(k), scene.frames[k], growth);
    }
    if ((k + 1) % every == 0 || k + 1 == scene.frames.size()) {
      const cmg::MapScore score = cmg::scoreMap(graph, markerTruth, growth.fixed_marker_name);
      std::printf("frame %5zu views %5zu markers %4d mean err %9.4g rot deg %7.2f\n", k + 1,
                  graph.views.size(), score.mappedMarkers, score.meanPositionError,
                  score.meanRotationErrorDeg);
      std::fflush(stdout);
    }
  }
}

// Where the error of a map enters: the growth's first pass, frame by frame
// (addViewAndAdjust, as BatchProcess runs it), one line per frame that joins
// with the error of its view against the truth, then one line per marker it
// sees: whether the marker was known before the frame (K), placed by it (N),
// or still waits (W); its sightings so far, how far off its normal and how
// far away the frame truly sees it, whether the observation's pose came back
// mirrored, and the marker's error. Markers that the frame's adjustments turn
// by more than turnDeg follow on "moved" lines, and the error of the whole
// map every `every` frames. The map's world is the fixed marker's frame,
// which is the truth's; the truth is moved onto where the map holds the
// fixed marker, which its prior keeps near the identity.
void traceViews(const Hall& hall, int every) {
  constexpr double kTurnDeg = 10;
  constexpr double kDeg = 180 / M_PI;
  cmg::GrowthSettings growth = hall.growth;
  applyOverrides(growth);
  hall::HallScene scene = hall.scene;
  const cmg::NamedPoses markerTruth = named(scene.markerNames, scene.world_from_marker);
  std::map<std::string, int> truthIndex;
  for (std::size_t m = 0; m < scene.markerNames.size(); ++m) truthIndex[scene.markerNames[m]] = m;
  cmg::CMGraph graph(hall.graphSettings);
  graph.settings.camera = hall.options.camera;
  graph.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);
  const auto alignment = [&]() -> Eigen::Matrix4d {
    return cmg::poseToMatrix(graph.markers[graph.fixedMarker].pose) *
           cmg::inversePoseMatrix(scene.world_from_marker[truthIndex[growth.fixed_marker_name]]);
  };
  const auto errorOf = [](const Eigen::Matrix4d& map, const Eigen::Matrix4d& truth) {
    const Eigen::Matrix4d d = truth.inverse() * map;
    const double cosine = std::clamp((d.topLeftCorner<3, 3>().trace() - 1) / 2, -1.0, 1.0);
    return std::make_pair(std::acos(cosine) * kDeg, (map.col(3) - truth.col(3)).head<3>().norm());
  };
  std::printf(
      "# frame view obs | view rot deg, pos | marker state sightings off-normal deg "
      "distance mirrored rot deg pos\n");
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    std::vector<cmg::Pose6, Eigen::aligned_allocator<cmg::Pose6>> before;
    for (const cmg::GraphNode& marker : graph.markers) before.push_back(marker.pose);
    std::map<std::string, bool> wasKnown;
    for (const cmg::MarkerObservation& obs : scene.frames[k])
      wasKnown[obs.name] = graph.markerIndex.count(obs.name) > 0;
    cmg::FrameObservations frame = scene.frames[k];
    int v;
    {
      const korvid_testing::OutputCapture silence;
      v = cmg::addViewAndAdjust(graph, "v" + std::to_string(k), frame, growth);
    }
    if (v < 0) {
      std::printf("%5zu  - %d | not joined\n", k, static_cast<int>(frame.size()));
      continue;
    }
    const Eigen::Matrix4d align = alignment();
    const Eigen::Matrix4d cameraTruth = align * cmg::poseToMatrix(scene.world_from_camera[k]);
    const auto viewError = errorOf(cmg::poseToMatrix(graph.views[v].pose), cameraTruth);
    std::printf("%5zu %5d %d | view %7.2f %8.4f |", k, v, static_cast<int>(frame.size()),
                viewError.first, viewError.second);
    for (const cmg::MarkerObservation& obs : frame) {
      const int t = truthIndex[obs.name];
      const Eigen::Matrix4d markerTruthPose = align * cmg::poseToMatrix(scene.world_from_marker[t]);
      const Eigen::Matrix4d cameraFromMarker = cameraTruth.inverse() * markerTruthPose;
      const Eigen::Vector3d toMarker = cameraFromMarker.col(3).head<3>();
      const double offNormal =
          std::acos(std::clamp(
              std::abs(cameraFromMarker.col(2).head<3>().dot(toMarker.normalized())), 0.0, 1.0)) *
          kDeg;
      const bool mirrored = hall::isMirrored(obs.pose, cmg::matrixToPose(cameraFromMarker));
      const auto it = graph.markerIndex.find(obs.name);
      const std::string shortName = obs.name.substr(obs.name.find('.') + 1);
      if (it == graph.markerIndex.end()) {
        const auto waiting = graph.growth.waitingMarkers.find(obs.name);
        std::printf("  %s W%zu %2.0f %4.1f %s", shortName.c_str(),
                    waiting == graph.growth.waitingMarkers.end() ? 0 : waiting->second.size(),
                    offNormal, toMarker.norm(), mirrored ? "M" : "-");
        continue;
      }
      const cmg::GraphNode& marker = graph.markers[it->second];
      const auto error = errorOf(cmg::poseToMatrix(marker.pose), markerTruthPose);
      std::printf("  %s %c%zu %2.0f %4.1f %s %6.1f %7.3f", shortName.c_str(),
                  wasKnown[obs.name] ? 'K' : 'N', marker.edgeIds.size(), offNormal, toMarker.norm(),
                  mirrored ? "M" : "-", error.first, error.second);
    }
    std::printf("\n");
    for (std::size_t m = 0; m < before.size(); ++m) {
      const double turn = hall::rotationAngleBetween(before[m], graph.markers[m].pose) * kDeg;
      if (turn < kTurnDeg) continue;
      const auto t = truthIndex.find(graph.markers[m].name);
      if (t == truthIndex.end()) continue;
      const auto error = errorOf(cmg::poseToMatrix(graph.markers[m].pose),
                                 align * cmg::poseToMatrix(scene.world_from_marker[t->second]));
      std::printf("      moved %s by %.1f deg, now %.1f deg %.3f off, %zu sightings\n",
                  graph.markers[m].name.c_str(), turn, error.first, error.second,
                  graph.markers[m].edgeIds.size());
    }
    if ((k + 1) % every == 0) {
      const cmg::MapScore score = cmg::scoreMap(graph, markerTruth, growth.fixed_marker_name);
      std::printf("# frame %zu: %d markers, mean err %.4g, rot deg %.2f\n", k + 1,
                  score.mappedMarkers, score.meanPositionError, score.meanRotationErrorDeg);
    }
    std::fflush(stdout);
  }
}

// Where the joint start goes wrong: the hall's frames as views of one
// graph, every pose chosen together (cmg::jointStart, before any
// adjustment), then one line per placement in the order the start made
// them, with how clearly it was chosen and the error of the pose against
// the truth; placements more than 20 degrees off are marked.
void traceStart(const Hall& hall) {
  constexpr double kDeg = 180 / M_PI;
  cmg::GrowthSettings growth = hall.growth;
  applyOverrides(growth);
  const hall::HallScene& scene = hall.scene;
  std::map<std::string, int> truthIndex;
  for (std::size_t m = 0; m < scene.markerNames.size(); ++m) truthIndex[scene.markerNames[m]] = m;
  cmg::CMGraph graph(hall.graphSettings);
  graph.settings.camera = hall.options.camera;
  graph.addFixedMarker(growth.fixed_marker_name, growth.p_ang, growth.p_pos);
  std::vector<int> frameOf;
  for (std::size_t k = 0; k < scene.frames.size(); ++k) {
    const int v =
        graph.newView("v" + std::to_string(k), cmg::Pose6::Zero(), cmg::Matrix6::Identity());
    frameOf.push_back(static_cast<int>(k));
    for (const cmg::MarkerObservation& obs : scene.frames[k]) {
      const auto it = graph.markerIndex.find(obs.name);
      const int m = it != graph.markerIndex.end()
                        ? it->second
                        : graph.newMarker(obs.name, cmg::Pose6::Zero(), cmg::Matrix6::Identity());
      graph.newEdge(v, m, obs.corners);
    }
  }
  cmg::JointStartOptions options;
  options.sequence = growth.sequence_evidence == cmg::SequenceEvidence::On;
  cmg::JointStartReport report;
  {
    const korvid_testing::OutputCapture silence;
    cmg::jointStart(graph, options, &report);
  }
  const int M = static_cast<int>(graph.markers.size());
  std::printf(
      "# noise %.3f px, %d ambiguous of %zu edges; placements: node confidence rot-err pos-err\n",
      report.noisePx, report.ambiguousEdges, graph.edges.size());
  int wrong = 0;
  for (const auto& [node, confidence] : report.placements) {
    Eigen::Matrix4d map, truth;
    std::string name;
    if (node < M) {
      name = graph.markers[node].name;
      map = cmg::poseToMatrix(graph.markers[node].pose);
      truth = cmg::poseToMatrix(scene.world_from_marker[truthIndex[name]]);
    } else {
      const int v = node - M;
      name = graph.views[v].name;
      map = cmg::poseToMatrix(graph.views[v].pose);
      truth = cmg::poseToMatrix(scene.world_from_camera[frameOf[v]]);
    }
    const Eigen::Matrix4d d = truth.inverse() * map;
    const double rot =
        std::acos(std::clamp((d.topLeftCorner<3, 3>().trace() - 1) / 2, -1.0, 1.0)) * kDeg;
    const double pos = (map.col(3) - truth.col(3)).head<3>().norm();
    std::string seen;
    if (node < M) {
      seen = std::to_string(graph.markers[node].edgeIds.size()) + " sightings";
    } else {
      for (const int id : graph.views[node - M].edgeIds) {
        const std::string& mn = graph.markers[graph.edges[id].marker].name;
        seen += " " + mn.substr(mn.find('.') + 1);
      }
    }
    if (rot > 20) ++wrong;
    std::printf("%-16s %9.2f %7.1f %8.3f %s %s\n", name.c_str(), confidence, rot, pos,
                rot > 20 ? "WRONG" : "", seen.c_str());
  }
  std::printf("# %d of %zu placements more than 20 degrees off (after the relaxation)\n", wrong,
              report.placements.size());
}

bool parseSize(const std::string& text, Size& size) {
  return std::sscanf(text.c_str(), "%d:%d", &size.markers, &size.frames) == 2 &&
         size.markers >= 1 && size.frames >= 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: hall_benchmark [--seeds 1,2,3] [--noise PX] [--small] [--smoke] [--curve] "
               "[--relaxation on|off] [--evidence on|off] [--start joint|incremental] "
               "[--sequence on|off] [--jacobians analytic|automatic] [MARKERS:FRAMES ...]\n"
               "       hall_benchmark --table [--kind halls|corridors] [--hall NAME ...] "
               "[--seeds 1,2,3] [--relaxation on|off] [--evidence on|off] "
               "[--start joint|incremental] [--sequence on|off] "
               "[--jacobians analytic|automatic]\n"
               "       hall_benchmark --trace-start --hall NAME ... [--seeds 1,2,3]\n"
               "       hall_benchmark (--trace N | --trace-views N) --hall NAME ... "
               "[--seeds 1,2,3] [--relaxation on|off] [--evidence on|off]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Size> sizes;
  std::vector<unsigned> seeds;
  double noise = 0.3;
  bool smoke = false, small = false, curve = false, table = false;
  std::vector<std::string> picked;
  int traceEvery = 0, traceViewsEvery = 0;
  bool traceStartOnly = false;
  Kind kind = Kind::All;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--curve") {
      curve = true;
    } else if (arg == "--small") {
      small = true;
    } else if (arg == "--trace" && i + 1 < argc) {
      traceEvery = std::atoi(argv[++i]);
      if (traceEvery < 1) return usage();
    } else if (arg == "--trace-views" && i + 1 < argc) {
      traceViewsEvery = std::atoi(argv[++i]);
      if (traceViewsEvery < 1) return usage();
    } else if (arg == "--trace-start") {
      traceStartOnly = true;
    } else if (arg == "--table") {
      table = true;
    } else if (arg == "--kind" && i + 1 < argc) {
      table = true;
      const std::string value = argv[++i];
      if (value != "halls" && value != "corridors") return usage();
      kind = value == "halls" ? Kind::Halls : Kind::Corridors;
    } else if (arg == "--hall" && i + 1 < argc) {
      table = true;
      picked.push_back(argv[++i]);
    } else if (arg == "--relaxation" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value != "on" && value != "off") return usage();
      gRelaxation = value == "on" ? 1 : 0;
    } else if (arg == "--start" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value != "joint" && value != "incremental") return usage();
      gStart = value == "joint" ? 1 : 0;
    } else if (arg == "--sequence" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value != "on" && value != "off") return usage();
      gSequence = value == "on" ? 1 : 0;
    } else if (arg == "--jacobians" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value != "analytic" && value != "automatic") return usage();
      gJacobians = value == "analytic" ? 1 : 0;
    } else if (arg == "--evidence" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value != "on" && value != "off") return usage();
      gEvidence = value == "on" ? 1 : 0;
    } else if (arg == "--noise" && i + 1 < argc) {
      noise = std::atof(argv[++i]);
      if (!(noise >= 0)) return usage();
    } else if (arg == "--seeds" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        char* end = nullptr;
        const unsigned long seed = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0') return usage();
        seeds.push_back(static_cast<unsigned>(seed));
      }
    } else {
      Size size{};
      if (!parseSize(arg, size)) return usage();
      sizes.push_back(size);
    }
  }
  gLogLevel = 1;

  if (smoke) {
    // The small hall through the whole path. What the growth makes of it is
    // what the benchmark measures, so only the floor is held to a bound.
    const Row row = runOne({20, 100}, 1, noise, true);
    const bool sane = row.ok && row.views > 0 && std::isfinite(row.map.meanPositionError) &&
                      row.floor.missingMarkers == 0 && row.floorCovariance &&
                      row.floor.meanNees < 20 && row.floor.meanPositionError < 0.25;
    if (!sane) std::fprintf(stderr, "hall_benchmark --smoke: the small hall went wrong\n");
    return sane ? 0 : 1;
  }

  if (traceStartOnly) {
    for (const TableHall& entry : tableRows(Kind::All)) {
      if (std::find(picked.begin(), picked.end(), entry.name) == picked.end()) continue;
      for (const unsigned seed : seeds.empty() ? std::vector<unsigned>{1} : seeds) {
        std::printf("%s seed %u\n", entry.name, seed);
        traceStart(Hall(entry.options, seed));
      }
    }
    return 0;
  }
  if (traceEvery > 0 || traceViewsEvery > 0) {
    for (const TableHall& entry : tableRows(Kind::All)) {
      for (const unsigned seed : seeds.empty() ? std::vector<unsigned>{1} : seeds) {
        if (std::find(picked.begin(), picked.end(), entry.name) == picked.end()) continue;
        std::printf("%s seed %u\n", entry.name, seed);
        if (traceViewsEvery > 0) {
          traceViews(Hall(entry.options, seed), traceViewsEvery);
        } else {
          trace(Hall(entry.options, seed), traceEvery);
        }
      }
    }
    return 0;
  }
  if (table) return runTable(picked, seeds.empty() ? std::vector<unsigned>{1, 2, 3} : seeds, kind);
  if (sizes.empty()) sizes = {{60, 500}, {200, 2000}};
  if (small) sizes.insert(sizes.begin(), Size{20, 100});
  if (seeds.empty()) seeds = {1};
  if (curve) {
    for (const Size& size : sizes) {
      for (const unsigned seed : seeds) {
        std::fprintf(stderr, "%d:%d seed %u\n", size.markers, size.frames, seed);
        costCurve(size, seed, noise);
      }
    }
    return 0;
  }
  std::printf("corner noise %.2f px, %ld cores online\n", noise, sysconf(_SC_NPROCESSORS_ONLN));
  printHeader();
  bool allOk = true;
  for (const Size& size : sizes) {
    for (const unsigned seed : seeds) allOk = runOne(size, seed, noise, true).ok && allOk;
  }
  return allOk ? 0 : 1;
}
