/*
 * Locates camera frames against a fixed set of mapped markers and writes the result as a
 * trajectory. markersOf copies a map's markers into a graph with no views or edges. localiseFrame
 * refines one camera pose against that graph and measures its corner residual. localiseFrames runs
 * it over a frame list, then scaleLocatedToResiduals rescales the corner part of every covariance
 * to the noise that all located frames show together. The markers' part is kept apart in
 * markerCovariance so that rescaling leaves it alone.
 */
#include "graph/localise.h"

#include <Eigen/Geometry>
#include <cmath>
#include <locale>
#include <ostream>

#include "base/log.h"
#include "graph/atomic_file.h"
#include "graph/growth.h"
#include "graph/planar_pose.h"
#include "graph/pose_uncertainty.h"

namespace cmg {

CMGraph markersOf(const CMGraph& map, const GraphSettings& settings) {
  CMGraph markers(settings);
  for (const GraphNode& marker : map.markers) {
    // A marker whose name is already in the copy's markerIndex is skipped; the copy keeps pose and
    // covariance only.
    if (markers.markerIndex.count(marker.name) == 0) {
      markers.newMarker(marker.name, marker.pose, marker.covariance);
    }
  }
  return markers;
}

bool localiseFrame(CMGraph& markers,
                   FrameObservations observations,
                   const GrowthSettings& growth,
                   LocatedFrame& located) {
  GraphNode view;
  // final_max_iter bounds the refinement when positive, otherwise max_iter_per_opt; a non-finite
  // pose fails like a false return, so no NaN pose is reported.
  if (!cmg::locateView(markers, observations, view, growth.sigma_u,
                       growth.final_max_iter > 0 ? growth.final_max_iter : growth.max_iter_per_opt,
                       GrowthSettings::kHuberParameter,
                       GrowthSettings::kConvergedFunctionTolerance) ||
      !view.pose.allFinite()) {
    return false;
  }
  located.world_from_camera = view.pose;
  located.covariance = view.covariance;
  located.markers.clear();
  // Inverted once, so each marker's camera-frame pose costs one matrix product.
  const Eigen::Matrix4d camera_from_world = inversePoseMatrix(view.pose);
  double sum = 0;
  int corners = 0;
  for (const MarkerObservation& obs : observations) {
    const auto it = markers.markerIndex.find(obs.name);
    // An observed marker absent from the map adds nothing: it is neither listed nor counted in the
    // RMS.
    if (it == markers.markerIndex.end()) continue;
    located.markers.push_back(obs.name);
    const Pose6 camera_from_marker =
        matrixToPose(camera_from_world * poseToMatrix(markers.markers[it->second].pose));
    sum += cornerSquaredError(markers.settings.camera, markers.halfSizeOf(obs.name),
                              camera_from_marker, obs.corners);
    // Four corners per marker; for example two markers with a summed squared error of 4 px² give
    // sqrt(4/8) ≈ 0.71 px.
    corners += 4;
  }
  located.rmsPx = corners > 0 ? std::sqrt(sum / corners) : 0;
  // Zeroed first, so that without localise_marker_uncertainty the subtraction in
  // scaleLocatedToResiduals removes nothing.
  located.markerCovariance = Matrix6::Zero();
  if (growth.localise_marker_uncertainty) {
    located.markerCovariance = markerUncertaintyOfView(markers, observations, view.pose);
    located.covariance += located.markerCovariance;
  }
  return true;
}

LocatedFrames localiseFrames(CMGraph& markers,
                             std::vector<FrameObservations>& frames,
                             const GrowthSettings& growth) {
  LocatedFrames located;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    LocatedFrame frame;
    // The frame index is set before locating, and failed frames are dropped, so the located
    // frames' indices can skip numbers.
    frame.frame = static_cast<int>(k);
    if (localiseFrame(markers, frames[k], growth, frame)) located.push_back(frame);
  }
  // Scaled only after every frame is located, because the noise estimate pools them all.
  scaleLocatedToResiduals(located, growth);
  return located;
}

void scaleLocatedToResiduals(LocatedFrames& located, const GrowthSettings& growth) {
  if (!growth.sigma_u_auto) return;
  // One frame has few corners to tell its noise by; all of them together
  // have plenty: two coordinates per corner less six per pose.
  double squares = 0, freedom = 0;
  for (const LocatedFrame& f : located) {
    const double corners = 4.0 * static_cast<double>(f.markers.size());
    squares += f.rmsPx * f.rmsPx * corners;
    // For example, three frames each seeing two markers at 0.5 px RMS give squares 3·0.25·8 = 6
    // and freedom 3·(16−6) = 30. The ratio against sigma_u 0.2 is then sqrt(0.2)/0.2 ≈ 2.24. A
    // frame seeing one marker adds only 8−6 = 2.
    freedom += 2 * corners - 6;
  }
  // The negated test also returns on no frames, zero residual or NaN, since every comparison with
  // NaN is false.
  if (!(freedom > 0 && squares > 0)) return;
  const double ratio = std::sqrt(squares / freedom) / growth.sigma_u;
  for (LocatedFrame& f : located) {
    // Only the corners' part is scaled, by ratio squared because a covariance scales as variance;
    // the markers' part is subtracted and added back unchanged.
    f.covariance = (f.covariance - f.markerCovariance) * (ratio * ratio) + f.markerCovariance;
  }
}

// Case-sensitive exact match; on failure `format` is left as it was.
bool parseTrajectoryFormat(const std::string& text, TrajectoryFormat& format) {
  if (text == "korvid") {
    format = TrajectoryFormat::Korvid;
  } else if (text == "tum") {
    format = TrajectoryFormat::Tum;
  } else {
    return false;
  }
  return true;
}

namespace {

void writeTum(std::ostream& out, const LocatedFrames& located) {
  out << "# timestamp tx ty tz qx qy qz qw (world_from_camera; the timestamp is the frame's "
         "position in the frame list)\n";
  for (const LocatedFrame& f : located) {
    const Eigen::Vector3d w = f.world_from_camera.head<3>();
    const double angle = w.norm();
    // A zero rotation vector takes the identity instead of dividing by a zero angle.
    Eigen::Quaterniond q = angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, w / angle))
                                     : Eigen::Quaterniond::Identity();
    // q and −q are the same rotation; flipping keeps qw ≥ 0 for every line.
    if (q.w() < 0) q.coeffs() = -q.coeffs();
    out << f.frame;
    for (int i = 3; i < 6; ++i) out << ' ' << f.world_from_camera[i];
    out << ' ' << q.x() << ' ' << q.y() << ' ' << q.z() << ' ' << q.w() << '\n';
  }
}

}  // namespace

bool writeTrajectoryFile(const std::string& path,
                         const LocatedFrames& located,
                         std::string& error,
                         TrajectoryFormat format) {
  return writeFileAtomically(
      path, "trajectory file",
      [&located, format](std::ostream& out) {
        // The classic locale keeps '.' as the decimal point whatever the global locale is; 16
        // digits keep the values close to full precision.
        out.imbue(std::locale::classic());
        out.precision(16);
        if (format == TrajectoryFormat::Tum) {
          writeTum(out, located);
          return;
        }
        out << "# frame w0 w1 w2 t0 t1 t2 (world_from_camera), covariance (36, row by row, "
               "rotation first), rms_px, markers\n";
        for (const LocatedFrame& f : located) {
          out << (f.name.empty() ? "v" + std::to_string(f.frame) : klog::recordToken(f.name));
          // Six pose values, 36 covariance entries and the RMS make 43 numbers per line, between
          // the name and the comma-joined markers.
          for (int i = 0; i < 6; ++i) out << ' ' << f.world_from_camera[i];
          for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 6; ++c) out << ' ' << f.covariance(r, c);
          }
          out << ' ' << f.rmsPx << ' ';
          for (std::size_t i = 0; i < f.markers.size(); ++i) {
            out << (i > 0 ? "," : "") << f.markers[i];
          }
          out << '\n';
        }
      },
      error);
}

}  // namespace cmg
