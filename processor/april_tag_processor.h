// The tag processor of the live mode: detects and draws the markers of every
// frame, grows the camera-marker graph on request (key `l`) or from every
// photo with two valid detections, shows the camera pose of other frames on
// request (key `o`), and at the end refines the whole map with covariances.
// A photo of a set joins once; the frame loop names each photo's file and
// tells when a pass over the set ends, when the photos that saw no mapped
// marker yet are tried again.
#pragma once

#include <climits>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "base/range.h"
#include "detector/detected_tag.h"
#include "detector/family_probe.h"
#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "detector/tag_tracker.h"
#include "graph/background_adjuster.h"
#include "graph/cm_graph.h"
#include "graph/localise.h"
#include "image_input/frame_processor.h"
#include "processor/kept_frames.h"

// Everything the tag processor is built with. The defaults are the live
// mode's.
struct ProcessorSettings {
  std::string tagfamiliesID = "0";  // families to detect, one digit each, tried in order
  int hammingThresh = 0;            // valid detection: hammingDist <= hammingThresh
  bool segDecimate = false;         // segment at half resolution (or less)
  // Contour: candidates from the outlines of the dark regions of the locally
  // thresholded image, outlines fitted at full resolution; Fast: segments
  // at half resolution, outlines fitted at full resolution; Full: the same
  // at full resolution; Auto: Full up to a megapixel, Fast above (the
  // default of earlier versions); Classic: the detector of older ones.
  april::tag::DetectorMode detector_mode = april::tag::DetectorMode::Contour;
  // Frames of a video or a camera (not photos) are searched around the
  // markers of the frame before, and whole every full_search_interval
  // frames (see detector/tag_tracker.h); 0 searches every frame whole.
  april::tag::TrackingSettings tracking;
  bool useEachValidPhoto = true;  // add every photo with two valid detections
  // Photo sets: each photo (by its path) joins at most once; one that sees no
  // mapped marker yet waits and is tried again at the end of every pass; a
  // pass that leaves nothing to try ends the run when every valid photo is
  // added by itself. False: every valid photo joins whenever it plays.
  bool photo_once = true;
  double tagTextScale = 0.4;  // label drawn at each marker
  int tagTextThickness = 1;
  double Ox = 0, Oy = 0, Oz = 0;  // origin of the world axes drawn for located frames
  // A frame of a video or a camera with two valid markers joins by itself
  // when it sees a marker that is not mapped yet, or when no view of the map
  // stands within key_frame_distance (map units) and key_frame_angle
  // (degrees) of it. false: frames join when `l` is pressed.
  // The pose of a detection comes from its undistorted corners also when the
  // lens has only k1 and k2 (p1, p2 or k3 always undistort); false takes the
  // detector's homography of the distorted corners, as earlier versions did.
  bool undistort_corners = false;
  bool auto_key_frames = false;
  double key_frame_distance = 0.3;
  double key_frame_angle = 15;
  // With auto_key_frames, a frame that sees a mapped marker not seen in the
  // last key_frame_gap frames (one that comes back into sight, as at the end
  // of a loop) is a key frame too, unless a view of the map that sees that
  // marker stands within key_frame_distance and key_frame_angle of it; 0: no
  // such rule, as earlier versions did.
  int key_frame_gap = 30;
  // With auto_key_frames, the frames with two valid markers that are not key
  // frames keep their observations, and so do key frames that see no mapped
  // marker yet; they join the map when the run ends, in the order they came
  // with the batch mode's retries, before the last adjustment. Beyond
  // kept_frames_budget kept frames they are thinned to distinct places and
  // directions (see kept_frames.h). false: only key frames join, and one that
  // sees no mapped marker is dropped, as earlier versions did.
  bool keep_all_frames = true;
  int kept_frames_budget = 10000;
  // The whole adjustments of a large map run on a worker thread, on a copy,
  // and their result is taken in between frames, so that no frame waits for
  // one; false runs them on the frame loop, as earlier versions did.
  bool background_adjustment = true;
  cmg::GraphSettings graph;
  cmg::GrowthSettings growth = liveGrowth();

  // The live mode names no fixed marker (the first marker seen becomes it),
  // adjusts with 8 iterations after each added frame, and states its
  // covariances at the corner noise its residuals show (sigma_u=auto; a
  // fixed 0.2 px fits no survey but one of that noise).
  static cmg::GrowthSettings liveGrowth() {
    cmg::GrowthSettings growth;
    growth.fixed_marker_name = "";
    growth.max_iter_per_opt = 8;
    growth.sigma_u_auto = true;
    return growth;
  }

  // The ranges of the number fields, named after their keys: check() tests
  // them, and the configuration's keys are read against them.
  static constexpr krange::Whole kHammingThresh{0, INT_MAX};
  static constexpr krange::Range kTagTextScale = krange::Range::positive();
  static constexpr krange::Whole kTagTextThickness{1, 32767};
  static constexpr krange::Range kOrigin = krange::Range::any();  // Ox, Oy, Oz
  static constexpr krange::Range kKeyFrameDistance = krange::Range::nonNegative();
  static constexpr krange::Range kKeyFrameAngle{0, false, 180};
  static constexpr krange::Whole kKeyFrameGap{0, INT_MAX};
  static constexpr krange::Whole kKeptFramesBudget{1, 10000000};
  static constexpr krange::Whole kDetectorTracking{0, INT_MAX};
  // What is wrong with a families text: one digit per family, from 0 to 4.
  static constexpr const char* kFamiliesProblem =
      "names no family; expected one digit per family: 0 Tag16h5, 1 Tag25h7, 2 Tag25h9, "
      "3 Tag36h9, 4 Tag36h11 (for example 4, or 42 for Tag36h11 and Tag25h9)";
  static bool familiesKnown(const std::string& ids);

  // Valid, or the first field that is not (the graph's and the growth's
  // included), named by its key.
  krange::Check check() const;
};

struct AprilTagProcessor : public ImageHelper::FrameProcessor {
  std::vector<april::tag::TagFamilyPtr> families;
  std::shared_ptr<april::tag::TagDetector> gDetector;
  // Follows the markers of a video or a camera from frame to frame, with
  // settings.tracking (made on the first such frame).
  std::unique_ptr<april::tag::TagTracker> tracker;
  cmg::CMGraph graph;
  ProcessorSettings settings;
  bool doLog = false;  // one-shot: add the next frame with two valid detections
  bool isPhotoSource = false;
  bool doPerViewPoseEstimation = false;
  // Views are named "v<viewNumberOffset + number of views>": a continued map
  // names its new views after its last.
  int viewNumberOffset = 0;

  // Localising: the graph holds the markers of a saved map, which stay where
  // they are; every frame that sees one of them is located, drawn with the
  // world axes and listed in `located` (a photo once, by its file; other
  // frames by the order they came in), and no frame joins.
  bool localising = false;
  cmg::LocatedFrames located;
  int framesSeen = 0;  // frames processed while localising, the current one included
  void startLocalising(cmg::CMGraph markers);
  // Whether the frame is a key frame by the rule of auto_key_frames. When it
  // is not, and `located` is given, the frame's place by the map goes there
  // (located->name empty when the map cannot place it).
  bool isKeyFrame(const std::vector<april::tag::DetectedTag>& detections,
                  cmg::GraphNode* located = nullptr);

  // Frames of a video or a camera: how many have been processed, and where
  // each marker (by name) was last seen among them.
  int videoFrames = 0;
  std::map<std::string, int> lastSeen;
  // The frames kept to join at the end of the run (keep_all_frames).
  KeptFrames kept;
  // Whether frames are kept: auto_key_frames and keep_all_frames on a video
  // or a camera, while mapping.
  bool keepsFrames() const;
  // Joins the kept frames (in the order they came, with the batch mode's
  // retries) and says how many made it. Returns how many joined.
  int joinKeptFrames();
  // How a kept frame joins: one that sees a marker not in the map yet as the
  // batch mode adds a frame (addViewAndAdjust); one that sees mapped markers
  // only is placed against them (addView, optimizeOneViewPose) and left to
  // the last adjustment. Answers as addViewAndAdjust.
  int addKeptFrame(const std::string& name, cmg::FrameObservations& observations);

  // The localising step of processFrame.
  void localiseFrame(cv::Mat& frame, const std::vector<april::tag::DetectedTag>& detections);
  std::map<std::string, int> locatedPhotos;  // photo -> its entry of `located`, -1: not located

  // Builds families, detector and graph and prints the camera; adds the
  // fixed marker when one is named ("null" names none). Throws klog::Fatal
  // when no family can be made.
  explicit AprilTagProcessor(const ProcessorSettings& settings);

  AprilTagProcessor(const AprilTagProcessor&) = delete;
  AprilTagProcessor& operator=(const AprilTagProcessor&) = delete;

  // A whole adjustment running beside the frame loop is waited for and
  // taken in; then the kept frames join (joinKeptFrames), and the last bundle
  // adjustment of a run (cmg::finalAdjustment; with final_max_iter 0
  // twice the growth's iterations) estimates every covariance; skipped when
  // do_covariance_estimation is false or the graph is empty. The caller
  // writes the map afterwards.
  void finish();

  // Detects, draws the valid detections, adds the frame to the graph or
  // locates it, and draws the status line. A frame whose size differs from
  // the camera's calibrated one (width and height above 0) is refused: it
  // shows a line that says so, and an error says it once.
  void processFrame(cv::Mat& frame) override;

  // processFrame after the detection: draws the valid detections, adds the
  // frame to the graph, keeps it or locates it, and draws the status line.
  void useDetections(cv::Mat& frame, const std::vector<april::tag::DetectedTag>& detections);

  // 1 debug output, 2 info output, d segDecimate, h help, l add the next
  // frame, o per-view pose estimation, v the graph's verbose flag.
  void handleKey(char key) override;

  // The file of the frame that processFrame gets next, and the size of its
  // set.
  void frameFile(const std::string& path, int setSize) override;
  void frameNumber(long number) override { currentFrame = number; }

  // With photo_once: tries the waiting photos again, prints how many photos
  // are mapped and names those left out, and returns false (the run is over)
  // when every valid photo is added by itself. Without photo_once: true.
  bool passEnded() override;

  // Adds the waiting photos that now see a mapped marker, in the order they
  // came, in rounds until a round adds none (a photo added late can connect
  // one that waited before it). Returns how many joined.
  int retryWaitingPhotos();

  // The status line drawn at the top of every frame: the map's counts and,
  // for a photo set with photo_once, photos mapped, waiting and in the set.
  std::string statusText() const;

  // Adds the frame as view "v<N>" and runs a bundle adjustment. False with
  // fewer than two detections or when the frame sees no marker of the graph.
  bool addFrameToGraph(const std::vector<april::tag::DetectedTag>& detections);

  // The same for the photo named by frameFile, which joins at most once: a
  // photo that sees no marker of the graph goes on the waiting list with its
  // observations, one that cannot be used is not tried again.
  bool addPhotoToGraph(const std::vector<april::tag::DetectedTag>& detections);

  // Locates the frame against the map without keeping it; `view` receives the
  // estimated view node. False with fewer than two detections, when no marker
  // of the graph is seen, or when the solver fails.
  bool estimateFramePose(const std::vector<april::tag::DetectedTag>& detections,
                         cmg::GraphNode& view);

  // The outline of a detection: sides black, green, red, blue from corner 0,
  // diagonals yellow.
  void drawDetection(cv::Mat& frame, const cv::Matx33d& H);

  // The world axes (x red, y green, z blue, one marker side long) at
  // (Ox, Oy, Oz) as seen from `view`.
  void drawWorldAxes(cv::Mat& frame, const cmg::GraphNode& view);

  // The valid detections as observations (buildObservations with the
  // graph's camera and marker sizes). On a graph without markers the marker of
  // the first detection of the list (valid or not) first becomes the fixed
  // marker, when some detection is valid.
  cmg::FrameObservations observe(const std::vector<april::tag::DetectedTag>& detections);

  // Whether a frame was refused for a size other than the calibration's
  // (said once).
  bool frameSizeRefused = false;
  // Until the configured families find a valid marker, the first few frames
  // are also looked at with every family, to name the family that would
  // find what the camera sees (once).
  static constexpr int kFamilyProbeFrames = 3;
  // What became of the frames of a video or camera, said at the end.
  long framesRead = 0;
  long framesWithTooFew = 0;
  std::size_t viewsAtStart = 0;
  void countFrame(const std::vector<april::tag::DetectedTag>& detections);
  void sayWhatBecameOfTheFrames() const;
  bool validMarkerSeen = false;
  bool familyHintGiven = false;
  std::unique_ptr<april::tag::FamilyProbe> familyProbe;
  void probeFamilies(const cv::Mat& frame, const std::vector<april::tag::DetectedTag>& detections);

  // Runs the growth's whole adjustments beside the frame loop (with
  // settings.background_adjustment; null otherwise).
  std::unique_ptr<cmg::BackgroundAdjuster> adjuster;

  // Detection time of the last processFrame call, seconds.
  double lastDetectionSeconds = 0;

  // What became of each photo of a set that asked to join, by path.
  enum class PhotoState { Mapped, Waiting, Refused };
  std::map<std::string, PhotoState> photos;
  // The waiting photos in the order they came; only their observations are
  // kept, not the images.
  struct WaitingPhoto {
    std::string path;
    cmg::FrameObservations observations;
  };
  std::vector<WaitingPhoto> waiting;
  int mappedPhotos = 0;
  std::string currentPhoto;  // the file of the frame being processed; empty for a camera or video
  // A video's path or a camera's URL (set by the caller), and the number the
  // source gave the frame being processed: what a view of theirs records as
  // its image (graph/frame_images.h).
  std::string frameSource;
  long currentFrame = -1;
  int photoSetSize = 0;

 private:
  // The road's last step for a frame or a photo: view "v<N>", adjustment and
  // progress line. Returns addViewAndAdjust's result (kRefusedView also for a
  // pose that is not finite).
  int joinGraph(cmg::FrameObservations& observations);
};
