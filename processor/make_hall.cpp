// Writes the frame file of a closed corridor with markers on both walls and a
// camera that walks round it once (see processor/hall_scene.h), with the true
// poses of markers and views, and optionally a korvid.ini that maps it in the
// batch mode.
//
//   korvid-make-hall [options] OUTPUT
//
// Options take their value as "--name VALUE" or "--name=VALUE"; --help lists
// them.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>

#include "graph/frame_file.h"
#include "processor/hall_scene.h"

namespace {

const char kUsage[] =
    "usage: korvid-make-hall [options] OUTPUT\n"
    "Writes the frame file OUTPUT of a rectangular corridor round a block, markers\n"
    "on both walls, a camera that walks round it once.\n"
    "  --markers N          markers (default 60), Tag36h11.0 ... ; marker 0 is the world frame\n"
    "  --frames N           camera positions along the loop (default 500)\n"
    "  --length M --depth M sides of the corridor's centreline (default: from --perimeter)\n"
    "  --perimeter M        centreline length, long side twice the short one\n"
    "                       (default: 0.5 per marker, at least 21)\n"
    "  --width M            corridor width, wall to wall (default 2.5)\n"
    "  --noise PX           corner noise sigma in pixels (default 0.3)\n"
    "  --seed S             random seed (default 1)\n"
    "  --fx F --fy F --cx C --cy C  camera (default 500 500 320 240; image 2cx x 2cy)\n"
    "  --marker-half-size S half the side of a marker (default 0.1)\n"
    "  --max-distance M     farthest marker a frame sees (default 6)\n"
    "  --truth FILE         true marker poses, \"name w0 w1 w2 t0 t1 t2\" (world_from_marker)\n"
    "  --views FILE         true camera poses, \"v<k> w0 w1 w2 t0 t1 t2\" (world_from_camera)\n"
    "  --ini FILE           a korvid configuration that maps OUTPUT into map.txt beside FILE\n"
    "  --help               this text\n";

int usage(const std::string& why) {
  std::cerr << "korvid-make-hall: " << why << "\n" << kUsage;
  return 2;
}

bool parseNumber(const std::string& text, double& value) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> value;
  return in && in.peek() == std::char_traits<char>::eof() && std::isfinite(value);
}

bool writePoses(const std::string& path,
                const std::vector<std::string>& names,
                const hall::PoseList& poses) {
  std::ofstream out(path);
  out.imbue(std::locale::classic());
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
  std::error_code ec;
  const fs::path iniDir = fs::absolute(fs::path(iniPath), ec).parent_path();
  const fs::path frames = fs::absolute(fs::path(framePath), ec);
  if (ec) return framePath;
  if (frames.parent_path().lexically_normal() == iniDir.lexically_normal()) {
    return frames.filename().string();
  }
  return frames.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  hall::HallOptions options;
  std::string output, truth, views, ini;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (!output.empty()) return usage("more than one OUTPUT: " + arg);
      output = arg;
      continue;
    }
    std::string value;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage(arg + " needs a value");
    }
    double number = 0;
    const bool numeric = parseNumber(value, number);
    const auto count = [&](int& target) {
      if (!numeric || number < 1 || number > 1e7 || number != std::floor(number)) return false;
      target = static_cast<int>(number);
      return true;
    };
    const auto length = [&](double& target) {
      if (!numeric || !(number > 0)) return false;
      target = number;
      return true;
    };
    bool ok = true;
    if (arg == "--markers") {
      ok = count(options.markers);
    } else if (arg == "--frames") {
      ok = count(options.frames);
    } else if (arg == "--length") {
      ok = length(options.length);
    } else if (arg == "--depth") {
      ok = length(options.depth);
    } else if (arg == "--perimeter") {
      ok = length(options.perimeter);
    } else if (arg == "--width") {
      ok = length(options.width);
    } else if (arg == "--noise") {
      ok = numeric && number >= 0;
      options.pixelNoise = number;
    } else if (arg == "--seed") {
      ok = numeric && number >= 0 && number <= 4294967295.0 && number == std::floor(number);
      options.seed = static_cast<unsigned>(number);
    } else if (arg == "--fx") {
      ok = length(options.camera.fx);
    } else if (arg == "--fy") {
      ok = length(options.camera.fy);
    } else if (arg == "--cx") {
      ok = length(options.camera.cx);
    } else if (arg == "--cy") {
      ok = length(options.camera.cy);
    } else if (arg == "--marker-half-size") {
      ok = length(options.marker_half_size);
    } else if (arg == "--max-distance") {
      ok = length(options.maxDistance);
    } else if (arg == "--truth") {
      truth = value;
    } else if (arg == "--views") {
      views = value;
    } else if (arg == "--ini") {
      ini = value;
    } else {
      return usage("unknown option " + arg);
    }
    if (!ok) return usage("bad value for " + arg + ": \"" + value + "\"");
  }
  if (output.empty()) return usage("no OUTPUT named");
  if ((options.length > 0) != (options.depth > 0)) {
    return usage("--length and --depth go together");
  }

  hall::HallScene scene;
  try {
    scene = hall::makeHallScene(options);
  } catch (const std::exception& e) {
    std::cerr << "korvid-make-hall: " << e.what() << "\n";
    return 2;
  }

  std::ofstream out(output);
  writeFrames(out, scene.frames);
  out.close();
  if (!out) {
    std::cerr << "korvid-make-hall: cannot write " << output << "\n";
    return 1;
  }
  if (!truth.empty() && !writePoses(truth, scene.markerNames, scene.world_from_marker)) {
    std::cerr << "korvid-make-hall: cannot write " << truth << "\n";
    return 1;
  }
  if (!views.empty()) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < scene.frames.size(); ++k) names.push_back("v" + std::to_string(k));
    if (!writePoses(views, names, scene.world_from_camera)) {
      std::cerr << "korvid-make-hall: cannot write " << views << "\n";
      return 1;
    }
  }
  if (!ini.empty()) {
    std::ofstream cfg(ini);
    cfg.imbue(std::locale::classic());
    // Fifteen digits give back the decimal text the values came from.
    cfg.precision(15);
    cfg << "input=" << inputAsSeenFrom(ini, output) << "\noutput=map.txt\n"
        << "marker_half_size=" << options.marker_half_size << "\n"
        << "fixed_marker_name=" << scene.markerNames[0] << "\n"
        << "sigma_u=" << (options.pixelNoise > 0 ? options.pixelNoise : 0.2) << "\n"
        << "fx=" << options.camera.fx << "\nfy=" << options.camera.fy
        << "\ncx=" << options.camera.cx << "\ncy=" << options.camera.cy << "\n";
    cfg.close();
    if (!cfg) {
      std::cerr << "korvid-make-hall: cannot write " << ini << "\n";
      return 1;
    }
  }

  std::size_t observations = 0;
  for (const cmg::FrameObservations& frame : scene.frames) observations += frame.size();
  std::cout << "hall " << scene.length << " x " << scene.depth << ", width " << options.width
            << ": " << scene.markerNames.size() << " markers, " << scene.frames.size()
            << " frames, " << observations << " observations";
  if (scene.redrawnFrames > 0) std::cout << ", " << scene.redrawnFrames << " poses drawn again";
  if (scene.skippedFrames > 0) {
    std::cout << ", " << scene.skippedFrames << " positions left out (too few markers)";
  }
  std::cout << "\n";
  return 0;
}
