/*
 * Turns korvid-detect's operands into a flat list of image and video inputs, can cut that list
 * into one of several slices, detects markers in the inputs on several threads, and reads frame
 * files back. In detectInOrder, worker threads pull jobs from one shared cursor under jobLock.
 * They put finished results into a map keyed by input index under resultLock. The calling thread
 * waits on a condition variable for the next index and passes it to the sink, so output order
 * never depends on thread timing. Video frames are read under jobLock because a video decodes in
 * sequence, and with tracking they are also detected there.
 */
#include "shell/detect_images.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "base/input_file.h"
#include "base/log.h"
#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "graph/frame_file.h"
#include "image_input/image_file.h"
#include "image_input/photo_source.h"
#include "image_input/video_source.h"
#include "processor/pose_from_homography.h"
#include "shell/mode_files.h"

namespace detect {

namespace {

// rfind from position 0 can only match at index 0, so this is a prefix test that never searches
// the rest of the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool expandOperands(const std::vector<std::string>& operands,
                    std::vector<Input>& inputs,
                    std::string& error) {
  inputs.clear();
  for (const std::string& operand : operands) {
    std::vector<std::string> files;
    std::error_code ec;
    // The error code is ignored: an operand that cannot be examined is simply not a folder and
    // ends up, at the last branch, as one image file.
    const bool folder =
        operand.find("://") == std::string::npos && std::filesystem::is_directory(operand, ec);
    if (startsWith(operand, "photo://") || folder) {
      std::string spec = folder ? operand : operand.substr(8);
      // A folder named without its '/' would be joined to its parent.
      if (folder && spec.back() != '/') spec += '/';
      if (!ImageHelper::photoSpecFiles(spec, files)) {
        error = "cannot list " + operand;
        return false;
      }
      if (files.empty()) {
        error = operand + " names no file";
        return false;
      }
    } else if (startsWith(operand, "list://")) {
      switch (ImageHelper::readImageList(operand.substr(7), files)) {
        case ImageHelper::ImageListResult::kRead:
          break;
        case ImageHelper::ImageListResult::kCannotOpen:
          error = "cannot open list file " + operand.substr(7);
          return false;
        case ImageHelper::ImageListResult::kNotAFile:
          error = operand.substr(7) + ": not a regular file";
          return false;
        case ImageHelper::ImageListResult::kTooLong:
          error = operand.substr(7) + " is no list of images: a line is longer than " +
                  std::to_string(ImageHelper::kMaxListLineBytes) +
                  " bytes or the list longer than " + std::to_string(ImageHelper::kMaxListBytes) +
                  " bytes";
          return false;
      }
    } else if (startsWith(operand, "video://")) {
      // A video stays one Input, since its frames are only known as they are read; the continue
      // skips the file loop below.
      inputs.push_back({Input::Kind::kVideo, operand.substr(8)});
      continue;
    } else if (operand.find("://") != std::string::npos) {
      error = operand + " is no image, folder, photo://, list:// or video:// input";
      return false;
    } else {
      files.push_back(operand);
    }
    for (std::string& file : files) inputs.push_back({Input::Kind::kImage, std::move(file)});
  }
  return true;
}

// Videos are rejected before anything is sliced, so a failure leaves inputs untouched; the caller
// must keep 1 <= part <= parts, which is not checked here.
bool selectPart(std::vector<Input>& inputs, int part, int parts, std::string& error) {
  for (const Input& input : inputs) {
    if (input.kind == Input::Kind::kVideo) {
      error = "a video cannot be split into parts: video://" + input.path;
      return false;
    }
  }
  // Each bound is size*k/parts rounded down, computed in long long so the product cannot overflow
  // int; 10 inputs in 3 parts gives bounds 0, 3, 6, 10, slices of 3, 3 and 4 that tile the list.
  const auto bound = [&](int k) {
    return static_cast<std::ptrdiff_t>(static_cast<long long>(inputs.size()) * k / parts);
  };
  std::vector<Input> slice(inputs.begin() + bound(part - 1), inputs.begin() + bound(part));
  inputs.swap(slice);
  return true;
}

long detectInOrder(const std::vector<Input>& inputs,
                   const DetectOptions& options,
                   const std::function<void(DetectedImage&)>& sink) {
  std::vector<april::tag::TagFamilyPtr> families;
  april::tag::TagFamilyFactory::create(options.families, families);
  // process() is const and works in a workspace of its own thread, so the
  // threads share one detector.
  april::tag::TagDetector detector(families);
  april::tag::applyDetectorMode(options.mode, detector);
  detector.segDecimate = options.segDecimate;
  // Each thread goes through many photos: its working memory stays for the
  // next one instead of being handed back and taken again for every large
  // photo.
  detector.keptWorkspacePixels = options.maxPixels;
  if (options.probeOtherFamilies) {
    std::string others;
    // Probes each of the digits 0 to 4 that the chosen families lack, e.g. families "0" gives
    // "1234"; naming all five leaves nothing to probe.
    for (const char digit : std::string("01234")) {
      if (options.families.find(digit) == std::string::npos) others += digit;
    }
    if (!others.empty()) april::tag::TagFamilyFactory::create(others, detector.probeFamilies);
  }
  const bool probe = !detector.probeFamilies.empty();

  // A job is the next image file, read and detected by the thread that takes
  // it, or the next frame of a video, decoded under the lock (a video is read
  // in order) and detected outside it.
  struct Job {
    long index = 0;
    DetectedImage image;
    std::string path;       // of an image file to read
    cv::Mat frame;          // a decoded video frame
    bool detected = false;  // by the tracker, as it was read
  };
  // Runs the detection, turning what it throws into the image's problem.
  const auto detectInto = [](const cv::Mat& decoded, DetectedImage& image, const auto& detect) {
    image.width = decoded.cols;
    image.height = decoded.rows;
    try {
      detect(decoded, image.detections);
    } catch (const std::bad_alloc&) {
      // The detector's working memory grows with the image: one that
      // does not fit is that image's error, and the others go on.
      image.read = false;
      image.detections.clear();
      image.problem = "not enough memory to detect markers in its " + std::to_string(decoded.cols) +
                      "x" + std::to_string(decoded.rows) + " pixels";
    } catch (const cv::Exception& e) {
      image.read = false;
      image.detections.clear();
      image.problem = "the detector failed on it: " + e.err;
    }
  };
  april::tag::TagTracker tracker(detector, options.tracking);
  std::mutex jobLock;
  std::size_t nextInput = 0;
  long nextIndex = 0;
  ImageHelper::VideoFrameReader video;
  bool videoOpen = false;
  // Hands out the next job under jobLock and returns false once every input is used. It loops
  // because a video that ends after giving frames moves on to the next input without producing a
  // job.
  const auto take = [&](Job& job) {
    std::lock_guard<std::mutex> lock(jobLock);
    while (nextInput < inputs.size()) {
      const Input& input = inputs[nextInput];
      // Resets the job so nothing carries over from the previous one, such as its detected flag,
      // its frame or its problem.
      job = Job();
      if (input.kind == Input::Kind::kImage) {
        job.index = nextIndex++;
        job.image.name = job.path = input.path;
        job.image.origin.image = input.path;
        ++nextInput;
        return true;
      }
      if (!videoOpen) {
        std::string error;
        if (!video.open(input.path, error)) {
          job.index = nextIndex++;
          job.image.name = input.path;
          // Drops a leading "PATH: " from the open error, since the result's name already holds
          // the path.
          if (error.rfind(input.path + ": ", 0) == 0) {
            job.image.problem = error.substr(input.path.size() + 2);
          } else if (!video.loadError().empty()) {
            job.image.problem = video.loadError();
          } else {
            job.image.problem = "cannot be opened as a video";
          }
          ++nextInput;
          return true;
        }
        videoOpen = true;
        // Starts tracking afresh so a new video does not begin from the markers of the previous
        // one.
        tracker.reset();
      }
      if (video.next(job.frame)) {
        job.index = nextIndex++;
        // framesRead already counts this frame, so the first frame (framesRead 1) gets index 0.
        job.image.origin = {input.path, video.framesRead() - 1L};
        job.image.name = job.image.origin.label();
        // Detecting here, under jobLock, keeps the frames in order but makes the other threads
        // wait for each tracked frame; the frame is released because no worker needs it
        // afterwards.
        if (options.tracking.tracks()) {
          // Each frame starts from the markers of the one before: in order,
          // here.
          job.image.read = true;
          detectInto(job.frame, job.image,
                     [&](const cv::Mat& frame, std::vector<april::tag::DetectedTag>& found) {
                       tracker.process(frame, found);
                     });
          job.frame.release();
          job.detected = true;
        }
        return true;
      }
      // A video that opens but gives no frame still takes one index with a problem, so the indices
      // stay contiguous.
      const bool none = video.framesRead() == 0;
      video.close();
      videoOpen = false;
      ++nextInput;
      if (none) {
        job.index = nextIndex++;
        job.image.name = input.path;
        job.image.problem = "no frame of it can be read";
        return true;
      }
    }
    return false;
  };

  std::mutex resultLock;
  std::condition_variable ready;
  std::map<long, DetectedImage> results;
  int finished = 0;
  // At least one thread, even when options.jobs is zero or negative.
  const int jobs = std::max(1, options.jobs);
  const auto work = [&] {
    Job job;
    while (take(job)) {
      DetectedImage& image = job.image;
      // Tracked frames already hold their detections from take.
      if (!job.detected) {
        cv::Mat decoded;
        if (!job.path.empty()) {
          decoded = ImageHelper::readImageFile(job.path, options.maxPixels, image.problem,
                                               image.warning, options.decode);
        } else {
          decoded = std::move(job.frame);
        }
        // An empty decode leaves read false; readImageFile has set the problem, and a video that
        // failed to open reaches here with no path and no frame, its problem already set.
        image.read = !decoded.empty();
        if (image.read) {
          image.probed = probe;
          detectInto(decoded, image,
                     [&](const cv::Mat& frame, std::vector<april::tag::DetectedTag>& found) {
                       detector.process(frame, found, nullptr,
                                        probe ? &image.otherFamilies : nullptr);
                     });
        }
      }
      // notify_one is enough: only the calling thread waits on ready.
      std::lock_guard<std::mutex> lock(resultLock);
      results.emplace(job.index, std::move(image));
      ready.notify_one();
    }
    // Counted only after take has returned false, so when finished equals jobs, no more results
    // can arrive.
    std::lock_guard<std::mutex> lock(resultLock);
    ++finished;
    ready.notify_one();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t) threads.emplace_back(work);

  long delivered = 0;
  {
    std::unique_lock<std::mutex> lock(resultLock);
    for (;;) {
      // Wakes when the next index in order has arrived or every thread is done.
      ready.wait(lock, [&] { return results.count(delivered) > 0 || finished == jobs; });
      const auto it = results.find(delivered);
      // Once every thread is done, every result is in: a gap is the end.
      if (it == results.end()) break;
      DetectedImage image = std::move(it->second);
      results.erase(it);
      ++delivered;
      // The lock is released while the sink runs so that workers can keep storing results.
      lock.unlock();
      sink(image);
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  // The indices were handed out without a gap, so this is the count of every image, frame and
  // failed video.
  return delivered;
}

FrameOfImage frameOfImage(const std::vector<april::tag::DetectedTag>& detections,
                          const ProcessorSettings& settings) {
  FrameOfImage frame;
  frame.observations = buildObservations(
      detections, settings.graph.camera, settings.graph.marker_half_size, settings.hammingThresh,
      settings.graph.marker_sizes, settings.undistort_corners, &frame.dropped);
  // Needs two detections and two observations, all with finite poses; three detections with one
  // dropped for its corners leave two observations, which is still usable.
  frame.usable = detections.size() >= 2 && frame.observations.size() >= 2 &&
                 std::all_of(frame.observations.begin(), frame.observations.end(),
                             [](const cmg::MarkerObservation& o) { return o.pose.allFinite(); });
  return frame;
}

namespace {}  // namespace

// Outputs are cleared first; on failure, the frames of files read before stay in them.
bool readFrameFiles(const std::vector<std::string>& paths,
                    std::vector<cmg::FrameObservations>& frames,
                    std::string& error,
                    std::vector<cmg::FrameImage>* images,
                    std::vector<FrameSize>* sizes) {
  frames.clear();
  if (images) images->clear();
  if (sizes) sizes->clear();
  for (const std::string& path : paths) {
    kfile::InputFile in;
    const kfile::InputProblem problem = in.open(path, kMaxFrameFileBytes);
    // A missing file and a folder get the same message; other problems take kfile::describe's
    // wording with the size limit.
    if (problem == kfile::InputProblem::kCannotOpen || problem == kfile::InputProblem::kFolder) {
      error = "cannot open frame file " + path;
      return false;
    }
    if (problem != kfile::InputProblem::kNone) {
      error = kfile::describe(problem, path, "frame file", kMaxFrameFileBytes);
      return false;
    }
    std::vector<cmg::FrameObservations> part;
    if (!readFrames(in.stream(), part, error)) {
      error = "malformed frame file: " + path + ": " + error;
      return false;
    }
    std::vector<cmg::FrameImage> named;
    if (images || sizes) {
      named = load_frame_images(path, part.size(), "korvid-detect", "its frames name no image");
      // Resizing pads or trims to one entry per frame, so images and sizes stay aligned with
      // frames whatever the .images file held.
      named.resize(part.size());
    }
    if (sizes) {
      const std::vector<FrameSize> known = frameSizesOf(path, part.size(), named, "korvid-detect");
      sizes->insert(sizes->end(), known.begin(), known.end());
    }
    if (images) images->insert(images->end(), named.begin(), named.end());
    // Moved, since part is discarded after each file.
    frames.insert(frames.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
  }
  return true;
}

}  // namespace detect
