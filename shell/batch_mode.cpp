#include "shell/batch_mode.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "base/log.h"
#include "graph/cm_graph.h"
#include "graph/graph_print.h"
#include "graph/growth.h"
#include "graph/localise.h"
#include "shell/frame_sizes.h"
#include "shell/mode_files.h"

namespace {

// The frames located against a saved map, which stays as it is.
int localise(const BatchSettings& settings) {
  cmg::CMGraph markers = load_localise_map(settings.start, settings.graph);
  std::vector<cmg::FrameObservations> frames = load_all_frames(settings.input);
  if (settings.graph.camera.width > 0) {
    refuseFramesOfOtherSize(
        frames,
        frameSizesOf(settings.input, frames.size(),
                     load_frame_images(settings.input, frames.size(), "localise",
                                       "its photos' sizes are not checked"),
                     "localise"),
        settings.graph.camera, "localise");
  }
  cmg::LocatedFrames located = cmg::localiseFrames(markers, frames, settings.growth);
  // A frame whose image is known is named by it, as the live mode names a
  // located photo.
  if (settings.read_frame_images) {
    const std::vector<cmg::FrameImage> images = load_frame_images(settings.input, frames.size());
    for (cmg::LocatedFrame& frame : located) {
      const auto k = static_cast<std::size_t>(frame.frame);
      if (frame.name.empty() && k < images.size() && images[k].known()) {
        frame.name = images[k].label();
      }
    }
  }
  exitOnInterrupt();
  save_trajectory(settings.start, located, frames.size(), markers.markers.size());
  return 0;
}

}  // namespace

int process_batch(const BatchSettings& settings) {
  // Ctrl+C ends the run with status 2 and writes nothing, as in the live
  // mode: the growth and the adjustments poll the flag.
  installInterruptHandler();
  if (!settings.start.localise_map.empty()) return localise(settings);
  cmg::CMGraph graph =
      settings.start.continue_map.empty()
          ? cmg::CMGraph(settings.graph)
          : load_map_to_continue(settings.start.continue_map, settings.graph, settings.growth);
  cmg::printConfig(graph);
  const std::size_t viewsBefore = graph.views.size();
  // Frame k becomes view "v<first + k>" (cmg::BatchProcess).
  const int firstNumber = graph.nextViewNumber();

  // Frames of one marker that can never join are not kept: a recording of
  // millions of them would fill the memory and the log for nothing.
  FrameSieve sieve;
  sieve.known = {settings.growth.fixed_marker_name};
  for (const cmg::GraphNode& marker : graph.markers) sieve.known.insert(marker.name);
  std::vector<cmg::FrameObservations> frames = load_all_frames(settings.input, &sieve);
  cmg::GrowthSettings growth = settings.growth;
  // A continued map keeps the fixed marker it was made with.
  const bool named = !growth.fixed_marker_name.empty() && growth.fixed_marker_name != "null";
  if (settings.start.continue_map.empty() && named) {
    require_fixed_marker(sieve, growth.fixed_marker_name, settings.input);
  }
  // Corners found in images of another size than the calibration's would be
  // mapped wrongly without a word: refused, as the live mode refuses them.
  std::size_t refused = 0;
  if (settings.graph.camera.width > 0) {
    const std::vector<FrameSize> sizes =
        frameSizesOf(settings.input, frames.size(),
                     load_frame_images(settings.input, frames.size(), "process_batch",
                                       "its photos' sizes are not checked"),
                     "process_batch");
    refused = refuseFramesOfOtherSize(frames, sizes, settings.graph.camera, "process_batch");
  }
  // The world rule of the live mode: the first marker of the first frame
  // that can start the map (two markers or more).
  if (!named && graph.fixedMarker < 0) {
    growth.fixed_marker_name.clear();
    for (const cmg::FrameObservations& frame : frames) {
      if (frame.size() >= 2) {
        growth.fixed_marker_name = frame.front().name;
        break;
      }
    }
  }
  if (!settings.graph.marker_sizes.empty()) {
    std::set<std::string> names = sieve.names;
    for (const cmg::GraphNode& marker : graph.markers) names.insert(marker.name);
    warn_unused_marker_sizes(settings.graph.marker_sizes, settings.files.marker_sizes, names,
                             "the frames of " + settings.input);
  }
  std::vector<cmg::FrameImage> images;
  if (settings.read_frame_images) images = load_frame_images(settings.input, frames.size());
  {
    // Frames of a video or camera, in order, tell the joint start where
    // the camera went next.
    std::vector<cmg::FrameOrigin> origins(images.size());
    for (std::size_t k = 0; k < images.size(); ++k) {
      origins[k].number = images[k].frame;
      origins[k].source = images[k].image;
    }
    ScopedTimer timer("[CMGraph.BatchProcess]", 1000);
    cmg::BatchProcess(graph, graph.settings.camera, frames, growth, origins);
  }
  exitOnInterrupt();
  if (settings.read_frame_images) {
    for (std::size_t v = viewsBefore; v < graph.views.size() && !images.empty(); ++v) {
      const std::string& name = graph.views[v].name;
      long number = -1;
      if (name.size() < 2 || name[0] != 'v' ||
          std::from_chars(name.data() + 1, name.data() + name.size(), number).ec != std::errc()) {
        continue;
      }
      const long k = number - firstNumber;
      if (k >= 0 && k < static_cast<long>(images.size())) {
        cmg::setViewImage(graph, name, images[static_cast<std::size_t>(k)]);
      }
    }
  }
  scale_covariances_to_sigma0(graph, growth);
  // What became of every frame of the file, so that a map made of few of
  // them says so.
  const std::size_t read = frames.size();
  const std::size_t joined = std::min(graph.views.size() - viewsBefore, read);
  const std::size_t single = std::min(sieve.dropped, read - joined);
  klog::info("process_batch", read, read == 1 ? " frame" : " frames", " read: ", joined,
             " joined the map, ", read - joined, " left out (", single,
             " of one marker seen in no other frame, ", read - joined - single,
             " not connected to the map, empty or refused)");
  if (refused > 0) {
    klog::error("process_batch", refused, refused == 1 ? " frame was" : " frames were",
                " refused for their image size: calibration_file was made for another camera "
                "or resolution");
  }
  MapExports exports = settings.exports;
  exports.incremental_start = growth.map_start == cmg::MapStart::Incremental ||
                              !settings.graph.pose_ambiguity || viewsBefore > 0;
  return save_graph_states(graph, settings.output, exports, viewsBefore);
}
