#include "shell/live_mode.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/log.h"
#include "image_input/image_source.h"
#include "image_input/photo_source.h"
#include "image_input/video_source.h"
#include "processor/april_tag_processor.h"
#include "shell/mode_files.h"
#include "shell/settings.h"

namespace {

// A fault of the source or the processor ends the run where it happened:
// nothing that is open is finished or closed, so nothing is printed after
// the fault's line.
[[noreturn]] void endRun(const klog::Fatal& fault) {
  klog::report(fault);
  std::exit(fault.status());
}

}  // namespace

int process_live(const LiveSettings& settings) {
  ImageHelper::ImageSourcePtr source;
  try {
    source = ImageHelper::createImageSource(settings.input, settings.max_image_pixels);
  } catch (const klog::Fatal& fault) {
    endRun(fault);
  }
  if (!source) {
    klog::error("process_live", "createImageSource failed!");
    return -1;
  }
  source->printInfo();

  const bool isPhoto = dynamic_cast<ImageHelper::ImageSource_Photo*>(source.get()) != nullptr;
  if (isPhoto && source->done()) return -1;

  const MapStart& start = settings.start;
  std::optional<AprilTagProcessor> made;
  try {
    made.emplace(settings.processor);
  } catch (const klog::Fatal& fault) {
    endRun(fault);
  }
  AprilTagProcessor& processor = *made;
  processor.isPhotoSource = isPhoto;
  // The views of a video name it by its path, those of a camera by its URL:
  // no file holds a camera's frames.
  if (dynamic_cast<ImageHelper::ImageSource_Video*>(source.get()) != nullptr) {
    processor.frameSource = settings.input.substr(settings.input.find("://") + 3);
  } else if (dynamic_cast<ImageHelper::ImageSource_Camera*>(source.get()) != nullptr) {
    processor.frameSource = settings.input;
  }
  bool pause = source->pause, loop = source->loop;
  if (!start.localise_map.empty()) {
    processor.startLocalising(load_localise_map(start, settings.processor.graph));
    // Every frame is located once: a video plays through and the run ends.
    if (!isPhoto) pause = loop = false;
  } else if (settings.processor.auto_key_frames &&
             dynamic_cast<ImageHelper::ImageSource_Video*>(source.get()) != nullptr) {
    // Nobody needs to press a key: the video plays through once and the run
    // ends with its last frame.
    pause = loop = false;
  }
  std::size_t viewsBefore = 0;
  if (!start.continue_map.empty()) {
    processor.graph = load_map_to_continue(start.continue_map, settings.processor.graph,
                                           settings.processor.growth);
    processor.viewNumberOffset =
        processor.graph.nextViewNumber() - static_cast<int>(processor.graph.views.size());
    viewsBefore = processor.graph.views.size();
  }
  klog::info("process_live",
             "detection will be logged to outputDir=", settings.outputDir.value_or(source->dir));
  try {
    source->run(&processor, -1, false, settings.pause.value_or(pause), settings.loop.value_or(loop),
                true);
  } catch (const klog::Fatal& fault) {
    endRun(fault);
  }
  klog::info("process_live", "DONE...exit!");
  if (processor.localising) {
    save_trajectory(start, processor.located, static_cast<std::size_t>(processor.framesSeen),
                    processor.graph.markers.size());
    return 0;
  }
  processor.finish();
  scale_covariances_to_sigma0(processor.graph, settings.processor.growth);
  // The map grows from a named fixed marker: when no frame joined, no frame
  // that could join saw it, which is worth saying before the line that no
  // frame joined.
  const std::string& fixed = settings.processor.growth.fixed_marker_name;
  if (processor.graph.views.size() <= viewsBefore && start.continue_map.empty() && !fixed.empty() &&
      fixed != "null") {
    klog::error("settings",
                describe(settingsProblem("fixed_marker_name", fixed,
                                         "was seen by no frame that could join (two valid "
                                         "markers): the map grows from the fixed marker")));
  }
  // The photos are known only as they play: a sizes entry is checked against
  // the map they made.
  const cmg::MarkerSizes& sizes = settings.processor.graph.marker_sizes;
  if (!sizes.empty() && !processor.graph.views.empty()) {
    std::set<std::string> names;
    for (const cmg::GraphNode& marker : processor.graph.markers) names.insert(marker.name);
    warn_unused_marker_sizes(sizes, settings.files.marker_sizes, names, "the map");
  }
  return save_graph_states(processor.graph, settings.output, settings.exports, viewsBefore);
}
