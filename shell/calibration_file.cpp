#include "shell/calibration_file.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <locale>
#include <opencv2/core.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "base/input_file.h"

namespace {

// A calibration as either reader finds it, before it is checked.
struct RawCalibration {
  std::optional<double> width, height;
  bool hasMatrix = false;
  int matrixRows = 0, matrixCols = 0;
  std::vector<double> matrix;
  bool hasDistortion = false;
  std::vector<double> distortion;
  std::optional<std::string> model;  // ROS distortion_model
};

// The whole text, white space around it aside, as one number in the classic
// notation.
bool parseNumber(const std::string& text, double& value) {
  std::istringstream is(text);
  is.imbue(std::locale::classic());
  return static_cast<bool>(is >> value) && (is >> std::ws).eof();
}

// The shortest text that reads back as `v` (3.9, not 3.8999999999999999).
std::string shown(double v) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, v);
  return std::string(text, result.ptr);
}

// Both parsers keep a key given twice and answer with one of the two; which
// one the writer meant cannot be known.
bool keysOnce(std::vector<std::string> keys, std::string& error) {
  std::sort(keys.begin(), keys.end());
  const auto twice = std::adjacent_find(keys.begin(), keys.end());
  if (twice == keys.end() || twice->empty()) return true;
  error = *twice + " is given twice";
  return false;
}

// How deep lists, maps and elements may nest. A calibration nests two or
// three levels; both parsers recurse once per level and would run out of
// stack on a file of nothing but '[' long before its size limit.
constexpr int kMaxNesting = 64;
// However the brackets fall inside or outside quoted strings, the depth is
// at most the number of openers, and the parsers recurse safely this deep.
constexpr int kMaxOpeners = 1024;

// An upper bound of the nesting of `text` as YAML (flow brackets, block
// indentation and compact "- " entries), JSON or XML (elements), from a scan
// that knows no quoting: a bracket inside a string counts too, which
// overstates the depth of no real calibration by much. Empty when it is
// within kMaxNesting, otherwise what is wrong.
std::string nestingProblem(const std::string& text) {
  int flow = 0, openers = 0, deepest = 0;
  std::vector<std::size_t> indents;  // of the enclosing block lines
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::size_t first = text.find_first_not_of(" ", pos);
    int block = 0;
    if (first < end && text[first] != '#' && text[first] != '\r') {
      const std::size_t indent = first - pos;
      while (!indents.empty() && indents.back() >= indent) indents.pop_back();
      indents.push_back(indent);
      block = static_cast<int>(indents.size());
    }
    for (std::size_t i = pos; i < end; ++i) {
      const char c = text[i];
      const bool next = i + 1 < end;
      if (c == '[' || c == '{' ||
          (c == '<' && next && text[i + 1] != '/' && text[i + 1] != '?' && text[i + 1] != '!')) {
        ++flow;
        ++openers;
      } else if (c == ']' || c == '}' || (c == '<' && next && text[i + 1] == '/') ||
                 (c == '/' && next && text[i + 1] == '>')) {
        flow = std::max(flow - 1, 0);
      } else if ((c == '-' || c == '?') && (!next || text[i + 1] == ' ')) {
        ++block;  // "- - - x" nests a list in a list on one line
      }
      deepest = std::max(deepest, flow + block);
      if (deepest > kMaxNesting || openers > kMaxOpeners) {
        return "nested deeper than " + std::to_string(kMaxNesting) + " levels (line " +
               std::to_string(1 + std::count(text.begin(),
                                             text.begin() + static_cast<std::ptrdiff_t>(i), '\n')) +
               "), which no calibration file is";
      }
    }
    pos = end + 1;
  }
  return std::string();
}

// --- cv::FileStorage: OpenCV's YAML (with its header), XML and JSON ----------

bool fileStorageNumber(const cv::FileNode& node, double& value) {
  if (!node.isInt() && !node.isReal()) return false;
  value = node.real();
  return true;
}

// A matrix as cv::FileStorage writes it (rows, cols, dt, data), as ROS
// writes it (rows, cols, data), or a plain sequence of numbers. The two YAML
// readers differ only in how a node is asked, which `Nodes` says.
template <typename Node, typename Nodes>
bool matrixOf(const Node& node,
              const char* key,
              int& rows,
              int& cols,
              std::vector<double>& data,
              std::string& error) {
  rows = cols = -1;
  if (Nodes::isMap(node)) {
    double r = 0, c = 0;
    if (!Nodes::number(node["rows"], r) || !Nodes::number(node["cols"], c)) {
      error = std::string(key) + " has no rows and cols";
      return false;
    }
    for (const auto& [name, v] : {std::pair<const char*, double>{"rows", r}, {"cols", c}}) {
      if (!(v >= 0 && v <= 1000 && v == std::floor(v))) {
        error = std::string(key) + " has " + name + " " + shown(v) +
                "; expected a whole number from 0 to 1000";
        return false;
      }
    }
    rows = static_cast<int>(r);
    cols = static_cast<int>(c);
  }
  const Node values = Nodes::isMap(node) ? Node(node["data"]) : node;
  if (!Nodes::isSequence(values)) {
    error = std::string(key) + " has no data (a list of numbers)";
    return false;
  }
  for (const auto& item : values) {
    double v = 0;
    if (!Nodes::number(item, v)) {
      error = std::string(key) + " holds something that is not a number";
      return false;
    }
    data.push_back(v);
  }
  if (rows < 0) {
    rows = 1;
    cols = static_cast<int>(data.size());
  } else if (static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) != data.size()) {
    error = std::string(key) + " is " + std::to_string(rows) + "x" + std::to_string(cols) +
            " but holds " + std::to_string(data.size()) + " numbers";
    return false;
  }
  return true;
}

struct FileStorageNodes {
  static bool isMap(const cv::FileNode& node) { return node.isMap(); }
  static bool isSequence(const cv::FileNode& node) { return node.isSeq(); }
  static bool number(const cv::FileNode& node, double& value) {
    return fileStorageNumber(node, value);
  }
};

bool readFileStorage(const std::string& text, RawCalibration& raw, std::string& error) {
  cv::FileStorage fs;
  try {
    if (!fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY)) {
      error = "not readable as an OpenCV file (YAML, XML or JSON)";
      return false;
    }
  } catch (const cv::Exception& e) {
    // OpenCV's parsers give "(LINE): WHAT" where the function's name belongs
    // (after the text of a file read from memory).
    static const std::regex kWhere(R"(\((\d+)\): ([^\n]*)$)");
    std::smatch where;
    error =
        "not readable as an OpenCV file: " + (std::regex_search(e.func, where, kWhere)
                                                  ? "line " + where[1].str() + ": " + where[2].str()
                                                  : e.err);
    return false;
  } catch (const std::exception& e) {
    // A size in the text that OpenCV's parser takes at its word can make it
    // throw a plain length or allocation error.
    error = std::string("not readable as an OpenCV file: ") + e.what();
    return false;
  }
  const cv::FileNode root = fs.root();
  if (!root.isMap()) {
    error = "no calibration (expected keys such as camera_matrix)";
    return false;
  }
  std::vector<std::string> keys;
  for (const cv::FileNode& node : root) keys.push_back(node.name());
  if (!keysOnce(keys, error)) return false;
  for (const auto& [key, field] :
       {std::pair<const char*, std::optional<double>*>{"image_width", &raw.width},
        {"image_height", &raw.height}}) {
    const cv::FileNode node = root[key];
    if (node.empty()) continue;
    double v = 0;
    if (!fileStorageNumber(node, v)) {
      error = std::string(key) + " is not a number";
      return false;
    }
    *field = v;
  }
  const cv::FileNode matrix = root["camera_matrix"];
  if (!matrix.empty()) {
    raw.hasMatrix = true;
    if (!matrixOf<cv::FileNode, FileStorageNodes>(matrix, "camera_matrix", raw.matrixRows,
                                                  raw.matrixCols, raw.matrix, error)) {
      return false;
    }
  }
  const cv::FileNode distortion = root["distortion_coefficients"];
  if (!distortion.empty()) {
    raw.hasDistortion = true;
    int rows = 0, cols = 0;
    if (!matrixOf<cv::FileNode, FileStorageNodes>(distortion, "distortion_coefficients", rows, cols,
                                                  raw.distortion, error)) {
      return false;
    }
  }
  const cv::FileNode model = root["distortion_model"];
  if (!model.empty()) {
    if (!model.isString()) {
      error = "distortion_model is not a name";
      return false;
    }
    raw.model = model.string();
  }
  return true;
}

// OpenCV 4.6's parser reads through a null pointer on some malformed texts
// (a fuzzer finds them within seconds), which no exception handler catches.
// So the text is parsed in a child process that sends back what it read: a
// crash there refuses the file, as any other unreadable calibration, instead
// of ending the run. A calibration is read once, at start-up, so the fork
// costs nothing that matters.
class Packet {
 public:
  std::string bytes;

  Packet() = default;
  explicit Packet(std::string from) : bytes(std::move(from)) {}

  void put(const void* data, std::size_t size) {
    bytes.append(static_cast<const char*>(data), size);
  }
  template <typename T>
  void put(const T& value) {
    put(&value, sizeof value);
  }
  void putText(const std::string& text) {
    put(text.size());
    put(text.data(), text.size());
  }
  void putNumbers(const std::vector<double>& values) {
    put(values.size());
    put(values.data(), values.size() * sizeof(double));
  }

  template <typename T>
  bool get(T& value) {
    if (bytes.size() - at < sizeof value) return false;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return true;
  }
  bool getText(std::string& text) {
    std::size_t n = 0;
    if (!get(n) || bytes.size() - at < n) return false;
    text.assign(bytes, at, n);
    at += n;
    return true;
  }
  bool getNumbers(std::vector<double>& values) {
    std::size_t n = 0;
    if (!get(n) || (bytes.size() - at) / sizeof(double) < n) return false;
    values.resize(n);
    if (n > 0) std::memcpy(values.data(), bytes.data() + at, n * sizeof(double));
    at += n * sizeof(double);
    return true;
  }
  bool getOptional(std::optional<double>& value) {
    bool present = false;
    double v = 0;
    if (!get(present) || !get(v)) return false;
    value = present ? std::optional<double>(v) : std::nullopt;
    return true;
  }

 private:
  std::size_t at = 0;
};

std::string packed(bool ok, const RawCalibration& raw, const std::string& error) {
  Packet p;
  p.put(ok);
  p.putText(error);
  for (const std::optional<double>& v : {raw.width, raw.height}) {
    p.put(v.has_value());
    p.put(v.value_or(0.0));
  }
  p.put(raw.hasMatrix);
  p.put(raw.matrixRows);
  p.put(raw.matrixCols);
  p.putNumbers(raw.matrix);
  p.put(raw.hasDistortion);
  p.putNumbers(raw.distortion);
  p.put(raw.model.has_value());
  p.putText(raw.model.value_or(std::string()));
  return p.bytes;
}

bool unpacked(std::string bytes, bool& ok, RawCalibration& raw, std::string& error) {
  Packet p(std::move(bytes));
  bool hasModel = false;
  std::string model;
  if (!(p.get(ok) && p.getText(error) && p.getOptional(raw.width) && p.getOptional(raw.height) &&
        p.get(raw.hasMatrix) && p.get(raw.matrixRows) && p.get(raw.matrixCols) &&
        p.getNumbers(raw.matrix) && p.get(raw.hasDistortion) && p.getNumbers(raw.distortion) &&
        p.get(hasModel) && p.getText(model))) {
    return false;
  }
  if (hasModel) raw.model = model;
  return true;
}

bool readFileStorageApart(const std::string& text, RawCalibration& raw, std::string& error) {
  // Without a child to parse it in, the text is refused rather than parsed
  // here, where a malformed one would end the run with a crash.
  const auto noChild = [&error](const char* step) {
    error = std::string("not read as an OpenCV file: no process could be started to parse it (") +
            step + ": " + std::strerror(errno) + ")";
    return false;
  };
  int ends[2];
  if (pipe(ends) != 0) return noChild("pipe");
  const pid_t child = fork();
  if (child < 0) {
    const int why = errno;
    close(ends[0]);
    close(ends[1]);
    errno = why;
    return noChild("fork");
  }
  if (child == 0) {
    close(ends[0]);
    RawCalibration found;
    std::string problem;
    const bool ok = readFileStorage(text, found, problem);
    const std::string bytes = packed(ok, found, problem);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = write(ends[1], bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(1);
      sent += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bool ok = false;
  RawCalibration found;
  std::string problem;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        unpacked(std::move(bytes), ok, found, problem))) {
    error = "not readable as an OpenCV file: OpenCV's parser failed on it";
    return false;
  }
  if (!ok) {
    error = problem;
    return false;
  }
  raw = std::move(found);
  return true;
}

// --- yaml-cpp: ROS camera_info and other plain YAML ----------------------------

// A key that a map does not hold gives a node that throws when asked its
// type: every question starts with IsDefined().
bool yamlNumber(const YAML::Node& node, double& value) {
  return node.IsDefined() && node.IsScalar() && parseNumber(node.Scalar(), value);
}

struct YamlNodes {
  static bool isMap(const YAML::Node& node) { return node.IsDefined() && node.IsMap(); }
  static bool isSequence(const YAML::Node& node) { return node.IsDefined() && node.IsSequence(); }
  static bool number(const YAML::Node& node, double& value) { return yamlNumber(node, value); }
};

bool readYamlNodes(const std::string& text, RawCalibration& raw, std::string& error) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    error = "not YAML: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")";
    return false;
  }
  if (!root.IsMap()) {
    error = "no calibration (expected keys such as camera_matrix)";
    return false;
  }
  std::vector<std::string> keys;
  for (const auto& entry : root) {
    keys.push_back(entry.first.IsScalar() ? entry.first.Scalar() : std::string());
  }
  if (!keysOnce(keys, error)) return false;
  for (const auto& [key, field] :
       {std::pair<const char*, std::optional<double>*>{"image_width", &raw.width},
        {"image_height", &raw.height}}) {
    const YAML::Node node = root[key];
    if (!node) continue;
    double v = 0;
    if (!yamlNumber(node, v)) {
      error = std::string(key) + " is not a number";
      return false;
    }
    *field = v;
  }
  if (const YAML::Node matrix = root["camera_matrix"]) {
    raw.hasMatrix = true;
    if (!matrixOf<YAML::Node, YamlNodes>(matrix, "camera_matrix", raw.matrixRows, raw.matrixCols,
                                         raw.matrix, error)) {
      return false;
    }
  }
  if (const YAML::Node distortion = root["distortion_coefficients"]) {
    raw.hasDistortion = true;
    int rows = 0, cols = 0;
    if (!matrixOf<YAML::Node, YamlNodes>(distortion, "distortion_coefficients", rows, cols,
                                         raw.distortion, error)) {
      return false;
    }
  }
  if (const YAML::Node model = root["distortion_model"]) {
    if (!model.IsScalar()) {
      error = "distortion_model is not a name";
      return false;
    }
    raw.model = model.Scalar();
  }
  return true;
}

bool readYaml(const std::string& text, RawCalibration& raw, std::string& error) {
  try {
    return readYamlNodes(text, raw, error);
  } catch (const YAML::Exception& e) {
    // A question the checks above do not foresee: still one line, no abort.
    error = "not usable YAML: " + e.msg;
    return false;
  }
}

// --- the checks both forms go through ------------------------------------------

bool imageSize(const std::optional<double>& value, const char* key, int& size, std::string& error) {
  if (!value) return true;
  const double v = *value;
  if (!(v >= 1 && v <= 1e6 && v == std::floor(v))) {
    error = std::string(key) + " is " + shown(v) + "; expected a whole number of pixels above 0";
    return false;
  }
  size = static_cast<int>(v);
  return true;
}

bool toCamera(const RawCalibration& raw, cmg::CameraModel& out, std::string& error) {
  if (!raw.hasMatrix) {
    error = "no camera_matrix";
    return false;
  }
  if (raw.matrixRows != 3 || raw.matrixCols != 3 || raw.matrix.size() != 9) {
    error = "camera_matrix is " + std::to_string(raw.matrixRows) + "x" +
            std::to_string(raw.matrixCols) + " with " + std::to_string(raw.matrix.size()) +
            " numbers; expected 3x3 with 9";
    return false;
  }
  const std::vector<double>& K = raw.matrix;
  for (const double v : K) {
    if (!std::isfinite(v)) {
      error = "camera_matrix holds a number that is not finite";
      return false;
    }
  }
  if (!(K[0] > 0) || !(K[4] > 0) || K[0] > 1e7 || K[4] > 1e7) {
    error = "camera_matrix has the focal lengths " + shown(K[0]) + " and " + shown(K[4]) +
            "; expected numbers above 0 and at most 1e+07";
    return false;
  }
  if (K[1] != 0) {
    error = "camera_matrix has the skew " + shown(K[1]) + "; korvid's camera has none";
    return false;
  }
  if (K[3] != 0 || K[6] != 0 || K[7] != 0 || K[8] != 1) {
    error = "camera_matrix is not of the form [fx 0 cx; 0 fy cy; 0 0 1]";
    return false;
  }
  if (raw.model) {
    const std::string& m = *raw.model;
    if (m == "equidistant" || m == "fisheye") {
      error = "distortion_model is " + m +
              ", a fisheye lens; korvid models OpenCV's plumb_bob (k1 k2 p1 p2 k3)";
      return false;
    }
    if (m != "plumb_bob" && m != "rational_polynomial") {
      error = "distortion_model is \"" + m + "\"; expected plumb_bob or rational_polynomial";
      return false;
    }
  }
  if (!raw.hasDistortion) {
    error = "no distortion_coefficients (give [0, 0, 0, 0, 0] for a lens without)";
    return false;
  }
  const std::vector<double>& D = raw.distortion;
  const std::size_t n = D.size();
  if (n == 0) {
    error = "distortion_coefficients holds no numbers (give [0, 0, 0, 0, 0] for a lens without)";
    return false;
  }
  if (n != 4 && n != 5 && n != 8 && n != 12 && n != 14) {
    error = "distortion_coefficients has " + std::to_string(n) +
            " numbers; expected 4, 5, 8, 12 or 14 (OpenCV's k1 k2 p1 p2 [k3 ...])";
    return false;
  }
  static const char* const kNames[14] = {"k1", "k2", "p1", "p2", "k3", "k4", "k5",
                                         "k6", "s1", "s2", "s3", "s4", "tx", "ty"};
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(D[i])) {
      error = std::string("distortion coefficient ") + kNames[i] + " is not finite";
      return false;
    }
    if (i >= 5 && D[i] != 0) {
      error = std::string("distortion coefficient ") + kNames[i] + " is " + shown(D[i]) +
              "; korvid models k1 k2 p1 p2 k3 only, so the others must be 0";
      return false;
    }
  }
  int width = 0, height = 0;
  if (!imageSize(raw.width, "image_width", width, error) ||
      !imageSize(raw.height, "image_height", height, error)) {
    return false;
  }
  if ((width > 0) != (height > 0)) {
    error = "only one of image_width and image_height is given";
    return false;
  }
  out.fx = K[0];
  out.cx = K[2];
  out.fy = K[4];
  out.cy = K[5];
  out.k1 = n > 0 ? D[0] : 0;
  out.k2 = n > 1 ? D[1] : 0;
  out.p1 = n > 2 ? D[2] : 0;
  out.p2 = n > 3 ? D[3] : 0;
  out.k3 = n > 4 ? D[4] : 0;
  out.width = width;
  out.height = height;
  return true;
}

}  // namespace

bool readCalibrationText(const std::string& text,
                         const std::string& name,
                         cmg::CameraModel& camera,
                         std::string& error) {
  // cv::FileStorage knows its own files by their start: the "%YAML:1.0"
  // header, an XML declaration or element, a JSON object. Anything else is
  // plain YAML, as ROS writes it.
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::string body = text.substr(bom ? 3 : 0);
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  const bool openCv = first != std::string::npos && (body.compare(first, 5, "%YAML") == 0 ||
                                                     body[first] == '<' || body[first] == '{');
  RawCalibration raw;
  cmg::CameraModel result = camera;
  std::string problem;
  if (first == std::string::npos) {
    problem = "the file is empty";
  } else if (!(problem = nestingProblem(body)).empty()) {
    // problem says what
  } else if (!(openCv ? readFileStorageApart(body, raw, problem) : readYaml(body, raw, problem))) {
    // problem says what
  } else if (!toCamera(raw, result, problem)) {
    // problem says what
  } else {
    camera = result;
    return true;
  }
  error = name + ": " + problem;
  return false;
}

bool readCalibrationFile(const std::string& path, cmg::CameraModel& camera, std::string& error) {
  // A calibration is a few hundred bytes; a file of megabytes is something else.
  constexpr std::uintmax_t kMaxBytes = 1 << 20;
  std::string text;
  if (!kfile::readInputFile(path, kMaxBytes, "calibration file", text, error)) return false;
  return readCalibrationText(text, path, camera, error);
}
