#include "shell/settings.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <type_traits>
#include <utility>

#include "base/config.h"
#include "base/log.h"

namespace {

// Reads keys into typed fields with the store's own conversions, so that
// every value means what it meant to a reader of the store, and notes what
// could not be used as written.
class Reader {
 public:
  explicit Reader(std::vector<SettingsProblem>* problems) : problems_(problems) {}

  void read(const char* key, std::string& field) { field = iniGet<std::string>(key, field); }

  template <typename T>
  void read(const char* key, T& field) {
    field = iniGet<T>(key, field);
    check<T>(key);
  }

  void read(const char* key, std::optional<std::string>& field) {
    std::string value;
    if (ini_detail::lookup(key, &value)) field = value;
  }

  // Unset unless the key holds a usable value: the caller's own default
  // stands for an absent or unreadable one.
  void read(const char* key, std::optional<bool>& field) {
    std::string value;
    if (!ini_detail::lookup(key, &value)) return;
    // A value that parses gives the same result whatever the default.
    const bool withFalse = iniGet<bool>(key, false);
    if (withFalse == iniGet<bool>(key, true)) field = withFalse;
    check<bool>(key);
  }

  // Range checks on values already read; a key that is absent keeps a
  // default that passes.
  void atLeast(const char* key, double value, double least) {
    if (!(value >= least)) noteRange(key, "must be at least " + klog::concat(least));
  }
  void above(const char* key, double value, double bound) {
    if (!(value > bound) || !std::isfinite(value)) {
      noteRange(key, "must be a finite number above " + klog::concat(bound));
    }
  }
  void finite(const char* key, double value) {
    if (!std::isfinite(value)) noteRange(key, "must be a finite number");
  }

 private:
  // Notes a present value that the typed getter cannot take as written.
  template <typename T>
  void check(const char* key) {
    std::string value;
    if (!ini_detail::lookup(key, &value)) return;
    constexpr bool isBool = std::is_same<T, bool>::value;
    if (isBool && isBoolWord(value)) return;
    std::istringstream is(value);
    is.imbue(std::locale::classic());
    T parsed{};
    if (!(is >> parsed)) {
      note(key, value,
           isBool ? "is not true, false, 1 or 0; the default is used"
                  : "is not a number; the default is used");
    } else if (!(is >> std::ws).eof()) {
      note(key, value, "has text after its value, which is ignored");
    }
  }

  static bool isBoolWord(const std::string& value) {
    std::string lower = value;
    for (char& c : lower) c = std::tolower(c, std::locale::classic());
    return lower == "true" || lower == "false";
  }

  void note(const char* key, const std::string& value, const std::string& problem) {
    if (problems_) problems_->push_back({key, value, problem});
  }

  void noteRange(const char* key, const std::string& problem) {
    std::string value;
    if (ini_detail::lookup(key, &value)) note(key, value, problem);
  }

  std::vector<SettingsProblem>* problems_;
};

void readCamera(Reader& reader, cmg::CameraModel& camera) {
  reader.read("fx", camera.fx);
  reader.read("fy", camera.fy);
  reader.read("cx", camera.cx);
  reader.read("cy", camera.cy);
  reader.read("k1", camera.k1);
  reader.read("k2", camera.k2);
  const char* intrinsicKeys[4] = {"sigma_fx", "sigma_fy", "sigma_cx", "sigma_cy"};
  for (int i = 0; i < 4; ++i) {
    double sigma = cmg::CameraModel::kDefaultSigma;
    reader.read(intrinsicKeys[i], sigma);
    reader.atLeast(intrinsicKeys[i], sigma, 0);
    camera.intrinsicsCovariance(i, i) = sigma * sigma;
  }
  const char* distortionKeys[2] = {"sigma_k1", "sigma_k2"};
  for (int i = 0; i < 2; ++i) {
    double sigma = cmg::CameraModel::kDefaultSigma;
    reader.read(distortionKeys[i], sigma);
    reader.atLeast(distortionKeys[i], sigma, 0);
    camera.distortionCovariance(i, i) = sigma * sigma;
  }
  reader.above("fx", camera.fx, 0);
  reader.above("fy", camera.fy, 0);
  for (const auto& [key, value] : {std::pair<const char*, double>{"cx", camera.cx},
                                   {"cy", camera.cy},
                                   {"k1", camera.k1},
                                   {"k2", camera.k2}}) {
    reader.finite(key, value);
  }
}

// An unknown solver name is reported once, here, and replaced by "auto".
void readSolvers(cmg::SolverSettings& solvers) {
  const char kTag[] = "cmg::CMGraph::globalBA";
  const std::string solver = iniGet("linear_solver", "auto");
  if (!cmg::parseLinearSolverMode(solver, solvers.linear_solver)) {
    klog::error(kTag, "linear_solver must be auto, dense or sparse, not \"", solver,
                "\"; using auto");
  }
  const std::string algorithm = iniGet("covariance_algorithm", "auto");
  if (!cmg::parseCovarianceMode(algorithm, solvers.covariance_algorithm)) {
    klog::error(kTag, "covariance_algorithm must be auto, dense_svd or sparse_qr, not \"",
                algorithm, "\"; using auto");
  }
}

void readGraph(Reader& reader, cmg::GraphSettings& graph) {
  readCamera(reader, graph.camera);
  reader.read("marker_half_size", graph.marker_half_size);
  reader.above("marker_half_size", graph.marker_half_size, 0);
  reader.read("verbose", graph.verbose);
  readSolvers(graph.solvers);
}

void readGrowth(Reader& reader, cmg::GrowthSettings& growth) {
  reader.read("fixed_marker_name", growth.fixed_marker_name);
  reader.read("p_ang", growth.p_ang);
  reader.read("p_pos", growth.p_pos);
  reader.read("sigma_u", growth.sigma_u);
  reader.read("max_iter_per_opt", growth.max_iter_per_opt);
  reader.read("do_covariance_estimation", growth.do_covariance_estimation);
  reader.above("p_ang", growth.p_ang, 0);
  reader.above("p_pos", growth.p_pos, 0);
  reader.above("sigma_u", growth.sigma_u, 0);
  reader.atLeast("max_iter_per_opt", growth.max_iter_per_opt, 0);
}

}  // namespace

std::string configuredInput() { return iniGet("input", LiveSettings().input); }

LiveSettings readLiveSettings(std::vector<SettingsProblem>* problems) {
  Reader reader(problems);
  LiveSettings live;
  reader.read("input", live.input);
  reader.read("output", live.output);
  reader.read("outputDir", live.outputDir);
  reader.read("ImageSource:loop", live.loop);
  reader.read("ImageSource:pause", live.pause);

  ProcessorSettings& p = live.processor;
  reader.read("tagfamiliesID", p.tagfamiliesID);
  reader.read("hammingThresh", p.hammingThresh);
  reader.atLeast("hammingThresh", p.hammingThresh, 0);
  reader.read("segDecimate", p.segDecimate);
  reader.read("useEachValidPhoto", p.useEachValidPhoto);
  reader.read("tagTextScale", p.tagTextScale);
  reader.read("tagTextThickness", p.tagTextThickness);
  reader.read("Ox", p.Ox);
  reader.read("Oy", p.Oy);
  reader.read("Oz", p.Oz);
  for (const auto& [key, value] : {std::pair<const char*, double>{"Ox", p.Ox},
                                   {"Oy", p.Oy},
                                   {"Oz", p.Oz},
                                   {"tagTextScale", p.tagTextScale}}) {
    reader.finite(key, value);
  }
  readGraph(reader, p.graph);
  readGrowth(reader, p.growth);
  return live;
}

BatchSettings readBatchSettings(std::vector<SettingsProblem>* problems) {
  Reader reader(problems);
  BatchSettings batch;
  reader.read("input", batch.input);
  reader.read("output", batch.output);
  readGraph(reader, batch.graph);
  readGrowth(reader, batch.growth);
  return batch;
}
