/*
 * Builds the video, camera and plain reader sources on the lazily loaded VideoCapture. The video
 * source reads one frame ahead into `cache`: the constructor reads frame 0, and each grab hands
 * out `cache` and then, unless paused, reads the next frame, rewinding or lowering `frameCount`
 * when the reads run out. The camera source reads live frames and, while paused, repeats one
 * frozen frame. parseCameraSpec() splits the camera text on '?' and '=', and the camera
 * constructor applies the size and rate it yields. The video source and the reader refuse folders
 * and non-regular paths before OpenCV sees them.
 */
#include "image_input/video_source.h"

#include <cstdint>
#include <cstdlib>
#include <opencv2/videoio.hpp>

#include "base/input_file.h"
#include "base/log.h"

namespace ImageHelper {

namespace {
const char kVideoTag[] = "ImageSource_Video";
const char kCameraTag[] = "ImageSource_Camera";

// OpenCV's backends open whatever they are given and would wait for ever on
// a pipe; a camera comes through camera://, so a video must be a regular
// file. Empty when it is one (or cannot be opened at all, which OpenCV says).
std::string notAVideoFile(const std::string& path) {
  const kfile::InputProblem problem = kfile::checkInputFile(path, UINTMAX_MAX);
  if (problem == kfile::InputProblem::kFolder) return path + ": a folder, not a video file";
  if (problem == kfile::InputProblem::kNotRegular) return path + ": not a regular file";
  return std::string();
}
}  // namespace

ImageSource_Video::ImageSource_Video(const std::string& path) {
  klog::info(kVideoTag, "open video from: ", path);
  const std::string notAFile = notAVideoFile(path);
  if (!notAFile.empty()) {
    throw klog::fatal(kVideoTag, notAFile);
  }
  if (!capture.open(path)) {
    if (!capture.loadError().empty()) klog::error(kVideoTag, capture.loadError());
    throw klog::fatal(kVideoTag, "failed to open!");
  }
  // The container's count, which a cut file overstates; with 0, done() is true before the first
  // grab.
  frameCount = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_COUNT));
  frameIndex = 0;
  // Frame 0 is read ahead so the first grab can deliver it; a file with no decodable frame is
  // fatal here.
  if (!capture.read(cache)) {
    throw klog::fatalPlain(kVideoTag, "capture error @ frame=", frameIndex, ", exit!");
  }
  dir = dirOf(path);
}

ImageSource_Video::~ImageSource_Video() {
  capture.release();
  klog::info(kVideoTag, "video closed.");
}

void ImageSource_Video::grab(cv::Mat& frame) {
  cache.copyTo(frame);
  // Set before the pause check, so paused grabs still report the number of the frame they repeat.
  delivered = frameIndex;
  // While paused `cache` stays as it is, so the frame already read ahead repeats: pausing after
  // frame 1 was shown repeats frame 2.
  if (pause) return;
  ++frameIndex;
  if (frameIndex >= frameCount) {
    if (!loop) return;
    frameIndex = 0;
    capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  }
  if (capture.read(cache)) return;
  // The container promised more frames than it holds: keep what could be read.
  // Played once, the video ends here; a frame delivered again would join
  // the map twice. Looping, it plays on from the start.
  klog::info(kVideoTag, "capture error @ frame=", frameIndex, ", remove the rest.");
  // Example: the header says 10, the file holds 4. The grab that delivers frame 3 raises
  // frameIndex to 4, the read fails and frameCount becomes 4, so done() holds without loop. With
  // loop, later passes rewind at 4 and never reach the failing read again.
  frameCount = frameIndex;
  if (!loop) return;
  frameIndex = 0;
  capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  capture.read(cache);
}

void ImageSource_Video::printInfo() {
  klog::info(kVideoTag, "INFO:");
  klog::infoLine(">>> #frame = ", frameCount);
  klog::infoLine(">>> current frame @ ", frameIndex);
  klog::infoLine(">>> frame size = ", capture.get(cv::CAP_PROP_FRAME_WIDTH), "x",
                 capture.get(cv::CAP_PROP_FRAME_HEIGHT));
}

bool VideoFrameReader::open(const std::string& path, std::string& error) {
  // Reset before the checks, so framesRead() is 0 after a failed open too.
  framesRead_ = 0;
  error = notAVideoFile(path);
  if (!error.empty()) return false;
  if (!capture_.open(path)) {
    error = capture_.loadError().empty() ? "cannot open video " + path : capture_.loadError();
    return false;
  }
  return true;
}

void VideoFrameReader::close() {
  capture_.release();
  framesRead_ = 0;
}

bool VideoFrameReader::next(cv::Mat& frame) {
  // An empty frame also ends the reading, and only delivered frames are counted.
  if (!capture_.isOpened() || !capture_.read(frame) || frame.empty()) return false;
  ++framesRead_;
  return true;
}

CameraSpec parseCameraSpec(const std::string& spec) {
  CameraSpec parsed;
  const std::vector<std::string> segments = split(spec, '?');
  if (segments.empty()) return parsed;  // no device text: device 0
  parsed.device = segments[0];
  // "12abc" gives 12; text without leading digits gives 0.
  parsed.index = std::atoi(parsed.device.c_str());
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const std::vector<std::string> keyValue = split(segments[i], '=');
    // A segment with no '=' or with two of them, such as "w=1280&h=720", fails this test; the
    // tests show "w=" and "=5" do as well.
    if (keyValue.size() != 2) {
      parsed.ignored.push_back(segments[i]);
      continue;
    }
    const std::string& key = keyValue[0];
    // A value that is not a number is read as 0.
    const int value = std::atoi(keyValue[1].c_str());
    if (key == "w" || key == "W") {
      parsed.width = value;
    } else if (key == "h" || key == "H") {
      parsed.height = value;
    } else if (key == "f" || key == "F") {
      parsed.fps = value;
    }
  }
  return parsed;
}

ImageSource_Camera::ImageSource_Camera(const std::string& spec) {
  const CameraSpec parsed = parseCameraSpec(spec);
  klog::info(kCameraTag, "open from device: ", parsed.device);
  // The device is opened by its number; the rest of the device text is not used.
  if (!capture.open(parsed.index)) {
    if (!capture.loadError().empty()) klog::error(kCameraTag, capture.loadError());
    throw klog::fatal(kCameraTag, "failed to open!");
  }
  for (const std::string& segment : parsed.ignored) klog::info(kCameraTag, "ignore ", segment);
  // When the device accepts neither size, 640 by 480 is asked for instead; a rate the device
  // refuses is not checked.
  const bool widthSet = capture.set(cv::CAP_PROP_FRAME_WIDTH, parsed.width);
  const bool heightSet = capture.set(cv::CAP_PROP_FRAME_HEIGHT, parsed.height);
  if (!widthSet && !heightSet) {
    capture.set(cv::CAP_PROP_FRAME_WIDTH, 640);
    capture.set(cv::CAP_PROP_FRAME_HEIGHT, 480);
  }
  capture.set(cv::CAP_PROP_FPS, parsed.fps);
  quit = false;
  pause = false;
}

ImageSource_Camera::~ImageSource_Camera() {
  capture.release();
  klog::info(kCameraTag, "camera closed.");
}

void ImageSource_Camera::grab(cv::Mat& frame) {
  if (!pause) {
    if (!capture.read(frame)) {
      throw klog::fatalPlain(kCameraTag, "capture error, exit!");
    }
    // Numbers frames in the order they were read, from 0.
    delivered = framesRead++;
    // Dropped so that the next pause freezes a new frame rather than an old one.
    cache.release();
    return;
  }
  if (!cache.empty()) {
    cache.copyTo(frame);
    return;
  }
  // The first grab after a pause began reads and freezes one frame; a failed read here is not
  // fatal and yields an empty frame, and the next grab tries again.
  if (capture.read(frame)) {
    delivered = framesRead++;
    frame.copyTo(cache);
  } else {
    frame = cache;  // empty: nothing could be frozen yet
  }
}

void ImageSource_Camera::printInfo() {
  klog::info(kCameraTag, "INFO:");
  klog::infoLine(">>> frame size = ", capture.get(cv::CAP_PROP_FRAME_WIDTH), "x",
                 capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  klog::infoLine(">>> frame rate = ", capture.get(cv::CAP_PROP_FPS));
}

}  // namespace ImageHelper
