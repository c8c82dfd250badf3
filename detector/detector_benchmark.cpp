// Detector benchmark: synthetic frames at 640x480, 1280x720 and 1920x1080
// with Tag36h11 markers of several sizes in perspective, background clutter
// and mild noise. Runs our detector with and without segDecimate and OpenCV's
// aruco detector (DICT_APRILTAG_36h11, default parameters) on the same frames,
// all on one thread, and prints ms per frame, the time of each stage, the
// ratio ours/theirs, the true tags each one found, and the peak memory of each
// configuration (each runs in its own child process).
//
//   detector_benchmark [--smoke] [--repeat N] [--save FIRST_FRAME.png]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "detector/tag_detector.h"
#include "detector/tag_family.h"

namespace {

struct TrueTag {
  int id;
  cv::Point2d centre;
};

struct Frame {
  cv::Mat image;  // 8-bit BGR
  std::vector<TrueTag> tags;
};

// A reproducible scene: a shaded background with clutter (rectangles, discs,
// lines and text), tags pasted through random perspective warps, then blur
// and noise.
Frame makeFrame(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  Frame frame;
  cv::Mat grey(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = grey.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x)
      row[x] = static_cast<uint8_t>(90 + 80.0 * x / width + 40.0 * y / height);
  }
  const double scale = width / 640.0;
  const int clutter = static_cast<int>(60 * scale * scale);
  for (int i = 0; i < clutter; ++i) {
    const cv::Scalar shade(uniform(0, 255));
    const cv::Point p(static_cast<int>(uniform(0, width)), static_cast<int>(uniform(0, height)));
    const int r = static_cast<int>(uniform(4, 50) * scale);
    switch (i % 4) {
      case 0:
        cv::rectangle(grey, cv::Rect(p.x, p.y, r, static_cast<int>(uniform(4, 50) * scale)), shade,
                      cv::FILLED);
        break;
      case 1:
        cv::circle(grey, p, r, shade, cv::FILLED, cv::LINE_AA);
        break;
      case 2:
        cv::line(grey, p, p + cv::Point(r * 3, static_cast<int>(uniform(-3, 3) * r)), shade,
                 std::max(1, static_cast<int>(uniform(1, 4) * scale)), cv::LINE_AA);
        break;
      default:
        cv::putText(grey, "korvid", p, cv::FONT_HERSHEY_SIMPLEX, uniform(0.4, 1.5) * scale, shade,
                    std::max(1, static_cast<int>(2 * scale)), cv::LINE_AA);
    }
  }

  // Tags on a grid of slots so that they do not overlap.
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  const int cols = 4, rows = 3;
  const double slotW = static_cast<double>(width) / cols,
               slotH = static_cast<double>(height) / rows;
  int id = static_cast<int>(seed % 50);
  for (int slot = 0; slot < cols * rows; ++slot) {
    if (slot % 5 == 3) continue;  // some slots hold clutter only
    const double side = std::min(slotW, slotH) * uniform(0.35, 0.8);
    const double cx = (slot % cols + 0.5) * slotW + uniform(-0.08, 0.08) * slotW;
    const double cy = (slot / cols + 0.5) * slotH + uniform(-0.08, 0.08) * slotH;
    // Marker with a white quiet zone of one cell (8 cells + 2).
    const int cell = 20;
    cv::Mat marker;
    cv::aruco::drawMarker(dictionary, id, 8 * cell, marker, 1);
    cv::Mat patch(10 * cell, 10 * cell, CV_8UC1, cv::Scalar(235));
    marker.copyTo(patch(cv::Rect(cell, cell, 8 * cell, 8 * cell)));
    const double half = side / 2 * 10 / 8;
    std::vector<cv::Point2f> from = {
        {0, 0}, {10.f * cell, 0}, {10.f * cell, 10.f * cell}, {0, 10.f * cell}};
    std::vector<cv::Point2f> to;
    const double angle = uniform(0, 2 * CV_PI);
    for (int k = 0; k < 4; ++k) {
      const double a = angle + k * CV_PI / 2 + CV_PI / 4;
      const double stretch = uniform(0.8, 1.2);  // perspective
      to.emplace_back(static_cast<float>(cx + stretch * half * std::sqrt(2.0) * std::cos(a)),
                      static_cast<float>(cy + stretch * half * std::sqrt(2.0) * std::sin(a)));
    }
    const cv::Mat h = cv::getPerspectiveTransform(from, to);
    cv::Mat warped, mask;
    cv::warpPerspective(patch, warped, h, grey.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpPerspective(cv::Mat(patch.size(), CV_8UC1, cv::Scalar(255)), mask, h, grey.size(),
                        cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    warped.copyTo(grey, mask);
    std::vector<cv::Point2f> centre = {{5.f * cell, 5.f * cell}}, centreOut;
    cv::perspectiveTransform(centre, centreOut, h);
    frame.tags.push_back({id, centreOut[0]});
    id += 7;
  }
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0.6);
  cv::Mat noise(grey.size(), CV_16SC1);
  cv::RNG cvRng(seed);
  cvRng.fill(noise, cv::RNG::NORMAL, 0, 3);
  cv::Mat noisy;
  grey.convertTo(noisy, CV_16SC1);
  noisy += noise;
  noisy.convertTo(grey, CV_8UC1);
  cv::cvtColor(grey, frame.image, cv::COLOR_GRAY2BGR);
  return frame;
}

int countTrue(const Frame& frame,
              const std::vector<int>& ids,
              const std::vector<cv::Point2d>& centres) {
  int found = 0;
  for (const TrueTag& t : frame.tags) {
    for (size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == t.id && cv::norm(centres[k] - t.centre) < 4) {
        ++found;
        break;
      }
    }
  }
  return found;
}

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Result {
  double ms = 0;
  int detections = 0;
  int trueFound = 0;
  april::tag::StageTimes stages;
};

// Runs one configuration on the frames: 0 ours, 1 ours with segDecimate,
// 2 OpenCV aruco.
Result runConfig(int config, const std::vector<Frame>& frames, int repeat) {
  Result result;
  std::vector<april::tag::TagFamilyPtr> families;
  april::tag::TagFamilyFactory::create("4", families);
  april::tag::TagDetector detector(families);
  detector.segDecimate = config == 1;
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  const auto parameters = cv::aruco::DetectorParameters::create();
  int calls = 0;
  for (int r = 0; r < repeat; ++r) {
    for (const Frame& frame : frames) {
      std::vector<int> ids;
      std::vector<cv::Point2d> centres;
      const int64_t start = cv::getTickCount();
      if (config < 2) {
        std::vector<april::tag::DetectedTag> tags;
        april::tag::StageTimes stages;
        detector.process(frame.image, tags, &stages);
        result.ms += (cv::getTickCount() - start) * 1000.0 / cv::getTickFrequency();
        for (const auto& t : tags) {
          ids.push_back(t.id);
          centres.push_back(t.center);
        }
        result.stages.prepare += stages.prepare;
        result.stages.gradient += stages.gradient;
        result.stages.cluster += stages.cluster;
        result.stages.segment += stages.segment;
        result.stages.link += stages.link;
        result.stages.quad += stages.quad;
        result.stages.decode += stages.decode;
        result.stages.dedupe += stages.dedupe;
        result.stages.clusters += stages.clusters;
        result.stages.segments += stages.segments;
        result.stages.quads += stages.quads;
      } else {
        std::vector<std::vector<cv::Point2f>> corners;
        cv::aruco::detectMarkers(frame.image, dictionary, corners, ids, parameters);
        result.ms += (cv::getTickCount() - start) * 1000.0 / cv::getTickFrequency();
        // The centre of a tag seen in perspective is where its diagonals
        // meet, as our detector reports it.
        for (const auto& c : corners) {
          const cv::Point2d a = c[0], b = c[2], p = c[1], q = c[3];
          const cv::Point2d r = b - a, s = q - p;
          const double den = r.x * s.y - r.y * s.x;
          const double t =
              std::fabs(den) < 1e-12 ? 0.5 : ((p.x - a.x) * s.y - (p.y - a.y) * s.x) / den;
          centres.push_back(a + t * r);
        }
      }
      if (r == 0) {
        result.detections += static_cast<int>(ids.size());
        result.trueFound += countTrue(frame, ids, centres);
      }
      ++calls;
    }
  }
  result.ms /= calls;
  auto& s = result.stages;
  for (double* v :
       {&s.prepare, &s.gradient, &s.cluster, &s.segment, &s.link, &s.quad, &s.decode, &s.dedupe}) {
    *v /= calls;
  }
  s.clusters /= calls;
  s.segments /= calls;
  s.quads /= calls;
  return result;
}

// Runs a configuration in a child process, so that its peak memory is its own.
bool runIsolated(int config,
                 const std::vector<Frame>& frames,
                 int repeat,
                 Result& result,
                 long& baseKb,
                 long& peakKb) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct Message {
      Result result;
      long base, peak;
    } message;
    message.base = peakRssKb();
    message.result = runConfig(config, frames, repeat);
    message.peak = peakRssKb();
    const ssize_t written = write(fds[1], &message, sizeof(message));
    _exit(written == sizeof(message) ? 0 : 1);
  }
  close(fds[1]);
  struct {
    Result result;
    long base, peak;
  } message;
  const ssize_t got = read(fds[0], &message, sizeof(message));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof(message) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  result = message.result;
  baseKb = message.base;
  peakKb = message.peak;
  return true;
}

void dumpDetections(const std::string& path, const std::vector<Frame>& frames) {
  FILE* out = std::fopen(path.c_str(), "a");
  if (!out) return;
  std::vector<april::tag::TagFamilyPtr> families;
  april::tag::TagFamilyFactory::create("4", families);
  april::tag::TagDetector detector(families);
  for (bool decimate : {false, true}) {
    detector.segDecimate = decimate;
    for (const Frame& frame : frames) {
      std::vector<april::tag::DetectedTag> tags;
      april::tag::StageTimes stages;
      detector.process(frame.image, tags, &stages);
      std::fprintf(out, "frame %dx%d decimate %d clusters %d segments %d quads %d\n",
                   frame.image.cols, frame.image.rows, decimate, stages.clusters, stages.segments,
                   stages.quads);
      for (const auto& t : tags) {
        std::fprintf(out, "%s %d %d %llx %llx", april::tag::markerName(t).c_str(), t.hammingDist,
                     t.rotation, static_cast<unsigned long long>(t.observedCode),
                     static_cast<unsigned long long>(t.matchedCode));
        for (const auto& c : t.corners) std::fprintf(out, " %a %a", c.x, c.y);
        std::fprintf(out, " %a %a %a", t.center.x, t.center.y, t.perimeter);
        for (int k = 0; k < 9; ++k) std::fprintf(out, " %a", t.homography.val[k]);
        std::fprintf(out, "\n");
      }
    }
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  int repeat = 5;
  std::string savePath;
  std::string dumpPath;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--smoke")) {
      smoke = true;
    } else if (!std::strcmp(argv[i], "--save") && i + 1 < argc) {
      // Writes the first 640x480 frame, to look at the scene.
      savePath = argv[++i];
    } else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) {
      // Writes every detection of both modes bit for bit, to check that a
      // speed-up keeps the results.
      dumpPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: detector_benchmark [--smoke] [--repeat N] [--save FIRST_FRAME.png]\n");
      return 2;
    }
  }
  cv::setNumThreads(1);
  std::vector<cv::Size> sizes = {{640, 480}, {1280, 720}, {1920, 1080}};
  int framesPerSize = 4;
  if (smoke) {
    sizes = {{320, 240}};
    framesPerSize = 1;
    repeat = 1;
  }
  std::printf("single thread, %d frames per size, %d repeats, %ld cores online\n", framesPerSize,
              repeat, sysconf(_SC_NPROCESSORS_ONLN));
  const char* names[] = {"ours", "ours+segDecimate", "opencv-aruco"};
  bool ok = true;
  for (const cv::Size& size : sizes) {
    std::vector<Frame> frames;
    int trueTags = 0;
    for (int f = 0; f < framesPerSize; ++f) {
      frames.push_back(makeFrame(size.width, size.height, 1000u * size.width + f));
      trueTags += static_cast<int>(frames.back().tags.size());
    }
    if (!savePath.empty()) {
      cv::imwrite(savePath, frames[0].image);
      savePath.clear();
    }
    std::printf("\n%dx%d: %d true tags in %d frames\n", size.width, size.height, trueTags,
                framesPerSize);
    if (!dumpPath.empty()) {
      dumpDetections(dumpPath, frames);
      continue;
    }
    Result results[3];
    for (int config = 0; config < 3; ++config) {
      long base = 0, peak = 0;
      if (!runIsolated(config, frames, repeat, results[config], base, peak)) {
        std::printf("  %-17s failed\n", names[config]);
        ok = false;
        continue;
      }
      const Result& r = results[config];
      const double bytesPerPixel = (peak - base) * 1024.0 / size.area();
      std::printf(
          "  %-17s %8.2f ms/frame  detections %3d  true found %3d/%d  peak %6.1f MB"
          " (+%.0f B/pixel over %.1f MB)\n",
          names[config], r.ms, r.detections, r.trueFound, trueTags, peak / 1024.0, bytesPerPixel,
          base / 1024.0);
      if (config < 2) {
        const auto& s = r.stages;
        std::printf(
            "    stages ms: prepare %.2f gradient %.2f cluster %.2f segment %.2f link %.2f"
            " quad %.2f decode %.2f dedupe %.3f  (clusters %d segments %d quads %d)\n",
            s.prepare, s.gradient, s.cluster, s.segment, s.link, s.quad, s.decode, s.dedupe,
            s.clusters, s.segments, s.quads);
      }
    }
    if (results[2].ms > 0) {
      std::printf("  ratio ours/opencv %.2f, with segDecimate %.2f\n",
                  results[0].ms / results[2].ms, results[1].ms / results[2].ms);
    }
  }
  return ok ? 0 : 1;
}
