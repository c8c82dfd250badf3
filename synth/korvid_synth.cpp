// korvid-synth: renders AprilTag scenes with known marker and camera poses.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>

#include "detector/tag_family.h"
#include "synth/scene.h"

namespace {

const char kUsage[] =
    "usage: korvid-synth room OUT_DIR [options]\n"
    "       korvid-synth render SCENE_FILE OUT_DIR [options]\n"
    "\n"
    "Renders AprilTag scenes from known marker and camera poses with korvid's\n"
    "camera model (fx fy cx cy k1 k2), anti-aliased, with optional blur and noise.\n"
    "Writes one image per view (v0.png, v1.png, ...), images.txt (a list file for\n"
    "korvid's list:// input) and scene.txt, the true poses (marker -> world,\n"
    "camera -> world; rotation vector then translation).\n"
    "\n"
    "  room     a square room with markers on its four walls, seen by a camera\n"
    "           that turns round once in the middle\n"
    "  render   the scene described by SCENE_FILE (the format of scene.txt)\n"
    "\n"
    "options:\n"
    "  --family ID       tag family of the room: 0 Tag16h5 ... 4 Tag36h11 (default 4)\n"
    "  --per-wall N      markers per wall (default 4)\n"
    "  --views N         views of the room (default 24)\n"
    "  --half-size S     half the side of a marker's black square (default 0.1)\n"
    "  --size WxH        image size of the room's camera (default 640x480)\n"
    "  --fx F --fy F --cx C --cy C --k1 K --k2 K   room camera (default 500 500\n"
    "                    at the image centre, no distortion)\n"
    "  --supersample N   samples per pixel side (default 3)\n"
    "  --blur SIGMA      Gaussian blur in pixels (default 0)\n"
    "  --noise SIGMA     Gaussian noise in grey levels (default 0)\n"
    "  --seed N          noise seed (default 1)\n"
    "  --format EXT      png or jpg (default png)\n"
    "  --quality Q       JPEG quality (default 90)\n"
    "  --shuffle S       write the photos in an order shuffled by seed S, named\n"
    "                    s<position>-<view> (s07-v17.png) so that a folder sorts in\n"
    "                    that order too; images.txt follows it, scene.txt keeps the\n"
    "                    views in their own order and names the view of each photo\n";

int fail(const std::string& text) {
  std::cerr << "[korvid-synth error] " << text << std::endl;
  return 2;
}

bool toDouble(const std::string& s, double* v) {
  std::istringstream is(s);
  is.imbue(std::locale::classic());
  return static_cast<bool>(is >> *v) && is.eof();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("missing command; see korvid-synth --help");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  std::vector<std::string> positional;
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return fail("option " + a + " needs a value");
      opts[a.substr(2)] = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  auto number = [&](const std::string& key, double def, double* out) {
    *out = def;
    const auto it = opts.find(key);
    if (it == opts.end()) return true;
    const std::string value = it->second;  // erasing the entry frees its text
    opts.erase(it);
    return toDouble(value, out);
  };
  double family, perWall, views, halfSize, fx, fy, cx, cy, k1, k2, supersample, blur, noise, seed,
      quality;
  int width = 640, height = 480;
  if (opts.count("size")) {
    char x = 0;
    std::istringstream is(opts["size"]);
    if (!(is >> width >> x >> height) || x != 'x' || width <= 0 || height <= 0 || width > 20000 ||
        height > 20000) {
      return fail("bad --size " + opts["size"] + " (expected WxH)");
    }
    opts.erase("size");
  }
  const std::string format = opts.count("format") ? opts["format"] : "png";
  opts.erase("format");
  if (format != "png" && format != "jpg") return fail("bad --format " + format);
  bool ok = number("family", 4, &family) && number("per-wall", 4, &perWall) &&
            number("views", 24, &views) && number("half-size", 0.1, &halfSize) &&
            number("fx", 500, &fx) && number("fy", fx, &fy) && number("cx", width / 2.0, &cx) &&
            number("cy", height / 2.0, &cy) && number("k1", 0, &k1) && number("k2", 0, &k2) &&
            number("supersample", 3, &supersample) && number("blur", 0, &blur) &&
            number("noise", 0, &noise) && number("seed", 1, &seed) &&
            number("quality", 90, &quality);
  const bool shuffle = opts.count("shuffle") != 0;
  double shuffleSeed = 0;
  ok = ok && number("shuffle", 0, &shuffleSeed);
  if (!ok) return fail("an option value is not a number");
  if (shuffle &&
      !(shuffleSeed >= 0 && shuffleSeed <= 1e15 && shuffleSeed == std::floor(shuffleSeed))) {
    return fail("--shuffle takes a whole number from 0 to 1e15");
  }
  if (!opts.empty()) return fail("unknown option --" + opts.begin()->first);

  synth::Scene scene;
  std::string outDir;
  if (command == "room") {
    if (positional.size() != 1) return fail("room takes one OUT_DIR");
    outDir = positional[0];
    const auto fam = april::tag::makeFamily(static_cast<int>(family));
    if (!fam) return fail("unknown family id");
    if (perWall < 1 || perWall > 50 || views < 1 || views > 10000 || !(halfSize > 0)) {
      return fail("--per-wall, --views or --half-size out of range");
    }
    synth::Camera camera;
    camera.fx = fx;
    camera.fy = fy;
    camera.cx = cx;
    camera.cy = cy;
    camera.k1 = k1;
    camera.k2 = k2;
    camera.width = width;
    camera.height = height;
    scene = synth::makeRoom(fam->familyName(), fam->codes, fam->gridSize, static_cast<int>(perWall),
                            static_cast<int>(views), halfSize, camera);
  } else if (command == "render") {
    if (positional.size() != 2) return fail("render takes SCENE_FILE and OUT_DIR");
    std::ifstream in(positional[0]);
    if (!in) return fail("cannot open scene file: " + positional[0]);
    std::string error;
    if (!synth::readScene(in, &scene, &error)) return fail(positional[0] + ": " + error);
    outDir = positional[1];
  } else {
    return fail("unknown command " + command + "; see korvid-synth --help");
  }

  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (ec) return fail("cannot create folder " + outDir + ": " + ec.message());
  synth::RenderOptions options;
  options.supersample = static_cast<int>(supersample);
  options.blurSigma = blur;
  options.noiseSigma = noise;
  std::ofstream list(outDir + "/images.txt");
  if (!list) return fail("cannot write " + outDir + "/images.txt");
  list << "# rendered by korvid-synth; true poses in scene.txt\n";
  std::vector<int> params;
  if (format == "jpg") params = {cv::IMWRITE_JPEG_QUALITY, static_cast<int>(quality)};
  const int viewCount = static_cast<int>(scene.views.size());
  std::vector<int> order(static_cast<std::size_t>(viewCount));
  std::iota(order.begin(), order.end(), 0);
  if (shuffle) order = synth::shuffledOrder(viewCount, static_cast<std::uint64_t>(shuffleSeed));
  // Positions padded to one width, so that the names sort as the list runs.
  const std::size_t digits = std::to_string(std::max(viewCount - 1, 0)).size();
  std::vector<std::string> names;
  for (const int i : order) {
    // A view's noise stays the same wherever the shuffle puts it.
    options.seed = static_cast<std::uint64_t>(seed) + static_cast<std::uint64_t>(i);
    const cv::Mat image = synth::renderView(scene, scene.views[i].second, options);
    std::string name = scene.views[i].first + "." + format;
    if (shuffle) {
      const std::string position = std::to_string(names.size());
      name = "s" + std::string(digits - position.size(), '0') + position + "-" + name;
    }
    if (!cv::imwrite(outDir + "/" + name, image, params)) {
      return fail("cannot write " + outDir + "/" + name);
    }
    list << name << '\n';
    names.push_back(name);
  }
  std::ofstream truth(outDir + "/scene.txt");
  synth::writeScene(truth, scene);
  if (shuffle) {
    truth << "# the photos in the order of --shuffle " << static_cast<std::uint64_t>(shuffleSeed)
          << ", each with the view it shows\n";
    for (std::size_t k = 0; k < names.size(); ++k) {
      truth << "# " << names[k] << ' ' << scene.views[order[k]].first << '\n';
    }
  }
  if (!truth || !list) return fail("cannot write the scene or list file in " + outDir);
  std::cout << "[korvid-synth] " << scene.views.size() << " views of " << scene.markers.size()
            << " markers written to " << outDir << std::endl;
  return 0;
}
