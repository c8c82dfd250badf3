// Writes the frame file of a closed corridor with markers on both walls and a
// camera that walks round it once (see scenes/hall_scene.h), or of a
// corridor, stairwell or warehouse walked out and back
// (scenes/corridor_scene.h), with the true poses of markers and views, and
// optionally a korvid.ini that maps it in the batch mode.
//
//   korvid-make-hall [options] OUTPUT
//
// --help lists the options.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>

#include "base/cli.h"
#include "graph/frame_file.h"
#include "scenes/corridor_scene.h"
#include "scenes/hall_scene.h"

namespace {

const char kUsage[] = "usage: korvid-make-hall [options] OUTPUT";

const char kDescription[] =
    "Writes the frame file OUTPUT of a corridor round a block (or of another\n"
    "--shape), markers on both walls, a camera that walks round it once; or of a\n"
    "corridor, stairwell or warehouse aisles walked with the camera in them, out\n"
    "and back. Marker 0 is the world frame.";

const char kFooter[] =
    "Exit status: 0 written, 1 a file cannot be written, 2 a command line that\n"
    "cannot be used (two of its files in one place, or a folder that does not\n"
    "exist, included) or options that describe no hall.";

// Writes one line per name: the name, then the six values of the pose at the same index. The
// caller must pass at least as many poses as names. The result is read after close(), so a file
// that did not open, a failed write or a failed final flush all return false.
bool writePoses(const std::string& path,
                const std::vector<std::string>& names,
                const hall::PoseList& poses) {
  std::ofstream out(path);
  // The classic locale keeps '.' as the decimal point and drops digit grouping, whatever the
  // global locale is, so the file reads back the same anywhere.
  out.imbue(std::locale::classic());
  // 17 significant digits are enough for every double to read back to the identical value.
  out.precision(17);
  for (std::size_t i = 0; i < names.size(); ++i) {
    out << names[i];
    for (int k = 0; k < 6; ++k) out << ' ' << poses[i][k];
    out << '\n';
  }
  out.close();
  return static_cast<bool>(out);
}

// The frame file as korvid finds it when run in the folder of the
// configuration: its bare name when it lies there too.
std::string inputAsSeenFrom(const std::string& iniPath, const std::string& framePath) {
  namespace fs = std::filesystem;
  // One error code serves both absolute() calls, and the check comes after the second.
  std::error_code ec;
  const fs::path iniDir = fs::absolute(fs::path(iniPath), ec).parent_path();
  const fs::path frames = fs::absolute(fs::path(framePath), ec);
  // If a path cannot be made absolute, the frame path is written as it was given.
  if (ec) return framePath;
  // The directories are compared only after lexical normalisation, without resolving links. For
  // example, ini "out/korvid.ini" with frames "out/./f.txt" gives "f.txt", while frames
  // "data/f.txt" gives the normalised absolute path.
  if (frames.parent_path().lexically_normal() == iniDir.lexically_normal()) {
    return frames.filename().string();
  }
  return frames.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  // The values given on the command line; the others keep the defaults of
  // the shape (hall::corridorOptions for the corridors).
  hall::HallOptions given;
  // With no --shape or --gaze given, the defaults are rectangle and forward.
  std::string output, truth, views, ini, shape = "rectangle", gaze = "forward";
  // Pairs each option with a setter that copies its parsed value from `given` into the final
  // options. The shape-dependent defaults are only chosen after parsing, so the given values must
  // be laid over them afterwards.
  std::vector<std::pair<CLI::Option*, std::function<void(hall::HallOptions&)>>> set;
  // `field` is a pointer to a member of HallOptions, captured by value. `given` is captured by
  // reference, so the setter copies whatever the parser stored there.
  const auto keep = [&](CLI::Option* option, auto field) {
    set.emplace_back(option, [&given, field](hall::HallOptions& o) { o.*field = given.*field; });
  };
  using O = hall::HallOptions;

  kcli::Parser parser("korvid-make-hall", kUsage, kDescription, kFooter);
  const kcli::Range positive = kcli::Range::positive();
  parser.text("--shape", shape,
              "rectangle (default), out-and-back, figure-eight, two-loops; corridor, "
              "corridor-l, stairwell or aisles (see docs/tools.md)",
              "SHAPE");
  keep(parser.whole("--markers", given.markers, 1, 10000000,
                    "markers (default 60), Tag36h11.0 ...; of the corridors, with "
                    "--marker-spacing, their length"),
       &O::markers);
  keep(parser.whole("--frames", given.frames, 1, 10000000,
                    "camera positions along the walk (default 500; corridors 1200)"),
       &O::frames);
  keep(parser.number("--length", given.length, positive,
                     "long side of the corridor's centreline, with --depth (default: from "
                     "--perimeter); of the corridors, their length in all",
                     "M"),
       &O::length);
  keep(parser.number("--depth", given.depth, positive, "short side, with --length", "M"),
       &O::depth);
  keep(parser.number("--perimeter", given.perimeter, positive,
                     "centreline length, long side twice the short one (default: 0.5 per marker, "
                     "at least 21)",
                     "M"),
       &O::perimeter);
  keep(parser.number("--marker-spacing", given.markerSpacing, positive,
                     "walk per marker when no size is given (default 0.5; corridors: 1, the "
                     "distance between markers along the corridor)",
                     "M"),
       &O::markerSpacing);
  keep(parser.number("--width", given.width, positive,
                     "corridor width, wall to wall (default 2.5; corridors 2.4)", "M"),
       &O::width);
  keep(parser.number("--noise", given.pixelNoise, kcli::Range::nonNegative(),
                     "corner noise sigma in pixels (default 0.3; corridors 0.5)", "PX"),
       &O::pixelNoise);
  keep(parser.whole("--seed", given.seed, 0, 4294967295LL, "random seed (default 1)", "S"),
       &O::seed);
  // The camera options are not registered with keep(): the whole camera is copied from `given`
  // below, so its defaults are the same for every shape.
  parser.number("--fx", given.camera.fx, positive,
                "camera (default 500 500 320 240; image 2cx x 2cy)", "F");
  parser.number("--fy", given.camera.fy, positive, "", "F");
  parser.number("--cx", given.camera.cx, positive, "", "C");
  parser.number("--cy", given.camera.cy, positive, "", "C");
  keep(parser.number("--marker-half-size", given.marker_half_size, positive,
                     "half the side of a marker (default 0.1)", "S"),
       &O::marker_half_size);
  keep(parser.number("--max-distance", given.maxDistance, positive,
                     "farthest marker a frame sees (default 6)", "M"),
       &O::maxDistance);
  keep(parser.number("--min-side", given.minSidePixels, kcli::Range::nonNegative(),
                     "shortest side of a marker a frame sees (default 8)", "PX"),
       &O::minSidePixels);
  keep(parser.whole("--min-per-frame", given.minPerFrame, 1, 1000,
                    "fewest markers a frame sees (default 2; corridors 1)", "N"),
       &O::minPerFrame);
  keep(parser.whole("--max-per-frame", given.maxPerFrame, 1, 1000,
                    "most markers a frame sees, the nearest (default 5; corridors 3)", "N"),
       &O::maxPerFrame);
  keep(parser.number("--look", given.lookDeg, kcli::Range{-180, false, 180},
                     "where the camera looks, degrees left of ahead (default 0; 90: the left wall)",
                     "DEG"),
       &O::lookDeg);
  parser.text("--gaze", gaze,
              "forward (default), sideways (90 degrees left of ahead) or sweeping (left and "
              "right of ahead; the corridors' default)",
              "GAZE");
  keep(parser.number("--sweep", given.sweepDeg, kcli::Range{0, false, 90},
                     "how far a sweeping gaze turns either way (default 35)", "DEG"),
       &O::sweepDeg);
  keep(parser.number("--sweep-period", given.sweepPeriod, positive,
                     "walk per left-right swing of a sweeping gaze (default 4)", "M"),
       &O::sweepPeriod);
  keep(parser.number("--floor-height", given.floorHeight, positive,
                     "stairwell: floor to floor (default 3)", "M"),
       &O::floorHeight);
  keep(parser.whole("--aisles", given.aisles, 1, 1000, "aisles: how many (default 4)", "N"),
       &O::aisles);
  keep(parser.number("--shelf-depth", given.shelfDepth, positive,
                     "aisles: depth of the shelves between them (default 1.2)", "M"),
       &O::shelfDepth);
  parser.text("--truth", truth, "true marker poses, \"name w0 w1 w2 t0 t1 t2\" (world_from_marker)",
              "FILE");
  parser.text("--views", views, "true camera poses, \"v<k> w0 w1 w2 t0 t1 t2\" (world_from_camera)",
              "FILE");
  parser.text("--ini", ini, "a korvid configuration that maps OUTPUT into map.txt beside FILE",
              "FILE");
  parser.text("OUTPUT", output, "the frame file to write", "")->required();
  // A returned status means parsing has ended the run, for example after --help or a parse error,
  // and it becomes the exit status.
  if (const auto status = parser.parse(argc, argv)) return *status;
  hall::HallShape hallShape = hall::HallShape::Rectangle;
  if (!hall::parseHallShape(shape, hallShape)) {
    return parser.error(
        "--shape must be rectangle, out-and-back, figure-eight, two-loops, corridor, corridor-l, "
        "stairwell or aisles");
  }
  const bool corridor = hall::isCorridorShape(hallShape);
  // Corridor shapes start from hall::corridorOptions, the rest from HallOptions' defaults. Only
  // the options actually present on the command line replace these values.
  hall::HallOptions options = corridor ? hall::corridorOptions(hallShape) : hall::HallOptions();
  options.shape = hallShape;
  options.camera = given.camera;
  // count() > 0 tells a given option from one left at its default. This means a value given equal
  // to the default still overrides the shape's own default.
  for (const auto& [option, copy] : set) {
    if (option->count() > 0) copy(options);
  }
  // This check relies on depth staying at or below zero unless given, because given values must be
  // positive.
  if (corridor && options.depth > 0) {
    return parser.error("--depth is the rectangle's only; a corridor takes --length alone");
  }
  // A rectangle needs both sides or neither. "--length 20" alone is refused here, whereas neither
  // side given leaves the size to the perimeter or marker count.
  if (!corridor && (options.length > 0) != (options.depth > 0)) {
    return parser.error("--length and --depth go together");
  }
  // The gaze is parsed only when the option was given. Otherwise options.gaze keeps the shape's
  // default, such as the corridors' sweeping gaze.
  if (parser.app.count("--gaze") > 0 && !hall::parseGaze(gaze, options.gaze)) {
    return parser.error("--gaze must be forward, sideways or sweeping");
  }
  // This runs before any file is written, so a refused command line leaves nothing behind. Per the
  // footer, it refuses two files in one place or a missing folder.
  if (const auto status = parser.refusePaths(
          {{"OUTPUT", output}, {"--truth", truth}, {"--views", views}, {"--ini", ini}}, {})) {
    return *status;
  }

  hall::HallScene scene;
  try {
    // Options that pass the parser but describe no hall make makeHallScene throw. The message is
    // reported as a command-line error rather than a write failure.
    scene = hall::makeHallScene(options);
  } catch (const std::exception& e) {
    return parser.error(e.what());
  }

  // Checking the stream after close() also catches an open that failed or a flush that failed.
  std::ofstream out(output);
  writeFrames(out, scene.frames);
  out.close();
  if (!out) {
    std::cerr << "korvid-make-hall: cannot write " << kpath::printable(output) << "\n";
    return 1;
  }
  // An empty name means the option was not given. A failed write exits with 1, but OUTPUT has
  // already been written by then.
  if (!truth.empty() && !writePoses(truth, scene.markerNames, scene.world_from_marker)) {
    std::cerr << "korvid-make-hall: cannot write " << kpath::printable(truth) << "\n";
    return 1;
  }
  if (!views.empty()) {
    std::vector<std::string> names;
    // The names v0, v1, … follow frame order. This matches the "v<k>" format in the --views help.
    for (std::size_t k = 0; k < scene.frames.size(); ++k) names.push_back("v" + std::to_string(k));
    if (!writePoses(views, names, scene.world_from_camera)) {
      std::cerr << "korvid-make-hall: cannot write " << kpath::printable(views) << "\n";
      return 1;
    }
  }
  if (!ini.empty()) {
    std::ofstream cfg(ini);
    cfg.imbue(std::locale::classic());
    // Fifteen digits give back the decimal text the values came from.
    cfg.precision(15);
    // The input is written relative to the configuration's folder when possible. A noiseless scene
    // (noise 0) still gets a positive sigma_u of 0.2.
    cfg << "input=" << inputAsSeenFrom(ini, output) << "\noutput=map.txt\n"
        << "marker_half_size=" << options.marker_half_size << "\n"
        << "fixed_marker_name=" << scene.markerNames[0] << "\n"
        << "sigma_u=" << (options.pixelNoise > 0 ? options.pixelNoise : 0.2) << "\n"
        << "fx=" << options.camera.fx << "\nfy=" << options.camera.fy
        << "\ncx=" << options.camera.cx << "\ncy=" << options.camera.cy << "\n";
    cfg.close();
    if (!cfg) {
      std::cerr << "korvid-make-hall: cannot write " << kpath::printable(ini) << "\n";
      return 1;
    }
  }

  std::size_t observations = 0;
  for (const cmg::FrameObservations& frame : scene.frames) observations += frame.size();
  // A rectangle prints just "hall ". Any other shape prints its name, then " hall" unless it is a
  // corridor shape, then the walk rounded to the nearest unit; for example, a walk of 59.6 prints
  // "walk 60".
  std::cout << (options.shape == hall::HallShape::Rectangle
                    ? std::string("hall ")
                    : std::string(hall::hallShapeName(options.shape)) + (corridor ? "" : " hall") +
                          ", walk " +
                          std::to_string(static_cast<int>(std::lround(scene.walkLength))) + ", ")
            << scene.length << " x " << scene.depth << ", width " << options.width << ": "
            << scene.markerNames.size() << " markers, " << scene.frames.size() << " frames, "
            << observations << " observations";
  // These counts are reported only when nonzero, so a run that redrew or left out nothing prints a
  // shorter line.
  if (scene.redrawnFrames > 0) std::cout << ", " << scene.redrawnFrames << " poses drawn again";
  if (scene.skippedFrames > 0) {
    std::cout << ", " << scene.skippedFrames << " positions left out (too few markers)";
  }
  std::cout << "\n";
  // Every file that was asked for has been written at this point.
  return 0;
}
