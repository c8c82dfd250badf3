#include "graph/graph_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/input_file.h"
#include "base/log.h"
#include "graph/atomic_file.h"
#include "graph/frame_file.h"
#include "graph/frame_images.h"
#include "graph/planar_pose.h"

namespace cmg {

// --- writing -------------------------------------------------------------------

namespace {

// Pose values and covariance entries: general notation, 16 significant
// digits, one blank between values.
void appendValues(std::ostringstream& os, const double* values, int count) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) os << ' ';
    os << values[i];
  }
}

std::ostringstream numberStream() {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os.precision(16);
  return os;
}

void writeNode(std::ostream& out, const GraphNode& node) {
  {
    std::ostringstream os = numberStream();
    os << node.name << ' ';
    appendValues(os, node.pose.data(), 6);
    out << os.str() << std::endl;
  }
  for (int r = 0; r < 6; ++r) {
    std::ostringstream os = numberStream();
    const Eigen::Matrix<double, 1, 6> row = node.covariance.row(r);
    appendValues(os, row.data(), 6);
    out << os.str() << std::endl;
  }
  std::ostringstream os = numberStream();
  os << '\t' << node.edgeIds.size();
  for (const int id : node.edgeIds) os << ' ' << id;
  out << os.str() << std::endl;
}

}  // namespace

void CMGraph::writeGraphState(std::ostream& out) const {
  // Counts and indices go through the classic locale as well: a reader must
  // never see digit grouping.
  const auto writeCount = [&out](std::size_t count) {
    std::ostringstream os = numberStream();
    os << count;
    out << os.str() << std::endl;
  };
  writeCount(markers.size());
  for (const GraphNode& node : markers) writeNode(out, node);
  writeCount(views.size());
  for (const GraphNode& node : views) writeNode(out, node);
  writeCount(edges.size());
  for (const GraphEdge& edge : edges) {
    std::ostringstream os = numberStream();
    os << edge.view << ' ' << edge.marker;
    out << os.str() << std::endl;
  }
}

bool writeGraphStateFile(const CMGraph& graph, const std::string& path, std::string& error) {
  return writeFileAtomically(
      path, "output file", [&graph](std::ostream& out) { graph.writeGraphState(out); }, error);
}

namespace {

std::string stateText(const CMGraph& graph) {
  std::ostringstream out;
  graph.writeGraphState(out);
  return out.str();
}

// The root mean square corner error of one edge, in pixels, with the poses
// the graph holds (infinite when the marker is behind the camera).
double edgeErrorPx(const CMGraph& graph, const GraphEdge& edge) {
  const GraphNode& marker = graph.markers[edge.marker];
  const Pose6 camera_from_marker =
      matrixToPose(inversePoseMatrix(graph.views[edge.view].pose) * poseToMatrix(marker.pose));
  return std::sqrt(cornerSquaredError(graph.settings.camera, graph.halfSizeOf(marker.name),
                                      camera_from_marker, edge.corners) /
                   4);
}

// The last line of an observations file names the map it was written with:
// old readers stop at the last frame and never see it.
//   # map fnv1a64:<16 hex digits> worst_edge_px:<number>
const char kPairTag[] = "map";

void writeObservations(std::ostream& out, const CMGraph& graph, const std::string& mapText) {
  writeFrames(out, viewObservations(graph));
  double worst = 0;
  for (const GraphEdge& edge : graph.edges) worst = std::max(worst, edgeErrorPx(graph, edge));
  std::ostringstream os = numberStream();
  os.precision(6);
  os << "# " << kPairTag << " fnv1a64:" << mapChecksum(mapText);
  if (std::isfinite(worst)) os << " worst_edge_px:" << worst;
  out << os.str() << '\n';
}

}  // namespace

std::string mapChecksum(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[i] = kHex[hash & 15];
  return out;
}

bool writeMapWithObservations(const CMGraph& graph,
                              const std::string& path,
                              bool observations,
                              std::string& observationsPath,
                              std::string& error) {
  observationsPath.clear();
  const std::string text = stateText(graph);
  AtomicFile map, frames, images;
  if (!map.prepare(
          path, "output file", [&text](std::ostream& out) { out << text; }, error)) {
    return false;
  }
  // The views' images go with the observations: a continued map keeps them.
  if (observations && map.replacesFile() && anyViewImage(graph)) {
    const std::string checksum = mapChecksum(text);
    if (!images.prepare(
            imagesPathOf(path), "images file",
            [&graph, &checksum](std::ostream& out) {
              writeFrameImages(out, viewImageList(graph), checksum);
            },
            error)) {
      return false;
    }
  }
  // A map written into a pipe or a device has no "beside".
  if (observations && map.replacesFile()) {
    const std::string beside = observationsPathOf(path);
    if (!frames.prepare(
            beside, "observations file",
            [&graph, &text](std::ostream& out) { writeObservations(out, graph, text); }, error)) {
      return false;
    }
    // Both files are complete before either replaces its predecessor, so a
    // full disk leaves the old pair as it was. The observations go first: a
    // run stopped between the two renames leaves observations that name a
    // map that is not there, which the reader sees.
    if (!frames.commit(error)) return false;
    observationsPath = beside;
  }
  // Images that name another map are left aside by the reader.
  if (!images.commit(error)) return false;
  return map.commit(error);
}

// --- reading -------------------------------------------------------------------

namespace {

// Walks the white-space separated tokens of a state file and says where a
// problem lies.
class StateParser {
 public:
  explicit StateParser(std::string_view text) : text_(text) {}

  bool parse(CMGraph& graph, std::string& error) {
    graph.markers.clear();
    graph.views.clear();
    graph.edges.clear();
    graph.markerIndex.clear();
    std::size_t markerCount = 0, viewCount = 0, edgeCount = 0;
    if (!readCount("the marker count", markerCount, error)) return false;
    graph.markers.resize(markerCount);
    for (std::size_t m = 0; m < markerCount; ++m) {
      if (!readNode("marker " + std::to_string(m), graph.markers[m], error)) return false;
      graph.markerIndex[graph.markers[m].name] = static_cast<int>(m);
    }
    if (!readCount("the view count", viewCount, error)) return false;
    graph.views.resize(viewCount);
    for (std::size_t v = 0; v < viewCount; ++v) {
      if (!readNode("view " + std::to_string(v), graph.views[v], error)) return false;
    }
    if (!readCount("the edge count", edgeCount, error)) return false;
    graph.edges.resize(edgeCount);
    for (std::size_t e = 0; e < edgeCount; ++e) {
      const std::string what = "edge " + std::to_string(e);
      std::size_t view = 0, marker = 0;
      if (!readIndex(what + ": its view", viewCount, view, error) ||
          !readIndex(what + ": its marker", markerCount, marker, error)) {
        return false;
      }
      graph.edges[e].view = static_cast<std::uint32_t>(view);
      graph.edges[e].marker = static_cast<std::int32_t>(marker);
    }
    // Each node lists the edges that touch it: they must exist and name it.
    const auto checkEdges = [&](const GraphNode& node, std::size_t index, bool isView,
                                const char* kind) {
      for (const int id : node.edgeIds) {
        const bool fits = id >= 0 && static_cast<std::size_t>(id) < edgeCount &&
                          (isView ? graph.edges[id].view == index
                                  : static_cast<std::size_t>(graph.edges[id].marker) == index);
        if (!fits) {
          error = std::string(kind) + " " + std::to_string(index) + " lists edge " +
                  std::to_string(id) + ", which does not join it";
          return false;
        }
      }
      return true;
    };
    for (std::size_t m = 0; m < markerCount; ++m) {
      if (!checkEdges(graph.markers[m], m, false, "marker")) return false;
    }
    for (std::size_t v = 0; v < viewCount; ++v) {
      if (!checkEdges(graph.views[v], v, true, "view")) return false;
    }
    return true;
  }

 private:
  // The next token, or an empty view at the end of the text.
  std::string_view next() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  bool fail(const std::string& what,
            std::string_view token,
            const char* problem,
            std::string& error) const {
    error = "line " + std::to_string(line_) + ": " + what;
    if (token.empty()) {
      error += ": the file ends here";
    } else {
      error += std::string(" ") + problem + ": \"" + std::string(token) + "\"";
    }
    return false;
  }

  // A count of items that each need at least one more token, so nothing is
  // ever sized from a count the file cannot back.
  bool readCount(const std::string& what, std::size_t& count, std::string& error) {
    const std::string_view token = next();
    unsigned long long value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || result.ec != std::errc() || result.ptr != token.data() + token.size()) {
      return fail(what, token, "is not a count", error);
    }
    if (value > text_.size() - pos_) return fail(what, token, "is larger than the file", error);
    count = static_cast<std::size_t>(value);
    return true;
  }

  bool readIndex(const std::string& what,
                 std::size_t limit,
                 std::size_t& index,
                 std::string& error) {
    const std::string_view token = next();
    unsigned long long value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || result.ec != std::errc() || result.ptr != token.data() + token.size()) {
      return fail(what, token, "is not an index", error);
    }
    if (value >= limit) return fail(what, token, "is out of range", error);
    index = static_cast<std::size_t>(value);
    return true;
  }

  bool readNumber(const std::string& what, double& value, std::string& error) {
    const std::string_view token = next();
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || result.ec != std::errc() || result.ptr != token.data() + token.size()) {
      return fail(what, token, "is not a number", error);
    }
    // "nan" and "inf" read as numbers, but no map holds them: one would
    // spread through every adjustment and every figure of a continued map.
    if (!std::isfinite(value)) return fail(what, token, "is not finite", error);
    return true;
  }

  bool readNode(const std::string& what, GraphNode& node, std::string& error) {
    const std::string_view name = next();
    if (name.empty()) return fail(what + ": its name", name, "", error);
    node.name = std::string(name);
    for (int i = 0; i < 6; ++i) {
      if (!readNumber(what + ": its pose", node.pose[i], error)) return false;
    }
    // A rotation vector of any finite length is a rotation, but one far
    // beyond a turn has lost the digits of its angle: no adjustment leaves
    // one that long.
    const double angle = node.pose.head<3>().stableNorm();
    if (!(angle <= kLongestRotation)) {
      std::ostringstream os;
      os.imbue(std::locale::classic());
      os << "line " << line_ << ": " << what << ": its rotation vector is no rotation: it turns by "
         << angle << " rad";
      error = os.str();
      return false;
    }
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) {
        if (!readNumber(what + ": its covariance", node.covariance(r, c), error)) return false;
      }
    }
    std::size_t edges = 0;
    if (!readCount(what + ": its edge count", edges, error)) return false;
    node.edgeIds.resize(edges);
    for (std::size_t k = 0; k < edges; ++k) {
      std::size_t id = 0;
      if (!readIndex(what + ": its edge", static_cast<std::size_t>(INT32_MAX), id, error)) {
        return false;
      }
      node.edgeIds[k] = static_cast<int>(id);
    }
    return true;
  }

  static constexpr double kLongestRotation = 1000;

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

bool readGraphState(std::istream& in, CMGraph& graph, std::string& error) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return false;
  }
  return StateParser(text).parse(graph, error);
}

bool readGraphStateFile(const std::string& path, CMGraph& graph, std::string& error) {
  kfile::InputFile file;
  const kfile::InputProblem problem = file.open(path, kMaxFrameFileBytes);
  if (problem == kfile::InputProblem::kCannotOpen) {
    error = "cannot open " + path;
    return false;
  }
  if (problem != kfile::InputProblem::kNone) {
    error = kfile::describe(problem, path, "map state file", kMaxFrameFileBytes);
    return false;
  }
  if (!readGraphState(file.stream(), graph, error)) {
    // The parser's complaint about a cut-off text would hide the reason.
    error = file.problem() != kfile::InputProblem::kNone
                ? kfile::describe(file.problem(), path, "map state file", kMaxFrameFileBytes)
                : path + ": " + error;
    return false;
  }
  return true;
}

// --- the observations beside a map ----------------------------------------------

std::string observationsPathOf(const std::string& mapPath) { return mapPath + ".frames"; }

std::vector<FrameObservations> viewObservations(const CMGraph& graph) {
  std::vector<FrameObservations> frames(graph.views.size());
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    const Eigen::Matrix4d camera_from_world = inversePoseMatrix(graph.views[v].pose);
    for (const int id : graph.views[v].edgeIds) {
      const GraphEdge& edge = graph.edges[id];
      MarkerObservation o;
      o.name = graph.markers[edge.marker].name;
      o.pose = matrixToPose(camera_from_world * poseToMatrix(graph.markers[edge.marker].pose));
      o.corners = edge.corners;
      frames[v].push_back(o);
    }
  }
  return frames;
}

bool writeViewObservationsFile(const CMGraph& graph, const std::string& path, std::string& error) {
  const std::string text = stateText(graph);
  return writeFileAtomically(
      path, "observations file",
      [&graph, &text](std::ostream& out) { writeObservations(out, graph, text); }, error);
}

namespace {

struct PairTrailer {
  bool present = false;
  std::string checksum;
  double worstEdgePx = -1;  // < 0: not given
};

// The "# map fnv1a64:... worst_edge_px:..." line after the last frame, from
// the rest of the stream (no more than a line's worth of it).
PairTrailer readPairTrailer(std::istream& in) {
  PairTrailer trailer;
  std::string rest(4096, '\0');
  in.read(&rest[0], static_cast<std::streamsize>(rest.size()));
  rest.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream tokens(rest.substr(0, rest.find('\n', rest.find_first_not_of(" \t\r\n"))));
  tokens.imbue(std::locale::classic());
  std::string hash, tag, field;
  if (!(tokens >> hash >> tag) || hash != "#" || tag != kPairTag) return trailer;
  while (tokens >> field) {
    const std::size_t colon = field.find(':');
    const std::string key = field.substr(0, colon), value = field.substr(colon + 1);
    if (colon == std::string::npos) continue;
    if (key == "fnv1a64") {
      trailer.present = true;
      trailer.checksum = value;
    } else if (key == "worst_edge_px") {
      double px = -1;
      const auto result = std::from_chars(value.data(), value.data() + value.size(), px);
      if (result.ec == std::errc() && std::isfinite(px) && px >= 0) trailer.worstEdgePx = px;
    }
  }
  return trailer;
}

// Corners that lie further than this from where the map puts them did not
// come from the map's views: the floor covers rounding and the loss of the
// adjustment; the worst edge of the map as it was written widens it.
constexpr double kObservationFloorPx = 10;
constexpr double kObservationRmsFactor = 10;

// The images of a continued map's views (frame_images.h), when they were
// written with it; without them the map grows as well, its old views
// unnamed, so what does not fit is said and left aside.
void readViewImages(const std::string& mapPath, const std::string& mapText, CMGraph& graph) {
  const std::string path = imagesPathOf(mapPath);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  // Opened as every input is: a pipe would block the start, a device never
  // end.
  kfile::InputFile in;
  const kfile::InputProblem problem = in.open(path, kMaxFrameFileBytes);
  std::vector<FrameImage> images;
  std::string error, checksum;
  if (problem != kfile::InputProblem::kNone) {
    klog::warn("continue_map", kfile::describe(problem, path, "images file", kMaxFrameFileBytes),
               "; the views of ", mapPath, " keep no image");
    return;
  }
  const bool read = readFrameImages(in.stream(), images, error, &checksum);
  if (in.problem() != kfile::InputProblem::kNone) {
    klog::warn("continue_map",
               kfile::describe(in.problem(), path, "images file", kMaxFrameFileBytes),
               "; the views of ", mapPath, " keep no image");
    return;
  }
  if (!read) {
    klog::warn("continue_map", path, (error.empty() ? " cannot be read" : ": " + error),
               "; the views of ", mapPath, " keep no image");
    return;
  }
  if (checksum != mapChecksum(mapText) || images.size() != graph.views.size()) {
    klog::warn("continue_map", path, " was not written with ", mapPath,
               "; the views of the map keep no image");
    return;
  }
  for (std::size_t v = 0; v < images.size(); ++v)
    setViewImage(graph, graph.views[v].name, images[v]);
}

}  // namespace

bool readMapToContinue(const std::string& mapPath,
                       const GrowthSettings& growth,
                       CMGraph& graph,
                       std::string& error) {
  // Only a regular file: no run writes a map to a device or a pipe.
  std::string mapText;
  const kfile::InputProblem mapProblem = kfile::readInputFile(mapPath, kMaxFrameFileBytes, mapText);
  if (mapProblem == kfile::InputProblem::kCannotOpen) {
    error = "cannot open " + mapPath;
    return false;
  }
  if (mapProblem != kfile::InputProblem::kNone) {
    error = kfile::describe(mapProblem, mapPath, "map state file", kMaxFrameFileBytes);
    return false;
  }
  if (!StateParser(mapText).parse(graph, error)) {
    error = mapPath + ": " + error;
    return false;
  }
  if (graph.markers.empty() || graph.views.empty()) {
    error = mapPath + " holds no " + (graph.markers.empty() ? "marker" : "view");
    return false;
  }
  const std::string framesPath = observationsPathOf(mapPath);
  kfile::InputFile in;
  const kfile::InputProblem problem = in.open(framesPath, kMaxFrameFileBytes);
  if (problem == kfile::InputProblem::kCannotOpen) {
    error = "cannot open " + framesPath +
            ": a map is continued from its state file and the observations written beside it";
    return false;
  }
  if (problem != kfile::InputProblem::kNone) {
    error = kfile::describe(problem, framesPath, "observations file", kMaxFrameFileBytes);
    return false;
  }
  std::vector<FrameObservations> frames;
  if (!readFrames(in.stream(), frames, error)) {
    error = framesPath + ": " + error;
    return false;
  }
  const PairTrailer trailer = readPairTrailer(in.stream());
  if (!trailer.present) {
    klog::warn("continue_map", framesPath, " does not name the map it was written with (an ",
               "earlier version wrote it); its corners are checked against ", mapPath);
  } else if (trailer.checksum != mapChecksum(mapText)) {
    error = framesPath + " was not written with " + mapPath +
            " (a run stopped between the two files, or two runs on one map): a map is continued "
            "only with the observations written with it";
    return false;
  }
  if (frames.size() != graph.views.size()) {
    error = framesPath + " holds " + std::to_string(frames.size()) + " frames for the " +
            std::to_string(graph.views.size()) + " views of " + mapPath;
    return false;
  }

  // Node edge lists are rebuilt from the edges, in creation order as newEdge
  // keeps them; a file whose lists say otherwise was not written by korvid.
  std::vector<std::vector<int>> markerEdges(graph.markers.size()), viewEdges(graph.views.size());
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    GraphEdge& edge = graph.edges[e];
    viewEdges[edge.view].push_back(static_cast<int>(e));
    markerEdges[edge.marker].push_back(static_cast<int>(e));
    const std::string& name = graph.markers[edge.marker].name;
    const FrameObservations& frame = frames[edge.view];
    const auto seen = std::find_if(frame.begin(), frame.end(),
                                   [&name](const MarkerObservation& o) { return o.name == name; });
    if (seen == frame.end()) {
      error = framesPath + ": frame " + std::to_string(edge.view) + " has no corners of " + name +
              ", which view " + graph.views[edge.view].name + " of " + mapPath + " sees";
      return false;
    }
    edge.corners = seen->corners;
    if (graph.settings.pose_ambiguity) {
      edge.hasCandidates = true;
      edge.candidates = observationCandidates(graph.settings.camera, graph.halfSizeOf(name), *seen);
    }
  }
  for (std::size_t v = 0; v < graph.views.size(); ++v) {
    if (viewEdges[v] != graph.views[v].edgeIds) {
      error = mapPath + ": view " + graph.views[v].name + " does not list its edges";
      return false;
    }
    if (frames[v].size() != viewEdges[v].size()) {
      error = framesPath + ": frame " + std::to_string(v) + " holds " +
              std::to_string(frames[v].size()) + " markers, but view " + graph.views[v].name +
              " of " + mapPath + " sees " + std::to_string(viewEdges[v].size());
      return false;
    }
  }
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (markerEdges[m] != graph.markers[m].edgeIds) {
      error = mapPath + ": marker " + graph.markers[m].name + " does not list its edges";
      return false;
    }
  }

  // Every corner must lie about where the map's view and marker put it:
  // frames swapped or shifted, or a camera or marker size other than the
  // map's, would otherwise move the views without a word.
  std::vector<double> edgeError(graph.edges.size());
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    edgeError[e] = edgeErrorPx(graph, graph.edges[e]);
  }
  double tolerance = kObservationFloorPx;
  // Only a trailer that names the map vouches for its worst edge: a line
  // without the checksum could widen the check at will.
  if (trailer.present && trailer.worstEdgePx >= 0) {
    tolerance = std::max(tolerance, 2 * trailer.worstEdgePx);
  } else if (!edgeError.empty()) {
    std::vector<double> sorted = edgeError;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    tolerance = std::max(tolerance, kObservationRmsFactor * sorted[sorted.size() / 2]);
  }
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    if (edgeError[e] <= tolerance) continue;
    const GraphEdge& edge = graph.edges[e];
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << std::fixed;
    os.precision(1);
    os << framesPath << ": frame " << edge.view << ", marker " << graph.markers[edge.marker].name
       << ": its corners lie ";
    if (std::isfinite(edgeError[e])) {
      os << edgeError[e] << " px";
    } else {
      os << "behind the camera";
    }
    os << " from where view " << graph.views[edge.view].name << " of " << mapPath
       << " sees the marker (at most " << tolerance
       << " px): the observations do not belong to the map, or the camera or the marker size "
          "differ from the map's";
    error = os.str();
    return false;
  }

  Matrix6 weight = Matrix6::Zero();
  weight.diagonal() << growth.p_ang, growth.p_ang, growth.p_ang, growth.p_pos, growth.p_pos,
      growth.p_pos;
  graph.fixedMarker = 0;
  graph.prior.pose = Pose6::Zero();
  graph.prior.weight = weight;
  graph.growth.viewsAtLastGlobal = graph.views.size();
  readViewImages(mapPath, mapText, graph);
  return true;
}

}  // namespace cmg
