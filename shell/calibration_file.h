// Camera calibration files as the calibration tools people use write them:
//
//  - OpenCV's (the calibration sample, cv::FileStorage: YAML with the
//    "%YAML:1.0" header, XML or JSON): camera_matrix and
//    distortion_coefficients as matrices (rows, cols, dt, data), image_width
//    and image_height;
//  - ROS camera drivers' camera_info YAML (camera_calibration_parsers),
//    plain YAML that cv::FileStorage cannot read: image_width, image_height,
//    camera_matrix and distortion_coefficients as {rows, cols, data},
//    distortion_model.
//
// The camera matrix must be [fx 0 cx; 0 fy cy; 0 0 1]. The distortion
// coefficients are OpenCV's order k1 k2 p1 p2 [k3 [k4 k5 k6 [s1 s2 s3 s4
// [tx ty]]]]; korvid models the first five, so any further one must be 0.
// A ROS distortion_model must be plumb_bob or rational_polynomial (the
// latter with k4 = k5 = k6 = 0); a fisheye (equidistant) lens is refused.
// The image size is optional: 0 when the file has none.
#pragma once

#include <string>

#include "graph/cm_graph.h"

// Sets fx fy cx cy k1 k2 p1 p2 k3 width height of `camera` from the file at
// `path` (the covariances are left as they are). False, with `camera`
// untouched and `error` naming the file and what is wrong, when the file
// cannot be read or holds no usable calibration.
bool readCalibrationFile(const std::string& path, cmg::CameraModel& camera, std::string& error);

// The same for the text of a file; `error` names `name`.
bool readCalibrationText(const std::string& text,
                         const std::string& name,
                         cmg::CameraModel& camera,
                         std::string& error);
