// Tracking benchmark: a camera turning round once in a room of 20 markers,
// rendered at 1920x1080 (blurred and noisy, through JPEG as a video stores
// it); each frame detected by the whole search and by TagTrackers with
// several intervals between whole searches, on one thread. Prints the
// processor time per frame of each, the frames searched whole, and how the
// tracker's detections differ from the whole search's: markers reported late
// (in sight since the last whole search), markers missing otherwise (should
// be none), markers the whole search did not find (should be none), and the
// largest corner difference.
//
//   tracking_benchmark [--frames N] [--size WxH] [--repeat R] [--mode auto|fast|full]
//                      [--max-reduction F] [--interval N]...
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "detector/tag_tracker.h"
#include "synth/scene.h"

namespace {

using april::tag::DetectedTag;

// Thread processor time in milliseconds, so time other threads use or time spent waiting is left
// out; the difference of two calls times the step between them.
double cpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// Keyed by marker name; two detections with one name leave only the last, so a map can be smaller
// than its vector.
std::map<std::string, DetectedTag> byName(const std::vector<DetectedTag>& tags) {
  std::map<std::string, DetectedTag> named;
  for (const DetectedTag& tag : tags) named[april::tag::markerName(tag)] = tag;
  return named;
}

}  // namespace

// Renders the walk, times the whole search over every frame, then for each interval times fresh
// trackers over the same frames and compares their detections with the whole search's, frame by
// frame.
int main(int argc, char** argv) {
  int frames = 120, width = 1920, height = 1080, repeat = 3;
  int maxReduction = april::tag::TrackingSettings().max_reduction;
  std::string modeText = "auto";
  std::vector<int> intervals;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else if (arg == "--size" && i + 1 < argc &&
               std::sscanf(argv[++i], "%dx%d", &width, &height) == 2) {
    } else if (arg == "--repeat" && i + 1 < argc) {
      // At least one repeat, so every best-of minimum below is taken over at least one run.
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--mode" && i + 1 < argc) {
      modeText = argv[++i];
    } else if (arg == "--max-reduction" && i + 1 < argc) {
      maxReduction = std::atoi(argv[++i]);
    } else if (arg == "--interval" && i + 1 < argc) {
      intervals.push_back(std::atoi(argv[++i]));
    } else {
      // An unknown flag, a flag without its value, or a --size not of the form WxH all end here
      // with exit code 2.
      std::fprintf(stderr,
                   "usage: tracking_benchmark [--frames N] [--size WxH] [--repeat R] "
                   "[--mode auto|fast|full] [--max-reduction F] [--interval N]...\n");
      return 2;
    }
  }
  if (intervals.empty()) intervals = {5, 10, 30};
  april::tag::DetectorMode mode;
  // Mode text that does not parse also exits with code 2.
  if (!april::tag::parseDetectorMode(modeText, mode)) return 2;

  const auto family = april::tag::makeFamily(4);
  const synth::Camera camera = synth::Camera::ofSize(width, height);
  const synth::Scene scene = synth::makeRoom(family->familyName(), family->codes, family->gridSize,
                                             5, frames, 0.1, camera);
  synth::RenderOptions options;
  options.supersample = 1;
  options.blurSigma = 0.6;
  options.noiseSigma = 1.5;
  std::vector<cv::Mat> video;
  for (int v = 0; v < frames; ++v) {
    // A different noise seed for each frame, from a fixed base, so frames differ from each other
    // but every run renders the same video.
    options.seed = 1000u + v;
    const cv::Mat image = synth::renderView(scene, scene.views[v].second, options);
    std::vector<unsigned char> bytes;
    // Through JPEG at quality 90 and back, so the detectors see compression artefacts as they
    // would in a stored video.
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    video.push_back(cv::imdecode(bytes, cv::IMREAD_COLOR));
  }

  april::tag::TagDetector detector({family});
  april::tag::applyDetectorMode(mode, detector);
  std::vector<std::vector<DetectedTag>> whole(video.size());
  // Best of the repeats: the smallest mean time per frame over all runs.
  double wholeMs = HUGE_VAL;
  for (int r = 0; r < repeat; ++r) {
    double total = 0;
    for (size_t v = 0; v < video.size(); ++v) {
      // The detector appends, and each repeat reuses these vectors; after the loop they hold the
      // last repeat's detections.
      whole[v].clear();
      const double t0 = cpuMs();
      detector.process(video[v], whole[v]);
      total += cpuMs() - t0;
    }
    wholeMs = std::min(wholeMs, total / video.size());
  }
  long wholeCount = 0;
  for (const auto& w : whole) wholeCount += static_cast<long>(w.size());
  std::printf("%d frames of %dx%d, mode %s, best of %d repeats, one thread\n", frames, width,
              height, modeText.c_str(), repeat);
  std::printf("%-10s %10s %8s %8s %6s %8s %6s %10s\n", "interval", "ms/frame", "whole", "found",
              "late", "missing", "extra", "corner px");
  std::printf("%-10s %10.2f %8d %8ld %6s %8s %6s %10s\n", "0 (whole)", wholeMs, frames, wholeCount,
              "", "", "", "");
  for (const int interval : intervals) {
    april::tag::TrackingSettings settings;
    settings.full_search_interval = interval;
    settings.max_reduction = maxReduction;
    double best = HUGE_VAL;
    long found = 0, late = 0, missing = 0, extra = 0, searchedWhole = 0;
    double corner = 0;
    for (int r = 0; r < repeat; ++r) {
      // A new tracker each repeat, so every run starts with nothing followed and its first frame
      // searched whole, as the first run does.
      april::tag::TagTracker tracker(detector, settings);
      std::vector<std::vector<DetectedTag>> tracked(video.size());
      double total = 0;
      for (size_t v = 0; v < video.size(); ++v) {
        const double t0 = cpuMs();
        tracker.process(video[v], tracked[v]);
        total += cpuMs() - t0;
      }
      best = std::min(best, total / video.size());
      // Only the first repeat's detections are compared; later repeats are only timed.
      if (r > 0) continue;
      searchedWhole = tracker.counts().fullSearches;
      std::map<std::string, DetectedTag> before;
      for (size_t v = 0; v < video.size(); ++v) {
        const auto w = byName(whole[v]);
        const auto t = byName(tracked[v]);
        found += static_cast<long>(t.size());
        for (const auto& [name, tag] : t) {
          const auto it = w.find(name);
          // A marker the tracker reported that the whole search did not find in this frame.
          if (it == w.end()) {
            ++extra;
            continue;
          }
          // Largest distance between like corners over all frames and markers both searches
          // report.
          for (int k = 0; k < 4; ++k) {
            corner = std::max(corner, std::hypot(tag.corners[k].x - it->second.corners[k].x,
                                                 tag.corners[k].y - it->second.corners[k].y));
          }
        }
        for (const auto& [name, tag] : w) {
          if (t.count(name)) continue;
          // Found by the whole search but not by the tracker: missing if the tracker reported it
          // on the frame before, late otherwise; a marker tracked in frame 4 and absent from the
          // tracker's frame 5 counts as missing there.
          if (before.count(name)) {
            ++missing;
          } else {
            ++late;
          }
        }
        // The tracker's own names, not the whole search's, decide late against missing on the next
        // frame.
        before = t;
      }
    }
    // The whole column here is the tracker's count of frames searched whole, against all frames
    // for the whole-search row.
    std::printf("%-10d %10.2f %8ld %8ld %6ld %8ld %6ld %10.4f\n", interval, best, searchedWhole,
                found, late, missing, extra, corner);
  }
  return 0;
}
