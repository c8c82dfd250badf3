// Detector benchmark: synthetic frames at 640x480, 1280x720 and 1920x1080
// with Tag36h11 markers of several sizes in perspective, background clutter
// and mild noise. Runs our detector in each of its configurations (the
// classic stages with and without segDecimate, and the refined pipeline at
// half and at full resolution, and the outlines of dark regions of the
// locally thresholded image, `contour`) and OpenCV's aruco detector
// (DICT_APRILTAG_36h11, default parameters) on the same frames, all on one
// thread, and prints ms per frame, the time of each stage, the ratio
// ours/theirs, the true tags each one found, the RMS of their corners from
// the true ones, and the peak memory of each configuration (each runs in its
// own child process).
//
// --sharp renders a scene of six tilted markers with the synthetic renderer
// at 640x480 up to 8000x6000 with hard (aliased) edges, --clean the same
// anti-aliased, --blurred the hard-edged one blurred by 1.5 pixels with noise
// of 2 grey levels, to see how recall and corners hold up with the image
// size.
//
// --textured runs the adversarial set (auto and contour by default): at
// 640x480, 1920x1080 and 4000x3000 a normal frame, then uniform and binary
// noise, checkerboards of 1 to 5 pixel cells and grids of 1 to 5 pixel
// lines, each holding the normal frame's tags, with each one's time and the
// tags it found.
//
//   detector_benchmark [--smoke] [--repeat N] [--width W] [--size WxH]... [--config NAME]...
//                      [--sharp | --clean | --blurred | --small-tags | --textured]
//                      [--frames N]
//                      [--save FIRST_FRAME.png] [--dump FILE] [--write DIR]
//
// --write DIR writes every frame of each size into DIR as a JPEG (quality 90,
// three channels, as a camera stores a grey scene: WxH-NNN.jpg) instead of
// timing the detectors, so that whole programs can be timed on them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "synth/scene.h"

namespace {

struct TrueTag {
  int id;
  cv::Point2d centre;
  cv::Point2d corners[4];
};

struct Frame {
  cv::Mat image;  // 8-bit BGR
  std::vector<TrueTag> tags;
};

// Where the diagonals of a quadrilateral meet: the image of a tag's centre
// in perspective, as our detector reports it.
cv::Point2d diagonalsMeet(const cv::Point2d* c) {
  const cv::Point2d u = c[2] - c[0], v = c[3] - c[1];
  const double den = u.x * v.y - u.y * v.x;
  const double t =
      std::fabs(den) < 1e-12 ? 0.5 : ((c[1].x - c[0].x) * v.y - (c[1].y - c[0].y) * v.x) / den;
  return c[0] + t * u;
}

// The textures of the adversarial set: content that outlines and
// thresholds at every pixel, as foliage, gravel or a fine fabric do.
enum class Texture { kNone, kNoise, kBinaryNoise, kChecker, kGrid };

struct TextureSpec {
  Texture kind = Texture::kNone;
  int cell = 1;  // pixels per checkerboard cell, or per line and per gap of a grid
  std::string name() const {
    switch (kind) {
      case Texture::kNoise:
        return "noise";
      case Texture::kBinaryNoise:
        return "binary noise";
      case Texture::kChecker:
        return "checkerboard " + std::to_string(cell) + " px";
      case Texture::kGrid:
        return "grid " + std::to_string(cell) + " px";
      default:
        return "normal";
    }
  }
};

// Fills grey with the texture: uniform noise of every level, noise of black
// and white pixels, a checkerboard of cell x cell pixels, or dark lines of
// cell pixels with light gaps of cell pixels both ways.
void fillTexture(const TextureSpec& texture, unsigned seed, cv::Mat& grey) {
  cv::RNG rng(seed);
  switch (texture.kind) {
    case Texture::kNoise:
      rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
      return;
    case Texture::kBinaryNoise:
      rng.fill(grey, cv::RNG::UNIFORM, 0, 2);
      grey *= 255;
      return;
    default:
      break;
  }
  const int c = std::max(texture.cell, 1);
  for (int y = 0; y < grey.rows; ++y) {
    uint8_t* row = grey.ptr<uint8_t>(y);
    for (int x = 0; x < grey.cols; ++x) {
      const bool dark = texture.kind == Texture::kChecker ? ((x / c + y / c) % 2 == 0)
                                                          : ((x / c) % 2 == 0 || (y / c) % 2 == 0);
      row[x] = dark ? 20 : 235;
    }
  }
}

// A reproducible scene: a shaded background with clutter (rectangles, discs,
// lines and text), tags pasted through random perspective warps, then blur
// and noise. With smallTags, every tag is 14 to 26 pixels across, whatever
// the size of the frame: the sizes that half resolution misses, amid the
// same clutter. With a texture, the background is that texture instead,
// without clutter, blur or noise (sharp texture is the hardest case).
Frame makeFrame(int width,
                int height,
                unsigned seed,
                bool smallTags,
                const TextureSpec& texture = TextureSpec()) {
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
  const bool textured = texture.kind != Texture::kNone;
  if (textured) fillTexture(texture, seed, grey);
  const double scale = width / 640.0;
  const int clutter = textured ? 0 : static_cast<int>(60 * scale * scale);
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
    const double side = smallTags ? uniform(14, 26) : std::min(slotW, slotH) * uniform(0.35, 0.8);
    const double cx = (slot % cols + 0.5) * slotW + uniform(-0.08, 0.08) * slotW;
    const double cy = (slot / cols + 0.5) * slotH + uniform(-0.08, 0.08) * slotH;
    // Marker with a white quiet zone of one cell (8 cells + 2), drawn at
    // about the resolution it is pasted at, so that its edges stay sharp.
    const int cell = std::max(20, static_cast<int>(side / 8));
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
    // The black square's outline runs half a pixel outside its first and
    // last pixels, whose centres are at whole numbers.
    const float lo = cell - 0.5f, hi = 9.f * cell - 0.5f;
    std::vector<cv::Point2f> points = {{5.f * cell, 5.f * cell},
                                       {lo, lo},
                                       {hi, lo},
                                       {hi, hi},
                                       {lo, hi}},
                             out;
    cv::perspectiveTransform(points, out, h);
    TrueTag tag{id, out[0], {}};
    for (int k = 0; k < 4; ++k) tag.corners[k] = out[k + 1];
    frame.tags.push_back(tag);
    id += 7;
  }
  if (textured) {
    cv::cvtColor(grey, frame.image, cv::COLOR_GRAY2BGR);
    return frame;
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

// Six markers of Tag36h11 in two rows, each tilted and turned at random, in
// front of a camera whose focal length grows with the image, so that every
// size shows the same scene. supersample 1 renders hard (aliased) edges.
Frame makeRendered(int width, int height, unsigned seed, int supersample, bool blurred) {
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  const april::tag::TagFamilyPtr family = april::tag::makeFamily(4);
  synth::Scene scene;
  const double f = 500.0 * width / 640;
  scene.camera = synth::Camera{f, f, width / 2.0, height / 2.0, 0, 0, 0, 0, 0, width, height};
  for (int i = 0; i < 6; ++i) {
    synth::Marker m;
    const int id = 7 * i + static_cast<int>(seed % 7);
    m.name = april::tag::markerName("Tag36h11", id);
    m.gridSize = family->gridSize;
    m.code = family->codes[id];
    m.halfSize = 0.08;
    cv::Matx33d tiltX, tiltY, turn, face;
    cv::Rodrigues(cv::Vec3d(uniform(-0.6, 0.6), 0, 0), tiltX);
    cv::Rodrigues(cv::Vec3d(0, uniform(-0.6, 0.6), 0), tiltY);
    cv::Rodrigues(cv::Vec3d(0, 0, uniform(-3.1, 3.1)), turn);
    cv::Rodrigues(cv::Vec3d(CV_PI, 0, 0), face);  // printed face towards the camera
    const cv::Vec3d at(-0.6 + 0.6 * (i % 3) + uniform(-0.1, 0.1),
                       -0.2 + 0.45 * (i / 3) + uniform(-0.05, 0.05), 1.6 + uniform(-0.2, 0.2));
    m.world_from_marker = synth::Pose::fromMatrix(tiltX * tiltY * turn * face, at);
    scene.markers.push_back(m);
  }
  const synth::Pose camera{{0, 0, 0}, {0, 0, 0}};
  synth::RenderOptions options;
  options.supersample = supersample;
  if (blurred) {
    options.blurSigma = 1.5;
    options.noiseSigma = 2;
    options.seed = seed;
  }
  Frame frame;
  frame.image = synth::renderView(scene, camera, options);
  for (const synth::Marker& m : scene.markers) {
    cv::Point2d c[4];
    if (!synth::projectCorners(scene, m, camera, c)) continue;
    TrueTag tag{std::atoi(m.name.c_str() + 9), diagonalsMeet(c), {}};
    for (int k = 0; k < 4; ++k) tag.corners[k] = c[k];
    frame.tags.push_back(tag);
  }
  return frame;
}

// The corners of one detection matched to a true tag: the squared distances
// to the true corners, summed, under the correspondence (any start, either
// way round) that makes them smallest.
double cornerSquares(const TrueTag& truth, const cv::Point2d* corners) {
  double best = 1e300;
  for (int start = 0; start < 4; ++start) {
    for (int step : {1, 3}) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) {
        const cv::Point2d d = corners[k] - truth.corners[(start + step * k) % 4];
        sum += d.dot(d);
      }
      best = std::min(best, sum);
    }
  }
  return best;
}

// Processor time of the calling thread. Everything runs on one thread, so on
// an idle machine this is the wall time; on a shared one it leaves out the
// time other processes took.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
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
  double cornerSquareSum = 0;  // over the corners of the true tags found
  april::tag::StageTimes stages;
  double cornerRms() const { return trueFound ? std::sqrt(cornerSquareSum / (4 * trueFound)) : 0; }
};

enum Config {
  kClassic,
  kClassicDecimate,
  kFast,
  kFull,
  kFocus,
  kAuto,
  kContour,
  kOpenCv,
  kConfigs
};
const char* const kConfigNames[kConfigs] = {
    "classic", "classic+segDecimate", "fast", "full", "focus", "auto", "contour", "opencv-aruco"};

void configure(april::tag::TagDetector& detector, int config) {
  using april::tag::DetectorMode;
  detector.segDecimate = config == kClassicDecimate;
  applyDetectorMode(config == kFast      ? DetectorMode::Fast
                    : config == kFull    ? DetectorMode::Full
                    : config == kFocus   ? DetectorMode::Focus
                    : config == kAuto    ? DetectorMode::Auto
                    : config == kContour ? DetectorMode::Contour
                                         : DetectorMode::Classic,
                    detector);
}

// Runs one configuration on the frames. Each frame runs `repeat` times and
// its fastest run (in thread processor time) counts, since on a shared
// machine slower runs measure the neighbours; the result is the mean over
// the frames of those fastest runs, and of their stage times.
Result runConfig(int config, const std::vector<Frame>& frames, int repeat) {
  Result result;
  std::vector<april::tag::TagFamilyPtr> families;
  april::tag::TagFamilyFactory::create("4", families);
  april::tag::TagDetector detector(families);
  configure(detector, config);
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  const auto parameters = cv::aruco::DetectorParameters::create();
  auto& sum = result.stages;
  for (const Frame& frame : frames) {
    double best = 1e300;
    april::tag::StageTimes bestStages;
    for (int r = 0; r < repeat; ++r) {
      std::vector<int> ids;
      std::vector<std::array<cv::Point2d, 4>> corners;
      april::tag::StageTimes stages;
      const double start = threadCpuMs();
      if (config != kOpenCv) {
        std::vector<april::tag::DetectedTag> tags;
        detector.process(frame.image, tags, &stages);
        for (const auto& t : tags) {
          ids.push_back(t.id);
          corners.push_back(t.corners);
        }
      } else {
        std::vector<std::vector<cv::Point2f>> found;
        cv::aruco::detectMarkers(frame.image, dictionary, found, ids, parameters);
        for (const auto& c : found) corners.push_back({c[0], c[1], c[2], c[3]});
      }
      const double ms = threadCpuMs() - start;
      if (ms < best) {
        best = ms;
        bestStages = stages;
      }
      if (r > 0) continue;
      result.detections += static_cast<int>(ids.size());
      // A true tag counts as found when a detection of its id has its centre
      // (where the diagonals meet, for both detectors) within 4 pixels.
      for (const TrueTag& t : frame.tags) {
        for (size_t k = 0; k < ids.size(); ++k) {
          if (ids[k] != t.id || cv::norm(diagonalsMeet(corners[k].data()) - t.centre) >= 4) {
            continue;
          }
          ++result.trueFound;
          result.cornerSquareSum += cornerSquares(t, corners[k].data());
          break;
        }
      }
    }
    result.ms += best / frames.size();
    const double f = 1.0 / frames.size();
    sum.prepare += bestStages.prepare * f;
    sum.gradient += bestStages.gradient * f;
    sum.cluster += bestStages.cluster * f;
    sum.segment += bestStages.segment * f;
    sum.link += bestStages.link * f;
    sum.quad += bestStages.quad * f;
    sum.decode += bestStages.decode * f;
    sum.refine += bestStages.refine * f;
    sum.dedupe += bestStages.dedupe * f;
    sum.focus += bestStages.focus * f;
    sum.clusters += bestStages.clusters;
    sum.segments += bestStages.segments;
    sum.quads += bestStages.quads;
  }
  sum.clusters /= static_cast<int>(frames.size());
  sum.segments /= static_cast<int>(frames.size());
  sum.quads /= static_cast<int>(frames.size());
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

void dumpDetections(const std::string& path,
                    const std::vector<Frame>& frames,
                    const std::vector<int>& configs) {
  FILE* out = std::fopen(path.c_str(), "a");
  if (!out) return;
  std::vector<april::tag::TagFamilyPtr> families;
  april::tag::TagFamilyFactory::create("4", families);
  april::tag::TagDetector detector(families);
  for (const int config : configs) {
    if (config == kOpenCv) continue;
    configure(detector, config);
    for (const Frame& frame : frames) {
      std::vector<april::tag::DetectedTag> tags;
      april::tag::StageTimes stages;
      detector.process(frame.image, tags, &stages);
      std::fprintf(out, "frame %dx%d %s clusters %d segments %d quads %d\n", frame.image.cols,
                   frame.image.rows, kConfigNames[config], stages.clusters, stages.segments,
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

// Writes each frame as DIR/WxH-NNN.jpg; false, with a line that names the
// file, when one cannot be written.
bool writeFrames(const std::string& dir, const std::vector<Frame>& frames) {
  const std::vector<int> quality = {cv::IMWRITE_JPEG_QUALITY, 90};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/%dx%d-%03zu.jpg", frames[f].image.cols, frames[f].image.rows,
                  f);
    const std::string path = dir + name;
    if (!cv::imwrite(path, frames[f].image, quality)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

// The adversarial set: at each size a normal frame, then noise, binary
// noise, checkerboards and grids of 1 to 5 pixels, each with the tags of the
// normal frame pasted on it; one line per image and configuration, with the
// ratio of each configuration's time to the first one's (auto by default).
bool runTextured(const std::vector<cv::Size>& sizes,
                 const std::vector<int>& configs,
                 int repeat,
                 int onlyWidth,
                 bool smoke,
                 bool verbose) {
  std::vector<TextureSpec> textures = {
      {Texture::kNone, 1}, {Texture::kNoise, 1}, {Texture::kBinaryNoise, 1}};
  for (const Texture kind : {Texture::kChecker, Texture::kGrid}) {
    for (int cell = 1; cell <= 5; ++cell) textures.push_back({kind, cell});
  }
  if (smoke) textures = {{Texture::kNone, 1}, {Texture::kNoise, 1}, {Texture::kChecker, 2}};
  bool ok = true;
  for (const cv::Size& size : sizes) {
    if (onlyWidth && size.width != onlyWidth) continue;
    std::printf("\n%dx%d\n", size.width, size.height);
    for (const TextureSpec& texture : textures) {
      const std::vector<Frame> frames = {
          makeFrame(size.width, size.height, 1000u * size.width, false, texture)};
      std::printf("  %-16s", texture.name().c_str());
      double first = 0;
      for (const int config : configs) {
        Result r;
        long base = 0, peak = 0;
        if (!runIsolated(config, frames, repeat, r, base, peak)) {
          std::printf("  %s failed", kConfigNames[config]);
          ok = false;
          continue;
        }
        if (first <= 0) first = r.ms;
        std::printf("  %s %9.1f ms (x%.2f) found %2d/%zu", kConfigNames[config], r.ms,
                    first > 0 ? r.ms / first : 0.0, r.trueFound, frames[0].tags.size());
        if (verbose) {
          const auto& s = r.stages;
          std::printf(" [prepare %.1f cluster %.1f quad %.1f decode %.1f refine %.1f, quads %d]",
                      s.prepare, s.cluster, s.quad, s.decode, s.refine, s.quads);
        }
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  int repeat = 5;
  int framesPerSize = 4;
  int rendered = 0;  // 1 hard-edged renders, 3 anti-aliased ones
  bool blurred = false;
  bool smallTags = false;
  bool textured = false;
  bool stages = false;
  bool repeatGiven = false;
  std::string savePath;
  std::string dumpPath;
  std::string writeDir;
  int onlyWidth = 0;
  std::vector<cv::Size> customSizes;
  std::vector<int> configs;
  const char* const usage =
      "usage: detector_benchmark [--smoke] [--repeat N] [--width W] [--size WxH]... "
      "[--config NAME]... [--sharp | --clean | --blurred | --small-tags | --textured] [--frames N] "
      "[--save FIRST_FRAME.png] "
      "[--dump FILE] [--write DIR]\n";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--smoke")) {
      smoke = true;
    } else if (!std::strcmp(argv[i], "--sharp")) {
      rendered = 1;
    } else if (!std::strcmp(argv[i], "--clean")) {
      rendered = 3;
    } else if (!std::strcmp(argv[i], "--small-tags")) {
      smallTags = true;
    } else if (!std::strcmp(argv[i], "--stages")) {
      // With --textured, the time of each stage and the quads.
      stages = true;
    } else if (!std::strcmp(argv[i], "--textured")) {
      // The adversarial set: textures beside a normal frame of each size.
      textured = true;
    } else if (!std::strcmp(argv[i], "--blurred")) {
      rendered = 1;
      blurred = true;
    } else if (!std::strcmp(argv[i], "--save") && i + 1 < argc) {
      // Writes the first frame, to look at the scene.
      savePath = argv[++i];
    } else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) {
      // Writes every detection of each configuration bit for bit, to check
      // that a speed-up keeps the results.
      dumpPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--write") && i + 1 < argc) {
      writeDir = argv[++i];
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      // One frame size of your own, for example 6000x4000.
      int w = 0, h = 0;
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 16 || h < 16) {
        std::fprintf(stderr, "--size takes WIDTHxHEIGHT\n");
        return 2;
      }
      customSizes.emplace_back(w, h);
    } else if (!std::strcmp(argv[i], "--config") && i + 1 < argc) {
      // Only this configuration (repeatable).
      const std::string name = argv[++i];
      int found = -1;
      for (int c = 0; c < kConfigs; ++c) {
        if (name == kConfigNames[c]) found = c;
      }
      if (found < 0) {
        std::fprintf(stderr,
                     "--config takes one of classic, classic+segDecimate, fast, full, focus, auto, "
                     "contour, opencv-aruco\n");
        return 2;
      }
      configs.push_back(found);
    } else if (!std::strcmp(argv[i], "--width") && i + 1 < argc) {
      // Only the size of this width.
      onlyWidth = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
      repeatGiven = true;
    } else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      framesPerSize = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  cv::setNumThreads(1);
  std::vector<cv::Size> sizes = {{640, 480}, {1280, 720}, {1920, 1080}};
  if (rendered) {
    sizes = {{640, 480}, {1280, 960}, {2000, 1500}, {4000, 3000}, {6000, 4500}, {8000, 6000}};
  }
  if (textured) sizes = {{640, 480}, {1920, 1080}, {4000, 3000}};
  if (!customSizes.empty()) sizes = customSizes;
  if (configs.empty() && textured) configs = {kAuto, kContour};
  if (configs.empty()) {
    for (int c = 0; c < kConfigs; ++c) configs.push_back(c);
  }
  if (textured && !repeatGiven) repeat = 1;
  if (smoke) {
    sizes = {{320, 240}};
    framesPerSize = 1;
    repeat = 1;
  }
  if (textured) {
    std::printf("single thread, %d repeats, %ld cores online, textured images with tags\n", repeat,
                sysconf(_SC_NPROCESSORS_ONLN));
    return runTextured(sizes, configs, repeat, onlyWidth, smoke, stages) ? 0 : 1;
  }
  std::printf("single thread, %d frames per size, %d repeats, %ld cores online%s\n", framesPerSize,
              repeat, sysconf(_SC_NPROCESSORS_ONLN),
              smallTags       ? ", tags of 14 to 26 pixels"
              : blurred       ? ", rendered with hard edges, blurred and noisy"
              : rendered == 1 ? ", rendered with hard edges"
              : rendered == 3 ? ", rendered anti-aliased"
                              : "");
  bool ok = true;
  for (const cv::Size& size : sizes) {
    if (onlyWidth && size.width != onlyWidth) continue;
    std::vector<Frame> frames;
    int trueTags = 0;
    for (int f = 0; f < framesPerSize; ++f) {
      frames.push_back(rendered
                           ? makeRendered(size.width, size.height, 1 + f, rendered, blurred)
                           : makeFrame(size.width, size.height, 1000u * size.width + f, smallTags));
      trueTags += static_cast<int>(frames.back().tags.size());
    }
    if (!savePath.empty()) {
      cv::imwrite(savePath, frames[0].image);
      savePath.clear();
    }
    std::printf("\n%dx%d: %d true tags in %d frames\n", size.width, size.height, trueTags,
                framesPerSize);
    if (!dumpPath.empty()) {
      dumpDetections(dumpPath, frames, configs);
      continue;
    }
    if (!writeDir.empty()) {
      if (!writeFrames(writeDir, frames)) return 1;
      continue;
    }
    Result results[kConfigs];
    bool ran[kConfigs] = {};
    for (const int config : configs) {
      long base = 0, peak = 0;
      if (!runIsolated(config, frames, repeat, results[config], base, peak)) {
        std::printf("  %-19s failed\n", kConfigNames[config]);
        ok = false;
        continue;
      }
      ran[config] = true;
      const Result& r = results[config];
      const double bytesPerPixel = (peak - base) * 1024.0 / size.area();
      std::printf(
          "  %-19s %8.2f ms/frame  detections %3d  true found %3d/%d  corner RMS %.3f px"
          "  peak %6.1f MB (+%.0f B/pixel over %.1f MB)\n",
          kConfigNames[config], r.ms, r.detections, r.trueFound, trueTags, r.cornerRms(),
          peak / 1024.0, bytesPerPixel, base / 1024.0);
      if (config != kOpenCv) {
        const auto& s = r.stages;
        std::printf(
            "    stages ms: prepare %.2f gradient %.2f cluster %.2f segment %.2f link %.2f"
            " quad %.2f decode %.2f refine %.2f dedupe %.3f focus %.2f  (clusters %d segments %d"
            " quads %d)\n",
            s.prepare, s.gradient, s.cluster, s.segment, s.link, s.quad, s.decode, s.refine,
            s.dedupe, s.focus, s.clusters, s.segments, s.quads);
      }
    }
    if (ran[kOpenCv] && results[kOpenCv].ms > 0) {
      std::printf("  ratio ours/opencv:");
      for (const int config : configs) {
        if (config == kOpenCv || !ran[config]) continue;
        std::printf(" %s %.2f", kConfigNames[config], results[config].ms / results[kOpenCv].ms);
      }
      std::printf("\n");
    }
  }
  return ok ? 0 : 1;
}
