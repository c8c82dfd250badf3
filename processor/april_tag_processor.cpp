#include "processor/april_tag_processor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "graph/graph_print.h"
#include "processor/frame_file.h"
#include "processor/pose_from_homography.h"
#include "base/config.h"
#include "base/log.h"

namespace {

const char kTag[] = "AprilTagProcessor::AprilTagProcessor";
// Duplex Hershey, italic, plus a flag bit that OpenCV ignores.
const int kFontFace = 50;
const cv::Scalar kBlack(0, 0, 0), kGreen(0, 255, 0), kRed(0, 0, 255), kBlue(255, 0, 0),
    kYellow(0, 255, 255);

}  // namespace

AprilTagProcessor::AprilTagProcessor() {
  doLog = false;
  isPhotoSource = false;
  doPerViewPoseEstimation = false;

  tagTextScale = iniGet("tagTextScale", 0.4);
  tagTextThickness = iniGet("tagTextThickness", 1);
  useEachValidPhoto = iniGet("useEachValidPhoto", true);
  hammingThresh = iniGet("hammingThresh", 0);

  const std::string ids = iniGet("tagfamiliesID", "0");
  april::tag::TagFamilyFactory::create(ids, families);
  if (families.empty()) {
    klog::error(kTag, "create TagFamily failed all! exit...");
    std::exit(-1);
  }
  gDetector = std::make_shared<april::tag::TagDetector>(families);
  if (!gDetector) {
    klog::error(kTag, "create TagDetector fail!");
    std::exit(-1);
  }
  gDetector->segDecimate = iniGet("segDecimate", false);

  graph.loadCamera();
  graph.marker_half_size = iniGet("marker_half_size", 0.1);
  graph.verbose = iniGet("verbose", true);
  graph.printConfig();

  static const double p_ang = iniGet("p_ang", 0.0001);
  static const double p_pos = iniGet("p_pos", 0.01);
  const std::string fixed = iniGet("fixed_marker_name", "");
  if (!fixed.empty() && fixed != "null") graph.addFixedMarker(fixed, p_ang, p_pos);
}

AprilTagProcessor::~AprilTagProcessor() {
  const bool doCovariance = iniGet("do_covariance_estimation", true);
  if (doCovariance && graph.parameterCount() > 0) {
    static const double sigma_u = iniGet("sigma_u", 0.2);
    static const int max_iter_per_opt = 2 * iniGet("max_iter_per_opt", 8);
    graph.globalBA(sigma_u, max_iter_per_opt, 10.0, 0.01, true);
    if (graph.verbose && gLogLevel >= 2) {
      klog::printLine("========================compute all covariance\n");
    }
  }
  save_graph_states(graph);
}

void AprilTagProcessor::processFrame(cv::Mat& frame) {
  // A paused camera that could not read a frame delivers an empty one: there
  // is nothing to detect and nothing to draw on.
  if (frame.empty()) return;
  const double t0 = static_cast<double>(cv::getTickCount());
  std::vector<april::tag::DetectedTag> detections;
  gDetector->process(frame, detections);
  lastDetectionSeconds = (static_cast<double>(cv::getTickCount()) - t0) / cv::getTickFrequency();
  klog::debug("TagDetector", "process time = ", lastDetectionSeconds, " sec.");
  if (gLogLevel >= 3) klog::writeLine(std::clog, ">>> find: ");

  int valid = 0;
  for (const april::tag::DetectedTag& tag : detections) {
    if (tag.hammingDist > hammingThresh) continue;
    ++valid;
    if (gLogLevel >= 3) {
      klog::writeLine(std::clog, klog::concat("id=", tag.id, ", hdist=", tag.hammingDist,
                                              ", rotation=", tag.rotation));
    }
    cv::putText(frame, april::tag::markerLabel(tag),
                cv::Point(static_cast<int>(tag.center.x), static_cast<int>(tag.center.y)),
                kFontFace, tagTextScale, kRed, tagTextThickness, cv::LINE_8);
    drawDetection(frame, tag.homography);
    cv::circle(frame, cv::Point(cvRound(tag.corners[0].x), cvRound(tag.corners[0].y)), 3, kGreen, 2,
               cv::LINE_8, 0);
  }

  if (valid >= 2 && (doLog || (isPhotoSource && useEachValidPhoto))) {
    doLog = false;
    addFrameToGraph(detections);
  } else if (doPerViewPoseEstimation) {
    cmg::GraphNode view;
    if (estimateFramePose(detections, view)) drawWorldAxes(frame, view);
  }

  char status[96];
  std::snprintf(status, sizeof status, "#markers=%-4d #views=%-4d #edges=%-5d",
                static_cast<int>(graph.markers.size()), static_cast<int>(graph.views.size()),
                static_cast<int>(graph.edges.size()));
  cv::putText(frame, status, cv::Point(5, 15), kFontFace, 0.4, kRed, 1, cv::LINE_8);
}

namespace {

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

bool AprilTagProcessor::addFrameToGraph(const std::vector<april::tag::DetectedTag>& detections) {
  if (detections.size() < 2) return false;
  static const double sigma_u = iniGet("sigma_u", 0.2);
  static const int max_iter_per_opt = iniGet("max_iter_per_opt", 8);
  cmg::FrameObservations observations = buildObservations(*this, detections);
  if (!allPosesFinite(observations)) return false;
  const int n = static_cast<int>(graph.views.size());
  const int v = graph.addView("v" + std::to_string(n), observations, true);
  if (v == cmg::CMGraph::kRefusedView) {
    klog::warn(kAddTag, "frame refused: its poses or corners are too large to use");
    return false;
  }
  if (v < 0) {
    if (graph.verbose && gLogLevel >= 2) {
      klog::printLine("--------------------no connection to the graph, ignored\n");
    }
    return false;
  }
  graph.globalBA(sigma_u, max_iter_per_opt, 10.0, 0.01, false);
  if (graph.verbose) {
    if (gLogLevel >= 2) cmg::printGrowthLine(graph, "added view", n);
    std::fflush(stdout);
    std::cout.flush();
  }
  return true;
}

bool AprilTagProcessor::estimateFramePose(const std::vector<april::tag::DetectedTag>& detections,
                                          cmg::GraphNode& view) {
  if (detections.size() < 2) return false;
  static const double sigma_u = iniGet("sigma_u", 0.2);
  static const int max_iter_per_opt = iniGet("max_iter_per_opt", 8);
  cmg::FrameObservations observations = buildObservations(*this, detections);
  if (!allPosesFinite(observations)) return false;
  return graph.locateView(observations, view, sigma_u, max_iter_per_opt, 10.0, 0.01);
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
  static const double Ox = iniGet("Ox", 0.0);
  static const double Oy = iniGet("Oy", 0.0);
  static const double Oz = iniGet("Oz", 0.0);
  const double L = 2 * graph.marker_half_size;
  const Eigen::Vector3d O(Ox, Oy, Oz);
  const Eigen::Vector3d points[4] = {O, O + Eigen::Vector3d(L, 0, 0), O + Eigen::Vector3d(0, L, 0),
                                     O + Eigen::Vector3d(0, 0, L)};
  const cmg::Pose6 cameraPose = cmg::matrixToPose(cmg::inversePoseMatrix(view.pose));
  cv::Point px[4];
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector2d uv =
        cmg::projectPoint(graph.camera, cmg::transformPoint(cameraPose, points[k]));
    // Far outside the image (or not finite): nothing sensible to draw.
    if (!std::isfinite(uv.x()) || !std::isfinite(uv.y()) || std::abs(uv.x()) > 1e6 ||
        std::abs(uv.y()) > 1e6) {
      return;
    }
    px[k] = cv::Point(static_cast<int>(uv.x()), static_cast<int>(uv.y()));
  }
  cv::line(frame, px[0], px[1], kRed, 2, cv::LINE_8, 0);
  cv::line(frame, px[0], px[2], kGreen, 2, cv::LINE_8, 0);
  cv::line(frame, px[0], px[3], kBlue, 2, cv::LINE_8, 0);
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
      graph.verbose = !graph.verbose;
      break;
    default:
      break;
  }
}
