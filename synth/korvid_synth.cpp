// korvid-synth: renders AprilTag scenes with known marker and camera poses.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>
#include <new>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>

#include "base/cli.h"
#include "base/input_file.h"
#include "base/run_paths.h"
#include "detector/tag_family.h"
#include "synth/scene.h"

namespace {

// The parser prints this, and its first line begins with "usage: korvid-synth ", the prefix the
// help test checks.
const char kUsage[] =
    "usage: korvid-synth room OUT_DIR [options]\n"
    "       korvid-synth render SCENE_FILE OUT_DIR [options]";

const char kDescription[] =
    "Renders AprilTag scenes from known marker and camera poses with korvid's\n"
    "camera model (fx fy cx cy k1 k2), anti-aliased, with optional blur and noise.\n"
    "Writes one image per view (v0.png, v1.png, ...), images.txt (a list file for\n"
    "korvid's list:// input), scene.txt, the true poses (marker -> world,\n"
    "camera -> world; rotation vector then translation), and korvid.ini, a\n"
    "configuration with the scene's camera, families and marker size that maps\n"
    "the images into map.txt when korvid runs in OUT_DIR (a korvid.ini that is\n"
    "there already is left as it is).\n"
    "\n"
    "  room     a square room with markers on its four walls, seen by a camera\n"
    "           that turns round once in the middle\n"
    "  render   the scene described by SCENE_FILE (the format of scene.txt)";

const char kFooter[] =
    "Progress goes to standard error every few seconds. Exit status: 0 written,\n"
    "2 a command line that cannot be used, a scene that cannot be read (a view\n"
    "name must be a plain file name), files of the run that clash (the scene file\n"
    "among them) or a file that cannot be written.";

// This prints one line to stderr with the "[korvid-synth error] " prefix the tests match and
// returns 2, so callers can write `return fail(...)`. std::endl flushes the line at once.
int fail(const std::string& text) {
  std::cerr << "[korvid-synth error] " << kpath::printable(text) << std::endl;
  return 2;
}

// The digit of tagfamiliesID that names a family, -1 for none.
int familyDigit(const std::string& familyName) {
  // The loop tries the ids 0 to 4 that --family accepts. makeFamily's result is checked before
  // use, so an id without a family is passed over.
  for (int id = 0; id <= 4; ++id) {
    const auto family = april::tag::makeFamily(id);
    if (family && family->familyName() == familyName) return id;
  }
  return -1;
}

// Writes OUT_DIR/korvid.ini for the live mode over the rendered photos,
// unless the folder holds one already: that may be the user's own.
void writeConfiguration(const std::string& outDir,
                        const synth::Scene& scene,
                        const std::string& format) {
  // With an error_code, exists does not throw. If the check fails, it returns false and the file
  // is written anyway.
  const std::string path = outDir + "/korvid.ini";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::cerr << "[korvid-synth] " << path << " is there already and is left as it is" << std::endl;
    return;
  }
  // This collects distinct family digits in the order they are first met. For example, markers
  // Tag36h11.0, Tag36h11.1 and Tag16h5.3 give "40".
  std::string families;
  std::set<std::string> unknown;
  for (const synth::Marker& m : scene.markers) {
    // The family is the text before the first '.'. A name with no '.' is taken whole, since
    // substr(0, npos) keeps all of it.
    const std::string family = m.name.substr(0, m.name.find('.'));
    const int digit = familyDigit(family);
    if (digit < 0) {
      unknown.insert(family);
    } else if (families.find(static_cast<char>('0' + digit)) == std::string::npos) {
      families += static_cast<char>('0' + digit);
    }
  }
  // The set warns once for each unknown family, in sorted order.
  for (const std::string& family : unknown) {
    std::cerr << "[korvid-synth warn] markers of family " << family
              << " cannot be detected by korvid" << std::endl;
  }
  std::ofstream ini(path);
  // The classic locale keeps '.' as the decimal point, whatever the global locale is.
  ini.imbue(std::locale::classic());
  // Fifteen digits give back the decimal text the values came from.
  ini.precision(15);
  ini << "# written by korvid-synth: maps the images of this folder into map.txt when korvid\n"
         "# runs here\n"
      << "input=photo://./*." << format << "\noutput=map.txt\n";
  // A scene with no detectable family gets no tagfamiliesID line at all.
  if (!families.empty()) ini << "tagfamiliesID=" << families << "\n";
  const synth::Camera& camera = scene.camera;
  ini << "fx=" << camera.fx << "\nfy=" << camera.fy << "\ncx=" << camera.cx << "\ncy=" << camera.cy
      << "\n";
  // Distortion is written only when it is non-zero, so a default room's file has no k1 or k2
  // lines.
  if (camera.k1 != 0 || camera.k2 != 0) ini << "k1=" << camera.k1 << "\nk2=" << camera.k2 << "\n";
  if (!scene.markers.empty()) {
    const synth::Marker& first = scene.markers.front();
    ini << "marker_half_size=" << first.halfSize << "\n";
    for (const synth::Marker& m : scene.markers) {
      // Sizes are compared against the first marker, and the warning is printed once at most
      // because of the break.
      if (m.halfSize != first.halfSize) {
        std::cerr << "[korvid-synth warn] the markers have several sizes: marker_half_size in "
                  << path << " is that of " << first.name << std::endl;
        break;
      }
    }
  }
  // Closing flushes the stream, so a failed write shows in the check below. Such a failure only
  // prints an error: main still returns 0, since the images are already written.
  ini.close();
  if (!ini) {
    std::cerr << "[korvid-synth error] cannot write " << path << std::endl;
    return;
  }
  // This goes to stdout, where the configuration test looks for "out/korvid.ini written".
  std::cout << "[korvid-synth] " << path << " written: korvid run in " << outDir
            << " maps the images" << std::endl;
}

}  // namespace

// Steps run in this order: parse, resolve camera defaults, build or read the scene, check every
// output path, render and list the views, write scene.txt, and last korvid.ini. Every refusal
// returns 2 before the step it guards.
int main(int argc, char** argv) {
  kcli::Parser parser("korvid-synth", kUsage, kDescription, kFooter);
  // NaN marks fy, cx and cy as not given. They are resolved only after --size is known.
  const double kUnset = std::numeric_limits<double>::quiet_NaN();
  int family = 4, perWall = 4, views = 24, supersample = 3, quality = 90;
  double halfSize = 0.1, fx = 500, fy = kUnset, cx = kUnset, cy = kUnset, k1 = 0, k2 = 0, blur = 0,
         noise = 0;
  unsigned long long seed = 1, shuffleSeed = 0;
  std::string size, format = "png", sceneFile, outDir;
  bool quiet = false, noIni = false;
  const kcli::Range positive = kcli::Range::positive(), any = kcli::Range::any();
  // With fallthrough, options not known to the subcommand go to the parent app, so "room out
  // --views 2" is accepted.
  parser.app.fallthrough();
  // Exactly one of room or render must be given.
  parser.app.require_subcommand(1);
  CLI::App* room = parser.app.add_subcommand("room", "render a room");
  room->add_option("OUT_DIR", outDir, "the folder to write")->required()->type_name("");
  CLI::App* render = parser.app.add_subcommand("render", "render a scene file");
  render->add_option("SCENE_FILE", sceneFile, "the scene to render")->required()->type_name("");
  render->add_option("OUT_DIR", outDir, "the folder to write")->required()->type_name("");
  parser.whole("--family", family, 0, 4,
               "tag family of the room: 0 Tag16h5 ... 4 Tag36h11 (default 4)", "ID");
  parser.whole("--per-wall", perWall, 1, 50, "markers per wall (default 4)");
  parser.whole("--views", views, 1, 10000, "views of the room (default 24)");
  parser.number("--half-size", halfSize, positive,
                "half the side of a marker's black square (default 0.1)", "S");
  parser.text("--size", size, "image size of the room's camera (default 640x480)", "WxH");
  parser.number("--fx", fx, positive, "room camera (default 500)", "F");
  parser.number("--fy", fy, positive, "(default: fx)", "F");
  parser.number("--cx", cx, any, "(default: the image centre)", "C");
  parser.number("--cy", cy, any, "(default: the image centre)", "C");
  parser.number("--k1", k1, any, "radial distortion (default 0)", "K");
  parser.number("--k2", k2, any, "(default 0)", "K");
  parser.whole("--supersample", supersample, 1, 16, "samples per pixel side (default 3)");
  parser.number("--blur", blur, kcli::Range{0, false, synth::kMaxBlurSigma},
                "Gaussian blur in pixels (default 0)", "SIGMA");
  parser.number("--noise", noise, kcli::Range::nonNegative(),
                "Gaussian noise in grey levels (default 0)", "SIGMA");
  parser.whole("--seed", seed, 0, 1000000000000000LL, "noise seed (default 1)");
  parser.text("--format", format, "png or jpg (default png)", "EXT")
      ->check(CLI::IsMember({"png", "jpg"}));
  parser.whole("--quality", quality, 0, 100, "JPEG quality (default 90)", "Q");
  // The Option pointer is kept because `*shuffle` tests whether --shuffle was given at all. A seed
  // of 0 therefore still shuffles.
  CLI::Option* shuffle = parser.whole(
      "--shuffle", shuffleSeed, 0, 1000000000000000LL,
      "write the photos in an order shuffled by seed S, named s<position>-<view> (s07-v17.png) "
      "so that a folder sorts in that order too; images.txt follows it, scene.txt keeps the "
      "views in their own order and names the view of each photo",
      "S");
  parser.app.add_flag("--no-ini", noIni, "write no korvid.ini");
  parser.app.add_flag("-q,--quiet", quiet, "no progress lines");
  // parse returns an exit status when the run must end now, as after --help, --version or a
  // command-line error.
  if (const auto status = parser.parse(argc, argv)) return *status;

  // Width and height feed the room's camera and the cx/cy defaults. A render takes its camera from
  // the scene file.
  int width = 640, height = 480;
  if (!size.empty()) {
    char x = 0;
    std::istringstream is(size);
    // This reads a number, one character and a number, with only whitespace after them. "640x480"
    // passes, while "640X480" and "640x480x2" are refused.
    if (!(is >> width >> x >> height) || x != 'x' || !(is >> std::ws).eof() || width <= 0 ||
        height <= 0 || width > 20000 || height > 20000) {
      return parser.error("--size: \"" + size +
                          "\" is no image size; expected WxH, each from 1 to 20000");
    }
    // The pixel count is computed as long long before the comparison. A size of 20000x20000 gives
    // 400000000 pixels, more than the 67108864 limit, so it is refused.
    if (static_cast<long long>(width) * height > synth::kMaxRenderPixels) {
      return parser.error("--size: \"" + size + "\" is larger than " +
                          std::to_string(synth::kMaxRenderPixels) +
                          " pixels, the most that is rendered");
    }
  }
  if (std::isnan(fy)) fy = fx;
  // With the default 640x480, this gives cx=320 and cy=240. The configuration test's 480x360 gives
  // 240 and 180.
  if (std::isnan(cx)) cx = width / 2.0;
  if (std::isnan(cy)) cy = height / 2.0;

  synth::Scene scene;
  if (room->parsed()) {
    const auto fam = april::tag::makeFamily(family);
    if (!fam) return fail("unknown family id");
    synth::Camera camera;
    camera.fx = fx;
    camera.fy = fy;
    camera.cx = cx;
    camera.cy = cy;
    camera.k1 = k1;
    camera.k2 = k2;
    camera.width = width;
    camera.height = height;
    scene = synth::makeRoom(fam->familyName(), fam->codes, fam->gridSize, perWall, views, halfSize,
                            camera);
  } else {
    // A scene is a few kilobytes; a pipe is not waited on.
    constexpr std::uintmax_t kMaxSceneBytes = std::uintmax_t{64} << 20;
    kfile::InputFile in;
    const kfile::InputProblem problem = in.open(sceneFile, kMaxSceneBytes);
    // A file that cannot be opened gets its own message. Other problems, such as one past the size
    // limit, are described by describe.
    if (problem == kfile::InputProblem::kCannotOpen) {
      return fail("cannot open scene file: " + sceneFile);
    }
    if (problem != kfile::InputProblem::kNone) {
      return fail(kfile::describe(problem, sceneFile, "scene file", kMaxSceneBytes));
    }
    std::string error;
    if (!synth::readScene(in.stream(), &scene, &error)) return fail(sceneFile + ": " + error);
  }

  std::error_code ec;
  // A folder that exists already is no error for create_directories.
  std::filesystem::create_directories(outDir, ec);
  if (ec) return fail("cannot create folder " + outDir + ": " + ec.message());
  const int viewCount = static_cast<int>(scene.views.size());
  std::vector<int> order(static_cast<std::size_t>(viewCount));
  std::iota(order.begin(), order.end(), 0);
  // The identity order is replaced by the seed's permutation of the view indices.
  if (*shuffle) order = synth::shuffledOrder(viewCount, static_cast<std::uint64_t>(shuffleSeed));
  // Positions padded to one width, so that the names sort as the list runs.
  const std::size_t digits = std::to_string(std::max(viewCount - 1, 0)).size();
  std::vector<std::string> names;
  for (const int i : order) {
    std::string name = scene.views[i].first + "." + format;
    if (*shuffle) {
      const std::string position = std::to_string(names.size());
      // Position 7 of view v17 gives "s07-v17.png" when the width is 2.
      name = "s" + std::string(digits - position.size(), '0') + position + "-" + name;
    }
    names.push_back(name);
  }
  // Before the first image: nothing written may be the scene file or
  // another file of the run (two views of one name).
  {
    std::vector<kpath::NamedPath> written = {{"images.txt", outDir + "/images.txt"},
                                             {"scene.txt", outDir + "/scene.txt"}};
    // korvid.ini joins the list only when it will be written. A file that exists already is left
    // alone and cannot clash.
    if (!noIni && !std::filesystem::exists(outDir + "/korvid.ini", ec)) {
      written.push_back({"korvid.ini", outDir + "/korvid.ini"});
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
      // Each view is labelled "view NAME", so a clash names the views involved, as in the message
      // for two views named v0.
      written.push_back({"view " + scene.views[order[k]].first, outDir + "/" + names[k]});
    }
    const std::vector<std::string> problems =
        kpath::pathProblems(written, {{"SCENE_FILE", sceneFile}});
    // Every problem is printed on its own line, and the last one also supplies the return status
    // 2.
    for (std::size_t i = 0; i + 1 < problems.size(); ++i) fail(problems[i]);
    if (!problems.empty()) return fail(problems.back());
  }
  synth::RenderOptions options;
  options.supersample = supersample;
  options.blurSigma = blur;
  options.noiseSigma = noise;
  // The list is opened before rendering and grows one name per image written. A failure midway
  // leaves it listing only the images that exist.
  std::ofstream list(outDir + "/images.txt");
  if (!list) return fail("cannot write " + outDir + "/images.txt");
  list << "# rendered by korvid-synth; true poses in scene.txt\n";
  std::vector<int> params;
  // JPEG quality is passed only for jpg. png is written with empty parameters.
  if (format == "jpg") params = {cv::IMWRITE_JPEG_QUALITY, quality};
  // Views are written in `order`, so `written` is both the count so far and the index into names.
  std::size_t written = 0;
  // A large set takes minutes: say how far it is after the first view and
  // then every few seconds.
  const auto start = std::chrono::steady_clock::now();
  // The first report is due at once, so one line follows the first view.
  auto nextReport = start;
  for (const int i : order) {
    // A view's noise stays the same wherever the shuffle puts it.
    options.seed = static_cast<std::uint64_t>(seed) + static_cast<std::uint64_t>(i);
    cv::Mat image;
    // Running out of memory and OpenCV errors both end the run with status 2 and name the view.
    try {
      image = synth::renderView(scene, scene.views[i].second, options);
    } catch (const std::bad_alloc&) {
      return fail("not enough memory to render view " + scene.views[i].first);
    } catch (const cv::Exception& e) {
      return fail("cannot render view " + scene.views[i].first + ": " + e.err);
    }
    const std::string& name = names[written];
    if (!cv::imwrite(outDir + "/" + name, image, params)) {
      return fail("cannot write " + outDir + "/" + name);
    }
    list << name << '\n';
    ++written;
    const auto now = std::chrono::steady_clock::now();
    // No line is printed after the last view, because the stdout summary covers it. A 3-view run
    // reports "1 of 3".
    if (!quiet && now >= nextReport && written < order.size()) {
      nextReport = now + std::chrono::seconds(3);
      std::ostringstream line;
      // The classic locale and 3 significant digits give the elapsed seconds a fixed form.
      line.imbue(std::locale::classic());
      line.precision(3);
      line << "[korvid-synth] " << written << " of " << viewCount << " views rendered, "
           << std::chrono::duration<double>(now - start).count() << " s";
      std::cerr << line.str() << std::endl;
    }
  }
  // scene.txt is written only after every image has been rendered and written.
  std::ofstream truth(outDir + "/scene.txt");
  synth::writeScene(truth, scene);
  if (*shuffle) {
    // Each following line pairs a photo with its view, such as "# s07-v17.png v17".
    truth << "# the photos in the order of --shuffle " << shuffleSeed
          << ", each with the view it shows\n";
    for (std::size_t k = 0; k < names.size(); ++k) {
      truth << "# " << names[k] << ' ' << scene.views[order[k]].first << '\n';
    }
  }
  // Both streams are checked together. A failed write of either one ends the run with status 2
  // before the configuration is written.
  if (!truth || !list) return fail("cannot write the scene or list file in " + outDir);
  std::cout << "[korvid-synth] " << scene.views.size() << " views of " << scene.markers.size()
            << " markers written to " << outDir << std::endl;
  // The configuration comes last, and only for a run that wrote every image, the list and the
  // scene.
  if (!noIni) writeConfiguration(outDir, scene, format);
  return 0;
}
