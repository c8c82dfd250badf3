#include "graph/graph_state.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/input_file.h"
#include "graph/atomic_file.h"
#include "graph/frame_file.h"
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
    return true;
  }

  bool readNode(const std::string& what, GraphNode& node, std::string& error) {
    const std::string_view name = next();
    if (name.empty()) return fail(what + ": its name", name, "", error);
    node.name = std::string(name);
    for (int i = 0; i < 6; ++i) {
      if (!readNumber(what + ": its pose", node.pose[i], error)) return false;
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
    if (file.problem() != kfile::InputProblem::kNone) {
      error = kfile::describe(file.problem(), path, "map state file", kMaxFrameFileBytes);
    }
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
  const std::vector<FrameObservations> frames = viewObservations(graph);
  return writeFileAtomically(
      path, "observations file", [&frames](std::ostream& out) { writeFrames(out, frames); }, error);
}

bool readMapToContinue(const std::string& mapPath,
                       const GrowthSettings& growth,
                       CMGraph& graph,
                       std::string& error) {
  if (!readGraphStateFile(mapPath, graph, error)) return false;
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
    if (graph.resolveAmbiguity) {
      edge.hasCandidates = true;
      edge.candidates = observationCandidates(graph.camera, graph.halfSizeOf(name), *seen);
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

  Matrix6 weight = Matrix6::Zero();
  weight.diagonal() << growth.p_ang, growth.p_ang, growth.p_ang, growth.p_pos, growth.p_pos,
      growth.p_pos;
  graph.fixedMarker = 0;
  graph.prior.pose = Pose6::Zero();
  graph.prior.weight = weight;
  graph.viewsAtLastGlobal = graph.views.size();
  return true;
}

}  // namespace cmg
