#include "shell/live_mode.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/heap.h"
#include "base/log.h"
#include "image_input/image_source.h"
#include "image_input/photo_source.h"
#include "image_input/video_source.h"
#include "image_input/window_probe.h"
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

// Whether the frames are shown in the window "frame". The connection that
// answered is kept in `display` until the run ends: an X server that loses
// its last client resets, and the window's own connection could then be
// refused.
bool chooseWindow(WindowChoice choice, std::unique_ptr<ImageHelper::DisplayConnection>& display) {
  if (choice == WindowChoice::kNo) {
    klog::info("process_live",
               "no window (window=false): the frames play without one and no key "
               "is read");
    return false;
  }
  std::string why;
  display = ImageHelper::DisplayConnection::open(why);
  if (display) return true;
  if (choice == WindowChoice::kYes) {
    endRun(klog::fatal("process_live", "cannot open the window \"frame\": ", why,
                       "; window=true asks for one (window=auto, the default, runs without a "
                       "window when there is no display)"));
  }
  klog::info("process_live", "no window (", why,
             "): the frames play without one and no key is read (window=auto)");
  return false;
}

}  // namespace

int process_live(const LiveSettings& settings) {
  // Every frame's image and the detector's copies of it come and go.
  kheap::keepLargeBlocks();
  std::unique_ptr<ImageHelper::DisplayConnection> display;
  const bool window = chooseWindow(settings.window, display);
  ImageHelper::ImageSourcePtr source;
  try {
    // Photos that no window shows are only detected: grey is all the
    // detector reads.
    source = ImageHelper::createImageSource(
        settings.input, settings.max_image_pixels,
        window ? ImageHelper::ImageDecode::kColour : settings.image_decode);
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

  const bool isVideo = dynamic_cast<ImageHelper::ImageSource_Video*>(source.get()) != nullptr;
  const bool isCamera = dynamic_cast<ImageHelper::ImageSource_Camera*>(source.get()) != nullptr;
  const MapStart& start = settings.start;
  ProcessorSettings processorSettings = settings.processor;
  // Without a window no key adds a frame: a video or a camera chooses its
  // key frames, unless the configuration says otherwise.
  if (!window && !isPhoto && start.localise_map.empty() && !settings.auto_key_frames_given) {
    processorSettings.auto_key_frames = true;
    klog::info("process_live",
               "no window: key frames are chosen automatically (auto_key_frames=true)");
  }
  std::optional<AprilTagProcessor> made;
  try {
    made.emplace(processorSettings);
  } catch (const klog::Fatal& fault) {
    endRun(fault);
  }
  AprilTagProcessor& processor = *made;
  processor.isPhotoSource = isPhoto;
  // The views of a video name it by its path, those of a camera by its URL:
  // no file holds a camera's frames.
  if (isVideo) {
    processor.frameSource = settings.input.substr(settings.input.find("://") + 3);
  } else if (isCamera) {
    processor.frameSource = settings.input;
  }
  // A photo set plays from its first photo: one held for a key waits for
  // ever when nobody watches (ImageSource:pause=true holds it).
  bool pause = isPhoto ? false : source->pause, loop = source->loop;
  if (!start.localise_map.empty()) {
    processor.startLocalising(load_localise_map(start, settings.processor.graph));
    // Every frame is located once: a video plays through and the run ends.
    if (!isPhoto) pause = loop = false;
  } else if (processorSettings.auto_key_frames && isVideo) {
    // Nobody needs to press a key: the video plays through once and the run
    // ends with its last frame.
    pause = loop = false;
  }
  pause = settings.pause.value_or(pause);
  loop = settings.loop.value_or(loop);
  if (!window) {
    // No key can play a held frame, nor end a video that starts again.
    if (settings.pause.value_or(false)) {
      klog::warn("process_live",
                 "ImageSource:pause=true is ignored: without a window no key can play the frames");
    }
    pause = false;
    if (!settings.loop.has_value() && !isPhoto) loop = false;
    if (isCamera) {
      source->interruptEndsLoop = true;
      klog::info("process_live", "the camera plays until Ctrl+C",
                 settings.max_frames > 0 ? " or max_frames" : "", "; the map is then written");
    }
  }
  source->maxFrames = settings.max_frames;
  std::size_t viewsBefore = 0;
  if (!start.continue_map.empty()) {
    processor.graph = load_map_to_continue(start.continue_map, settings.processor.graph,
                                           settings.processor.growth);
    processor.viewNumberOffset =
        processor.graph.nextViewNumber() - static_cast<int>(processor.graph.views.size());
    viewsBefore = processor.graph.views.size();
  }
  try {
    source->run(&processor, -1, false, pause, loop, window);
  } catch (const klog::Fatal& fault) {
    endRun(fault);
  }
  display.reset();
  klog::info("process_live", "DONE...exit!");
  if (processor.localising) {
    cmg::scaleLocatedToResiduals(processor.located, settings.processor.growth);
    save_trajectory(start, processor.located, static_cast<std::size_t>(processor.framesSeen),
                    processor.graph.markers.size());
    return 0;
  }
  processor.finish();
  // A second Ctrl+C while a camera's map is finished ends the run as the
  // first one would have with a window.
  exitOnInterrupt();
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
