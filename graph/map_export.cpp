/*
 * Writes a map as three exports (self-describing JSON, an ASCII PLY of marker quads and camera
 * centres, and a two-panel SVG), each streamed by a lambda handed to writeFileAtomically. The JSON
 * path gets each pose through exportedPose, which folds the rotation vector to at most pi and, for
 * markers on request, turns it onto OpenCV's axes while carrying the covariance along through a
 * numeric Jacobian. reprojectionSummary supplies the per-node RMS and sigma0 it prints. Names pass
 * through jsonString or xmlText, which share utf8Sequence. All numbers are formatted in the
 * classic locale. PLY and SVG draw only nodes whose pose is finite, while JSON writes non-finite
 * numbers as null.
 */
#include "graph/map_export.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <locale>
#include <ostream>
#include <set>
#include <sstream>

#include "graph/atomic_file.h"
#include "graph/frame_images.h"
#include "graph/planar_pose.h"

namespace cmg {

namespace {

// Stands for "no value": the RMS of a node without edges and a sigma0 with no degrees of freedom
// left; number() turns it into null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A viewer that meets "nan" in a PLY or SVG refuses the whole file, and
// JSON has no word for it.
bool finitePose(const GraphNode& node) { return node.pose.allFinite(); }

// The classic locale keeps the decimal point a '.' whatever the global locale is, so no file gets
// "1,5". The precision counts significant digits, since no fixed or scientific flag is set.
std::ostringstream classicStream(int precision) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os.precision(precision);
  return os;
}

// 17 significant digits bring every double back bit for bit.
std::string number(double value) {
  // Both NaN and infinity become the JSON literal null, so an RMS of a node without edges or with
  // a corner behind its camera still leaves valid JSON.
  if (!std::isfinite(value)) return "null";
  std::ostringstream os = classicStream(17);
  os << value;
  return os.str();
}

// The length of the valid UTF-8 sequence that starts at `at` (its code point
// in `codePoint`), or 0 when the byte there starts none: a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or a
// code point beyond U+10FFFF.
std::size_t utf8Sequence(const std::string& text, std::size_t at, char32_t& codePoint) {
  // The cast makes bytes from 0x80 up compare as 128..255 rather than as negative chars.
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  // The lead byte's high bits give the length (110xxxxx two, 1110xxxx three, 11110xxx four), and
  // `least` is the smallest code point that needs that length. A smaller value is an overlong
  // form: C0 80 decodes to 0, which is below 0x80 and is rejected.
  std::size_t length = 0;
  char32_t value = 0, least = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    // A lone continuation byte (10xxxxxx) or F8..FF starts no sequence.
    return 0;
  }
  // The sequence would run past the end of the text.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Each continuation byte must be 10xxxxxx and adds six bits. E2 82 AC gives 2, then (2<<6)|2 =
    // 0x82, then (0x82<<6)|0x2c = 0x20ac, which is at least 0x800 and so is accepted.
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3f);
  }
  // Rejects overlong forms, values past U+10FFFF (F4 90 80 80 gives 0x110000) and the UTF-16
  // surrogate range.
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  codePoint = value;
  return length;
}

// Writes exactly `digits` lowercase hex digits, most significant first; bits above them are
// dropped. For example, 0x1f with two digits gives "1f".
void appendHex(std::string& out, unsigned value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8Sequence(text, at, c);
    if (length == 0) {
      out += "\\u00";
      appendHex(out, static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      appendHex(out, static_cast<unsigned>(c), 2);
    } else {
      // Copies the whole valid sequence, all `length` bytes, unchanged.
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

namespace {

// XML 1.0 has no way to write most control characters, escaped or not: they
// become U+FFFD. A byte that is no UTF-8 is written as the character of the
// same number, as in the JSON.
std::string xmlText(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8Sequence(text, at, c);
    // An invalid byte becomes a numeric character reference of the same value: a lone 0xE9 gives
    // "&#xe9;".
    if (length == 0) {
      out += "&#x";
      appendHex(out, static_cast<unsigned char>(text[at]), 2);
      out += ';';
      ++at;
      continue;
    }
    // The Char production of XML 1.0; anything outside it cannot appear even as a character
    // reference.
    const bool allowed = c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
                         (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
    // The double quote is escaped too, so the result can also stand inside a double-quoted
    // attribute.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (allowed) {
          out.append(text, at, length);
        } else {
          // The UTF-8 bytes of U+FFFD.
          out += "\xef\xbf\xbd";
        }
    }
    at += length;
  }
  return out;
}

// Writes the first `count` elements through number(), so `values` needs operator[] and at least
// `count` entries. At 17 digits, {1, 0.1} gives "[1, 0.10000000000000001]".
template <typename Vector>
std::string jsonArray(const Vector& values, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + number(values[i]);
  return out + "]";
}

// Rows of a matrix as an array of arrays.
template <typename Matrix>
std::string jsonRows(const Matrix& m) {
  std::string out = "[";
  for (int r = 0; r < m.rows(); ++r) {
    // Copies the row into a column vector, so jsonArray indexes one dimension whatever the matrix
    // type is.
    const Eigen::VectorXd row = m.row(r).transpose();
    out += (r ? ", " : "") + jsonArray(row, static_cast<int>(row.size()));
  }
  return out + "]";
}

// The unit quaternion of a rotation vector, w first and w >= 0, straight
// from axis and angle so that small rotations keep their digits.
Eigen::Vector4d quaternionWxyz(const Eigen::Vector3d& w) {
  const double angle = w.norm();
  // sin(angle / 2) / angle, which tends to 1/2.
  const double k = angle < 1e-8 ? 0.5 - angle * angle / 48 : std::sin(angle / 2) / angle;
  // Since w is the angle times the unit axis, k*w is sin(angle/2) times the axis. The series
  // cut-off sits where the next term of the expansion is far below double precision.
  Eigen::Vector4d q(std::cos(angle / 2), k * w.x(), k * w.y(), k * w.z());
  // q and -q are the same rotation; flipping keeps the w >= 0 the JSON's conventions promise.
  if (q[0] < 0) q = -q;
  return q;
}

// Takes every field from exportedPose, so the rotation vector, quaternion, matrix and covariance
// all describe the same written pose. Each field ends in a comma, so the caller must write a
// further field after them.
void writePoseFields(std::ostream& out,
                     const GraphNode& node,
                     const char* matrixName,
                     bool turnToOpenCV) {
  const ExportedPose exported = exportedPose(node, turnToOpenCV);
  const Eigen::Vector3d w = exported.pose.head<3>();
  const Eigen::Vector3d t = exported.pose.tail<3>();
  out << "      \"rotation_vector\": " << jsonArray(w, 3) << ",\n";
  out << "      \"translation\": " << jsonArray(t, 3) << ",\n";
  out << "      \"quaternion_wxyz\": " << jsonArray(quaternionWxyz(w), 4) << ",\n";
  // poseToMatrix gives the 4x4, written as a list of four rows.
  out << "      \"" << matrixName << "\": " << jsonRows(poseToMatrix(exported.pose)) << ",\n";
  out << "      \"covariance\": " << jsonRows(exported.covariance) << ",\n";
}

// The corners in the world, in the detector's order, or in OpenCV's
// (top-left first, clockwise on the printed marker).
Eigen::Matrix<double, 3, 4> worldCorners(const CMGraph& graph,
                                         const GraphNode& marker,
                                         bool openCVOrder = false) {
  // Applies world_from_marker, R * X + t, to the marker-frame corners, using that marker's own
  // half size from halfSizeOf.
  const Eigen::Matrix3d R = rotationFromVector(marker.pose.head<3>());
  Eigen::Matrix<double, 3, 4> corners = R * markerCorners(graph.halfSizeOf(marker.name));
  corners.colwise() += marker.pose.tail<3>();
  if (!openCVOrder) return corners;
  Eigen::Matrix<double, 3, 4> reordered;
  // OpenCV corner k is detector corner order[k]. A 180-degree turn about z negates x and y, so
  // OpenCV's (-s,s) is korvid's (s,-s), which is detector corner 1, matching the two corner lists
  // in the JSON conventions.
  const int order[4] = {1, 0, 3, 2};
  for (int k = 0; k < 4; ++k) reordered.col(k) = corners.col(order[k]);
  return reordered;
}

// What the checks of the marker found: the side its corners fit (null when
// not estimated), the widest angle between two of its views, and each
// reason to doubt it.
void writeMarkerCheck(std::ostream& out, const MarkerCheck& check) {
  // A fitted half size of zero or less means no fit was made, written as null. The object ends in
  // "},", so a field must follow it.
  out << "      \"check\": {\"fitted_side\": "
      << (check.fittedHalfSize > 0 ? number(2 * check.fittedHalfSize) : std::string("null"))
      << ", \"views_apart_deg\": " << number(check.spreadDeg)
      << ", \"wrong_size\": " << (check.wrongSize ? "true" : "false")
      << ", \"high_rms\": " << (check.highRms ? "true" : "false")
      << ", \"one_view\": " << (check.oneView ? "true" : "false")
      << ", \"suspicious\": " << (check.suspicious() ? "true" : "false") << "},\n";
}

// Builds the JSON by hand with fixed indentation. Array elements put their separator before every
// element but the first, so an empty array closes as "[]" with no stray comma.
void writeJson(const CMGraph& graph,
               std::ostream& out,
               MarkerAxes markerAxes,
               const std::vector<MarkerCheck>* checks) {
  const bool openCV = markerAxes == MarkerAxes::OpenCV;
  const ReprojectionSummary rms = reprojectionSummary(graph);
  const CameraModel& c = graph.settings.camera;
  // The set gives each family once, sorted. A name without a numeric suffix counts as a family of
  // its own, since splitMarkerName leaves the whole name in `family`.
  std::set<std::string> families;
  for (const GraphNode& m : graph.markers) {
    std::string family;
    int id = 0;
    splitMarkerName(m.name, family, id);
    families.insert(family);
  }
  // An out-of-range fixedMarker, including the -1 a map without one may hold, is written as null
  // rather than indexing past the markers.
  const bool hasFixed =
      graph.fixedMarker >= 0 && graph.fixedMarker < static_cast<int>(graph.markers.size());

  out << "{\n";
  out << "  \"format\": \"korvid map\",\n";
  out << "  \"units\": {\n"
      << "    \"length\": \"the unit of marker_half_size: a marker's side is its \\\"side\\\", 2 "
         "* marker_half_size unless a marker sizes file gives another\",\n"
      << "    \"angle\": \"radians\",\n"
      << "    \"reprojection\": \"pixels, root mean square of the corner distances\",\n"
      << "    \"sigma0\": \"pixels, the a-posteriori standard deviation of one corner "
         "coordinate: the squared corner distances over the degrees of freedom left\"\n"
      << "  },\n";
  out << "  \"conventions\": {\n"
      << "    \"pose\": \"world_from_marker and world_from_camera: X_world = R * X_local + t\",\n"
      << "    \"rotation_vector\": \"unit axis times angle, the angle at most pi\",\n"
      << "    \"quaternion\": \"quaternion_wxyz: w x y z, w >= 0\",\n"
      << "    \"matrix\": \"4x4, row-major: a list of rows\",\n"
      << "    \"covariance\": \"6x6, rows and columns in the order w0 w1 w2 t0 t1 t2 (rotation "
         "first), as in the state file\",\n"
      << (openCV
              ? "    \"marker_frame\": \"OpenCV aruco's: on the printed marker x right, y up, z "
                "out of the marker towards who looks at it\",\n"
                "    \"corners\": \"corners_world in OpenCV's order, the marker-frame corners "
                "(-s,s,0), (s,s,0), (s,-s,0), (-s,-s,0) with s half the marker's side: top-left "
                "first, clockwise\",\n"
              : "    \"marker_frame\": \"korvid's: on the printed marker x left, y down, z out of "
                "the marker towards who looks at it (OpenCV aruco's turned by 180 degrees about "
                "z)\",\n"
                "    \"corners\": \"corners_world in the detector's order, the marker-frame "
                "corners (-s,-s,0), (s,-s,0), (s,s,0), (-s,s,0) with s half the marker's side: "
                "top-right first, counter-clockwise on the printed marker\",\n")
      << "    \"distortion\": \"OpenCV's model (cv::projectPoints): k1 k2 k3 radial, p1 p2 "
         "tangential\",\n"
      << "    \"camera_frame\": \"x right, y down, z along the line of sight\"\n"
      << "  },\n";
  out << "  \"camera\": {\"fx\": " << number(c.fx) << ", \"fy\": " << number(c.fy)
      << ", \"cx\": " << number(c.cx) << ", \"cy\": " << number(c.cy)
      << ", \"k1\": " << number(c.k1) << ", \"k2\": " << number(c.k2)
      << ", \"p1\": " << number(c.p1) << ", \"p2\": " << number(c.p2)
      << ", \"k3\": " << number(c.k3) << "},\n";
  out << "  \"marker_half_size\": " << number(graph.settings.marker_half_size) << ",\n";
  out << "  \"families\": [";
  bool first = true;
  for (const std::string& f : families) {
    out << (first ? "" : ", ") << jsonString(f);
    first = false;
  }
  out << "],\n";
  out << "  \"fixed_marker\": "
      << (hasFixed ? jsonString(graph.markers[graph.fixedMarker].name) : std::string("null"))
      << ",\n";
  // Either value may be NaN or infinite; number() then writes null.
  out << "  \"reprojection_rms_px\": " << number(rms.overall) << ",\n";
  out << "  \"sigma0_px\": " << number(rms.sigma0) << ",\n";

  out << "  \"markers\": [";
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    const GraphNode& marker = graph.markers[m];
    std::string family;
    int id = 0;
    const bool hasId = splitMarkerName(marker.name, family, id);
    out << (m ? ",\n" : "\n") << "    {\n";
    out << "      \"name\": " << jsonString(marker.name) << ",\n";
    out << "      \"family\": " << jsonString(family) << ",\n";
    // The id is null when the name has no numeric suffix; the family is then the whole name.
    out << "      \"id\": " << (hasId ? std::to_string(id) : std::string("null")) << ",\n";
    // The side comes from halfSizeOf, so a size given per marker shows here rather than the global
    // marker_half_size.
    out << "      \"side\": " << number(2 * graph.halfSizeOf(marker.name)) << ",\n";
    writePoseFields(out, marker, "world_from_marker", openCV);
    // The 3x4 corner matrix is transposed so that each written row is one corner [x, y, z].
    out << "      \"corners_world\": " << jsonRows(worldCorners(graph, marker, openCV).transpose())
        << ",\n";
    out << "      \"reprojection_rms_px\": " << number(rms.marker[m]) << ",\n";
    // checks is indexed like graph.markers; markers past its end get no check field.
    if (checks && m < checks->size()) writeMarkerCheck(out, (*checks)[m]);
    // The marker's edge count, written as its number of views. As the last field, it takes no
    // comma.
    out << "      \"views\": " << marker.edgeIds.size() << "\n";
    out << "    }";
  }
  out << (graph.markers.empty() ? "],\n" : "\n  ],\n");

  out << "  \"views\": [";
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    const GraphNode& view = graph.views[v];
    out << (v ? ",\n" : "\n") << "    {\n";
    out << "      \"name\": " << jsonString(view.name) << ",\n";
    // Every view names its image (null when the front end did not know
    // it); a frame of a video or a camera adds its number.
    const FrameImage image = viewImage(graph, view.name);
    out << "      \"image\": " << (image.known() ? jsonString(image.image) : std::string("null"))
        << ",\n";
    // A frame number is written only when it is zero or more.
    if (image.frame >= 0) out << "      \"frame\": " << image.frame << ",\n";
    // Views are never turned; only markers take the OpenCV option.
    writePoseFields(out, view, "world_from_camera", false);
    out << "      \"reprojection_rms_px\": " << number(rms.view[v]) << ",\n";
    out << "      \"markers\": " << view.edgeIds.size() << "\n";
    out << "    }";
  }
  out << (graph.views.empty() ? "]\n" : "\n  ]\n");
  out << "}\n";
}

// --- PLY -----------------------------------------------------------------------

void writePly(const CMGraph& graph, std::ostream& out) {
  // The finite nodes are gathered first because the header must state the vertex and face counts
  // before the body.
  std::vector<int> markers, views;
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (finitePose(graph.markers[m])) markers.push_back(static_cast<int>(m));
  }
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    if (finitePose(graph.views[v])) views.push_back(static_cast<int>(v));
  }
  // Four vertices per marker quad plus one per camera centre: 3 finite markers and 10 finite views
  // give 22 vertices and 3 faces.
  out << "ply\nformat ascii 1.0\n"
      << "comment korvid map: markers as quads (corners in the detector's order), camera "
         "centres as points; units of marker_half_size\n"
      << "element vertex " << 4 * markers.size() + views.size() << "\n"
      << "property double x\nproperty double y\nproperty double z\n"
      << "property uchar red\nproperty uchar green\nproperty uchar blue\n"
      << "element face " << markers.size() << "\n"
      << "property list uchar int vertex_indices\n"
      << "end_header\n";
  std::ostringstream os = classicStream(17);
  for (const int m : markers) {
    // The fixed marker, which defines the world frame, stands out.
    const char* colour = m == graph.fixedMarker ? " 40 200 40\n" : " 230 140 20\n";
    const Eigen::Matrix<double, 3, 4> corners = worldCorners(graph, graph.markers[m]);
    for (int k = 0; k < 4; ++k) {
      os << corners(0, k) << ' ' << corners(1, k) << ' ' << corners(2, k) << colour;
    }
  }
  for (const int v : views) {
    const Pose6& pose = graph.views[v].pose;
    // The translation of world_from_camera is the camera centre in the world.
    os << pose[3] << ' ' << pose[4] << ' ' << pose[5] << " 30 90 230\n";
  }
  for (std::size_t i = 0; i < markers.size(); ++i) {
    // Face i uses vertices 4i..4i+3 because the marker vertices come first, in the same order as
    // `markers`. The camera points after them belong to no face.
    os << "4 " << 4 * i << ' ' << 4 * i + 1 << ' ' << 4 * i + 2 << ' ' << 4 * i + 3 << '\n';
  }
  out << os.str();
}

// --- SVG -----------------------------------------------------------------------

const char* const kAxisNames[3] = {"x", "y", "z"};

// One panel of the picture: the map projected on the plane of axes u
// (right) and v (up), scaled to fit a box.
struct Panel {
  // u and v index x, y and z. After fit(), uMin and vMin are the map coordinates at the box's left
  // and bottom edges, and scale is SVG units per map unit.
  int u = 0, v = 1;
  double left = 0, top = 0, width = 0, height = 0;  // the box, in SVG units
  double uMin = 0, vMin = 0, scale = 1;

  // u, v, width and height must be set before fit() is called.
  void fit(const std::vector<Eigen::Vector3d>& points, double margin) {
    double uMax = -std::numeric_limits<double>::infinity(), vMax = uMax;
    uMin = vMin = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector3d& p : points) {
      uMin = std::min(uMin, p[u]);
      uMax = std::max(uMax, p[u]);
      vMin = std::min(vMin, p[v]);
      vMax = std::max(vMax, p[v]);
    }
    // With no points the box is fitted around the origin, 2 * margin wide.
    if (points.empty()) uMin = uMax = vMin = vMax = 0;
    uMin -= margin, vMin -= margin, uMax += margin, vMax += margin;
    // The smaller ratio makes both spans fit. In a 480 by 480 box with a u span of 10 and a v span
    // of 4, scale = min(48, 120) = 48.
    scale = std::min(width / (uMax - uMin), height / (vMax - vMin));
    // Centre the map in its box.
    uMin -= (width / scale - (uMax - uMin)) / 2;
    vMin -= (height / scale - (vMax - vMin)) / 2;
  }
  double x(const Eigen::Vector3d& p) const { return left + (p[u] - uMin) * scale; }
  // SVG's y grows downwards, the map's v upwards.
  double y(const Eigen::Vector3d& p) const { return top + height - (p[v] - vMin) * scale; }
};

// The largest of 1, 2 and 5 times a power of ten that is at most `length`.
double roundLength(double length) {
  // The power of ten at or below `length` is tried at 5, 2 and 1 times. 37 gives power 10, and 50
  // is too long, so 20; 0.8 gives power 0.1 and so 0.5.
  const double power = std::pow(10.0, std::floor(std::log10(length)));
  for (const double k : {5.0, 2.0, 1.0}) {
    if (k * power <= length) return k * power;
  }
  return power;
}

// Builds one SVG group in a classic-locale stream at six digits, then writes it out in one piece.
// `ellipses` turns on the 95 % ellipses of the marker positions.
void writePanel(const CMGraph& graph,
                const Panel& panel,
                const std::string& caption,
                bool ellipses,
                std::ostream& out) {
  std::ostringstream os = classicStream(6);
  os << "<g>\n<rect x=\"" << panel.left << "\" y=\"" << panel.top << "\" width=\"" << panel.width
     << "\" height=\"" << panel.height << "\" fill=\"none\" stroke=\"#bbbbbb\"/>\n";
  // The caption sits 8 units above the box.
  os << "<text x=\"" << panel.left << "\" y=\"" << panel.top - 8 << "\" font-size=\"14\">"
     << xmlText(caption) << "</text>\n";

  // The camera path, in the order the views joined the map.
  os << "<polyline fill=\"none\" stroke=\"#1e5ae6\" stroke-width=\"1\" points=\"";
  bool first = true;
  // Views with a non-finite pose are skipped, so the polyline joins their neighbours directly.
  for (const GraphNode& view : graph.views) {
    if (!finitePose(view)) continue;
    const Eigen::Vector3d c = view.pose.tail<3>();
    os << (first ? "" : " ") << panel.x(c) << ',' << panel.y(c);
    first = false;
  }
  os << "\"/>\n";

  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    const GraphNode& marker = graph.markers[m];
    if (!finitePose(marker)) continue;
    // The fixed marker is drawn green and never gets an ellipse.
    const bool fixed = static_cast<int>(m) == graph.fixedMarker;
    const Eigen::Matrix<double, 3, 4> corners = worldCorners(graph, marker);
    os << "<polygon fill=\"" << (fixed ? "#28c828" : "#e68c14") << "\" stroke=\"#000000\" "
       << "stroke-width=\"0.5\" points=\"";
    for (int k = 0; k < 4; ++k) {
      os << (k ? " " : "") << panel.x(corners.col(k)) << ',' << panel.y(corners.col(k));
    }
    os << "\"/>\n";
    const Eigen::Vector3d centre = marker.pose.tail<3>();
    if (ellipses && !fixed) {
      // 95 % of a two-dimensional normal lies within chi-square(2) = 5.991.
      Eigen::Matrix2d block;
      // Covariance rows and columns 3..5 are t0..t2, so 3 + u and 3 + v pick the position
      // variances along this panel's two axes.
      block << marker.covariance(3 + panel.u, 3 + panel.u),
          marker.covariance(3 + panel.u, 3 + panel.v), marker.covariance(3 + panel.v, 3 + panel.u),
          marker.covariance(3 + panel.v, 3 + panel.v);
      if (block.allFinite()) {
        // The solver sorts the eigenvalues ascending, so column 1 is the major axis. The angle is
        // negated because SVG's y grows downwards. Variances 0.04 and 0.01 give radii
        // sqrt(5.991*0.04) ≈ 0.49 and ≈ 0.24 map units, times scale.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eigen(block);
        const Eigen::Vector2d values = eigen.eigenvalues();
        // Skipped when the solver fails or the block is not positive definite, since the square
        // roots would then be undefined or zero.
        if (eigen.info() == Eigen::Success && values.minCoeff() > 0) {
          const Eigen::Vector2d major = eigen.eigenvectors().col(1);
          const double degrees = -std::atan2(major.y(), major.x()) * 180 / M_PI;
          os << "<ellipse cx=\"" << panel.x(centre) << "\" cy=\"" << panel.y(centre) << "\" rx=\""
             << std::sqrt(5.991 * values[1]) * panel.scale << "\" ry=\""
             << std::sqrt(5.991 * values[0]) * panel.scale << "\" transform=\"rotate(" << degrees
             << ' ' << panel.x(centre) << ' ' << panel.y(centre)
             << ")\" fill=\"none\" stroke=\"#c81e1e\" stroke-width=\"1\"/>\n";
        }
      }
    }
    std::string family;
    int id = 0;
    // The label is the numeric id when the name splits, otherwise the whole name.
    const std::string label =
        splitMarkerName(marker.name, family, id) ? std::to_string(id) : marker.name;
    os << "<text x=\"" << panel.x(centre) + 4 << "\" y=\"" << panel.y(centre) - 4
       << "\" font-size=\"11\">" << xmlText(label) << "</text>\n";
  }

  // A scale bar of a round length, about a quarter of the box.
  const double length = roundLength(panel.width / panel.scale / 4);
  // The bar is round(width/scale/4) map units long, drawn at length * scale, so it never exceeds a
  // quarter of the box.
  const double barY = panel.top + panel.height - 12;
  os << "<line x1=\"" << panel.left + 10 << "\" y1=\"" << barY << "\" x2=\""
     << panel.left + 10 + length * panel.scale << "\" y2=\"" << barY
     << "\" stroke=\"#000000\" stroke-width=\"3\"/>\n";
  os << "<text x=\"" << panel.left + 10 << "\" y=\"" << barY - 6 << "\" font-size=\"12\">" << length
     << " map units</text>\n</g>\n";
  out << os.str();
}

// Both panels are fitted to the same points: the corners of finite markers and the finite camera
// centres.
void writeSvg(const CMGraph& graph, std::ostream& out) {
  std::vector<Eigen::Vector3d> markerPoints, allPoints;
  for (const GraphNode& marker : graph.markers) {
    if (!finitePose(marker)) continue;
    const Eigen::Matrix<double, 3, 4> corners = worldCorners(graph, marker);
    markerPoints.push_back(marker.pose.tail<3>());
    for (int k = 0; k < 4; ++k) allPoints.push_back(corners.col(k));
  }
  for (const GraphNode& view : graph.views) {
    if (finitePose(view)) allPoints.push_back(view.pose.tail<3>());
  }
  // The plane of the two largest extents of the markers shows the map best
  // (the floor for a hall, the wall for a wall); the side view looks along
  // it at the third axis.
  Eigen::Vector3d extent = Eigen::Vector3d::Zero();
  if (!markerPoints.empty()) {
    Eigen::Vector3d low = markerPoints[0], high = markerPoints[0];
    for (const Eigen::Vector3d& p : markerPoints) {
      low = low.cwiseMin(p);
      high = high.cwiseMax(p);
    }
    // The extent uses marker centres only, so the camera path does not choose the plane.
    extent = high - low;
  }
  std::array<int, 3> axes{0, 1, 2};
  // Sorts the axes by descending extent; ties keep x, y, z order, so a map without markers gets a
  // top view of x and y and a side view of x and z.
  std::stable_sort(axes.begin(), axes.end(),
                   [&extent](int a, int b) { return extent[a] > extent[b]; });
  Panel top, side;
  // The lower-numbered of the two widest axes goes right, so an x-y floor is always drawn x right
  // and y up.
  top.u = std::min(axes[0], axes[1]);
  top.v = std::max(axes[0], axes[1]);
  // The side view puts the widest axis against the narrowest.
  side.u = axes[0];
  side.v = axes[2];
  // Two 480-unit boxes at x 20 and 540 fill the 1040-wide canvas with 20 units at each edge.
  top.left = 20, side.left = 540;
  top.top = side.top = 40;
  top.width = top.height = side.width = side.height = 480;
  // A margin of one marker side (twice marker_half_size) keeps the outer markers off the box
  // edges.
  const double margin = 2 * graph.settings.marker_half_size;
  top.fit(allPoints, margin);
  side.fit(allPoints, margin);

  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1040\" height=\"580\" "
         "viewBox=\"0 0 1040 580\" font-family=\"sans-serif\">\n";
  out << "<rect width=\"1040\" height=\"580\" fill=\"#ffffff\"/>\n";
  const auto name = [](int axis) { return std::string(kAxisNames[axis]); };
  writePanel(graph, top,
             "top view: " + name(top.u) + " to the right, " + name(top.v) +
                 " up; 95 % ellipses of the marker positions",
             true, out);
  writePanel(graph, side, "side view: " + name(side.u) + " to the right, " + name(side.v) + " up",
             false, out);
  // The counts include nodes with non-finite poses, which are not drawn.
  out << "<text x=\"20\" y=\"560\" font-size=\"12\">" << graph.markers.size() << " markers (the "
      << "fixed one green, ids as labels), " << graph.views.size()
      << " views (the camera path in blue); map units are those of marker_half_size</text>\n";
  out << "</svg>\n";
}

}  // namespace

// Sums edgeSquaredError per marker, per view and overall. edge.marker and edge.view must index
// graph.markers and graph.views.
ReprojectionSummary reprojectionSummary(const CMGraph& graph) {
  ReprojectionSummary summary;
  std::vector<double> markerSum(graph.markers.size(), 0), viewSum(graph.views.size(), 0);
  std::vector<int> markerCount(graph.markers.size(), 0), viewCount(graph.views.size(), 0);
  double total = 0;
  for (const GraphEdge& edge : graph.edges) {
    const double error = edgeSquaredError(graph, edge);
    markerSum[edge.marker] += error;
    ++markerCount[edge.marker];
    viewSum[edge.view] += error;
    ++viewCount[edge.view];
    total += error;
  }
  const auto rms = [](double sum, std::size_t edges) {
    // Each edge has four corners: a squared error of 16 px² on one edge gives sqrt(16 / 4) = 2 px.
    return edges == 0 ? kNaN : std::sqrt(sum / (4.0 * edges));
  };
  summary.marker.resize(graph.markers.size());
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    summary.marker[m] = rms(markerSum[m], markerCount[m]);
    // The first marker with edges starts the search, and ties keep the earlier marker. Markers
    // without edges (NaN) never become the worst.
    const bool worse =
        summary.worstMarker < 0 || summary.marker[m] > summary.marker[summary.worstMarker];
    if (markerCount[m] > 0 && worse) summary.worstMarker = static_cast<int>(m);
  }
  summary.view.resize(graph.views.size());
  for (std::size_t v = 0; v < graph.views.size(); ++v)
    summary.view[v] = rms(viewSum[v], viewCount[v]);
  // A map without edges gives NaN.
  summary.overall = rms(total, graph.edges.size());
  // Every marker and view on an edge is a pose the corners fix; the fixed
  // marker sits at its prior.
  std::size_t poses = 0;
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (markerCount[m] > 0 && static_cast<int>(m) != graph.fixedMarker) ++poses;
  }
  for (std::size_t v = 0; v < graph.views.size(); ++v) poses += viewCount[v] > 0 ? 1 : 0;
  // Eight coordinates per edge (four corners of two each) less six per pose. For example, 10
  // edges, three markers on edges with one fixed, and four views on edges give 80 - 6 * 6 = 44.
  const double freedom = 8.0 * static_cast<double>(graph.edges.size()) - 6.0 * poses;
  summary.sigma0 = freedom > 0 ? std::sqrt(total / freedom) : kNaN;
  return summary;
}

void scaleCovariances(CMGraph& graph, double factor) {
  // The fixed marker's covariance is scaled as well.
  for (GraphNode& marker : graph.markers) marker.covariance *= factor;
  for (GraphNode& view : graph.views) view.covariance *= factor;
}

// `family` is set to the whole name first, so a false return leaves it there.
bool splitMarkerName(const std::string& name, std::string& family, int& id) {
  family = name;
  const std::size_t dot = name.rfind('.');
  // The suffix must hold 1 to 9 characters, so an all-digit value stays below 10^9 and fits in an
  // int. "a.b.12" gives "a.b" and 12, "Tag.007" gives id 7, and "Tag." is rejected.
  if (dot == std::string::npos || dot + 1 == name.size() || name.size() - dot > 10) return false;
  int value = 0;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + (name[i] - '0');
  }
  family = name.substr(0, dot);
  id = value;
  return true;
}

// Matching is exact and case-sensitive; on false, `axes` is left untouched.
bool parseMarkerAxes(const std::string& text, MarkerAxes& axes) {
  if (text == "korvid") {
    axes = MarkerAxes::Korvid;
  } else if (text == "opencv") {
    axes = MarkerAxes::OpenCV;
  } else {
    return false;
  }
  return true;
}

namespace {

// The same turn with an angle of at most pi.
Eigen::Vector3d foldedRotationVector(const Eigen::Vector3d& w) {
  const double angle = w.norm();
  // The negated test also returns a NaN vector unchanged.
  if (!(angle > M_PI)) return w;
  const double folded = std::fmod(angle, 2 * M_PI);
  // fmod brings the angle into [0, 2pi). Above pi the same turn runs the other way round the axis:
  // an angle of 4 is scaled by (4 - 2pi)/4 ≈ -0.571, giving 2.283 about the reversed axis.
  return folded > M_PI ? w * ((folded - 2 * M_PI) / angle) : w * (folded / angle);
}

// The rotation vector of rotationFromVector(w) * turn, folded.
Eigen::Vector3d turnedRotationVector(const Eigen::Vector3d& w, const Eigen::Matrix3d& turn) {
  // A 4x4 with zero translation lets matrixToPose extract the rotation vector.
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = rotationFromVector(w) * turn;
  return foldedRotationVector(matrixToPose(T).head<3>());
}

}  // namespace

ExportedPose exportedPose(const GraphNode& node, bool turnToOpenCV) {
  ExportedPose out{node.pose, node.covariance};
  const Eigen::Vector3d w = node.pose.head<3>();
  // With no turn and an angle already at most pi, pose and covariance are returned as stored.
  if (!turnToOpenCV && !(w.norm() > M_PI)) return out;
  // diag(-1, -1, 1) is 180 degrees about z: R * turn gives axes whose x and y are korvid's
  // negated. The translation stays, since the origin does not move.
  const Eigen::Matrix3d turn = turnToOpenCV
                                   ? Eigen::Matrix3d(Eigen::Vector3d(-1, -1, 1).asDiagonal())
                                   : Eigen::Matrix3d::Identity();
  const Eigen::Vector3d turned = turnedRotationVector(w, turn);
  out.pose.head<3>() = turned;
  // The covariance follows the rotation vector through the Jacobian of the
  // map from the stored vector to the written one (central differences:
  // the map is smooth away from angles of pi, where no vector is unique).
  Matrix6 J = Matrix6::Identity();
  constexpr double kStep = 1e-6;
  for (int j = 0; j < 3; ++j) {
    Eigen::Vector3d plus = w, minus = w;
    plus(j) += kStep;
    minus(j) -= kStep;
    Eigen::Vector3d a = turnedRotationVector(plus, turn), b = turnedRotationVector(minus, turn);
    // Near an angle of pi a step can fold to the far side: take the
    // neighbour of the written vector.
    const auto nearest = [&turned](Eigen::Vector3d v) {
      const double angle = v.norm();
      if (angle > 0) {
        const Eigen::Vector3d other = v * ((angle - 2 * M_PI) / angle);
        if ((other - turned).norm() < (v - turned).norm()) v = other;
      }
      return v;
    };
    a = nearest(a);
    b = nearest(b);
    // The central difference over a span of 2 * kStep gives column j of the rotation block.
    J.block<3, 1>(0, j) = (a - b) / (2 * kStep);
  }
  // First-order propagation: the covariance of the written numbers is J Σ Jᵀ.
  out.covariance = J * node.covariance * J.transpose();
  return out;
}

bool writeMapJson(const CMGraph& graph,
                  const std::string& path,
                  const std::string& what,
                  std::string& error,
                  MarkerAxes markerAxes,
                  const std::vector<MarkerCheck>* checks) {
  // The lambda holds `graph` by reference and `checks` as a pointer; it streams the JSON into the
  // output that writeFileAtomically provides.
  return writeFileAtomically(
      path, what,
      [&graph, markerAxes, checks](std::ostream& out) {
        writeJson(graph, out, markerAxes, checks);
      },
      error);
}

bool writeMapPly(const CMGraph& graph,
                 const std::string& path,
                 const std::string& what,
                 std::string& error) {
  // Same pattern for the PLY.
  return writeFileAtomically(
      path, what, [&graph](std::ostream& out) { writePly(graph, out); }, error);
}

bool writeMapSvg(const CMGraph& graph,
                 const std::string& path,
                 const std::string& what,
                 std::string& error) {
  // Same pattern for the SVG.
  return writeFileAtomically(
      path, what, [&graph](std::ostream& out) { writeSvg(graph, out); }, error);
}

}  // namespace cmg
