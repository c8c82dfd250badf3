#include "shell/mode_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <vector>

#include "base/input_file.h"
#include "base/log.h"
#include "graph/frame_file.h"
#include "graph/frame_images.h"
#include "graph/graph_state.h"
#include "graph/localise.h"
#include "graph/map_export.h"
#include "graph/map_html.h"
#include "graph/marker_checks.h"

namespace {

[[noreturn]] void fail(const char* tag, const std::string& text) {
  klog::error(tag, text);
  std::exit(-1);
}

std::string count(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Whether `path` is the file standard output writes to (/dev/stdout, a pipe
// named by its /proc entry): the summary must not end up inside a map that
// another program reads.
bool isStandardOutput(const std::string& path) {
  struct stat file {
  }, out{};
  return ::stat(path.c_str(), &file) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

}  // namespace

std::vector<cmg::FrameObservations> load_all_frames(const std::string& path, FrameSieve* sieve) {
  kfile::InputFile in;
  const kfile::InputProblem problem = in.open(path, kMaxFrameFileBytes);
  // A folder opens like a file on Linux but reads as empty; say what it is.
  if (problem == kfile::InputProblem::kCannotOpen || problem == kfile::InputProblem::kFolder) {
    fail("load_all_frames", "cannot open input file: " + path);
  }
  if (problem != kfile::InputProblem::kNone) {
    fail("load_all_frames", kfile::describe(problem, path, "frame file", kMaxFrameFileBytes));
  }
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  if (!(sieve != nullptr ? readFrames(in.stream(), frames, error, *sieve)
                         : readFrames(in.stream(), frames, error))) {
    fail("load_all_frames", "malformed input file: " + path + ": " + error + ", exit!");
  }
  if (sieve != nullptr && sieve->dropped > 0) {
    klog::infoLine("[load_all_frames] " + count(sieve->dropped, "frame") +
                   " of one marker left out: no frame of two or more markers sees theirs, nor "
                   "is it in the map, so they cannot join");
  }
  dropUnusableObservations(frames, "load_all_frames");
  return frames;
}

std::vector<cmg::FrameImage> load_frame_images(const std::string& path,
                                               std::size_t frames,
                                               const char* who,
                                               const char* otherwise) {
  const std::string imagesPath = cmg::imagesPathOf(path);
  std::vector<cmg::FrameImage> images;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(imagesPath, ec))) return images;
  // Opened as every input is: a pipe would block, a device never end.
  kfile::InputFile in;
  const kfile::InputProblem problem = in.open(imagesPath, kMaxFrameFileBytes);
  if (problem != kfile::InputProblem::kNone) {
    klog::warn(who, kfile::describe(problem, imagesPath, "images file", kMaxFrameFileBytes), "; ",
               otherwise);
    return {};
  }
  std::string error;
  const bool read = cmg::readFrameImages(in.stream(), images, error);
  if (in.problem() != kfile::InputProblem::kNone) {
    klog::warn(who, kfile::describe(in.problem(), imagesPath, "images file", kMaxFrameFileBytes),
               "; ", otherwise);
    return {};
  }
  if (!read) {
    klog::warn(who, imagesPath, error.empty() ? " cannot be read" : ": " + error, "; ", otherwise);
    return {};
  }
  if (images.size() != frames) {
    klog::warn(who, imagesPath, " names ", count(images.size(), "image"), " for ",
               count(frames, "frame"), " of ", path, "; ", otherwise);
    return {};
  }
  return images;
}

void scale_covariances_to_sigma0(cmg::CMGraph& graph, const cmg::GrowthSettings& growth) {
  if (!growth.sigma_u_auto || graph.edges.empty()) return;
  double sigma0 = cmg::reprojectionSummary(graph).sigma0;
  if (!(sigma0 >= 0) || !std::isfinite(sigma0)) return;
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::setprecision(3);
  // Corners that fit all but exactly (synthetic ones, or too few to show
  // their noise) would shrink the covariances towards nothing; no corner is
  // found better than a hundredth of a pixel.
  constexpr double kLeastSigma0 = 0.01;
  if (sigma0 < kLeastSigma0) {
    line << "sigma0 " << sigma0 << " px is below " << kLeastSigma0
         << " px, which no corner detection reaches: covariances scaled to " << kLeastSigma0
         << " px (sigma_u=auto)";
    klog::warn("sigma_u", line.str());
    sigma0 = kLeastSigma0;
  } else {
    line << "covariances scaled to sigma0 " << sigma0 << " px (sigma_u=auto)";
    klog::info("sigma_u", line.str());
  }
  const double ratio = sigma0 / growth.sigma_u;
  cmg::scaleCovariances(graph, ratio * ratio);
}

int save_graph_states(const cmg::CMGraph& graph,
                      const std::string& path,
                      const MapExports& exports,
                      std::size_t viewsBefore) {
  const char kTag[] = "save_graph_states";
  // Ctrl+C during the last joins or adjustments cut them short (they poll the
  // flag): what they left is not the map that was asked for.
  exitOnInterrupt();
  if (path.empty()) fail(kTag, "cannot open output file: ");
  // A map of nothing but the fixed marker is no map; one that stood there
  // before is worth more. A continued map that no frame joined is the map
  // that was read: writing it again would only round its numbers.
  if (graph.views.size() <= viewsBefore) {
    std::error_code ec;
    fail(kTag, "no frame joined the map, so " + path +
                   (std::filesystem::exists(path, ec) ? " is left as it was" : " is not written"));
  }
  std::string error, observations;
  // The map and its observations are written as a pair (see
  // cmg::writeMapWithObservations).
  if (!cmg::writeMapWithObservations(graph, path, exports.observations, observations, error)) {
    fail(kTag, error);
  }

  // How well the map explains its corners, so that a bad map shows without
  // opening it; `verbose` governs the progress lines, not this summary.
  const cmg::ReprojectionSummary rms = cmg::reprojectionSummary(graph);
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::fixed << std::setprecision(2) << "map written to " << path << ": "
       << count(graph.markers.size(), "marker") << ", " << count(graph.views.size(), "view")
       << ", reprojection RMS " << rms.overall << " px";
  if (rms.worstMarker >= 0) {
    line << ", worst marker " << graph.markers[rms.worstMarker].name << " ("
         << rms.marker[rms.worstMarker] << " px)";
  }
  if (std::isfinite(rms.sigma0)) line << ", sigma0 " << rms.sigma0 << " px";
  // What the map rests on: the marker that is its world frame and the side
  // that sets its unit, so that a side given for a half shows at once.
  if (graph.fixedMarker >= 0 && graph.fixedMarker < static_cast<int>(graph.markers.size())) {
    line << ", world " << graph.markers[graph.fixedMarker].name;
  }
  line << std::defaultfloat << std::setprecision(6) << ", marker side "
       << 2 * graph.settings.marker_half_size
       << (graph.settings.marker_sizes.empty() ? "" : " (others from marker_sizes)");
  bool toStdout = isStandardOutput(path);
  const auto summary = [&toStdout](const std::string& text) {
    if (toStdout) {
      if (gLogLevel >= 2) klog::writeLine(std::cerr, text);
    } else {
      klog::infoLine(text);
    }
  };
  summary(line.str());
  std::vector<cmg::MarkerCheck> checks;
  if (exports.marker_checks) {
    cmg::SizeGroups groups;
    checks = cmg::checkMarkers(graph, exports.marker_size_groups ? &groups : nullptr);
    if (groups.found) summary(cmg::describeSizeGroups(graph, groups));
    for (const cmg::MarkerCheck& check : checks) {
      if (check.suspicious()) summary(cmg::describeMarkerCheck(graph, check));
    }
  }

  struct Export {
    const char* key;
    const std::string& path;
    std::function<bool(const cmg::CMGraph&, const std::string&, const std::string&, std::string&)>
        write;
  };
  const auto writeJson = [&exports, &checks](const cmg::CMGraph& map, const std::string& path,
                                             const std::string& what, std::string& problem) {
    return cmg::writeMapJson(map, path, what, problem, exports.marker_axes,
                             exports.marker_checks ? &checks : nullptr);
  };
  const auto writeHtml = [&exports, &checks, &path](const cmg::CMGraph& map,
                                                    const std::string& page,
                                                    const std::string& what, std::string& problem) {
    return cmg::writeMapHtml(map, page, what, problem, exports.marker_checks ? &checks : nullptr,
                             path);
  };
  const Export all[] = {{"export_json", exports.json, writeJson},
                        {"export_ply", exports.ply, &cmg::writeMapPly},
                        {"export_svg", exports.svg, &cmg::writeMapSvg},
                        {"export_html", exports.html, writeHtml}};
  std::string written;
  if (!observations.empty()) {
    written = observations;
    if (cmg::anyViewImage(graph)) written += ", " + cmg::imagesPathOf(path);
  }
  // The exports were checked against the map and each other before the run
  // (shell/run_files.h).
  for (const Export& e : all) {
    if (e.path.empty()) continue;
    if (!e.write(graph, e.path, std::string(e.key) + " file", error)) fail(kTag, error);
    toStdout = toStdout || isStandardOutput(e.path);
    written += (written.empty() ? "" : ", ") + e.path;
  }
  if (!written.empty()) summary("exports: " + written);
  // The poses are kept; covariances that are not theirs are no result to
  // end on with success.
  if (graph.covarianceFailed) {
    fail(kTag,
         "the covariances of the map could not be computed (the covariance step of the "
         "last adjustment failed: is sigma_u far from the corner noise?): " +
             path + " holds the poses, with the covariances of an earlier step or none");
  }
  // A folded map is kept (its file may still help to see where it went
  // wrong) but is no success.
  const cmg::FoldCheck fold = cmg::checkFold(graph);
  if (!fold.folded()) return 0;
  klog::warn(kTag, cmg::describeFold(fold, exports.incremental_start));
  return exports.folded_map_status;
}

void require_fixed_marker(const FrameSieve& sieve,
                          const std::string& fixedMarker,
                          const std::string& input) {
  if (sieve.names.count(fixedMarker)) return;
  const std::string& first = sieve.firstName;
  // No frame at all is the frame file's own matter.
  if (first.empty()) return;
  const SettingsProblem problem = settingsProblem(
      "fixed_marker_name", fixedMarker,
      "names no marker of the frames in " + input +
          ": the map grows from the fixed marker, so no frame could join (the first marker of "
          "the first frame is " +
          first + ")");
  klog::error("settings", describe(problem));
  std::exit(-1);
}

void warn_unused_marker_sizes(const cmg::MarkerSizes& sizes,
                              const std::string& path,
                              const std::set<std::string>& names,
                              const std::string& where) {
  for (const auto& [name, halfSize] : sizes.halfSizes) {
    (void)halfSize;
    if (!names.count(name)) {
      klog::warn("settings", "marker_sizes ", path, ": ", name, " names no marker of ", where);
    }
  }
  for (const auto& [family, halfSize] : sizes.familyHalfSizes) {
    (void)halfSize;
    const std::string prefix = family + ".";
    const bool any = std::any_of(names.begin(), names.end(), [&prefix](const std::string& n) {
      return n.rfind(prefix, 0) == 0;
    });
    if (!any) {
      klog::warn("settings", "marker_sizes ", path, ": ", prefix, "* names no marker of ", where);
    }
  }
}

cmg::CMGraph load_localise_map(const MapStart& start, const cmg::GraphSettings& settings) {
  const char kTag[] = "localise";
  cmg::CMGraph saved;
  std::string error;
  if (!cmg::readGraphStateFile(start.localise_map, saved, error)) fail(kTag, error);
  if (saved.markers.empty()) fail(kTag, start.localise_map + " holds no marker");
  return cmg::markersOf(saved, settings);
}

void save_trajectory(const MapStart& start,
                     const cmg::LocatedFrames& located,
                     std::size_t frames,
                     std::size_t markers) {
  exitOnInterrupt();
  std::string error;
  if (!cmg::writeTrajectoryFile(start.trajectory, located, error, start.trajectory_format)) {
    fail("localise", error);
  }
  double sum = 0;
  for (const cmg::LocatedFrame& f : located) sum += f.rmsPx * f.rmsPx;
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::fixed << std::setprecision(2) << "trajectory written to " << start.trajectory << ": "
       << located.size() << " of " << frames << " frames located against " << markers
       << " markers, reprojection RMS "
       << (located.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(located.size()))) << " px";
  klog::infoLine(line.str());
}

cmg::CMGraph load_map_to_continue(const std::string& path,
                                  const cmg::GraphSettings& settings,
                                  const cmg::GrowthSettings& growth) {
  cmg::CMGraph graph(settings);
  std::string error;
  if (!cmg::readMapToContinue(path, growth, graph, error)) fail("continue_map", error);
  klog::infoLine("continuing " + path + ": " + count(graph.markers.size(), "marker") + ", " +
                 count(graph.views.size(), "view"));
  return graph;
}
