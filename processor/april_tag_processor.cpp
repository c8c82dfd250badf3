#include "processor/april_tag_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <opencv2/imgproc.hpp>

#include "base/log.h"
#include "graph/adjustment.h"
#include "graph/frame_images.h"
#include "graph/graph_print.h"
#include "graph/growth.h"
#include "processor/pose_from_homography.h"

namespace {

const char kTag[] = "AprilTagProcessor::AprilTagProcessor";
// Duplex Hershey, italic, plus a flag bit that OpenCV ignores.
const int kFontFace = 50;
const cv::Scalar kBlack(0, 0, 0), kGreen(0, 255, 0), kRed(0, 0, 255), kBlue(255, 0, 0),
    kYellow(0, 255, 255);

const char kAddTag[] = "AprilTagProcessor";

// A degenerate homography (the corners on one line, the marker plane through
// the camera centre) gives no pose. One such detection refuses the whole
// frame before any of it reaches the map, where a non-finite pose would spoil
// every later adjustment.
bool allPosesFinite(const cmg::FrameObservations& observations) {
  for (const cmg::MarkerObservation& o : observations) {
    if (!o.pose.allFinite()) {
      klog::warn(kAddTag, "frame refused: the pose of ", o.name,
                 " is not finite (degenerate homography)");
      return false;
    }
  }
  return true;
}

}  // namespace

bool ProcessorSettings::familiesKnown(const std::string& ids) {
  return !ids.empty() &&
         std::all_of(ids.begin(), ids.end(), [](char c) { return c >= '0' && c <= '4'; });
}

krange::Check ProcessorSettings::check() const {
  krange::Check check;
  check.require("tagfamiliesID", familiesKnown(tagfamiliesID), tagfamiliesID, kFamiliesProblem)
      .whole("hammingThresh", hammingThresh, kHammingThresh)
      .require("detector_mode",
               detector_mode >= april::tag::DetectorMode::Auto &&
                   detector_mode <= april::tag::DetectorMode::Contour,
               std::to_string(static_cast<int>(detector_mode)),
               "is not known; expected contour, auto, fast, full or classic")
      .number("tagTextScale", tagTextScale, kTagTextScale)
      .whole("tagTextThickness", tagTextThickness, kTagTextThickness)
      .number("Ox", Ox, kOrigin)
      .number("Oy", Oy, kOrigin)
      .number("Oz", Oz, kOrigin)
      .number("key_frame_distance", key_frame_distance, kKeyFrameDistance)
      .number("key_frame_angle", key_frame_angle, kKeyFrameAngle)
      .whole("key_frame_gap", key_frame_gap, kKeyFrameGap)
      .whole("kept_frames_budget", kept_frames_budget, kKeptFramesBudget)
      .whole("detector_tracking", tracking.full_search_interval, kDetectorTracking);
  check.add(graph.check()).add(growth.check());
  return check;
}

AprilTagProcessor::AprilTagProcessor(const ProcessorSettings& settings_)
    : graph(settings_.graph), settings(settings_) {
  april::tag::TagFamilyFactory::create(settings.tagfamiliesID, families);
  if (families.empty()) {
    throw klog::fatal(kTag, "create TagFamily failed all! exit...");
  }
  gDetector = std::make_shared<april::tag::TagDetector>(families);
  if (!gDetector) {
    throw klog::fatal(kTag, "create TagDetector fail!");
  }
  april::tag::applyDetectorMode(settings.detector_mode, *gDetector);
  gDetector->segDecimate = settings.segDecimate;

  cmg::printConfig(graph);
  if (settings.background_adjustment) {
    adjuster = std::make_unique<cmg::BackgroundAdjuster>(settings.growth);
  }

  KeptFrames::Settings keep;
  keep.budget = settings.kept_frames_budget;
  // Thinning measures its cells from a quarter of a key frame's step.
  keep.distance = settings.key_frame_distance / 4;
  keep.angleDegrees = settings.key_frame_angle / 4;
  kept = KeptFrames(keep);

  const std::string& fixed = settings.growth.fixed_marker_name;
  if (!fixed.empty() && fixed != "null") {
    graph.addFixedMarker(fixed, settings.growth.p_ang, settings.growth.p_pos);
  }
}

void AprilTagProcessor::finish() {
  if (adjuster) {
    adjuster->finish(graph);
    // The kept frames join on this thread, as the batch mode joins its
    // frames: nothing is left to take their adjustments in.
    graph.growth.deferWholeAdjustments = false;
  }
  joinKeptFrames();
  sayWhatBecameOfTheFrames();
  const cmg::GrowthSettings& growth = settings.growth;
  // A map grown frame by frame may have folded where a marker was first
  // seen far and askew; all its frames together can tell.
  if (growth.map_start == cmg::MapStart::Joint) cmg::restartJointly(graph, growth);
  if (growth.do_covariance_estimation && graph.parameterCount() > 0) {
    cmg::finalAdjustment(graph, growth, 2 * growth.max_iter_per_opt);
    if (graph.settings.verbose && gLogLevel >= 2) {
      klog::printLine("========================compute all covariance\n");
    }
  }
}

void AprilTagProcessor::countFrame(const std::vector<april::tag::DetectedTag>& detections) {
  // A continued map is loaded after the processor is made.
  if (framesRead++ == 0) viewsAtStart = graph.views.size();
  const long valid = std::count_if(detections.begin(), detections.end(),
                                   [this](const april::tag::DetectedTag& tag) {
                                     return tag.hammingDist <= settings.hammingThresh;
                                   });
  if (valid < 2) ++framesWithTooFew;
}

void AprilTagProcessor::sayWhatBecameOfTheFrames() const {
  // Photo sets and localising runs sum themselves up.
  if (photoSetSize > 0 || localising || framesRead == 0) return;
  const long joined =
      std::min<long>(framesRead, static_cast<long>(graph.views.size() - viewsAtStart));
  const long tooFew = std::min(framesWithTooFew, framesRead - joined);
  klog::info(kAddTag, framesRead, framesRead == 1 ? " frame" : " frames", " read: ", joined,
             " joined the map, ", framesRead - joined, " left out (", tooFew,
             " with fewer than two valid markers, ", framesRead - joined - tooFew,
             " neither key frames nor kept, thinned out, or not connected to the map)");
}

void AprilTagProcessor::probeFamilies(const cv::Mat& frame,
                                      const std::vector<april::tag::DetectedTag>& detections) {
  if (validMarkerSeen || familyHintGiven) return;
  for (const april::tag::DetectedTag& tag : detections) {
    if (tag.hammingDist <= settings.hammingThresh) {
      validMarkerSeen = true;
      familyProbe.reset();
      return;
    }
  }
  if (!familyProbe) familyProbe = std::make_unique<april::tag::FamilyProbe>(settings.detector_mode);
  if (familyProbe->tally().imagesLookedAt() >= kFamilyProbeFrames) return;
  try {
    familyProbe->look(frame);
  } catch (const std::exception&) {
    return;  // the frame's own detection has said what went wrong
  }
  const april::tag::FamilyTally& tally = familyProbe->tally();
  if (tally.empty()) return;
  const int id = april::tag::familyIdOf(tally.mostSeen());
  klog::warn("AprilTagProcessor", "no marker of ", april::tag::familyNames(settings.tagfamiliesID),
             " found so far; with every family: ", tally.describe("frames"), ": tagfamiliesID=", id,
             " finds them");
  familyHintGiven = true;
  familyProbe.reset();
}

void AprilTagProcessor::processFrame(cv::Mat& frame) {
  // A paused camera that could not read a frame delivers an empty one: there
  // is nothing to detect and nothing to draw on.
  if (frame.empty()) return;
  // A whole adjustment that finished beside the loop is taken in before the
  // frame meets the map.
  if (adjuster && !localising) adjuster->update(graph);
  // Intrinsics hold for the image size they were calibrated at: a frame of
  // another size (another resolution, a cropped photo) would be mapped
  // wrongly without a word.
  const cmg::CameraModel& camera = graph.settings.camera;
  if (camera.width > 0 && (frame.cols != camera.width || frame.rows != camera.height)) {
    if (!frameSizeRefused) {
      klog::error("AprilTagProcessor", "frames of ", frame.cols, "x", frame.rows,
                  " pixels are refused: the camera is calibrated for ", camera.width, "x",
                  camera.height, " (calibration_file)");
      frameSizeRefused = true;
    }
    cv::putText(frame, "frame size differs from the calibration: refused", cv::Point(5, 15),
                kFontFace, 0.4, kRed, 1, cv::LINE_8);
    return;
  }
  const double t0 = static_cast<double>(cv::getTickCount());
  std::vector<april::tag::DetectedTag> detections;
  try {
    if (!isPhotoSource && settings.tracking.tracks()) {
      if (!tracker)
        tracker = std::make_unique<april::tag::TagTracker>(*gDetector, settings.tracking);
      tracker->process(frame, detections);
    } else {
      gDetector->process(frame, detections);
    }
  } catch (const std::bad_alloc&) {
    // The detector's working memory grows with the frame; a frame that does
    // not fit costs that frame, not the map.
    klog::error("AprilTagProcessor", currentPhoto.empty() ? std::string("a frame") : currentPhoto,
                " of ", frame.cols, "x", frame.rows,
                " pixels is skipped: not enough memory to detect markers in it");
    return;
  } catch (const cv::Exception& e) {
    klog::error("AprilTagProcessor", currentPhoto.empty() ? std::string("a frame") : currentPhoto,
                " of ", frame.cols, "x", frame.rows, " pixels is skipped: ", e.err);
    return;
  }
  lastDetectionSeconds = (static_cast<double>(cv::getTickCount()) - t0) / cv::getTickFrequency();
  klog::debug("TagDetector", "process time = ", lastDetectionSeconds, " sec.");
  probeFamilies(frame, detections);
  countFrame(detections);
  useDetections(frame, detections);
}

void AprilTagProcessor::useDetections(cv::Mat& frame,
                                      const std::vector<april::tag::DetectedTag>& detections) {
  if (gLogLevel >= 3) klog::writeLine(std::clog, ">>> find: ");

  int valid = 0;
  for (const april::tag::DetectedTag& tag : detections) {
    if (tag.hammingDist > settings.hammingThresh) continue;
    ++valid;
    if (gLogLevel >= 3) {
      klog::writeLine(std::clog, klog::concat("id=", tag.id, ", hdist=", tag.hammingDist,
                                              ", rotation=", tag.rotation));
    }
    cv::putText(frame, april::tag::markerLabel(tag),
                cv::Point(static_cast<int>(tag.center.x), static_cast<int>(tag.center.y)),
                kFontFace, settings.tagTextScale, kRed, settings.tagTextThickness, cv::LINE_8);
    drawDetection(frame, tag.homography);
    cv::circle(frame, cv::Point(cvRound(tag.corners[0].x), cvRound(tag.corners[0].y)), 3, kGreen, 2,
               cv::LINE_8, 0);
  }

  if (localising) {
    localiseFrame(frame, detections);
    cv::putText(frame, statusText(), cv::Point(5, 15), kFontFace, 0.4, kRed, 1, cv::LINE_8);
    return;
  }

  const bool automatic = !isPhotoSource && settings.auto_key_frames;
  cmg::GraphNode located;
  const bool key = valid >= 2 && automatic && !doLog && isKeyFrame(detections, &located);
  const bool wanted = valid >= 2 && (doLog || (isPhotoSource && settings.useEachValidPhoto) || key);
  // A photo held on screen, or met again on a later pass, is the same view
  // of the room: a second copy would only make the map look surer than it is.
  const bool once = settings.photo_once && !currentPhoto.empty();
  if (wanted && !(once && photos.count(currentPhoto))) {
    doLog = false;
    if (once) {
      addPhotoToGraph(detections);
    } else {
      addFrameToGraph(detections);
    }
  } else if (valid >= 2 && automatic && keepsFrames()) {
    cmg::FrameObservations observations = observe(detections);
    if (allPosesFinite(observations)) {
      kept.add(videoFrames, observations, located.name.empty() ? nullptr : &located.pose,
               currentFrame);
    }
  } else if (doPerViewPoseEstimation) {
    cmg::GraphNode view;
    if (estimateFramePose(detections, view)) drawWorldAxes(frame, view);
  }
  if (!isPhotoSource) {
    for (const april::tag::DetectedTag& tag : detections) {
      if (tag.hammingDist <= settings.hammingThresh)
        lastSeen[april::tag::markerName(tag)] = videoFrames;
    }
    ++videoFrames;
  }

  cv::putText(frame, statusText(), cv::Point(5, 15), kFontFace, 0.4, kRed, 1, cv::LINE_8);
}

std::string AprilTagProcessor::statusText() const {
  char status[96];
  std::snprintf(status, sizeof status, "#markers=%-4d #views=%-4d #edges=%-5d",
                static_cast<int>(graph.markers.size()), static_cast<int>(graph.views.size()),
                static_cast<int>(graph.edges.size()));
  std::string text = status;
  if (localising) return text + klog::concat(" #located=", located.size(), "/", framesSeen);
  if (settings.photo_once && photoSetSize > 0) {
    text += klog::concat(" #photos=", mappedPhotos, "/", waiting.size(), "/", photoSetSize);
  }
  return text;
}

void AprilTagProcessor::frameFile(const std::string& path, int setSize) {
  currentPhoto = path;
  photoSetSize = setSize;
}

cmg::FrameObservations AprilTagProcessor::observe(
    const std::vector<april::tag::DetectedTag>& detections) {
  const bool anyValid = std::any_of(
      detections.begin(), detections.end(),
      [this](const april::tag::DetectedTag& t) { return t.hammingDist <= settings.hammingThresh; });
  if (graph.markers.empty() && anyValid) {
    graph.addFixedMarker(april::tag::markerName(detections.front()), settings.growth.p_ang,
                         settings.growth.p_pos);
  }
  return buildObservations(detections, graph.settings.camera, graph.settings.marker_half_size,
                           settings.hammingThresh, graph.settings.marker_sizes,
                           settings.undistort_corners);
}

int AprilTagProcessor::joinGraph(cmg::FrameObservations& observations) {
  if (!allPosesFinite(observations)) return cmg::kRefusedView;
  const int n = viewNumberOffset + static_cast<int>(graph.views.size());
  graph.growth.deferWholeAdjustments = adjuster != nullptr;
  const int v =
      cmg::addViewAndAdjust(graph, "v" + std::to_string(n), observations, settings.growth);
  // A whole adjustment the growth left due starts at once.
  if (adjuster) adjuster->update(graph);
  if (v == cmg::kRefusedView) {
    klog::warn(kAddTag, "frame refused: its poses or corners are too large to use");
  } else if (v >= 0 && graph.settings.verbose) {
    if (gLogLevel >= 2) cmg::printGrowthLine(graph, "added view", n);
    std::fflush(stdout);
    std::cout.flush();
  }
  return v;
}

bool AprilTagProcessor::addFrameToGraph(const std::vector<april::tag::DetectedTag>& detections) {
  if (detections.size() < 2) return false;
  cmg::FrameObservations observations = observe(detections);
  const int v = joinGraph(observations);
  if (v >= 0 && !currentPhoto.empty()) {
    graph.viewImages[graph.views[v].name] = currentPhoto;
  } else if (v >= 0 && !frameSource.empty() && currentFrame >= 0) {
    cmg::setViewImage(graph, graph.views[v].name, {frameSource, currentFrame});
  }
  if (v == -1 && keepsFrames()) {
    // Its markers may join the map through frames still to come.
    kept.add(videoFrames, observations, nullptr, currentFrame);
    if (graph.settings.verbose && gLogLevel >= 2) {
      klog::printLine("--------------------no connection to the graph yet, kept for the end\n");
    }
  } else if (v == -1 && graph.settings.verbose && gLogLevel >= 2) {
    klog::printLine("--------------------no connection to the graph, ignored\n");
  }
  return v >= 0;
}

int AprilTagProcessor::addKeptFrame(const std::string& name, cmg::FrameObservations& observations) {
  const cmg::GrowthSettings& growth = settings.growth;
  // A frame that brings a marker grows the map as the batch mode grows it.
  for (const cmg::MarkerObservation& o : observations) {
    if (graph.markerIndex.count(o.name) == 0 || graph.growth.waitingMarkers.count(o.name) != 0) {
      return cmg::addViewAndAdjust(graph, name, observations, growth);
    }
  }
  // One of markers the map holds needs no adjustment of the map to be placed,
  // and the last adjustment, which runs to convergence, weighs it in with
  // the rest: placing the view alone saves an adjustment per frame, most of
  // the time of the join, and ends at the same map.
  const int v = cmg::addView(graph, name, observations, false);
  if (v >= 0) {
    cmg::optimizeOneViewPose(graph, v, growth.max_iter_per_opt, growth.sigma_u,
                             cmg::GrowthSettings::kHuberParameter,
                             cmg::GrowthSettings::kFunctionTolerance);
  }
  return v;
}

bool AprilTagProcessor::keepsFrames() const {
  return settings.auto_key_frames && settings.keep_all_frames && !isPhotoSource && !localising;
}

int AprilTagProcessor::joinKeptFrames() {
  if (kept.empty()) return 0;
  const long offered = kept.offered();
  const int level = kept.level();
  std::vector<cmg::FrameObservations> frames;
  std::vector<int> numbers;
  std::vector<long> sourceFrames;
  kept.take(frames, numbers, &sourceFrames);
  if (graph.fixedMarker < 0) return 0;
  klog::info(kAddTag, frames.size(), " kept frames join the map",
             level > 0
                 ? klog::concat(" (thinned from ", offered, " to distinct places and directions)")
                 : std::string());
  int joined = 0;
  const std::vector<int> left = cmg::joinFrames(
      graph, frames,
      [this](int) {
        return "v" + std::to_string(viewNumberOffset + static_cast<int>(graph.views.size()));
      },
      settings.growth,
      [&](int k, int v, int) {
        if (v == cmg::kRefusedView) {
          klog::warn(kAddTag, "kept frame ", numbers[k],
                     " refused: its poses or corners are too large to use");
        } else if (v >= 0) {
          ++joined;
          if (!frameSource.empty() && sourceFrames[k] >= 0) {
            cmg::setViewImage(graph, graph.views[v].name, {frameSource, sourceFrames[k]});
          }
          if (graph.settings.verbose && gLogLevel >= 2) {
            cmg::printGrowthLine(graph, "added kept frame", numbers[k]);
          }
        }
      },
      [this](const std::string& name, cmg::FrameObservations& observations) {
        return addKeptFrame(name, observations);
      });
  klog::info(kAddTag, joined, " of ", frames.size(), " kept frames mapped, ", left.size(),
             " left out (no marker of theirs is in the map)");
  return joined;
}

bool AprilTagProcessor::addPhotoToGraph(const std::vector<april::tag::DetectedTag>& detections) {
  if (detections.size() < 2) return false;
  cmg::FrameObservations observations = observe(detections);
  const int v = joinGraph(observations);
  if (v >= 0) {
    graph.viewImages[graph.views[v].name] = currentPhoto;
    photos[currentPhoto] = PhotoState::Mapped;
    ++mappedPhotos;
    return true;
  }
  if (v == cmg::kRefusedView) {
    photos[currentPhoto] = PhotoState::Refused;
    return false;
  }
  // Its markers may join the map through photos still to come.
  photos[currentPhoto] = PhotoState::Waiting;
  waiting.push_back({currentPhoto, std::move(observations)});
  if (graph.settings.verbose && gLogLevel >= 2) {
    klog::printLine("--------------------no connection to the graph yet, waiting: %s\n",
                    currentPhoto.c_str());
  }
  return false;
}

int AprilTagProcessor::retryWaitingPhotos() {
  int added = 0;
  for (bool progress = true; progress && !waiting.empty();) {
    progress = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      const int v = joinGraph(it->observations);
      if (v == -1) {
        ++it;
        continue;
      }
      if (v >= 0) {
        graph.viewImages[graph.views[v].name] = it->path;
        photos[it->path] = PhotoState::Mapped;
        ++mappedPhotos;
        ++added;
        progress = true;
      } else {
        photos[it->path] = PhotoState::Refused;
      }
      it = waiting.erase(it);
    }
  }
  return added;
}

bool AprilTagProcessor::isKeyFrame(const std::vector<april::tag::DetectedTag>& detections,
                                   cmg::GraphNode* located) {
  if (located) located->name.clear();
  if (graph.views.empty()) return true;
  // A marker that waits for a sighting to tell its two poses apart is known
  // already: another copy of the same sight would not help it.
  for (const april::tag::DetectedTag& tag : detections) {
    const std::string name = april::tag::markerName(tag);
    if (tag.hammingDist <= settings.hammingThresh && graph.markerIndex.count(name) == 0 &&
        graph.growth.waitingMarkers.count(name) == 0) {
      return true;
    }
  }
  cmg::GraphNode now;
  if (!estimateFramePose(detections, now) || !now.pose.allFinite()) return false;
  if (located) {
    *located = now;
    located->name = "located";
  }
  const Eigen::Vector3d position = now.pose.tail<3>();
  const Eigen::Matrix3d rotation = cmg::rotationFromVector(now.pose.head<3>());
  const double cosLimit = std::cos(settings.key_frame_angle * M_PI / 180);
  const auto near = [&](const cmg::GraphNode& view) {
    if ((view.pose.tail<3>() - position).norm() > settings.key_frame_distance) return false;
    // cos of the angle between the two orientations, from the trace.
    const double trace =
        (cmg::rotationFromVector(view.pose.head<3>()).transpose() * rotation).trace();
    return (trace - 1) / 2 >= cosLimit;
  };
  // A marker back in sight after a while (the end of a loop) is best placed
  // against the map at once, unless a view that saw it from here is in the
  // map already (a camera standing still, a marker that the detector finds
  // only now and then).
  if (settings.key_frame_gap > 0) {
    for (const april::tag::DetectedTag& tag : detections) {
      if (tag.hammingDist > settings.hammingThresh) continue;
      const std::string name = april::tag::markerName(tag);
      const auto seen = lastSeen.find(name);
      const auto mapped = graph.markerIndex.find(name);
      if (seen == lastSeen.end() || videoFrames - seen->second <= settings.key_frame_gap ||
          mapped == graph.markerIndex.end()) {
        continue;
      }
      const std::vector<int>& sightings = graph.markers[mapped->second].edgeIds;
      if (std::none_of(sightings.begin(), sightings.end(),
                       [&](int e) { return near(graph.views[graph.edges[e].view]); })) {
        return true;
      }
    }
  }
  return std::none_of(graph.views.begin(), graph.views.end(), near);
}

void AprilTagProcessor::startLocalising(cmg::CMGraph markers) {
  graph = std::move(markers);
  localising = true;
}

void AprilTagProcessor::localiseFrame(cv::Mat& frame,
                                      const std::vector<april::tag::DetectedTag>& detections) {
  const int number = framesSeen;
  const bool photo = !currentPhoto.empty();
  // A photo held on screen, or met again on a later pass, is located once.
  if (photo) {
    const auto seen = locatedPhotos.find(currentPhoto);
    if (seen != locatedPhotos.end()) {
      if (seen->second >= 0) {
        cmg::GraphNode view;
        view.pose = located[seen->second].world_from_camera;
        drawWorldAxes(frame, view);
      }
      return;
    }
  }
  ++framesSeen;
  const cmg::FrameObservations observations = buildObservations(
      detections, graph.settings.camera, graph.settings.marker_half_size, settings.hammingThresh,
      graph.settings.marker_sizes, settings.undistort_corners);
  cmg::LocatedFrame result;
  result.frame = number;
  result.name = currentPhoto;
  const bool found = !observations.empty() && allPosesFinite(observations) &&
                     cmg::localiseFrame(graph, observations, settings.growth, result);
  if (photo) locatedPhotos[currentPhoto] = found ? static_cast<int>(located.size()) : -1;
  if (!found) return;
  located.push_back(result);
  cmg::GraphNode view;
  view.pose = result.world_from_camera;
  drawWorldAxes(frame, view);
}

bool AprilTagProcessor::passEnded() {
  // Every photo has been located (or could not be): another pass would
  // locate them again.
  if (localising) return false;
  if (!settings.photo_once) return true;
  if (!waiting.empty()) {
    klog::info(kAddTag, "end of a pass over the photos: ", waiting.size(),
               " waiting photos are tried again");
  }
  retryWaitingPhotos();
  klog::info(kAddTag, mappedPhotos, " of ", photoSetSize, " photos mapped, ", waiting.size(),
             " left out (no marker of theirs is in the map)");
  for (const WaitingPhoto& photo : waiting) klog::infoLine("  ", photo.path);
  // Another pass would meet only photos that joined or could not: when they
  // join by themselves there is nothing left to wait for. Photos added by
  // hand (key `l`) play on until the user quits.
  return !settings.useEachValidPhoto;
}

bool AprilTagProcessor::estimateFramePose(const std::vector<april::tag::DetectedTag>& detections,
                                          cmg::GraphNode& view) {
  if (detections.size() < 2) return false;
  cmg::FrameObservations observations = observe(detections);
  if (!allPosesFinite(observations)) return false;
  return cmg::locateView(graph, observations, view, settings.growth.sigma_u,
                         settings.growth.max_iter_per_opt, cmg::GrowthSettings::kHuberParameter,
                         cmg::GrowthSettings::kFunctionTolerance);
}

void AprilTagProcessor::drawDetection(cv::Mat& frame, const cv::Matx33d& H) {
  static const double kX[4] = {-1, 1, 1, -1};
  static const double kY[4] = {-1, -1, 1, 1};
  cv::Point2f P[4];
  for (int k = 0; k < 4; ++k) {
    const double w = H(2, 0) * kX[k] + H(2, 1) * kY[k] + H(2, 2);
    P[k] = cv::Point2f(static_cast<float>((H(0, 0) * kX[k] + H(0, 1) * kY[k] + H(0, 2)) / w),
                       static_cast<float>((H(1, 0) * kX[k] + H(1, 1) * kY[k] + H(1, 2)) / w));
  }
  const cv::Scalar sides[4] = {kBlack, kGreen, kRed, kBlue};
  for (int k = 0; k < 4; ++k) {
    cv::line(frame, P[k], P[(k + 1) % 4], sides[k], 2, cv::LINE_8, 0);
  }
  cv::line(frame, P[0], P[2], kYellow, 2, cv::LINE_8, 0);
  cv::line(frame, P[1], P[3], kYellow, 2, cv::LINE_8, 0);
}

void AprilTagProcessor::drawWorldAxes(cv::Mat& frame, const cmg::GraphNode& view) {
  const double L = 2 * graph.settings.marker_half_size;
  const Eigen::Vector3d O(settings.Ox, settings.Oy, settings.Oz);
  const Eigen::Vector3d axes[3] = {Eigen::Vector3d(L, 0, 0), Eigen::Vector3d(0, L, 0),
                                   Eigen::Vector3d(0, 0, L)};
  const cv::Scalar colours[3] = {kRed, kGreen, kBlue};
  const cmg::Pose6 cameraPose = cmg::matrixToPose(cmg::inversePoseMatrix(view.pose));
  // A lens with distortion bends the image of a straight axis: it is drawn
  // through points along it.
  const int steps = graph.settings.camera.distorted() ? 16 : 1;
  std::vector<std::vector<cv::Point>> lines(3);
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i <= steps; ++i) {
      const Eigen::Vector3d point = O + axes[a] * (static_cast<double>(i) / steps);
      const Eigen::Vector2d uv =
          cmg::projectPoint(graph.settings.camera, cmg::transformPoint(cameraPose, point));
      // Far outside the image (or not finite): nothing sensible to draw.
      if (!std::isfinite(uv.x()) || !std::isfinite(uv.y()) || std::abs(uv.x()) > 1e6 ||
          std::abs(uv.y()) > 1e6) {
        return;
      }
      lines[a].push_back(cv::Point(static_cast<int>(uv.x()), static_cast<int>(uv.y())));
    }
  }
  for (int a = 0; a < 3; ++a) {
    for (int i = 0; i < steps; ++i) {
      cv::line(frame, lines[a][i], lines[a][i + 1], colours[a], 2, cv::LINE_8, 0);
    }
  }
}

void AprilTagProcessor::handleKey(char key) {
  switch (key) {
    case '1':
      gLogLevel = 3;
      break;
    case '2':
      gLogLevel = 2;
      break;
    case 'd':
      gDetector->segDecimate = !gDetector->segDecimate;
      klog::info("AprilTagProcessor", "gDetector.segDecimate=", gDetector->segDecimate ? 1 : 0);
      break;
    case 'h':
      klog::always(
          "d: segDecimate\nl: do log\no: do per view pose estimation\nv: toggle verbose\n1: debug "
          "output\n2: info output\n");
      break;
    case 'l':
      doLog = true;
      break;
    case 'o':
      doPerViewPoseEstimation = !doPerViewPoseEstimation;
      break;
    case 'v':
      graph.settings.verbose = !graph.settings.verbose;
      break;
    default:
      break;
  }
}
