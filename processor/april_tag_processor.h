// The tag processor of the live mode: detects and draws the markers of every
// frame, grows the camera-marker graph on request (key `l`) or from every
// photo with two valid detections, shows the camera pose of other frames on
// request (key `o`), and at the end refines the whole map with covariances.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detector/detected_tag.h"
#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "graph/cm_graph.h"
#include "image_input/image_source.h"

// Everything the tag processor is built with. The defaults are the live
// mode's.
struct ProcessorSettings {
  std::string tagfamiliesID = "0";  // families to detect, one digit each, tried in order
  int hammingThresh = 0;            // valid detection: hammingDist <= hammingThresh
  bool segDecimate = false;         // segment at half resolution
  bool useEachValidPhoto = true;    // add every photo with two valid detections
  double tagTextScale = 0.4;        // label drawn at each marker
  int tagTextThickness = 1;
  double Ox = 0, Oy = 0, Oz = 0;  // origin of the world axes drawn for located frames
  cmg::GraphSettings graph;
  cmg::GrowthSettings growth = liveGrowth();

  // The live mode names no fixed marker (the first marker seen becomes it)
  // and adjusts with 8 iterations after each added frame.
  static cmg::GrowthSettings liveGrowth() {
    cmg::GrowthSettings growth;
    growth.fixed_marker_name = "";
    growth.max_iter_per_opt = 8;
    return growth;
  }
};

struct AprilTagProcessor : public ImageHelper::ImageSource::Processor {
  std::vector<april::tag::TagFamilyPtr> families;
  std::shared_ptr<april::tag::TagDetector> gDetector;
  cmg::CMGraph graph;
  ProcessorSettings settings;
  bool doLog = false;  // one-shot: add the next frame with two valid detections
  bool isPhotoSource = false;
  bool doPerViewPoseEstimation = false;

  // Builds families, detector and graph and prints the camera; adds the
  // fixed marker when one is named ("null" names none). Ends the process
  // with status -1 when no family can be made.
  explicit AprilTagProcessor(const ProcessorSettings& settings);

  AprilTagProcessor(const AprilTagProcessor&) = delete;
  AprilTagProcessor& operator=(const AprilTagProcessor&) = delete;

  // The last bundle adjustment of a run (CMGraph::finalAdjustment; with
  // final_max_iter 0 twice the growth's iterations), which estimates every
  // covariance; skipped when do_covariance_estimation is false or the graph
  // is empty. The caller writes the map afterwards.
  void finish();

  // Detects, draws the valid detections, adds the frame to the graph or
  // locates it, and draws the status line.
  void processFrame(cv::Mat& frame) override;

  // 1 debug output, 2 info output, d segDecimate, h help, l add the next
  // frame, o per-view pose estimation, v the graph's verbose flag.
  void handleKey(char key) override;

  // Adds the frame as view "v<N>" and runs a bundle adjustment. False with
  // fewer than two detections or when the frame sees no marker of the graph.
  bool addFrameToGraph(const std::vector<april::tag::DetectedTag>& detections);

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
  // graph's camera and marker size). On a graph without markers the marker of
  // the first detection of the list (valid or not) first becomes the fixed
  // marker, when some detection is valid.
  cmg::FrameObservations observe(const std::vector<april::tag::DetectedTag>& detections);

  // Detection time of the last processFrame call, seconds.
  double lastDetectionSeconds = 0;
};
