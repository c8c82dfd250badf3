#include "graph/graph_state.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <string_view>
#include <vector>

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

namespace {

namespace fs = std::filesystem;

// Where a chain of symbolic links ends, the last link resolved against its
// own folder; the path itself when it is no link. A dangling link names the
// file it would create. Empty after too many links (a loop).
std::string linkTarget(const std::string& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(current, ec)) return current.string();
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) return std::string();
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::string();
}

// The temporary files of one map: hidden, and named so that nothing takes
// them for a map: ".map.txt.korvid-tmp-<pid>-XXXXXX".
std::string temporaryPrefix(const fs::path& target) {
  return "." + target.filename().string() + ".korvid-tmp-";
}

// A run killed between writing and renaming leaves its temporary file; the
// next run that writes the same map removes those whose process is gone.
void removeStaleTemporaries(const fs::path& target) {
  const std::string prefix = temporaryPrefix(target);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool writeInto(const CMGraph& graph, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  graph.writeGraphState(out);
  out.close();
  return !out.fail();
}

}  // namespace

bool writeGraphStateFile(const CMGraph& graph, const std::string& path, std::string& error) {
  error = "cannot open output file: " + path;
  if (path.empty()) return false;
  std::error_code ec;
  // A device or a pipe (/dev/stdout, a fifo), directly or through links,
  // cannot be replaced by a rename and must not be: write into it as it
  // stands. A folder is not a file.
  const fs::file_status followed = fs::status(path, ec);
  if (!ec && fs::exists(followed) && !fs::is_regular_file(followed)) {
    if (fs::is_directory(followed)) return false;
    if (!writeInto(graph, path)) {
      error = "cannot write output file: " + path;
      return false;
    }
    return true;
  }
  // Renaming over a symbolic link would replace the link itself; write where
  // it points instead, as opening the path for writing would.
  const std::string target = linkTarget(path);
  if (target.empty()) return false;

  struct stat old {};
  const bool replacing = stat(target.c_str(), &old) == 0;
  // A map whose owner took away its write permission is kept, as opening
  // it for writing would keep it; a rename would not ask.
  if (replacing && ((old.st_mode & S_IWUSR) == 0 || access(target.c_str(), W_OK) != 0)) {
    error = "cannot write output file: " + path + " is read-only";
    return false;
  }
  removeStaleTemporaries(target);

  // The temporary file sits next to the target so that the rename stays on
  // one file system and is atomic.
  const fs::path targetPath(target);
  std::string tempPath =
      (targetPath.has_parent_path() ? targetPath.parent_path() / temporaryPrefix(targetPath)
                                    : fs::path(temporaryPrefix(targetPath)))
          .string() +
      std::to_string(getpid()) + "-XXXXXX";
  const int fd = mkstemp(&tempPath[0]);
  if (fd < 0) return false;
  if (replacing) {
    // The new map takes the old one's mode, and its owner where this
    // process may give it.
    fchmod(fd, old.st_mode & 07777);
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the superuser may give a file away; the mode still holds.
    }
  } else {
    // mkstemp creates the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  close(fd);

  if (!writeInto(graph, tempPath)) {
    error = "cannot write output file: " + path;
    std::remove(tempPath.c_str());
    return false;
  }
  if (std::rename(tempPath.c_str(), target.c_str()) != 0) {
    std::remove(tempPath.c_str());
    return false;
  }
  return true;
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
  std::error_code ec;
  std::ifstream in;
  if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    error = "cannot open " + path;
    return false;
  }
  return readGraphState(in, graph, error);
}

}  // namespace cmg
