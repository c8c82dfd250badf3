// Whether the covariances of a batch map account for its errors: the mean
// NEES of the marker positions (about 3 when they do) on rooms and halls
// whose true corner noise is known, mapped with sigma_u at its default 0.2 px
// (wrong for every noise but 0.3 px) and then scaled to sigma0 as
// sigma_u=auto does. Since sigma_u only scales the covariances, the auto
// column is the same whatever sigma_u was.
//
//   nees_benchmark [--seeds 1,...,10] [--noise 0.05,0.3,1] [--smoke]
//
// The NEES of one map is a mean over markers whose errors are correlated
// through the views they share (a room's scale, a hall's bend), so it moves
// a lot from seed to seed: only a mean over many seeds says whether the
// covariances are right. A seed draws the same noise at every level, scaled.
//
// One row per shape and noise, averaged over the seeds: the mean marker
// position error, sigma0 against the true noise, and the NEES with the
// covariances taken holding the fixed marker (covariance_gauge=fixed_marker)
// at sigma_u=0.2, scaled to sigma0, and scaled to the true noise, then the
// NEES with the world frame of the fixed marker's prior
// (covariance_gauge=prior) scaled to sigma0, and the maps left out of the
// means because a corner of theirs lies behind its camera (sigma0 infinite:
// a map that failed, not a covariance) or because their mean error is more
// than three times the floor's (the same corners adjusted from the truth:
// the map grew into another minimum). --smoke runs one small room at
// one noise and seed and fails when its NEES is not between 1 and 6.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "graph/adjustment.h"
#include "graph/growth.h"
#include "graph/map_export.h"
#include "scenes/hall_scene.h"
#include "scenes/map_score.h"
#include "scenes/room_scene.h"
#include "testing/capture.h"

namespace {

struct Survey {
  cmg::CameraModel camera;
  double halfSize = 0.1;
  std::string fixed;
  cmg::NamedPoses markers;
  std::vector<cmg::FrameObservations> frames;
  cmg::NamedPoses views;  // "v<k>": world_from_camera of frame k
};

struct Shape {
  std::string name;
  // The survey of a noise and a seed.
  Survey (*make)(double noise, unsigned seed);
};

Survey roomSurvey(int perWall, int views, double noise, unsigned seed) {
  room::RoomOptions o;
  o.markersPerWall = perWall;
  o.views = views;
  o.pixelNoise = noise;
  o.seed = seed;
  room::RoomScene scene = room::makeRoomScene(o);
  return {scene.camera,  o.marker_half_size, scene.markerNames[0],
          scene.markers, scene.frames,       scene.views};
}

Survey hallSurvey(hall::HallShape shape, int markers, int frames, double noise, unsigned seed) {
  hall::HallOptions o;
  o.shape = shape;
  o.markers = markers;
  o.frames = frames;
  o.pixelNoise = noise;
  o.seed = seed;
  hall::HallScene scene = hall::makeHallScene(o);
  Survey survey{o.camera, o.marker_half_size, scene.markerNames[0], {}, scene.frames, {}};
  for (std::size_t m = 0; m < scene.markerNames.size(); ++m) {
    survey.markers.emplace(scene.markerNames[m], scene.world_from_marker[m]);
  }
  for (std::size_t k = 0; k < scene.world_from_camera.size(); ++k) {
    survey.views.emplace("v" + std::to_string(k), scene.world_from_camera[k]);
  }
  return survey;
}

std::vector<Shape> shapes(bool smoke) {
  std::vector<Shape> all = {
      {"room-36", [](double n, unsigned s) { return roomSurvey(9, 150, n, s); }},
      {"room-24", [](double n, unsigned s) { return roomSurvey(6, 80, n, s); }},
      {"hall-rect-30",
       [](double n, unsigned s) { return hallSurvey(hall::HallShape::Rectangle, 30, 200, n, s); }},
      {"hall-out-back-30",
       [](double n, unsigned s) { return hallSurvey(hall::HallShape::OutAndBack, 30, 200, n, s); }},
  };
  if (smoke) all.resize(1);
  return all;
}

struct Row {
  double error = 0, sigma0 = 0, guessed = 0, scaled = 0, known = 0, prior = 0;
  int failed = 0;
  int otherMinimum = 0;
};

constexpr double kOtherMinimum = 3;

Row runOne(const Shape& shape, double noise, unsigned seed) {
  constexpr double kGuess = 0.2;
  Survey survey = shape.make(noise, seed);
  const std::vector<cmg::FrameObservations> frames = survey.frames;
  cmg::GraphSettings settings;
  settings.camera = survey.camera;
  settings.marker_half_size = survey.halfSize;
  settings.verbose = false;
  cmg::GrowthSettings growth;
  growth.fixed_marker_name = survey.fixed;
  growth.sigma_u = kGuess;
  cmg::CMGraph graph(settings);
  {
    const korvid_testing::OutputCapture quiet;
    cmg::BatchProcess(graph, settings.camera, survey.frames, growth);
  }
  Row row;
  row.sigma0 = cmg::reprojectionSummary(graph).sigma0;
  if (!std::isfinite(row.sigma0)) {
    row.failed = 1;
    return row;
  }
  const cmg::MapScore guessed = cmg::scoreMap(graph, survey.markers, survey.fixed);
  row.error = guessed.meanPositionError;
  // A map whose error is far above the floor's (the same corners adjusted
  // from the truth) was grown into another minimum: its covariances, right
  // or wrong, describe the wrong place.
  cmg::CMGraph atTruth;
  std::string error;
  {
    const korvid_testing::OutputCapture quiet;
    if (cmg::adjustAtTruth(frames, survey.markers, survey.views, settings, growth, atTruth,
                           error) &&
        row.error > kOtherMinimum *
                        cmg::scoreMap(atTruth, survey.markers, survey.fixed).meanPositionError) {
      row.otherMinimum = 1;
      return row;
    }
  }
  row.guessed = guessed.meanNees;
  const double toSigma0 = (row.sigma0 / kGuess) * (row.sigma0 / kGuess);
  const double toNoise = (noise / kGuess) * (noise / kGuess);
  cmg::CMGraph scaled = graph;
  cmg::scaleCovariances(scaled, toSigma0);
  row.scaled = cmg::scoreMap(scaled, survey.markers, survey.fixed).meanNees;
  cmg::CMGraph known = graph;
  cmg::scaleCovariances(known, toNoise);
  row.known = cmg::scoreMap(known, survey.markers, survey.fixed).meanNees;
  // The earlier covariances: the map is solved, so one more iteration moves
  // nothing and only the gauge differs.
  graph.settings.solvers.covariance_gauge = cmg::CovarianceGauge::Prior;
  {
    const korvid_testing::OutputCapture quiet;
    cmg::globalBA(graph, kGuess, 1, cmg::GrowthSettings::kHuberParameter,
                  cmg::GrowthSettings::kFinalFunctionTolerance, true);
  }
  cmg::scaleCovariances(graph, toSigma0);
  row.prior = cmg::scoreMap(graph, survey.markers, survey.fixed).meanNees;
  return row;
}

std::vector<double> parseList(const char* text) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::atof(item.c_str()));
  return values;
}

int usage() {
  std::fprintf(stderr, "usage: nees_benchmark [--seeds 1,2,...] [--noise 0.05,0.3,1] [--smoke]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> seeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<double> noises = {0.05, 0.3, 1.0};
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seeds" && i + 1 < argc) {
      seeds = parseList(argv[++i]);
    } else if (arg == "--noise" && i + 1 < argc) {
      noises = parseList(argv[++i]);
    } else if (arg == "--smoke") {
      smoke = true;
    } else {
      return usage();
    }
  }
  if (smoke) {
    seeds = {1};
    noises = {0.3};
  }
  std::printf(
      "| shape | noise px | mean error | sigma0 px | NEES at 0.2 px | NEES auto | NEES at the "
      "true noise | NEES auto, gauge prior | failed maps | other minimum |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  bool sane = true;
  for (const Shape& shape : shapes(smoke)) {
    for (const double noise : noises) {
      Row sum;
      for (const double seed : seeds) {
        const Row row = runOne(shape, noise, static_cast<unsigned>(seed));
        sum.failed += row.failed;
        sum.otherMinimum += row.otherMinimum;
        if (row.failed || row.otherMinimum) continue;
        sum.error += row.error;
        sum.sigma0 += row.sigma0;
        sum.guessed += row.guessed;
        sum.scaled += row.scaled;
        sum.known += row.known;
        sum.prior += row.prior;
      }
      const double n =
          std::max(1.0, static_cast<double>(seeds.size()) - sum.failed - sum.otherMinimum);
      std::printf("| %s | %.2f | %.4f | %.3f | %.2f | %.2f | %.2f | %.2f | %d | %d |\n",
                  shape.name.c_str(), noise, sum.error / n, sum.sigma0 / n, sum.guessed / n,
                  sum.scaled / n, sum.known / n, sum.prior / n, sum.failed, sum.otherMinimum);
      std::fflush(stdout);
      sane = sane && sum.scaled / n > 1 && sum.scaled / n < 6;
    }
  }
  return smoke && !sane ? 1 : 0;
}
