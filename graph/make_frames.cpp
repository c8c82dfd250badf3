// Writes the frame file of a synthetic scene: markers on a wall, a camera
// sweeping along it, corner pixels with Gaussian noise and marker poses with
// a few percent of error, as a detector and the pose front-end would give.
//
//   korvid-make-frames [options] OUTPUT
//     --markers N      markers on the wall (default 9); marker 0 is Tag36h11.0
//     --frames N       frames (default 36)
//     --per-frame N    markers seen by each frame (default 4)
//     --min-per-frame N  with N below --per-frame, each frame sees a random
//                      count from N to --per-frame instead
//     --noise PX       corner noise sigma in pixels (default 0.3)
//     --pose-noise F   observation pose error: F rad and F relative (default 0.02)
//     --seed S         random seed (default 1)
//     --delayed        move the last frame to the front, so the batch mode has
//                      to delay it until the markers it sees are known
//     --truth FILE     also write the true marker poses, "name w0 w1 w2 t0 t1 t2"
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <string>

#include "graph/frame_file.h"
#include "graph/synthetic_scene.h"

namespace {

int usage() {
  std::cerr << "usage: korvid-make-frames [--markers N] [--frames N] [--per-frame N]\n"
               "                          [--min-per-frame N] [--noise PX] [--pose-noise F]\n"
               "                          [--seed S] [--delayed] [--truth FILE] OUTPUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cmg::SceneOptions options;
  options.markers = 9;
  options.views = 36;
  options.markersPerView = 4;
  options.pixelNoise = 0.3;
  options.rotationNoise = 0.02;
  options.translationNoise = 0.02;
  bool delayed = false;
  std::string output, truth;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--delayed") {
      delayed = true;
    } else if (arg == "--markers" && hasValue) {
      options.markers = std::atoi(argv[++i]);
    } else if (arg == "--frames" && hasValue) {
      options.views = std::atoi(argv[++i]);
    } else if (arg == "--per-frame" && hasValue) {
      options.markersPerView = std::atoi(argv[++i]);
    } else if (arg == "--min-per-frame" && hasValue) {
      options.minMarkersPerView = std::atoi(argv[++i]);
    } else if (arg == "--noise" && hasValue) {
      options.pixelNoise = std::atof(argv[++i]);
    } else if (arg == "--pose-noise" && hasValue) {
      options.rotationNoise = options.translationNoise = std::atof(argv[++i]);
    } else if (arg == "--seed" && hasValue) {
      options.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--truth" && hasValue) {
      truth = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
      output = arg;
    } else {
      return usage();
    }
  }
  if (output.empty() || options.markers < 1 || options.views < 1 || options.markersPerView < 1 ||
      options.minMarkersPerView < 0) {
    return usage();
  }

  cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  if (delayed) {
    for (const cmg::MarkerObservation& obs : scene.frames.back()) {
      if (obs.name == scene.markerNames[0]) {
        std::cerr << "korvid-make-frames: the last frame sees the fixed marker and would not be "
                     "delayed; use more markers or fewer per frame\n";
        return 1;
      }
    }
    scene.frames.insert(scene.frames.begin(), scene.frames.back());
    scene.frames.pop_back();
  }

  std::ofstream out(output);
  writeFrames(out, scene.frames);
  out.close();
  if (!out) {
    std::cerr << "korvid-make-frames: cannot write " << output << "\n";
    return 1;
  }
  if (!truth.empty()) {
    std::ofstream t(truth);
    t.imbue(std::locale::classic());
    t.precision(17);
    for (std::size_t m = 0; m < scene.markerNames.size(); ++m) {
      t << scene.markerNames[m];
      for (int i = 0; i < 6; ++i) t << ' ' << scene.world_from_marker[m][i];
      t << '\n';
    }
    t.close();
    if (!t) {
      std::cerr << "korvid-make-frames: cannot write " << truth << "\n";
      return 1;
    }
  }
  return 0;
}
