// korvid-detect's work: the images of files, folders, list files and videos
// detected on several threads and handed on in input order, and the frame
// files of the batch mode made from them and merged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "detector/detected_tag.h"
#include "detector/tag_tracker.h"
#include "graph/cm_graph.h"
#include "graph/frame_images.h"
#include "image_input/image_file.h"
#include "processor/april_tag_processor.h"
#include "shell/frame_sizes.h"

namespace detect {

// One input: an image file, or a video whose frames are read in order.
struct Input {
  enum class Kind { kImage, kVideo };
  Kind kind = Kind::kImage;
  std::string path;
};

// The inputs of korvid-detect's operands, in order:
// - "photo://SPEC": the files the photo source lists for SPEC (a folder, a
//   wildcard pattern or one file; sorted by byte value, hidden names left
//   out);
// - "list://FILE": the images a list file names, as the list source reads it;
// - "video://FILE": the frames of a video;
// - a folder: its entries, as photo://FOLDER/;
// - anything else: one image file.
// False, with `error` naming the operand, when a listing or a list cannot be
// read, or for a URL of another kind (a camera).
bool expandOperands(const std::vector<std::string>& operands,
                    std::vector<Input>& inputs,
                    std::string& error);

// The K-th (from 1) of `parts` slices of the inputs, of equal size to one
// image, in order: the slices of 1..parts, one after the other, are the
// inputs. False, with `error` saying why, when an input is a video (whose
// length is not known before it is read).
bool selectPart(std::vector<Input>& inputs, int part, int parts, std::string& error);

// What the detector made of one image or video frame.
struct DetectedImage {
  std::string name;        // the image's path, or "VIDEO#k" for frame k (from 0) of a video
  cmg::FrameImage origin;  // the same, taken apart: the path, and k for a video's frame
  bool read = false;
  int width = 0, height = 0;  // of the decoded image
  std::string problem;        // why an image could not be read, when the decoder said
  std::string warning;        // a JPEG cut short
  std::vector<april::tag::DetectedTag> detections;
  // With DetectOptions::probeOtherFamilies, for an image where the families
  // read none of the candidates: their reads with every other family.
  bool probed = false;
  std::vector<april::tag::DetectedTag> otherFamilies;
};

struct DetectOptions {
  std::string families = "0";  // tagfamiliesID digits, tried in order
  bool segDecimate = false;
  april::tag::DetectorMode mode = april::tag::DetectorMode::Contour;
  double maxPixels = ImageHelper::kDefaultMaxImagePixels;  // larger images are not read
  // Images are only detected, never shown: grey unless asked otherwise.
  ImageHelper::ImageDecode decode = ImageHelper::ImageDecode::kGrey;
  int jobs = 1;  // threads that read and detect
  // The frames of a video are detected in order by a TagTracker with these
  // settings when it tracks, each video from its first frame.
  april::tag::TrackingSettings tracking;
  // Reads the candidates of an image in which the families find nothing
  // with every other family too (DetectedImage::otherFamilies), to say
  // which family a run that found nothing should have used. Not done for
  // tracked frames.
  bool probeOtherFamilies = false;
};

// Reads and detects every image (and every frame of every video) of
// `inputs` on options.jobs threads, and hands the results to `sink` on the
// calling thread in input order, whatever the number of threads; a video is
// decoded frame after frame, its frames detected side by side. Images are
// read by ImageHelper::readImageFile. The detector keeps no state between
// images, so each image's detections do not depend on the threads; with
// tracking, a video's frames are detected in order as they are read, on the
// thread that reads them. Returns
// the number of images and frames handed on.
long detectInOrder(const std::vector<Input>& inputs,
                   const DetectOptions& options,
                   const std::function<void(DetectedImage&)>& sink);

// The observations that the live mode's photo road makes of one image: the
// valid detections (hammingDist <= hammingThresh) through buildObservations.
// A photo joins the live map only with at least two valid markers and with
// every pose finite; `usable` says whether this one would.
struct FrameOfImage {
  cmg::FrameObservations observations;
  bool usable = false;
  // Detections left out for their corners ("Tag36h11.5: <why>").
  std::vector<std::string> dropped;
};
FrameOfImage frameOfImage(const std::vector<april::tag::DetectedTag>& detections,
                          const ProcessorSettings& settings);

// Reads each frame file in turn and returns their frames one after the
// other. False, with `error` naming the file and the place, when one cannot
// be opened or is malformed.
// With `images`, one entry for every frame from the "<file>.images" beside
// each file (cmg::FrameImage): not known where a file has none, or one that
// does not fit its frames (said in a warning line). With `sizes`, the image
// size of every frame in the same way (frameSizesOf).
bool readFrameFiles(const std::vector<std::string>& paths,
                    std::vector<cmg::FrameObservations>& frames,
                    std::string& error,
                    std::vector<cmg::FrameImage>* images = nullptr,
                    std::vector<FrameSize>* sizes = nullptr);

}  // namespace detect
