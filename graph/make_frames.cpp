// korvid-make-frames: writes the frame file of a synthetic scene (markers on
// a wall, a camera sweeping along it, corner pixels with Gaussian noise and
// marker poses with a few percent of error, as a detector and the pose
// front-end would give). --help lists the options.
#include <fstream>
#include <iostream>
#include <locale>
#include <string>

#include "base/cli.h"
#include "graph/frame_file.h"
#include "graph/frame_images.h"
#include "scenes/synthetic_scene.h"

namespace {

const char kUsage[] = "usage: korvid-make-frames [options] OUTPUT";

const char kDescription[] =
    "Writes the frame file OUTPUT of a synthetic scene: markers on a wall, a camera\n"
    "sweeping along it, corner pixels with Gaussian noise and marker poses with a\n"
    "few percent of error. Marker 0, Tag36h11.0, is the world frame.";

const char kFooter[] =
    "Exit status: 0 written, 1 a file cannot be written, 2 a command line that\n"
    "cannot be used (two of its files in one place, or a folder that does not\n"
    "exist, included).";

}  // namespace

int main(int argc, char** argv) {
  // poseNoise starts from the scene's rotationNoise, so that value is the --pose-noise default.
  cmg::SceneOptions options = cmg::SceneOptions::wall(9, 36, 4).noisy();
  bool delayed = false;
  std::string output, truth;
  double poseNoise = options.rotationNoise;

  kcli::Parser parser("korvid-make-frames", kUsage, kDescription, kFooter);
  parser.whole("--markers", options.markers, 1, 10000000, "markers on the wall (default 9)");
  parser.whole("--frames", options.views, 1, 10000000, "frames (default 36)");
  parser.whole("--per-frame", options.markersPerView, 1, 10000000,
               "markers seen by each frame (default 4)");
  parser.whole("--min-per-frame", options.minMarkersPerView, 0, 10000000,
               "with N below --per-frame, each frame sees a random count from N to --per-frame");
  parser.number("--noise", options.pixelNoise, kcli::Range::nonNegative(),
                "corner noise sigma in pixels (default 0.3)", "PX");
  parser.number("--pose-noise", poseNoise, kcli::Range::nonNegative(),
                "observation pose error: F rad and F relative (default 0.02)", "F");
  // The upper bound is the largest 32-bit unsigned seed.
  parser.whole("--seed", options.seed, 0, 4294967295LL, "random seed (default 1)", "S");
  parser.app.add_flag("--delayed", delayed,
                      "move the last frame to the front, so that the batch mode has to delay it "
                      "until the markers it sees are known");
  parser.text("--truth", truth, "also write the true marker poses, \"name w0 w1 w2 t0 t1 t2\"",
              "FILE");
  parser.text("OUTPUT", output, "the frame file to write", "")->required();
  if (const auto status = parser.parse(argc, argv)) return *status;
  // Both target paths are checked before anything is removed or written.
  if (const auto status = parser.refusePaths({{"OUTPUT", output}, {"--truth", truth}}, {})) {
    return *status;
  }
  // One option sets both the rotation and the translation error of the observed poses.
  options.rotationNoise = options.translationNoise = poseNoise;

  cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  if (delayed) {
    for (const cmg::MarkerObservation& obs : scene.frames.back()) {
      // markerNames[0] is the fixed marker; a frame that sees it can be placed at once, so moving
      // it would not test delaying.
      if (obs.name == scene.markerNames[0]) {
        std::cerr << "korvid-make-frames: the last frame sees the fixed marker and would not be "
                     "delayed; use more markers or fewer per frame\n";
        return 1;
      }
    }
    // A copy of the last frame is inserted at the front first, and only then is the original,
    // still last, popped.
    scene.frames.insert(scene.frames.begin(), scene.frames.back());
    scene.frames.pop_back();
  }

  // The frames are new: images named beside the file before are not theirs.
  std::string error;
  // Images named beside the output belong to earlier frames, so they are removed before the new
  // frame file is written.
  if (!cmg::removeFrameImages(output, error)) {
    std::cerr << "korvid-make-frames: " << kpath::printable(error) << "\n";
    return 1;
  }
  std::ofstream out(output);
  writeFrames(out, scene.frames);
  // The stream is closed before it is checked, so that a failure while flushing is also caught.
  out.close();
  if (!out) {
    std::cerr << "korvid-make-frames: cannot write " << kpath::printable(output) << "\n";
    return 1;
  }
  // The truth file is written only when --truth names one: each line holds a marker name and its
  // six world_from_marker values.
  if (!truth.empty()) {
    std::ofstream t(truth);
    t.imbue(std::locale::classic());
    // 17 significant digits reproduce each double exactly; the classic locale keeps '.' as the
    // decimal point.
    t.precision(17);
    for (std::size_t m = 0; m < scene.markerNames.size(); ++m) {
      t << scene.markerNames[m];
      for (int i = 0; i < 6; ++i) t << ' ' << scene.world_from_marker[m][i];
      t << '\n';
    }
    t.close();
    if (!t) {
      std::cerr << "korvid-make-frames: cannot write " << kpath::printable(truth) << "\n";
      return 1;
    }
  }
  return 0;
}
