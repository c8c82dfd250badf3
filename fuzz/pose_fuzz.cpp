// Marker poses from arbitrary homographies and camera matrices, and the live
// mode's location of a frame from them: whatever the homography, a pose that
// comes out is finite (a finite marker rotation is a rotation).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "processor/april_tag_processor.h"
#include "processor/pose_from_homography.h"

namespace {

// Built once: a processor with the fixed marker Tag36h11.0 in its map.
AprilTagProcessor& processor() {
  static AprilTagProcessor* p = [] {
    gLogLevel = 0;
    ProcessorSettings settings;
    settings.tagfamiliesID = "4";
    settings.graph.verbose = false;
    settings.growth.fixed_marker_name = "Tag36h11.0";
    return new AprilTagProcessor(settings);
  }();
  return *p;
}

double anyDouble(FuzzedDataProvider& in) {
  // Mostly moderate values, sometimes any bit pattern (nan, inf, huge, tiny).
  if (in.ConsumeBool()) return in.ConsumeFloatingPointInRange(-4096.0, 4096.0);
  return in.ConsumeFloatingPoint<double>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AprilTagProcessor& proc = processor();
  gLogLevel = 0;
  FuzzedDataProvider in(data, size);

  cv::Matx33d K(proc.graph.settings.camera.fx, 0, proc.graph.settings.camera.cx, 0,
                proc.graph.settings.camera.fy, proc.graph.settings.camera.cy, 0, 0, 1);
  if (in.ConsumeBool()) {
    // Any camera a configuration could plausibly describe.
    K(0, 0) = in.ConsumeFloatingPointInRange(1.0, 1e5);
    K(1, 1) = in.ConsumeFloatingPointInRange(1.0, 1e5);
    K(0, 2) = in.ConsumeFloatingPointInRange(-1e4, 1e4);
    K(1, 2) = in.ConsumeFloatingPointInRange(-1e4, 1e4);
  }
  cv::Matx33d H;
  for (int k = 0; k < 9; ++k) H.val[k] = anyDouble(in);

  cv::Matx33d R;
  cv::Vec3d T;
  RTfromKH(K, H, R, T);
  bool finitePose = true;
  for (int k = 0; k < 9; ++k) finitePose = finitePose && std::isfinite(R.val[k]);
  if (finitePose) {
    // A finite result is a rotation.
    const cv::Matx33d I = R.t() * R;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (std::abs(I(r, c) - (r == c ? 1.0 : 0.0)) > 1e-6) std::abort();
      }
    }
    const cv::Vec3d w = rotationVectorOf(R);
    if (!std::isfinite(w[0]) || !std::isfinite(w[1]) || !std::isfinite(w[2])) std::abort();
    if (cv::norm(w) > 2 * M_PI + 1e-9) std::abort();
  }

  // The same homography as a detection of the live mode, located against
  // the map (which holds the fixed marker Tag36h11.0): a frame is either
  // refused or gets a finite pose, and the map keeps its one marker.
  std::vector<april::tag::DetectedTag> detections(2);
  for (size_t i = 0; i < detections.size(); ++i) {
    april::tag::DetectedTag& t = detections[i];
    t.familyName = "Tag36h11";
    t.id = static_cast<int>(i);
    t.homography = H;
    for (auto& c : t.corners) c = cv::Point2d(anyDouble(in), anyDouble(in));
  }
  cmg::GraphNode view;
  if (proc.estimateFramePose(detections, view) && !view.pose.allFinite()) std::abort();
  if (proc.graph.markers.size() != 1 || !proc.graph.views.empty()) std::abort();
  return 0;
}
