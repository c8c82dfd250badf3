#include "shell/live_mode.h"

#include <memory>

#include "base/log.h"
#include "image_input/image_source.h"
#include "image_input/photo_source.h"
#include "processor/april_tag_processor.h"
#include "shell/mode_files.h"

int process_live(const LiveSettings& settings) {
  const ImageHelper::ImageSourcePtr source =
      ImageHelper::createImageSource(settings.input, settings.max_image_pixels);
  if (!source) {
    klog::error("process_live", "createImageSource failed!");
    return -1;
  }
  source->printInfo();

  const bool isPhoto = dynamic_cast<ImageHelper::ImageSource_Photo*>(source.get()) != nullptr;
  if (isPhoto && source->done()) return -1;

  AprilTagProcessor processor(settings.processor);
  processor.isPhotoSource = isPhoto;
  klog::info("process_live",
             "detection will be logged to outputDir=", settings.outputDir.value_or(source->dir));
  source->run(&processor, -1, false, settings.pause.value_or(source->pause),
              settings.loop.value_or(source->loop), true);
  klog::info("process_live", "DONE...exit!");
  processor.finish();
  save_graph_states(processor.graph, settings.output, settings.exports);
  return 0;
}
