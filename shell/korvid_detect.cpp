// korvid-detect: prints the AprilTag detections of images, for people who want
// detections without a map and for checking the detector from outside; writes
// the frame file of the batch mode from photos, on every core and, split into
// parts, on several machines; merges such frame files.
#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <locale>
#include <opencv2/core.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cli.h"
#include "base/config.h"
#include "base/heap.h"
#include "base/log.h"
#include "detector/family_probe.h"
#include "detector/tag_family.h"
#include "graph/atomic_file.h"
#include "graph/frame_file.h"
#include "image_input/image_file.h"
#include "shell/detect_images.h"
#include "shell/frame_sizes.h"
#include "shell/settings.h"

namespace {

// The tag at the front of every line this tool writes to standard error.
const char kTool[] = "korvid-detect";

const char kUsage[] =
    "usage: korvid-detect [options] INPUT...\n"
    "       korvid-detect --frames OUT [options] [INPUT...]\n"
    "       korvid-detect --merge OUT FRAME_FILE...";

const char kDescription[] =
    "Detects AprilTag markers in each INPUT and prints one line per detection:\n"
    "  IMAGE NAME x0 y0 x1 y1 x2 y2 x3 y3 HAMMING\n"
    "NAME is the marker name (family, '.', id, as in Tag36h11.0); the corners are\n"
    "image pixels (x right, y down, pixel centres at whole numbers) in the tag's\n"
    "corner order, corner 0 being tag point (-1,-1); HAMMING is the number of\n"
    "corrected bits (0 or 1). An IMAGE path with blanks, quotes, backslashes or\n"
    "control characters is written in double quotes, with \\\" \\\\ \\n \\t \\r and \\xNN\n"
    "escapes, so that every detection stays one line. The lines come in input\n"
    "order whatever the number of threads.\n"
    "\n"
    "An INPUT is an image file, a folder (its entries), photo://SPEC (a folder or\n"
    "a wildcard pattern, as korvid's photo source lists it), list://FILE (the\n"
    "images a list file names) or video://FILE (every frame; IMAGE is FILE#k).\n"
    "\n"
    "With --frames, korvid-detect writes the frame file that korvid's batch mode\n"
    "maps, with the camera, families, hamming threshold and marker size of the\n"
    "korvid configuration (--config, or korvid.ini when there is one, and the\n"
    "korvid_ environment variables): one frame per image with at least two valid\n"
    "markers, in input order, as the live mode adds the photos of a set. Without\n"
    "INPUT it reads the configured photo://, list:// or video:// input. Beside\n"
    "OUT goes OUT.images, the image (or video frame) of every frame, which the\n"
    "batch mode reads. --merge writes the frames of several frame files, in the\n"
    "order given, into one, and their images beside it.";

const char kFooter[] =
    "Options given here win over the configuration. An image that cannot be read,\n"
    "or is too large, gives an error line on standard error that names it; the\n"
    "other images are still processed and the exit status is 1, as it is when a\n"
    "frame file cannot be read or written. A command line or configuration that\n"
    "cannot be used gives status 2, as does an OUT that is a file the run reads\n"
    "(the configuration, an image, a list, a merged frame file) or whose folder\n"
    "does not exist: checked before the first image.";

// Only error lines pass their text through klog::printable; info and warning lines are written as
// given, so callers quote image names in them with klog::recordToken.
void errorLine(const std::string& text) {
  klog::writeLine(std::cerr, std::string("[") + kTool + " error] " + klog::printable(text));
}

void infoLine(const std::string& text) {
  klog::writeLine(std::cerr, std::string("[") + kTool + "] " + text);
}

void warnLine(const std::string& text) {
  klog::writeLine(std::cerr, std::string("[") + kTool + " warn] " + text);
}

// The images a run that found nothing looks at with every family.
constexpr std::size_t kFamilyProbeImages = 8;

// Loads the configuration file (none when `path` is empty) and the korvid_
// environment variables into the store without echoing them: standard
// output carries the detections. False, with an error printed, when `path`
// cannot be read as a configuration.
bool loadConfiguration(const std::string& path, char** envp) {
  // std::cout is pointed at a string stream while loading and restored afterwards: whatever the
  // loaders echo is thrown away, because standard output must carry only detection lines. The
  // restore comes after iniLoadEnv so that echoes from the environment are caught too.
  std::ostringstream echo;
  std::streambuf* const out = std::cout.rdbuf(echo.rdbuf());
  // With an empty path no file is read and the result counts as loaded, so only the korvid_
  // environment variables take effect.
  const IniLoadResult result = path.empty() ? IniLoadResult::kLoaded : iniLoadFile(path);
  iniLoadEnv(envp);
  std::cout.rdbuf(out);
  // kNotFound gets its own line; any result other than kLoaded also returns false, but no line is
  // written here.
  if (result == IniLoadResult::kNotFound) {
    errorLine("cannot read the configuration " + path);
    return false;
  }
  return result == IniLoadResult::kLoaded;
}

// "K/N" with 1 <= K <= N.
bool parsePart(const std::string& text, int& part, int& parts) {
  // For example, "2/5" gives part 2 of 5. "0/3", "4/3", "3" and "1/0" are refused. N is capped at
  // 1000000, so both numbers fit in an int.
  const std::size_t slash = text.find('/');
  long long k = 0, n = 0;
  if (slash == std::string::npos || !kcli::parseWhole(text.substr(0, slash), k) ||
      !kcli::parseWhole(text.substr(slash + 1), n) || n < 1 || n > 1000000 || k < 1 || k > n) {
    return false;
  }
  part = static_cast<int>(k);
  parts = static_cast<int>(n);
  return true;
}

// The frame file, and beside it the image of every frame (none when
// `images` is empty). Both are complete before either replaces what stood
// there; the images go first, so a run stopped between the two leaves
// images whose count does not fit the old frames, which readers leave aside.
// Without images, the images file of the frames replaced goes first; the image
// sizes go with the images (none when `sizes` is empty).
bool writeFrameFile(const std::string& path,
                    const std::vector<cmg::FrameObservations>& frames,
                    const std::vector<cmg::FrameImage>& images,
                    const std::vector<FrameSize>& sizes) {
  // Up to three AtomicFiles are prepared, then committed. The && chain stops at the first failure,
  // with `error` set by that step, so nothing is committed unless every preparation succeeded. The
  // companions are prepared, and an old images file removed, only when frameFile.replacesFile() is
  // true. The commits run sizes, then images, then the frame file, so the frame file is replaced
  // last.
  std::string error;
  cmg::AtomicFile frameFile, imagesFile, sizesFile;
  const bool written =
      frameFile.prepare(
          path, "frame file", [&frames](std::ostream& out) { writeFrames(out, frames); }, error) &&
      (images.empty() || !frameFile.replacesFile() ||
       imagesFile.prepare(
           cmg::imagesPathOf(path), "images file",
           [&images](std::ostream& out) { cmg::writeFrameImages(out, images); }, error)) &&
      (!images.empty() || !frameFile.replacesFile() || cmg::removeFrameImages(path, error)) &&
      (sizes.empty() || !frameFile.replacesFile() ||
       sizesFile.prepare(
           sizesPathOf(path), "sizes file",
           [&sizes](std::ostream& out) { writeFrameSizes(out, sizes); }, error)) &&
      sizesFile.commit(error) && imagesFile.commit(error) && frameFile.commit(error);
  // `error` holds the message of whichever step failed.
  if (!written) errorLine(error);
  return written;
}

// A run that found no marker names the families its images show: a wrong
// family is the usual cause. The candidates of every image were read with
// the other families as it was detected (`probed`); where no image was
// (tracked video frames), a few images are looked at again with every
// family.
void tellFamiliesSeen(const std::vector<detect::Input>& inputs,
                      const detect::DetectOptions& options,
                      long images,
                      const april::tag::FamilyTally& probed) {
  const std::string configured = april::tag::familyNames(options.families);
  // For example, one image gives "no marker of <families> in 1 image"; any other count takes the
  // plural.
  const std::string none = "no marker of " + configured + " in " + std::to_string(images) +
                           (images == 1 ? " image" : " images");
  // An empty tally says that no family was seen in the images probed. Otherwise the line names the
  // family seen most and gives its digit, for both --families and tagfamiliesID.
  const auto tell = [&none](const april::tag::FamilyTally& tally) {
    if (tally.empty()) {
      warnLine(none + ", nor of any other family in the " + std::to_string(tally.imagesLookedAt()) +
               " looked at with every family");
      return;
    }
    const std::string digit = std::to_string(april::tag::familyIdOf(tally.mostSeen()));
    warnLine(none + "; with every family: " + tally.describe("images") + ": --families " + digit +
             " (or tagfamiliesID=" + digit + ") finds them");
  };
  // Candidates gathered during the main pass are used whenever at least one image contributed;
  // only when none did is there a second pass below.
  if (probed.imagesLookedAt() > 0) {
    tell(probed);
    return;
  }
  std::vector<detect::Input> sample;
  for (const detect::Input& input : inputs) {
    // Only still images are sampled; video inputs are left out.
    if (input.kind == detect::Input::Kind::kImage) sample.push_back(input);
  }
  if (sample.empty()) return;
  // Spread over the run: the first images of a survey often show no tag.
  if (sample.size() > kFamilyProbeImages) {
    std::vector<detect::Input> spread;
    for (std::size_t k = 0; k < kFamilyProbeImages; ++k) {
      // With 20 images, k*20/8 picks indices 0, 2, 5, 7, 10, 12, 15 and 17. Since k < 8, every
      // index stays below sample.size().
      spread.push_back(sample[k * sample.size() / kFamilyProbeImages]);
    }
    sample.swap(spread);
  }
  detect::DetectOptions every = options;
  // The five digits --families accepts, so every family is tried.
  every.families = "01234";
  april::tag::FamilyTally tally;
  detect::detectInOrder(sample, every, [&](detect::DetectedImage& image) {
    // Images that cannot be read add nothing to the tally.
    if (image.read) tally.add(image.detections);
  });
  // When no sampled image could be read, no warning is given.
  if (tally.imagesLookedAt() == 0) return;
  tell(tally);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  kheap::keepLargeBlocks();
  std::string families = "0", configPath, framesPath, mergePath, partText, modeText = "contour",
              decodeText = "grey";
  bool decimate = false, quiet = false;
  april::tag::DetectorMode mode = april::tag::DetectorMode::Contour;
  ImageHelper::ImageDecode decode = ImageHelper::ImageDecode::kGrey;
  double maxPixels = ImageHelper::kDefaultMaxImagePixels;
  int tracking = 0;
  // hardware_concurrency returns 0 when it cannot tell; the default is then one job.
  const unsigned cores = std::thread::hardware_concurrency();
  int jobs = cores > 0 ? static_cast<int>(cores) : 1;
  std::vector<std::string> operands;

  kcli::Parser parser(kTool, kUsage, kDescription, kFooter);
  CLI::Option* familiesOption =
      parser.text("--families", families,
                  "families to try, in order, one digit each (default 0, or tagfamiliesID): 0 "
                  "Tag16h5, 1 Tag25h7, 2 Tag25h9, 3 Tag36h9, 4 Tag36h11",
                  "DIGITS");
  CLI::Option* decimateOption = parser.app.add_flag(
      "--decimate", decimate, "segment at half resolution (faster, for large images)");
  CLI::Option* modeOption = parser.text(
      "--mode", modeText,
      "contour (the default, or detector_mode): the outlines of the dark regions of the image "
      "thresholded per tile as candidates, and every tag's outline fitted at full resolution; "
      "fast: candidates from segments found at half resolution; full: the same with segments at "
      "full resolution (slower, finds tags half as small); auto (the default of earlier "
      "versions): full for images of up to a megapixel, fast above; classic: the detector of "
      "older versions",
      "MODE");
  CLI::Option* decodeOption = parser.text(
      "--decode", decodeText,
      "grey (the default, or image_decode): images are decoded straight to grey, which for a "
      "JPEG skips its colour planes; colour: decoded in colour and read through their green "
      "channel, as earlier versions did (the same detections where the colours are grey)",
      "HOW");
  CLI::Option* trackingOption = parser.whole(
      "--tracking", tracking, 0, INT_MAX,
      "search the frames of a video around the markers of the frame before, and whole every N "
      "frames (default 0, or detector_tracking: every frame whole)",
      "N");
  CLI::Option* maxPixelsOption = parser.number(
      "--max-pixels", maxPixels,
      kcli::Range{ImageHelper::kLeastMaxImagePixels, false, ImageHelper::kMostMaxImagePixels},
      "skip images of more than N pixels (default 134217728, or max_image_pixels)", "N");
  parser.whole("-j,--jobs", jobs, 1, 4096, "threads that read and detect (default: every core)");
  CLI::Option* configOption =
      parser.text("--config", configPath,
                  "the korvid configuration (default korvid.ini, with --frames)", "FILE");
  CLI::Option* framesOption =
      parser.text("--frames", framesPath, "write the frame file OUT of the batch mode", "OUT");
  CLI::Option* mergeOption =
      parser.text("--merge", mergePath, "write the frames of the FRAME_FILEs into OUT", "OUT");
  CLI::Option* partOption = parser.text(
      "--part", partText,
      "only the K-th of N slices of the images (from 1), to split a survey across machines", "K/N");
  parser.app.add_flag("-q,--quiet", quiet, "no progress lines with --frames");
  parser.app.add_option("INPUT", operands, "images, folders, photo://, list:// or video:// inputs")
      ->type_name("");
  // --merge and --frames cannot be given together.
  mergeOption->excludes(framesOption);
  // When parsing yields a status (for help or a usage error), main returns it and does nothing
  // else.
  if (const auto status = parser.parse(argc, argv)) return *status;

  if (*mergeOption) {
    if (operands.empty()) return parser.error("--merge needs the frame files to merge");
    // Every frame file to merge, and its .images and .sizes companions, are listed as read, so
    // that refusePaths can refuse an OUT, or an OUT companion, that is one of them before anything
    // is read.
    std::vector<kpath::NamedPath> read;
    for (const std::string& operand : operands) {
      read.push_back({"FRAME_FILE", operand});
      read.push_back({"FRAME_FILE .images", cmg::imagesPathOf(operand)});
      read.push_back({"FRAME_FILE .sizes", sizesPathOf(operand)});
    }
    if (const auto status =
            parser.refusePaths({{"--merge", mergePath},
                                {"--merge .images", cmg::imagesPathOf(mergePath), true},
                                {"--merge .sizes", sizesPathOf(mergePath), true}},
                               read)) {
      return *status;
    }
    std::vector<cmg::FrameObservations> frames;
    std::vector<cmg::FrameImage> images;
    std::vector<FrameSize> sizes;
    std::string error;
    // The merged vectors come in the order the frame files are given; any frame file that cannot
    // be read ends the merge with status 1.
    if (!detect::readFrameFiles(operands, frames, error, &images, &sizes)) {
      errorLine(error);
      return 1;
    }
    // Images go beside the merged file when any part named its own.
    if (std::none_of(images.begin(), images.end(),
                     [](const cmg::FrameImage& image) { return image.known(); })) {
      // With images cleared, writeFrameFile removes the images file of the frame file it replaces
      // instead of writing a new one.
      images.clear();
    }
    // So do the image sizes.
    if (std::none_of(sizes.begin(), sizes.end(), [](const FrameSize& s) { return s.known(); })) {
      // With sizes cleared, no sizes file is written.
      sizes.clear();
    }
    if (!writeFrameFile(mergePath, frames, images, sizes)) return 1;
    infoLine(mergePath + ": " + std::to_string(frames.size()) + " frames of " +
             std::to_string(operands.size()) + " frame files");
    return 0;
  }

  const bool framesMode = static_cast<bool>(*framesOption);
  int part = 1, parts = 1;
  // --part is checked before any configuration is loaded, so a malformed K/N is a usage error
  // whatever the configuration holds.
  if (*partOption && !parsePart(partText, part, parts)) {
    return parser.error("--part: \"" + partText + "\" is no part; expected K/N with 1 <= K <= N");
  }

  // The configuration counts for the frame file, and for the lines when it
  // is named.
  LiveSettings live;
  std::error_code ec;
  // A configuration is loaded when --config is given or in frames mode. korvid.ini in the working
  // folder is used only when --config is absent and that file exists. Otherwise configPath stays
  // empty and only the environment is loaded. Passing `ec` keeps exists from throwing.
  if (*configOption || framesMode) {
    if (!*configOption && std::filesystem::exists("korvid.ini", ec)) configPath = "korvid.ini";
    if (!loadConfiguration(configPath, envp)) return 2;
    std::vector<SettingsProblem> problems;
    live = readLiveSettings(&problems);
    // Unknown keys only warn; any settings problem is printed and gives status 2.
    for (const std::string& warning : unknownKeyWarnings()) {
      klog::writeLine(std::cerr, std::string("[") + kTool + " warn] " + warning);
    }
    for (const SettingsProblem& problem : problems) errorLine(describe(problem));
    if (!problems.empty()) return 2;
    // Each setting takes the configured value only when its option was not given, so the command
    // line wins. Without --config or --frames, `live` keeps its defaults and the local defaults
    // above hold.
    if (!*familiesOption) families = live.processor.tagfamiliesID;
    if (!*decimateOption) decimate = live.processor.segDecimate;
    if (!*modeOption) mode = live.processor.detector_mode;
    if (!*decodeOption) decode = live.image_decode;
    if (!*trackingOption) tracking = live.processor.tracking.full_search_interval;
    if (!*maxPixelsOption) maxPixels = live.max_image_pixels;
  }
  // Families from the command line and from the configuration are both checked here. A repeated
  // digit is accepted; an empty string passes the loop and is refused just below.
  for (char c : families) {
    if (c < '0' || c > '4') {
      return parser.error("--families: \"" + families +
                          "\" names no family; expected digits 0 to 4");
    }
  }
  if (families.empty()) return parser.error("--families: no tag family selected");
  // modeText is parsed only when --mode was given; otherwise `mode` keeps the configured value or
  // Contour.
  if (*modeOption && !april::tag::parseDetectorMode(modeText, mode)) {
    return parser.error("--mode: \"" + modeText +
                        "\" is no mode; expected contour, auto, fast, full or classic");
  }
  if (*decodeOption && !ImageHelper::parseImageDecode(decodeText, decode)) {
    return parser.error("--decode: \"" + decodeText + "\" is no decoding; expected grey or colour");
  }

  if (operands.empty() && framesMode) {
    const std::string& input = live.input;
    const bool files = input.rfind("photo://", 0) == 0 || input.rfind("list://", 0) == 0 ||
                       input.rfind("video://", 0) == 0;
    if (!files) {
      return parser.error("no INPUT given, and the configured input " + input +
                          " is no photo://, list:// or video:// input");
    }
    operands.push_back(input);
  }
  if (operands.empty()) return parser.error("no INPUT given");

  std::vector<detect::Input> inputs;
  std::string error;
  // Operands are expanded into single inputs (folders, lists, videos); an operand that cannot be
  // expanded gives status 1.
  if (!detect::expandOperands(operands, inputs, error)) {
    errorLine(error);
    return 1;
  }
  // A part that cannot be selected from the expanded inputs is reported as a usage error.
  if (*partOption && !detect::selectPart(inputs, part, parts, error)) return parser.error(error);
  if (framesMode) {
    // The frame file is written at the end: it must replace none of what
    // the run reads, and have a folder to go into, before the first image.
    std::vector<kpath::NamedPath> read = {{"--config", configPath},
                                          {"calibration_file", live.files.calibration_file},
                                          {"marker_sizes", live.files.marker_sizes}};
    for (const std::string& operand : operands) {
      if (operand.rfind("list://", 0) == 0) read.push_back({"INPUT", operand.substr(7)});
    }
    for (const detect::Input& input : inputs) read.push_back({"INPUT", input.path});
    if (const auto status =
            parser.refusePaths({{"--frames", framesPath},
                                {"--frames .images", cmg::imagesPathOf(framesPath), true},
                                {"--frames .sizes", sizesPathOf(framesPath), true}},
                               read)) {
      return *status;
    }
  }

  // Each thread runs OpenCV's filters on its own: with OpenCV's pool on top,
  // -j 1 would not be one thread, nor -j N N threads.
  cv::setNumThreads(1);
  detect::DetectOptions options;
  options.families = families;
  options.segDecimate = decimate;
  options.mode = mode;
  options.maxPixels = maxPixels;
  options.decode = decode;
  options.jobs = jobs;
  // Other families are probed on each image, so tellFamiliesSeen rarely needs a second pass.
  options.probeOtherFamilies = true;
  // The tracking settings come from the configuration, with the full-search interval taken from
  // --tracking or detector_tracking.
  options.tracking = live.processor.tracking;
  options.tracking.full_search_interval = tracking;
  // A copy of the processor settings with the families in use; its hamming threshold and camera
  // decide the counts and frames below.
  ProcessorSettings processor = live.processor;
  processor.tagfamiliesID = families;

  int status = 0;
  std::vector<cmg::FrameObservations> frames;
  std::vector<cmg::FrameImage> frameImages;  // the image of every frame
  std::vector<FrameSize> frameSizes;         // and its size
  // Images of another size than the calibration's are refused as the live
  // mode refuses its frames: their corners would be mapped wrongly.
  const cmg::CameraModel& camera = processor.graph.camera;
  // The sizes already reported, so each refused size is printed once, while `refused` counts every
  // refused image.
  std::set<std::pair<int, int>> sizesRefused;
  long refused = 0;
  long tooFew = 0, images = 0, imagesRead = 0, markersFound = 0;
  april::tag::FamilyTally probed;
  // When any input is a video, the number of images is not known ahead of time, so progress lines
  // give no total.
  const bool knownCount = std::none_of(inputs.begin(), inputs.end(), [](const detect::Input& i) {
    return i.kind == detect::Input::Kind::kVideo;
  });
  const auto start = std::chrono::steady_clock::now();
  auto nextReport = start + std::chrono::seconds(5);
  // Called by detectInOrder once per image. `images` counts every image, and `imagesRead` only
  // those decoded.
  const auto sink = [&](detect::DetectedImage& image) {
    ++images;
    if (!image.warning.empty()) {
      klog::writeLine(std::cerr, std::string("[") + kTool + " warn] " +
                                     klog::recordToken(image.name) + ": " + image.warning);
    }
    // An unreadable image sets exit status 1 but does not stop the run.
    if (!image.read) {
      errorLine("cannot read image " + klog::recordToken(image.name) +
                (image.problem.empty() ? "" : ": " + image.problem));
      status = 1;
      return;
    }
    ++imagesRead;
    // Candidates of other families are tallied only for probed images in which the configured
    // families found nothing.
    if (image.probed && image.detections.empty()) probed.add(image.otherFamilies);
    // A marker counts as found only within the hamming threshold; this count, kept in both modes,
    // decides whether tellFamiliesSeen runs.
    markersFound += std::count_if(image.detections.begin(), image.detections.end(),
                                  [&](const april::tag::DetectedTag& tag) {
                                    return tag.hammingDist <= processor.hammingThresh;
                                  });
    // Without --frames, every detection is printed and nothing below runs. The classic locale
    // keeps '.' as the decimal point whatever the user's locale, with three decimals per
    // coordinate.
    if (!framesMode) {
      for (const april::tag::DetectedTag& tag : image.detections) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << klog::recordToken(image.name) << ' ' << april::tag::markerName(tag) << std::fixed
             << std::setprecision(3);
        for (const cv::Point2d& c : tag.corners) line << ' ' << c.x << ' ' << c.y;
        line << ' ' << tag.hammingDist;
        klog::writeLine(std::cout, line.str());
      }
      return;
    }
    // A size that does not fit the calibration refuses the image as a whole and sets status 1;
    // frameSizeRefusal returns an empty string when either size is unknown.
    const FrameSize size{image.width, image.height};
    const std::string refusal = frameSizeRefusal(size, camera);
    if (!refusal.empty()) {
      if (sizesRefused.insert({size.width, size.height}).second) errorLine(refusal);
      ++refused;
      status = 1;
      return;
    }
    // Markers that frameOfImage drops are warned about one by one; the image is then judged by
    // what remains.
    detect::FrameOfImage frame = detect::frameOfImage(image.detections, processor);
    for (const std::string& why : frame.dropped) {
      klog::writeLine(std::cerr, std::string("[") + kTool + " warn] " +
                                     klog::recordToken(image.name) + ": marker " + why +
                                     " (left out)");
    }
    // The frame, its image and its size are pushed together, so the three vectors stay the same
    // length, with one index per frame.
    if (frame.usable) {
      frames.push_back(std::move(frame.observations));
      frameImages.push_back(image.origin);
      frameSizes.push_back(size);
    } else if (frame.observations.size() >= 2) {
      klog::writeLine(std::cerr, std::string("[") + kTool + " warn] " +
                                     klog::recordToken(image.name) +
                                     " left out: a marker's pose is not finite (degenerate "
                                     "homography)");
    } else {
      ++tooFew;
    }
    const auto now = std::chrono::steady_clock::now();
    // Progress is checked only after an image that reached this point: unread and refused images
    // return earlier.
    if (!quiet && now >= nextReport) {
      nextReport = now + std::chrono::seconds(5);
      std::ostringstream line;
      line.imbue(std::locale::classic());
      // For example: "120 images of 400, 37 frames, 12 s".
      line << std::fixed << std::setprecision(0) << images << " images"
           << (knownCount ? " of " + std::to_string(inputs.size()) : std::string()) << ", "
           << frames.size() << " frames, " << std::chrono::duration<double>(now - start).count()
           << " s";
      infoLine(line.str());
    }
  };
  detect::detectInOrder(inputs, options, sink);
  // The family hint is given only when at least one image was read and no marker within the
  // threshold was found.
  if (markersFound == 0 && imagesRead > 0) tellFamiliesSeen(inputs, options, imagesRead, probed);
  // In detection-line mode the status is 0, or 1 when an image could not be read.
  if (!framesMode) return status;

  // The frame file is written even when some images failed or were refused; the status then stays
  // 1.
  if (!writeFrameFile(framesPath, frames, frameImages, frameSizes)) return 1;
  infoLine(framesPath + ": " + std::to_string(frames.size()) + " frames of " +
           std::to_string(images) + " images (" + std::to_string(tooFew) +
           " with fewer than two valid markers left out" +
           (refused > 0 ? ", " + std::to_string(refused) + " refused for their size" : "") + ")");
  return status;
}
