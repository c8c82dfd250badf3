// The tag processor of the live mode: detects and draws the markers of every
// frame, grows the camera-marker graph on request (key `l`) or from every
// photo with two valid detections, shows the camera pose of other frames on
// request (key `o`), and at the end refines the whole map with covariances and
// writes the graph state file.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "detector/detected_tag.h"
#include "detector/tag_detector.h"
#include "detector/tag_family.h"
#include "graph/cm_graph.h"
#include "image_input/image_source.h"

struct AprilTagProcessor : public ImageHelper::ImageSource::Processor {
  std::vector<april::tag::TagFamilyPtr> families;
  std::shared_ptr<april::tag::TagDetector> gDetector;
  cmg::CMGraph graph;
  double tagTextScale = 0.4;
  int tagTextThickness = 1;
  bool doLog = false;  // one-shot: add the next frame with two valid detections
  bool isPhotoSource = false;
  bool useEachValidPhoto = true;
  int hammingThresh = 0;  // valid: hammingDist <= hammingThresh
  bool doPerViewPoseEstimation = false;

  // Builds families, detector and graph from the configuration and prints the
  // camera. Ends the process with status -1 when no family can be made.
  AprilTagProcessor();

  // Runs the last bundle adjustment with covariances (unless
  // do_covariance_estimation is false or the graph is empty) and writes the
  // graph state file named by `output`; an unwritable file ends the process
  // with status -1.
  ~AprilTagProcessor() override;

  AprilTagProcessor(const AprilTagProcessor&) = delete;
  AprilTagProcessor& operator=(const AprilTagProcessor&) = delete;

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

  // Detection time of the last processFrame call, seconds.
  double lastDetectionSeconds = 0;
};
