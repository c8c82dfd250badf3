// How well the live mode maps a rendered room whose photos come in a shuffled
// order, against the truth and against the floor (the same detections
// adjusted from the true poses). The photos go through the whole live road:
// detection, observations, the waiting list of photos that see no mapped
// marker yet and its retries at the end of every pass, the last adjustment.
//
//   room_benchmark [--seeds 1,2,3] [--per-wall N] [--views N]
//
// Default: 9 Tag36h11 markers per wall (36 in all), 150 photos of 640x480,
// blur 0.6 px and noise 1.5 grey levels, shuffle seed 1. One row per seed:
// CPU seconds of the run (rendering excluded), passes, photos mapped of the
// set, markers mapped of those the photos connect, the mean and largest
// marker position error, the floor's mean, their ratio, and the mean NEES of
// map and floor (sigma_u as configured, 0.2 px).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "detector/tag_family.h"
#include "processor/april_tag_processor.h"
#include "scenes/map_score.h"
#include "synth/scene.h"
#include "testing/capture.h"

namespace {

cmg::Pose6 toPose6(const synth::Pose& p) {
  cmg::Pose6 out;
  out << p.w[0], p.w[1], p.w[2], p.t[0], p.t[1], p.t[2];
  return out;
}

// The markers that the photos connect: those of the component, in the graph
// of markers linked by photos with two or more markers, that holds the fixed
// marker (the first marker the processor maps).
std::set<std::string> connectedMarkers(const std::vector<std::set<std::string>>& seen,
                                       const std::string& fixed) {
  std::set<std::string> reached = {fixed};
  for (bool grew = true; grew;) {
    grew = false;
    for (const std::set<std::string>& photo : seen) {
      if (photo.size() < 2) continue;
      bool touches = false;
      for (const std::string& name : photo) touches = touches || reached.count(name) > 0;
      if (!touches) continue;
      for (const std::string& name : photo) grew = reached.insert(name).second || grew;
    }
  }
  return reached;
}

struct Options {
  int perWall = 9;
  int views = 150;
  std::vector<unsigned> seeds = {1};
};

bool runOne(const Options& options, unsigned seed) {
  const auto family = april::tag::makeFamily(4);
  synth::Camera camera;
  const synth::Scene scene = synth::makeRoom(family->familyName(), family->codes, family->gridSize,
                                             options.perWall, options.views, 0.1, camera);
  synth::RenderOptions render;
  render.blurSigma = 0.6;
  render.noiseSigma = 1.5;
  const int count = static_cast<int>(scene.views.size());
  std::vector<cv::Mat> images(count);
  std::vector<std::set<std::string>> seen(count);
  for (int i = 0; i < count; ++i) {
    render.seed = 1000u * seed + static_cast<unsigned>(i);
    images[i] = synth::renderView(scene, scene.views[i].second, render);
  }
  const std::vector<int> order = synth::shuffledOrder(count, seed);

  ProcessorSettings settings;
  settings.tagfamiliesID = "4";
  settings.graph.verbose = false;
  settings.graph.camera.fx = camera.fx;
  settings.graph.camera.fy = camera.fy;
  settings.graph.camera.cx = camera.cx;
  settings.graph.camera.cy = camera.cy;
  settings.graph.marker_half_size = 0.1;

  // What the processor and the graph print would bury the table.
  std::optional<korvid_testing::OutputCapture> silence;
  silence.emplace();
  AprilTagProcessor p(settings);
  p.isPhotoSource = true;
  const std::clock_t cpuStart = std::clock();
  int passes = 0;
  bool more = true;
  // A looping list source: passes over the set until the processor says the
  // run is over; a bound catches a run that would not end.
  while (more && passes < 10) {
    ++passes;
    for (const int i : order) {
      cv::Mat frame = images[i].clone();
      p.frameFile("photo" + std::to_string(i), count);
      p.processFrame(frame);
    }
    more = p.passEnded();
  }
  p.finish();
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  silence.reset();

  if (p.graph.markers.empty()) {
    std::fprintf(stderr, "seed %u: nothing was mapped\n", seed);
    return false;
  }
  // The map's world is its fixed marker's frame: the truth is moved there.
  const std::string fixedName = p.graph.markers[p.graph.fixedMarker].name;
  const synth::Marker* fixedTruth = nullptr;
  for (const synth::Marker& m : scene.markers) fixedTruth = m.name == fixedName ? &m : fixedTruth;
  if (!fixedTruth) {
    std::fprintf(stderr, "seed %u: the fixed marker %s is not in the room\n", seed,
                 fixedName.c_str());
    return false;
  }
  const synth::Pose fixedFromWorld = fixedTruth->world_from_marker.inverse();
  cmg::NamedPoses markerTruth;
  for (const synth::Marker& m : scene.markers) {
    markerTruth.emplace(m.name, toPose6(fixedFromWorld.compose(m.world_from_marker)));
  }

  // Each view of the map is matched to the photo whose true corners its
  // detections fit best; its detections become the floor's frame.
  std::map<std::string, const synth::Marker*> markerByName;
  for (const synth::Marker& m : scene.markers) markerByName[m.name] = &m;
  std::vector<cmg::FrameObservations> frames;
  cmg::NamedPoses viewTruth;
  std::set<int> photosMapped;
  for (std::size_t v = 0; v < p.graph.views.size(); ++v) {
    cmg::FrameObservations frame;
    for (const int e : p.graph.views[v].edgeIds) {
      const cmg::GraphEdge& edge = p.graph.edges[e];
      cmg::MarkerObservation obs;
      obs.name = p.graph.markers[edge.marker].name;
      obs.corners = edge.corners;
      obs.pose = cmg::matrixToPose(cmg::inversePoseMatrix(p.graph.views[v].pose) *
                                   cmg::poseToMatrix(p.graph.markers[edge.marker].pose));
      frame.push_back(obs);
    }
    int best = -1;
    double bestError = INFINITY;
    for (int i = 0; i < count; ++i) {
      double error = 0;
      for (const cmg::MarkerObservation& obs : frame) {
        cv::Point2d corners[4];
        if (!synth::projectCorners(scene, *markerByName.at(obs.name), scene.views[i].second,
                                   corners)) {
          error = INFINITY;
          break;
        }
        for (int k = 0; k < 4; ++k) {
          error += std::hypot(corners[k].x - obs.corners(0, k), corners[k].y - obs.corners(1, k));
        }
      }
      if (error < bestError) {
        best = i;
        bestError = error;
      }
    }
    if (best < 0) {
      std::fprintf(stderr, "seed %u: view %zu matches no photo\n", seed, v);
      return false;
    }
    photosMapped.insert(best);
    const std::string name = "v" + std::to_string(frames.size());
    viewTruth.emplace(name, toPose6(fixedFromWorld.compose(scene.views[best].second)));
    frames.push_back(frame);
  }
  // Which markers the photos connect, from what the detector found in each.
  for (int i = 0; i < count; ++i) {
    std::vector<april::tag::DetectedTag> detections;
    p.gDetector->process(images[i], detections);
    for (const april::tag::DetectedTag& d : detections) {
      if (d.accepted && d.hammingDist <= settings.hammingThresh) {
        seen[i].insert(d.familyName + "." + std::to_string(d.id));
      }
    }
  }
  const std::set<std::string> connected = connectedMarkers(seen, fixedName);

  cmg::GrowthSettings growth = settings.growth;
  growth.fixed_marker_name = fixedName;
  cmg::CMGraph floor;
  std::string error;
  bool floorOk;
  {
    const korvid_testing::OutputCapture quiet;
    floorOk =
        cmg::adjustAtTruth(frames, markerTruth, viewTruth, settings.graph, growth, floor, error);
  }
  if (!floorOk) {
    std::fprintf(stderr, "seed %u: floor: %s\n", seed, error.c_str());
    return false;
  }
  const cmg::MapScore map = cmg::scoreMap(p.graph, markerTruth, fixedName);
  const cmg::MapScore best = cmg::scoreMap(floor, markerTruth, fixedName);
  char photos[32], markers[32];
  std::snprintf(photos, sizeof photos, "%zu/%d", p.graph.views.size(), count);
  std::snprintf(markers, sizeof markers, "%d/%zu", map.mappedMarkers, connected.size());
  const double ratio =
      best.meanPositionError > 0 ? map.meanPositionError / best.meanPositionError : NAN;
  std::printf("%4u %8.1f %6d %9s %8s %9.4g %9.4g %9.4f %9.4g %8.2f %10.2f %6s\n", seed, cpu, passes,
              photos, markers, map.meanPositionError, map.maxPositionError, best.meanPositionError,
              ratio, map.meanNees, best.meanNees,
              photosMapped.size() == p.graph.views.size() ? "yes" : "no");
  std::fflush(stdout);
  return static_cast<std::size_t>(map.mappedMarkers) == connected.size() &&
         photosMapped.size() == p.graph.views.size();
}

int usage() {
  std::fprintf(stderr, "usage: room_benchmark [--seeds 1,2,3] [--per-wall N] [--views N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--seeds") {
      options.seeds.clear();
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        const unsigned long seed = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0') return usage();
        options.seeds.push_back(static_cast<unsigned>(seed));
      }
    } else if (arg == "--per-wall" || arg == "--views") {
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 10000) return usage();
      (arg == "--views" ? options.views : options.perWall) = static_cast<int>(n);
    } else {
      return usage();
    }
  }
  gLogLevel = 1;
  std::printf("room of %d markers, %d photos in shuffled order, %ld cores online\n",
              4 * options.perWall, options.views, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%4s %8s %6s %9s %8s %9s %9s %9s %9s %8s %10s %6s\n", "seed", "cpu s", "passes",
              "photos", "markers", "mean err", "max err", "floor", "ratio", "NEES", "floor NEES",
              "once");
  std::fflush(stdout);
  bool allOk = true;
  for (const unsigned seed : options.seeds) allOk = runOne(options, seed) && allOk;
  return allOk ? 0 : 1;
}
