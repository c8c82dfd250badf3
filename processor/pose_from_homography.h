// Marker poses from the detector's homographies, and the marker observations
// of one frame.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detector/detected_tag.h"
#include "graph/cm_graph.h"

// The pose of a marker square (corners at tag (+-1, +-1)) in the camera frame
// from K and the homography H that maps tag points to pixels: R is the
// nearest rotation to [m0 m1 m0 x m1] of M = K^-1 H scaled by the inverse
// geometric mean of the norms of its first two columns, with the sign chosen
// so that T[2] >= 0; T is in units of the marker's half side. Prints a warning
// when M(2,2) is about zero (the marker plane passes through the camera
// centre), and still returns the meaningless pose. When the first two columns
// of K^-1 H are parallel or vanish (corners on one line) there is no rotation:
// R and T are then not-a-number.
void RTfromKH(const cv::Matx33d& K, const cv::Matx33d& H, cv::Matx33d& R, cv::Vec3d& T);

// Rotation vector (angle in [0, 2pi) times unit axis) of a rotation matrix,
// through a unit quaternion.
cv::Vec3d rotationVectorOf(const cv::Matx33d& R);

// The observations of the valid detections (hammingDist <= hammingThresh), in
// the detector's order, with poses in map units (scaled by each marker's
// half size: its entry in `sizes`, else marker_half_size).
// A camera with tangential or third radial distortion (p1, p2, k3), or any
// distortion with `undistortRadial`, has the corners undistorted first and
// the pose taken from their homography; otherwise the detector's own
// homography is used, as earlier versions did for k1 and k2 alone.
// Touches no graph: naming the fixed marker is the caller's business. A
// degenerate homography gives a pose that is not finite; the callers refuse
// such a frame. A detection whose corners cornersDefect refuses
// (corners that coincide, cross or lie on one line) is left out: into
// `dropped` as "Tag36h11.5: <why>" when the caller names the frame itself,
// else with a warning that names the marker.
cmg::FrameObservations buildObservations(const std::vector<april::tag::DetectedTag>& detections,
                                         const cmg::CameraModel& camera,
                                         double marker_half_size,
                                         int hammingThresh,
                                         const cmg::MarkerSizes& sizes = cmg::MarkerSizes(),
                                         bool undistortRadial = false,
                                         std::vector<std::string>* dropped = nullptr);
