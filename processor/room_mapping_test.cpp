// The live road on rendered rooms with the inputs people have: a real lens
// (OpenCV's five coefficients) and markers of two sizes. Each room is mapped
// from its rendered photos as korvid's live mode maps a photo set, and the
// marker positions are compared with the truth moved onto the map; the plain room of one size
// through a lens without distortion is the yardstick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "detector/tag_family.h"
#include "processor/april_tag_processor.h"
#include "scenes/map_score.h"
#include "synth/scene.h"
#include "testing/capture.h"

namespace {

cmg::Pose6 toPose6(const synth::Pose& p) {
  cmg::Pose6 out;
  out << p.w[0], p.w[1], p.w[2], p.t[0], p.t[1], p.t[2];
  return out;
}

// A lens of a cheap wide camera: strong barrel, a little decentring.
synth::Camera lensCamera() {
  synth::Camera camera;
  camera.k1 = -0.28;
  camera.k2 = 0.09;
  camera.p1 = 0.0015;
  camera.p2 = -0.002;
  camera.k3 = -0.015;
  return camera;
}

synth::Scene room(const synth::Camera& camera) {
  const auto family = april::tag::makeFamily(4);
  return synth::makeRoom(family->familyName(), family->codes, family->gridSize, 4, 24, 0.1, camera);
}

ProcessorSettings settingsFor(const synth::Camera& camera) {
  ProcessorSettings settings;
  settings.tagfamiliesID = "4";
  settings.graph.verbose = false;
  // Every detector fits straight sides, and a lens bends them; the refined
  // pipeline gains more on straight sides than on bent ones (plain room 5.1
  // mm, lens room 8.5 mm), so the rooms are compared with one detector that
  // treats both alike, and what is measured is the lens model of the map.
  settings.detector_mode = april::tag::DetectorMode::Classic;
  cmg::CameraModel& c = settings.graph.camera;
  c.fx = camera.fx;
  c.fy = camera.fy;
  c.cx = camera.cx;
  c.cy = camera.cy;
  c.k1 = camera.k1;
  c.k2 = camera.k2;
  c.p1 = camera.p1;
  c.p2 = camera.p2;
  c.k3 = camera.k3;
  settings.graph.marker_half_size = 0.1;
  return settings;
}

struct RoomResult {
  int markers = 0;  // mapped and in the room
  double meanError = INFINITY, maxError = INFINITY;
};

// Every view of the room, rendered with the blur and noise of the example
// room.
std::vector<cv::Mat> renderRoom(const synth::Scene& scene) {
  synth::RenderOptions render;
  render.supersample = 2;
  render.blurSigma = 0.6;
  render.noiseSigma = 1.5;
  std::vector<cv::Mat> images;
  for (std::size_t i = 0; i < scene.views.size(); ++i) {
    render.seed = 1 + i;
    images.push_back(synth::renderView(scene, scene.views[i].second, render));
  }
  return images;
}

// Plays the photos through the processor until it says the set is mapped,
// and scores the map against the room.
RoomResult mapRoom(const synth::Scene& scene,
                   const std::vector<cv::Mat>& images,
                   const ProcessorSettings& settings) {
  korvid_testing::OutputCapture silence;
  AprilTagProcessor p(settings);
  p.isPhotoSource = true;
  const int count = static_cast<int>(images.size());
  for (int pass = 0; pass < 5; ++pass) {
    for (int i = 0; i < count; ++i) {
      cv::Mat frame = images[i].clone();
      p.frameFile("photo" + std::to_string(i), count);
      p.processFrame(frame);
    }
    if (!p.passEnded()) break;
  }
  p.finish();
  RoomResult result;
  if (p.graph.fixedMarker < 0) return result;
  // The truth moved onto the map by the rigid motion that fits all marker
  // positions, as korvid-score --align does: the fixed marker's own error
  // would otherwise swing the whole room.
  cmg::NamedPoses truth;
  for (const synth::Marker& m : scene.markers) truth.emplace(m.name, toPose6(m.world_from_marker));
  cmg::alignTruthToMap(p.graph, truth);
  const cmg::MapScore score =
      cmg::scoreMap(p.graph, truth, p.graph.markers[p.graph.fixedMarker].name);
  result.markers = score.mappedMarkers;
  result.meanError = score.meanPositionError;
  result.maxError = score.maxPositionError;
  return result;
}

// The plain room, mapped once for every comparison.
const RoomResult& plainRoom() {
  static const RoomResult result = [] {
    const synth::Scene plain = room(synth::Camera());
    return mapRoom(plain, renderRoom(plain), settingsFor(synth::Camera()));
  }();
  return result;
}

// The room of small markers only (0.65 times the side), mapped once.
constexpr double kSmallHalfSize = 0.065;
const RoomResult& smallRoom() {
  static const RoomResult result = [] {
    synth::Scene small = room(synth::Camera());
    for (synth::Marker& m : small.markers) m.halfSize = kSmallHalfSize;
    ProcessorSettings settings = settingsFor(synth::Camera());
    settings.graph.marker_half_size = kSmallHalfSize;
    return mapRoom(small, renderRoom(small), settings);
  }();
  return result;
}

TEST(RoomMapping, ThePlainRoomIsMapped) {
  const RoomResult& plain = plainRoom();
  EXPECT_EQ(plain.markers, 16);
  // Millimetres in a room of four metres, as the example room.
  EXPECT_LT(plain.meanError, 0.015);
}

// Photos through a real lens, mapped with its five coefficients, come out
// as accurate as those of a lens without distortion; the same photos mapped
// as if the lens had none do not.
TEST(RoomMapping, ARealLensIsMappedAsAccuratelyAsNone) {
  const RoomResult& plain = plainRoom();
  const synth::Scene lensRoom = room(lensCamera());
  const std::vector<cv::Mat> photos = renderRoom(lensRoom);
  const RoomResult lens = mapRoom(lensRoom, photos, settingsFor(lensCamera()));
  EXPECT_EQ(lens.markers, 16);
  EXPECT_LT(lens.meanError, std::max(1.5 * plain.meanError, plain.meanError + 0.002))
      << "plain room: " << plain.meanError;
  EXPECT_LT(lens.maxError, std::max(2 * plain.maxError, plain.maxError + 0.005))
      << "plain room: " << plain.maxError;

  const RoomResult ignored = mapRoom(lensRoom, photos, settingsFor(synth::Camera()));
  EXPECT_GT(ignored.meanError, 3 * lens.meanError);
}

// The room with every other marker printed at 0.65 times the side of the
// others, named in a sizes file by name and by family wildcard: the markers
// of both sizes are mapped as accurately as in a room of either size alone,
// and the same photos taken for markers of one size are not.
TEST(RoomMapping, TwoMarkerSizesAreMappedAsAccuratelyAsOne) {
  const RoomResult& large = plainRoom();
  const RoomResult& small = smallRoom();
  EXPECT_EQ(small.markers, 16);
  EXPECT_LT(small.meanError, 0.02);  // smaller in the photos, a little less exact
  synth::Scene twoSizes = room(synth::Camera());
  ProcessorSettings settings = settingsFor(synth::Camera());
  // Wildcard for the small ones, the large ones by name; the fallback is
  // neither.
  settings.graph.marker_half_size = 0.2;
  settings.graph.marker_sizes.familyHalfSizes["Tag36h11"] = kSmallHalfSize;
  for (std::size_t i = 0; i < twoSizes.markers.size(); ++i) {
    synth::Marker& m = twoSizes.markers[i];
    if (i % 2 == 0) {
      settings.graph.marker_sizes.halfSizes[m.name] = m.halfSize;
    } else {
      m.halfSize = kSmallHalfSize;
    }
  }
  const std::vector<cv::Mat> photos = renderRoom(twoSizes);
  const RoomResult both = mapRoom(twoSizes, photos, settings);
  EXPECT_EQ(both.markers, 16);
  const double mean = std::max(large.meanError, small.meanError);
  const double worst = std::max(large.maxError, small.maxError);
  EXPECT_LT(both.meanError, std::max(1.5 * mean, mean + 0.002))
      << "one size: " << large.meanError << ", " << small.meanError;
  EXPECT_LT(both.maxError, std::max(2 * worst, worst + 0.005))
      << "one size: " << large.maxError << ", " << small.maxError;

  ProcessorSettings oneSize = settingsFor(synth::Camera());
  const RoomResult ignored = mapRoom(twoSizes, photos, oneSize);
  EXPECT_GT(ignored.meanError, 3 * both.meanError);
}

}  // namespace
