#include "graph/map_html.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <ostream>

#include "graph/atomic_file.h"
#include "graph/frame_images.h"
#include "graph/map_export.h"
#include "graph/viewer_page.h"

namespace cmg {

namespace {

// The page's data, one object:
//   title, unit, markerSide, world (index of the world marker, -1: none),
//   quality {markers, views, rms, sigma0, worst (index, -1: none)},
//   markers and views, each a set of columns, one entry per node in the
//   map's order:
//     name, pose (7 per node: x y z of the position, then the rotation as a
//     quaternion x y z w, three.js's order; null when not finite),
//     sigmaPosition (3: the standard deviations of x y z),
//     sigmaAngleDeg (3: of the rotation about x y z, degrees),
//     rms (reprojection RMS, pixels; null without edges),
//     ellipsoid (7: the axes of the 95 % ellipsoid of the position as a
//     quaternion x y z w, then the three radii);
//   markers add side and check (the reason a marker is suspicious, empty
//   when it is not), views add image (null when not known);
//   edges: view, marker, view, marker, ... for every edge.
// Columns of plain numbers keep a map of 15,000 views a few megabytes and
// quick to parse.
class DataWriter {
 public:
  std::string text;

  // Seven significant digits: a hundredth of a millimetre at 100 m, far
  // below what a screen shows; the page is for looking, the JSON export
  // for numbers.
  void number(double value, int digits = 7) {
    if (!std::isfinite(value)) {
      text += "null";
      return;
    }
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    text.append(buffer, result.ptr);
  }
  void numbers(std::initializer_list<double> values, int digits = 7) {
    bool first = true;
    for (const double value : values) {
      if (!first) text += ',';
      number(value, digits);
      first = false;
    }
  }
  void whole(long value) { text += std::to_string(value); }
  void string(const std::string& value) { text += jsonString(value); }
  void key(const char* name) {
    text += '"';
    text += name;
    text += "\":";
  }
  // A column of one entry per node: "name":[...],
  template <typename Each>
  void column(const char* name, std::size_t count, Each each) {
    key(name);
    text += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i) text += ',';
      each(i);
    }
    text += "],";
  }
};

void writeNodeColumns(DataWriter& w,
                      const std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>>& nodes,
                      const std::vector<double>& rms) {
  const std::size_t n = nodes.size();
  w.column("name", n, [&](std::size_t i) { w.string(nodes[i].name); });
  w.column("pose", n, [&](std::size_t i) {
    const Pose6& pose = nodes[i].pose;
    if (!pose.allFinite()) {
      w.text += "null,null,null,null,null,null,null";
      return;
    }
    const Eigen::Vector3d axis = pose.head<3>();
    const double angle = axis.norm();
    const Eigen::Quaterniond q = angle > 0
                                     ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis / angle))
                                     : Eigen::Quaterniond::Identity();
    w.numbers({pose[3], pose[4], pose[5], q.x(), q.y(), q.z(), q.w()});
  });
  w.column("sigmaPosition", n, [&](std::size_t i) {
    const Matrix6& c = nodes[i].covariance;
    w.numbers({std::sqrt(std::max(c(3, 3), 0.0)), std::sqrt(std::max(c(4, 4), 0.0)),
               std::sqrt(std::max(c(5, 5), 0.0))},
              3);
  });
  w.column("sigmaAngleDeg", n, [&](std::size_t i) {
    const Matrix6& c = nodes[i].covariance;
    const double toDeg = 180 / M_PI;
    w.numbers({std::sqrt(std::max(c(0, 0), 0.0)) * toDeg, std::sqrt(std::max(c(1, 1), 0.0)) * toDeg,
               std::sqrt(std::max(c(2, 2), 0.0)) * toDeg},
              3);
  });
  w.column("rms", n, [&](std::size_t i) { w.number(i < rms.size() ? rms[i] : NAN, 4); });
  w.column("ellipsoid", n, [&](std::size_t i) {
    const Eigen::Matrix3d covariance = nodes[i].covariance.bottomRightCorner<3, 3>();
    if (!covariance.allFinite()) {
      w.text += "0,0,0,1,0,0,0";
      return;
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(covariance);
    Eigen::Matrix3d axes = eigen.eigenvectors();
    // The axes as a rotation: a reflection turns into one by flipping an axis.
    if (axes.determinant() < 0) axes.col(0) = -axes.col(0);
    const Eigen::Quaterniond q(axes);
    const Eigen::Vector3d radii = (kChiSquare3At95 * eigen.eigenvalues().cwiseMax(0.0)).cwiseSqrt();
    w.numbers({q.x(), q.y(), q.z(), q.w()}, 5);
    w.text += ',';
    w.numbers({radii[0], radii[1], radii[2]}, 3);
  });
}

// The reason without "suspicious marker NAME: " before it.
std::string checkReason(const CMGraph& graph, const MarkerCheck& check) {
  const std::string line = describeMarkerCheck(graph, check);
  const std::size_t colon = line.find(
      ": ", std::string("suspicious marker ").size() + graph.markers[check.marker].name.size());
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

}  // namespace

std::string mapViewerData(const CMGraph& graph,
                          const std::vector<MarkerCheck>* checks,
                          const std::string& title) {
  const ReprojectionSummary rms = reprojectionSummary(graph);
  const bool hasWorld =
      graph.fixedMarker >= 0 && graph.fixedMarker < static_cast<int>(graph.markers.size());
  DataWriter w;
  // A map of 15,000 views takes some 3 MB.
  w.text.reserve(512 + 120 * graph.markers.size() + 200 * graph.views.size() +
                 16 * graph.edges.size());
  w.text += '{';
  w.key("title");
  w.string(title.empty() ? std::string("korvid map") : title);
  w.text += ',';
  w.key("unit");
  w.string("the unit of marker_half_size");
  w.text += ',';
  w.key("markerSide");
  w.number(2 * graph.settings.marker_half_size);
  w.text += ',';
  w.key("world");
  w.whole(hasWorld ? graph.fixedMarker : -1);
  w.text += ',';
  w.key("quality");
  w.text += "{\"markers\":" + std::to_string(graph.markers.size()) +
            ",\"views\":" + std::to_string(graph.views.size()) + ",\"rms\":";
  w.number(rms.overall, 4);
  w.text += ",\"sigma0\":";
  w.number(rms.sigma0, 4);
  w.text += ",\"worst\":" + std::to_string(rms.worstMarker) + "},";

  w.key("markers");
  w.text += '{';
  writeNodeColumns(w, graph.markers, rms.marker);
  w.column("side", graph.markers.size(),
           [&](std::size_t m) { w.number(2 * graph.halfSizeOf(graph.markers[m].name)); });
  w.column("check", graph.markers.size(), [&](std::size_t m) {
    const bool known = checks && m < checks->size() && (*checks)[m].marker == static_cast<int>(m);
    w.string(known ? checkReason(graph, (*checks)[m]) : std::string());
  });
  w.text.back() = '}';
  w.text += ',';

  w.key("views");
  w.text += '{';
  writeNodeColumns(w, graph.views, rms.view);
  w.column("image", graph.views.size(), [&](std::size_t v) {
    const FrameImage image = viewImage(graph, graph.views[v].name);
    if (image.known()) {
      w.string(image.label());
    } else {
      w.text += "null";
    }
  });
  w.text.back() = '}';
  w.text += ',';

  w.key("edges");
  w.text += '[';
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    if (e) w.text += ',';
    w.whole(static_cast<long>(graph.edges[e].view));
    w.text += ',';
    w.whole(graph.edges[e].marker);
  }
  w.text += "]}";

  // '<' stands only inside strings, where \u003c says the same: no name can
  // end the <script> element that holds the data.
  std::string safe;
  safe.reserve(w.text.size());
  for (const char c : w.text) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

void writeMapHtml(const CMGraph& graph,
                  std::ostream& out,
                  const std::vector<MarkerCheck>* checks,
                  const std::string& title) {
  out << viewerPageHead() << mapViewerData(graph, checks, title) << viewerPageTail();
}

bool writeMapHtml(const CMGraph& graph,
                  const std::string& path,
                  const std::string& what,
                  std::string& error,
                  const std::vector<MarkerCheck>* checks,
                  const std::string& title) {
  return writeFileAtomically(
      path, what,
      [&graph, checks, &title](std::ostream& out) { writeMapHtml(graph, out, checks, title); },
      error);
}

}  // namespace cmg
