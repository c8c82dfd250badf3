// How korvid-detect's frame file mode scales with its threads: a set of large
// rendered photos (a room of Tag36h11 markers, JPEG, with blur and noise) is
// turned into a frame file at -j 1, 2, ... up to the cores, each run timed
// by the wall clock (best of the repeats), and every run must write the same
// file. The thread counts take turns within each repeat.
//
//   detect_benchmark [--photos N] [--size WxH] [--repeat R] [--max-jobs J]
//                    [--keep DIR] [--smoke]
//
// Default: 16 photos of 4000x3000 (12 megapixels), 3 repeats. --keep renders
// into DIR (and reuses the photos it finds there). korvid-detect is the one
// built beside this program. --smoke: two small photos, one repeat, as a
// check that the benchmark runs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cli.h"
#include "detector/tag_family.h"
#include "synth/scene.h"
#include "testing/subprocess.h"

namespace {

namespace fs = std::filesystem;

// Processor seconds (user and system) of the children that have ended.
double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The folder of this program, where korvid-detect is built too.
std::string ownFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 16, repeat = 3, maxJobs = 0;
  std::string size = "4000x3000", keep;
  bool smoke = false;
  kcli::Parser parser("detect_benchmark", "usage: detect_benchmark [options]",
                      "Times korvid-detect --frames on large rendered photos at -j 1 up to the "
                      "cores.");
  parser.whole("--photos", photos, 1, 10000, "photos (default 16)");
  parser.text("--size", size, "photo size (default 4000x3000)", "WxH");
  parser.whole("--repeat", repeat, 1, 100, "runs of each thread count; the best counts");
  parser.whole("--max-jobs", maxJobs, 1, 4096, "most threads (default: the cores)");
  parser.text("--keep", keep, "render into DIR and reuse the photos found there", "DIR");
  parser.app.add_flag("--smoke", smoke, "two small photos, one repeat");
  if (const auto status = parser.parse(argc, argv)) return *status;
  if (smoke) {
    photos = 2;
    size = "640x480";
    repeat = 1;
    maxJobs = 2;
  }
  int width = 0, height = 0;
  char x = 0;
  if (std::sscanf(size.c_str(), "%d%c%d", &width, &x, &height) != 3 || x != 'x' || width < 64 ||
      height < 48) {
    return parser.error("--size: \"" + size + "\" is no photo size");
  }
  const unsigned cores = std::thread::hardware_concurrency();
  if (maxJobs == 0) maxJobs = std::max(1u, cores);

  std::optional<korvid_testing::TempDir> temp;
  std::string dir = keep;
  if (dir.empty()) {
    temp.emplace();
    dir = temp->path();
  }
  fs::create_directories(dir);

  // The room's camera scaled to the photo size: the markers take the same
  // share of the picture as in a 640x480 view.
  const auto family = april::tag::makeFamily(4);
  synth::Camera camera;
  const double scale = width / 640.0;
  camera.fx = camera.fy = 500 * scale;
  camera.cx = width / 2.0;
  camera.cy = height / 2.0;
  camera.width = width;
  camera.height = height;
  const synth::Scene scene = synth::makeRoom(family->familyName(), family->codes, family->gridSize,
                                             9, photos, 0.1, camera);
  synth::RenderOptions render;
  render.supersample = 1;
  render.blurSigma = 0.8 * scale;
  render.noiseSigma = 1.5;
  std::ofstream list(dir + "/images.txt");
  const auto renderStart = std::chrono::steady_clock::now();
  int rendered = 0;
  for (int v = 0; v < photos; ++v) {
    const std::string name = "p" + std::to_string(1000 + v) + ".jpg";
    list << name << "\n";
    if (fs::exists(dir + "/" + name)) continue;
    render.seed = static_cast<std::uint64_t>(v) + 1;
    const cv::Mat image = synth::renderView(scene, scene.views[v].second, render);
    if (!cv::imwrite(dir + "/" + name, image, {cv::IMWRITE_JPEG_QUALITY, 92})) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
    ++rendered;
  }
  list.close();
  std::ofstream(dir + "/korvid.ini") << "tagfamiliesID=4\nfx=" << camera.fx << "\nfy=" << camera.fy
                                     << "\ncx=" << camera.cx << "\ncy=" << camera.cy << "\n";
  std::printf("%d photos of %dx%d in %s (%d rendered in %.1f s), %u cores, best of %d\n", photos,
              width, height, dir.c_str(), rendered,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - renderStart).count(),
              cores, repeat);
  std::printf("%6s %10s %10s %12s %9s %11s\n", "jobs", "wall s", "cpu s", "photos/s", "speed-up",
              "efficiency");

  const std::string tool = ownFolder() + "/korvid-detect";
  std::string reference;
  bool same = true;
  // The thread counts take turns within each repeat, so that a load that
  // comes and goes on a shared machine falls on all of them alike.
  std::vector<double> best(static_cast<std::size_t>(maxJobs) + 1, 1e300);
  std::vector<double> bestCpu(best.size(), 0);
  for (int r = 0; r < repeat; ++r) {
    for (int jobs = 1; jobs <= maxJobs; ++jobs) {
      const double cpuStart = childrenCpuSeconds();
      const std::string out = "frames-j" + std::to_string(jobs) + ".txt";
      const auto start = std::chrono::steady_clock::now();
      const korvid_testing::ProcessResult run = korvid_testing::runProcess(
          {tool, "--quiet", "--frames", out, "-j", std::to_string(jobs), "list://images.txt"}, dir,
          {});
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (run.status != 0) {
        std::fprintf(stderr, "%s -j %d ended with %d:\n%s", tool.c_str(), jobs, run.status,
                     run.err.c_str());
        return 1;
      }
      if (seconds < best[jobs]) {
        best[jobs] = seconds;
        bestCpu[jobs] = childrenCpuSeconds() - cpuStart;
      }
      const std::string written = korvid_testing::readWholeFile(dir + "/" + out);
      if (reference.empty()) reference = written;
      same = same && written == reference;
    }
  }
  for (int jobs = 1; jobs <= maxJobs; ++jobs) {
    const double speedUp = best[1] / best[jobs];
    std::printf("%6d %10.2f %10.2f %12.2f %9.2f %11.2f\n", jobs, best[jobs], bestCpu[jobs],
                photos / best[jobs], speedUp, speedUp / jobs);
  }
  std::printf("frame files %s\n", same ? "identical" : "DIFFER");
  return same ? 0 : 1;
}
