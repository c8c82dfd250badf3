#include "shell/live_mode.h"

#include <memory>

#include "image_input/image_source.h"
#include "image_input/photo_source.h"
#include "processor/april_tag_processor.h"
#include "base/config.h"
#include "base/log.h"

int process_live() {
  const std::string url = iniGet("input", "camera://0");
  const ImageHelper::ImageSourcePtr source = ImageHelper::createImageSource(url);
  if (!source) {
    klog::error("process_live", "createImageSource failed!");
    return -1;
  }
  source->printInfo();

  const bool isPhoto = dynamic_cast<ImageHelper::ImageSource_Photo*>(source.get()) != nullptr;
  if (isPhoto && source->done()) return -1;

  {
    AprilTagProcessor processor;
    processor.isPhotoSource = isPhoto;
    const std::string outputDir = iniGet("outputDir", source->dir);
    klog::info("process_live", "detection will be logged to outputDir=", outputDir);
    const bool loop = iniGet("ImageSource:loop", source->loop);
    const bool pause = iniGet("ImageSource:pause", source->pause);
    source->run(&processor, -1, false, pause, loop, true);
    klog::info("process_live", "DONE...exit!");
  }
  return 0;
}
