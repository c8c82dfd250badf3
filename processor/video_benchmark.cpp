// How well, how fast and in how much memory the live mode maps videos with
// automatic key frames, against the batch mode on all of the same frames.
//
//   video_benchmark [--seeds 1,2,3] [--walk-frames N] [--long-frames N]
//                   [--budget N]
//
// walk:  a camera turning once in a rendered room of 20 markers (360 frames
//        of 640x480, blur 0.6 px, noise 1.5 grey levels, each frame through
//        JPEG at quality 90 as a MJPG video stores it). Rows: the live map
//        with every frame kept (the default), the live map of key frames
//        alone (keep_all_frames=false), and the batch map of all frames.
// jump:  the room of room_benchmark (36 markers, 150 photos) played as a
//        video in shuffled order, the same three rows.
// Each row: views, markers mapped of those the frames connect, the mean
// marker position error after aligning the truth to the map (mm; the marker
// side is 200 mm), its ratio to the batch map's, CPU seconds of the run, the
// detector's CPU seconds over the same frames (the processor's detector),
// and their ratio (the run includes the detection).
//
// long:  memory and time of an 18000-frame video of 720p (10 minutes at 30
//        fps): a camera walking ten times round a room of 40 markers, each
//        lap along another path and at another height. Rendering and
//        detecting 18000 frames of 720p takes far longer than the rest, so
//        the frames skip the detector: each marker's corners are projected
//        and disturbed by 0.3 px of noise and handed to the processor as
//        detections (AprilTagProcessor::useDetections), and the rest of the
//        live road runs as in a video (drawing on a 720p frame included).
//        Prints the frames kept and their bytes, the peak resident memory of
//        the process, the mapping CPU time per frame, and the detector's
//        time per 720p frame measured on rendered frames of the room.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "detector/tag_family.h"
#include "graph/growth.h"
#include "processor/april_tag_processor.h"
#include "processor/pose_from_homography.h"
#include "scenes/map_score.h"
#include "synth/scene.h"
#include "testing/capture.h"

namespace {

cmg::Pose6 toPose6(const synth::Pose& p) {
  cmg::Pose6 out;
  out << p.w[0], p.w[1], p.w[2], p.t[0], p.t[1], p.t[2];
  return out;
}

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The process's resident memory now (VmRSS) or at its peak (VmHWM), KiB.
long residentKiB(const char* which) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  const std::size_t length = std::strlen(which);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, which, length) == 0 && line[length] == ':') {
      kib = std::strtol(line + length + 1, nullptr, 10);
    }
  }
  std::fclose(status);
  return kib;
}

ProcessorSettings settingsFor(const synth::Camera& camera) {
  ProcessorSettings settings;
  settings.tagfamiliesID = "4";
  settings.graph.verbose = false;
  settings.graph.camera.fx = camera.fx;
  settings.graph.camera.fy = camera.fy;
  settings.graph.camera.cx = camera.cx;
  settings.graph.camera.cy = camera.cy;
  settings.graph.marker_half_size = 0.1;
  settings.auto_key_frames = true;
  return settings;
}

// The markers that frames with two or more markers connect to `fixed`.
std::set<std::string> connectedMarkers(const std::vector<cmg::FrameObservations>& frames,
                                       const std::string& fixed) {
  std::set<std::string> reached = {fixed};
  for (bool grew = true; grew;) {
    grew = false;
    for (const cmg::FrameObservations& frame : frames) {
      bool touches = false;
      for (const cmg::MarkerObservation& o : frame) touches = touches || reached.count(o.name);
      if (!touches) continue;
      for (const cmg::MarkerObservation& o : frame) grew = reached.insert(o.name).second || grew;
    }
  }
  return reached;
}

struct Row {
  std::size_t views = 0;
  int markers = 0;
  double meanError = NAN;
  double cpu = 0, detectCpu = 0;
  double endCpu = 0;  // of cpu: the end of the run (kept frames joining, last adjustment)
};

// The mean marker position error of a map after moving the truth onto it.
double meanError(const cmg::CMGraph& graph, const synth::Scene& scene, int* mapped) {
  cmg::NamedPoses truth;
  for (const synth::Marker& m : scene.markers) truth.emplace(m.name, toPose6(m.world_from_marker));
  cmg::alignTruthToMap(graph, truth);
  const cmg::MapScore score = cmg::scoreMap(graph, truth, graph.markers[graph.fixedMarker].name);
  *mapped = score.mappedMarkers;
  return score.meanPositionError;
}

Row runLive(const synth::Scene& scene,
            const std::vector<cv::Mat>& frames,
            const std::vector<int>& order,
            bool keepAll) {
  ProcessorSettings settings = settingsFor(scene.camera);
  settings.keep_all_frames = keepAll;
  Row row;
  std::optional<korvid_testing::OutputCapture> silence;
  silence.emplace();
  AprilTagProcessor p(settings);
  const double start = cpuSeconds();
  for (const int i : order) {
    cv::Mat frame = frames[i].clone();
    p.processFrame(frame);
  }
  const double end = cpuSeconds();
  p.finish();
  row.cpu = cpuSeconds() - start;
  row.endCpu = cpuSeconds() - end;
  silence.reset();
  // The detector alone over the same frames, on copies as the run had.
  const double detectStart = cpuSeconds();
  for (const int i : order) {
    cv::Mat frame = frames[i].clone();
    std::vector<april::tag::DetectedTag> detections;
    p.gDetector->process(frame, detections);
  }
  row.detectCpu = cpuSeconds() - detectStart;
  row.views = p.graph.views.size();
  row.meanError = meanError(p.graph, scene, &row.markers);
  return row;
}

Row runBatch(const synth::Scene& scene,
             const std::vector<cv::Mat>& frames,
             const std::vector<int>& order,
             std::vector<cmg::FrameObservations>* observed) {
  ProcessorSettings settings = settingsFor(scene.camera);
  std::optional<korvid_testing::OutputCapture> silence;
  silence.emplace();
  AprilTagProcessor p(settings);
  std::vector<cmg::FrameObservations> all;
  const double start = cpuSeconds();
  for (const int i : order) {
    std::vector<april::tag::DetectedTag> detections;
    p.gDetector->process(frames[i], detections);
    cmg::FrameObservations o = buildObservations(detections, p.graph.settings.camera, 0.1, 0);
    if (o.size() >= 2) all.push_back(std::move(o));
  }
  const double detected = cpuSeconds();
  *observed = all;
  // The batch mode fixes the first marker the live mode would fix.
  cmg::GrowthSettings growth;
  growth.fixed_marker_name = all.front().front().name;
  cmg::CMGraph graph(settings.graph);
  cmg::BatchProcess(graph, p.graph.settings.camera, all, growth);
  Row row;
  row.cpu = cpuSeconds() - start;
  row.endCpu = cpuSeconds() - detected;
  row.detectCpu = detected - start;
  silence.reset();
  row.views = graph.views.size();
  row.meanError = meanError(graph, scene, &row.markers);
  return row;
}

void printRow(const char* video,
              unsigned seed,
              const char* what,
              const Row& row,
              std::size_t connected,
              double batchError) {
  char markers[32];
  std::snprintf(markers, sizeof markers, "%d/%zu", row.markers, connected);
  std::printf("%-5s %4u %-10s %6zu %8s %9.3f %7.2f %8.2f %8.2f %8.2f %6.2f\n", video, seed, what,
              row.views, markers, 1000 * row.meanError, row.meanError / batchError, row.cpu,
              row.endCpu, row.detectCpu, row.cpu / row.detectCpu);
  std::fflush(stdout);
}

// Renders every view of the scene; with `jpeg` each frame goes through JPEG
// at quality 90, as a MJPG video stores it.
std::vector<cv::Mat> render(const synth::Scene& scene, unsigned seed, bool jpeg) {
  synth::RenderOptions options;
  options.supersample = 2;
  options.blurSigma = 0.6;
  options.noiseSigma = 1.5;
  std::vector<cv::Mat> frames;
  for (std::size_t i = 0; i < scene.views.size(); ++i) {
    options.seed = 1000u * seed + i;
    cv::Mat image = synth::renderView(scene, scene.views[i].second, options);
    if (jpeg) {
      std::vector<unsigned char> bytes;
      cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
      image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    frames.push_back(image);
  }
  return frames;
}

bool runVideo(const char* video,
              const synth::Scene& scene,
              const std::vector<cv::Mat>& frames,
              const std::vector<int>& order,
              unsigned seed,
              double allowedRatio) {
  std::vector<cmg::FrameObservations> observed;
  const Row batch = runBatch(scene, frames, order, &observed);
  const std::size_t connected = connectedMarkers(observed, observed.front().front().name).size();
  const Row live = runLive(scene, frames, order, true);
  const Row keyOnly = runLive(scene, frames, order, false);
  printRow(video, seed, "live", live, connected, batch.meanError);
  printRow(video, seed, "key frames", keyOnly, connected, batch.meanError);
  printRow(video, seed, "batch", batch, connected, batch.meanError);
  return static_cast<std::size_t>(live.markers) == connected &&
         live.meanError <= allowedRatio * batch.meanError && live.cpu <= 1.5 * live.detectCpu;
}

// A room of `perWall` markers on each wall and a 10-minute walk of `count`
// frames: ten laps, each along a circle of another radius and height, turning
// once per lap.
synth::Scene longWalk(int perWall, int count, const synth::Camera& camera) {
  const auto family = april::tag::makeFamily(4);
  synth::Scene scene = synth::makeRoom(family->familyName(), family->codes, family->gridSize,
                                       perWall, 0, 0.1, camera);
  const int laps = 10;
  for (int v = 0; v < count; ++v) {
    const int lap = v * laps / count;
    const double turn = 2 * M_PI * (static_cast<double>(v) * laps / count - lap);
    const double radius = 0.2 + 0.06 * lap;
    const cv::Vec3d eye(radius * std::sin(turn + 1.0 + lap), 0.03 * (lap % 3 - 1),
                        radius * std::cos(turn + 1.0 + lap) - 0.1);
    const cv::Vec3d target =
        eye + cv::Vec3d(std::sin(turn), 0.06 * std::cos(2 * turn + lap), std::cos(turn));
    scene.views.emplace_back("v" + std::to_string(v),
                             synth::Pose::lookAt(eye, target, cv::Vec3d(0, 1, 0)));
  }
  return scene;
}

// The detections of a view: every marker wholly in the image, facing the
// camera and at least 30 px across, corners disturbed by `noise` px.
std::vector<april::tag::DetectedTag> detectionsOf(const synth::Scene& scene,
                                                  const synth::Pose& view,
                                                  double noise,
                                                  std::mt19937& random) {
  std::normal_distribution<double> gauss(0, noise);
  std::vector<april::tag::DetectedTag> out;
  const cv::Vec3d tagCorners[4] = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
  for (std::size_t m = 0; m < scene.markers.size(); ++m) {
    const synth::Marker& marker = scene.markers[m];
    // The printed face is on the marker's +Z side; it must face the camera.
    const cv::Vec3d normal = marker.world_from_marker.rotation() * cv::Vec3d(0, 0, 1);
    const cv::Vec3d toCamera = view.t - marker.world_from_marker.t;
    if (normal.dot(toCamera) <= 0) continue;
    cv::Point2d corners[4];
    if (!synth::projectCorners(scene, marker, view, corners)) continue;
    bool inside = true;
    double perimeter = 0;
    for (int k = 0; k < 4; ++k) {
      inside = inside && corners[k].x > 2 && corners[k].y > 2 &&
               corners[k].x < scene.camera.width - 3 && corners[k].y < scene.camera.height - 3;
      perimeter += cv::norm(corners[k] - corners[(k + 1) % 4]);
    }
    if (!inside || perimeter < 120) continue;
    april::tag::DetectedTag tag;
    tag.accepted = true;
    tag.familyName = "Tag36h11";
    tag.id = static_cast<int>(m);
    std::vector<cv::Point2f> from, to;
    for (int k = 0; k < 4; ++k) {
      tag.corners[k] = corners[k] + cv::Point2d(gauss(random), gauss(random));
      from.emplace_back(static_cast<float>(tagCorners[k][0]), static_cast<float>(tagCorners[k][1]));
      to.emplace_back(tag.corners[k]);
    }
    tag.homography = cv::getPerspectiveTransform(from, to);
    const cv::Vec3d c = tag.homography * cv::Vec3d(0, 0, 1);
    tag.center = cv::Point2d(c[0] / c[2], c[1] / c[2]);
    tag.perimeter = perimeter;
    out.push_back(tag);
  }
  return out;
}

bool runLong(int count, unsigned seed, int budget) {
  synth::Camera camera;
  camera.width = 1280;
  camera.height = 720;
  camera.fx = camera.fy = 900;
  camera.cx = 640;
  camera.cy = 360;
  const synth::Scene scene = longWalk(10, count, camera);

  // The detector's time per 720p frame, over a few rendered frames.
  ProcessorSettings settings = settingsFor(camera);
  settings.graph.camera.width = camera.width;
  settings.graph.camera.height = camera.height;
  settings.kept_frames_budget = budget;
  double detectPerFrame = 0;
  {
    synth::Scene few = scene;
    few.views.clear();
    for (int i = 0; i < 20; ++i) few.views.push_back(scene.views[i * count / 20]);
    const std::vector<cv::Mat> frames = render(few, seed, true);
    const korvid_testing::OutputCapture quiet;
    AprilTagProcessor p(settings);
    const double start = cpuSeconds();
    for (const cv::Mat& image : frames) {
      std::vector<april::tag::DetectedTag> detections;
      p.gDetector->process(image, detections);
    }
    detectPerFrame = (cpuSeconds() - start) / static_cast<double>(frames.size());
  }

  const long rssBefore = residentKiB("VmRSS");
  std::optional<korvid_testing::OutputCapture> silence;
  silence.emplace();
  AprilTagProcessor p(settings);
  std::mt19937 random(seed);
  cv::Mat frame(camera.height, camera.width, CV_8UC3, cv::Scalar(90, 90, 90));
  const double start = cpuSeconds();
  std::size_t keptPeak = 0, bytesPeak = 0;
  int valid = 0;
  for (int v = 0; v < count; ++v) {
    const std::vector<april::tag::DetectedTag> detections =
        detectionsOf(scene, scene.views[v].second, 0.3, random);
    valid += detections.size() >= 2 ? 1 : 0;
    p.useDetections(frame, detections);
    keptPeak = std::max(keptPeak, p.kept.size());
    bytesPeak = std::max(bytesPeak, p.kept.bytes());
  }
  const double during = cpuSeconds() - start;
  const long rssFrames = residentKiB("VmRSS");
  const std::size_t keyViews = p.graph.views.size();
  const int level = p.kept.level();
  const std::size_t keptAtEnd = p.kept.size();
  const double finishStart = cpuSeconds();
  p.finish();
  const double finishing = cpuSeconds() - finishStart;
  const long rssEnd = residentKiB("VmRSS");
  silence.reset();
  int mapped = 0;
  const double error = meanError(p.graph, scene, &mapped);
  const long peak = residentKiB("VmHWM");
  const double mappingPerFrame = (during + finishing) / count;
  std::printf(
      "long  %4u frames %d (valid %d), key views %zu, kept %zu (peak %zu, %zu bytes, %.0f per "
      "frame, %d thinnings), views at the end %zu, markers %d of %zu, mean error %.3f mm\n",
      seed, count, valid, keyViews, keptAtEnd, keptPeak, bytesPeak,
      keptPeak ? static_cast<double>(bytesPeak) / static_cast<double>(keptPeak) : 0.0, level,
      p.graph.views.size(), mapped, scene.markers.size(), 1000 * error);
  std::printf(
      "long  %4u resident memory %.1f MB before the run, %.1f MB after its frames, %.1f MB "
      "after the end, peak of the process %.1f MB; CPU: frames %.1f s, end %.1f s, %.2f ms a "
      "frame beside %.1f ms of the detector per 720p frame: a run takes %.2fx the detector's "
      "time\n",
      seed, rssBefore / 1024.0, rssFrames / 1024.0, rssEnd / 1024.0, peak / 1024.0, during,
      finishing, 1000 * mappingPerFrame, 1000 * detectPerFrame,
      (detectPerFrame + mappingPerFrame) / detectPerFrame);
  std::fflush(stdout);
  return peak < 500 * 1024 && mapped == static_cast<int>(scene.markers.size());
}

int usage() {
  std::fprintf(stderr,
               "usage: video_benchmark [--seeds 1,2,3] [--walk-frames N] [--long-frames N] "
               "[--budget N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> seeds = {1, 2, 3};
  int walkFrames = 360, longFrames = 18000, budget = ProcessorSettings().kept_frames_budget;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--seeds") {
      seeds.clear();
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        const unsigned long seed = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0') return usage();
        seeds.push_back(static_cast<unsigned>(seed));
      }
    } else if (arg == "--walk-frames" || arg == "--long-frames" || arg == "--budget") {
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 0 || n > 1000000) return usage();
      (arg == "--walk-frames" ? walkFrames
       : arg == "--budget"    ? budget
                              : longFrames) = static_cast<int>(n);
    } else {
      return usage();
    }
  }
  gLogLevel = 1;
  std::printf("%ld cores online\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-5s %4s %-10s %6s %8s %9s %7s %8s %8s %8s %6s\n", "video", "seed", "map", "views",
              "markers", "mean mm", "/batch", "cpu s", "end s", "detect s", "ratio");
  bool ok = true;
  const auto family = april::tag::makeFamily(4);
  for (const unsigned seed : seeds) {
    if (walkFrames > 0) {
      const synth::Scene scene =
          synth::makeRoom(family->familyName(), family->codes, family->gridSize, 5, walkFrames, 0.1,
                          synth::Camera());
      const std::vector<cv::Mat> frames = render(scene, seed, true);
      std::vector<int> order(frames.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
      ok = runVideo("walk", scene, frames, order, seed, 1.2) && ok;

      const synth::Scene room = synth::makeRoom(family->familyName(), family->codes,
                                                family->gridSize, 9, 150, 0.1, synth::Camera());
      const std::vector<cv::Mat> photos = render(room, seed, false);
      ok = runVideo("jump", room, photos, synth::shuffledOrder(150, seed), seed, 1.5) && ok;
    }
  }
  if (longFrames > 0) ok = runLong(longFrames, seeds.front(), std::max(budget, 1)) && ok;
  return ok ? 0 : 1;
}
