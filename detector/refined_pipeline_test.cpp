// The refined pipeline: its reduced segmentation image, the joining of broken
// edges, the outline fit at full resolution, and the whole pipeline on
// rendered scenes from 640x480 to 8000x6000.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "detector/detector_stages.h"
#include "detector/segment_fit.h"
#include "detector/tag_detector.h"
#include "synth/scene.h"

namespace april::tag {
namespace {

constexpr double kPi = CV_PI;

// ---------------------------------------------------------------------------
// Stage 2: the reduced image.

TEST(ReduceTest, BlockMeansOfTheGreenChannelCentredOnTheirBlocks) {
  cv::Mat image(5, 7, CV_8UC3);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(200, 10 * x + 3 * y, 7);
  }
  GreyView grey;
  ASSERT_TRUE(viewGrey(image, grey));
  for (int factor : {1, 2, 3}) {
    cv::Mat reduced, out;
    reduceImage(grey, factor, 0, reduced, out);
    // Incomplete blocks at the right and bottom are dropped.
    ASSERT_EQ(out.size(), cv::Size(7 / factor, 5 / factor)) << factor;
    EXPECT_EQ(out.data, reduced.data);
    for (int i = 0; i < out.rows; ++i) {
      for (int j = 0; j < out.cols; ++j) {
        double sum = 0;
        for (int y = factor * i; y < factor * (i + 1); ++y) {
          for (int x = factor * j; x < factor * (j + 1); ++x) sum += 10 * x + 3 * y;
        }
        EXPECT_NEAR(out.at<float>(i, j), sum / (factor * factor) / 255, 1e-6) << factor;
      }
    }
  }
  // Full resolution keeps the classic grey levels exactly.
  cv::Mat reduced, out;
  reduceImage(grey, 1, 0, reduced, out);
  EXPECT_EQ(out.at<float>(2, 3), 36 * 0.003921568859368563f);
  // A smoothed reduction keeps a flat image flat.
  const cv::Mat flat(40, 60, CV_8UC1, cv::Scalar(51));
  ASSERT_TRUE(viewGrey(flat, grey));
  reduceImage(grey, 2, 0.8, reduced, out);
  EXPECT_NE(out.data, reduced.data);
  for (int i = 0; i < out.rows; ++i) {
    for (int j = 0; j < out.cols; ++j) ASSERT_NEAR(out.at<float>(i, j), 0.2f, 1e-6);
  }

  // A reduced pixel stands for the middle of its block.
  EdgeSegment s;
  s.x0 = 0;
  s.y0 = 0;
  s.x1 = 10;
  s.y1 = 0;
  s.length = 10;
  std::vector<EdgeSegment> segments = {s};
  scaleSegments(segments, 4);
  EXPECT_EQ(segments[0].x0, 1.5);
  EXPECT_EQ(segments[0].y0, 1.5);
  EXPECT_EQ(segments[0].x1, 41.5);
  EXPECT_EQ(segments[0].length, 40);
}

TEST(ReduceTest, GreyViewReadsTheGreyOfEveryLayout) {
  for (int channels : {1, 2, 3, 4}) {
    cv::Mat image(3, 4, CV_8UC(channels), cv::Scalar::all(9));
    const int pick = channels >= 3 ? 1 : 0;
    image.ptr<uint8_t>(1)[2 * channels + pick] = 200;
    GreyView grey;
    ASSERT_TRUE(viewGrey(image, grey));
    EXPECT_EQ(grey.at(2, 1), 200 * 0.003921568859368563f) << channels;
    EXPECT_EQ(grey.at(1, 1), 9 * 0.003921568859368563f) << channels;
    // Halfway between the bright pixel and its neighbour; beyond the image
    // the nearest pixel's level.
    EXPECT_NEAR(grey.bilinear(1.5, 1), 104.5 / 255, 1e-6);
    EXPECT_NEAR(grey.bilinearInside(1.5, 1), 104.5 / 255, 1e-6);
    EXPECT_NEAR(grey.bilinear(2, 1.25), (0.75 * 200 + 0.25 * 9) / 255, 1e-6);
    EXPECT_NEAR(grey.bilinear(-5, 1), 9.0 / 255, 1e-6);
    EXPECT_NEAR(grey.bilinear(2, 7), 9.0 / 255, 1e-6);
  }
  GreyView grey;
  EXPECT_FALSE(viewGrey(cv::Mat(), grey));
  EXPECT_FALSE(viewGrey(cv::Mat(4, 4, CV_16UC1), grey));
  EXPECT_FALSE(viewGrey(cv::Mat(4, 4, CV_8UC(5)), grey));
}

// ---------------------------------------------------------------------------
// Stage 5b: joining the pieces of an edge.

struct Pixel {
  double x, y, weight;
};

// The segment fitted to the pixels of a blurred step along the line from a
// to b, three pixels across with the middle one strongest, dark on one side
// (or on the other when darkLeft is false).
EdgeSegment pieceOf(cv::Point2d a, cv::Point2d b, bool darkLeft = true) {
  std::vector<Pixel> pixels;
  const double length = cv::norm(b - a);
  const cv::Point2d u = (b - a) / length;
  for (double t = 0; t <= length; t += 1) {
    const cv::Point2d q = a + t * u;
    const double y = std::round(q.y);
    // One pixel per column of the staircase, with its neighbours above and
    // below.
    for (int k = -1; k <= 1; ++k) pixels.push_back({std::round(q.x), y + k, k == 0 ? 1.0 : 0.3});
  }
  // The gradient points from dark to light.
  const cv::Point2d left(u.y, -u.x);
  const double gradient = darkLeft ? std::atan2(-left.y, -left.x) : std::atan2(left.y, left.x);
  auto gradientOf = [&](size_t k, double& t, double& m) {
    t = gradient;
    m = pixels[k].weight;
  };
  TagDetector params({});
  EdgeSegment s;
  EXPECT_TRUE(fitClusterSegment(pixels.data(), pixels.size(), gradientOf, params, false, s));
  return s;
}

double offsetFromLine(cv::Point2d p, cv::Point2d a, cv::Point2d b) {
  const cv::Point2d u = (b - a) / cv::norm(b - a);
  return std::fabs((p - a).cross(u));
}

TEST(JoinTest, PiecesOfOneEdgeBecomeOneSegment) {
  // An edge of slope 1/50 broken where its staircase steps, listed in any
  // order, with an unrelated segment between.
  const cv::Point2d a(10, 20), b(160, 23);
  auto at = [&](double t) { return a + t * (b - a); };
  const EdgeSegment pieces[3] = {pieceOf(at(0), at(0.33)), pieceOf(at(0.34), at(0.66)),
                                 pieceOf(at(0.67), at(1))};
  const EdgeSegment other = pieceOf({40, 80}, {40, 140});
  for (const std::vector<int>& order :
       {std::vector<int>{0, 1, 2}, std::vector<int>{2, 0, 1}, std::vector<int>{1, 2, 0}}) {
    std::vector<EdgeSegment> segments = {other};
    for (int k : order) segments.push_back(pieces[k]);
    joinSegments(segments);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].x0, other.x0);
    const EdgeSegment& joined = segments[1];
    // From the first piece's start to the last one's end, on the edge, and
    // running the same way (which the gradient decides).
    const bool forward = (pieces[0].x1 - pieces[0].x0) * (b.x - a.x) > 0;
    const EdgeSegment& first = pieces[forward ? 0 : 2];
    const EdgeSegment& last = pieces[forward ? 2 : 0];
    EXPECT_LT(cv::norm(cv::Point2d(joined.x0, joined.y0) - cv::Point2d(first.x0, first.y0)), 1.5);
    EXPECT_LT(cv::norm(cv::Point2d(joined.x1, joined.y1) - cv::Point2d(last.x1, last.y1)), 1.5);
    EXPECT_LT(offsetFromLine({joined.x0, joined.y0}, a, b), 0.2);
    EXPECT_LT(offsetFromLine({joined.x1, joined.y1}, a, b), 0.2);
    EXPECT_NEAR(wrapAngle(joined.theta - first.theta), 0, 0.02);
    EXPECT_NEAR(joined.length, std::hypot(joined.x1 - joined.x0, joined.y1 - joined.y0), 1e-9);
    EXPECT_NEAR(joined.moments.sw,
                pieces[0].moments.sw + pieces[1].moments.sw + pieces[2].moments.sw, 1e-9);
  }
}

TEST(JoinTest, SegmentsThatAreNotOneEdgeStayApart) {
  const struct {
    const char* what;
    EdgeSegment first, second;
  } cases[] = {
      {"a corner", pieceOf({10, 10}, {60, 10}), pieceOf({61, 10}, {61, 60})},
      {"two edges side by side", pieceOf({10, 10}, {60, 10}), pieceOf({61, 12}, {110, 12})},
      {"opposite steps", pieceOf({10, 10}, {60, 10}), pieceOf({61, 10}, {110, 10}, false)},
      {"a gap", pieceOf({10, 10}, {60, 10}), pieceOf({68, 10}, {110, 10})},
      {"a bend", pieceOf({10, 10}, {60, 10}), pieceOf({61, 10}, {110, 30})},
  };
  for (const auto& c : cases) {
    std::vector<EdgeSegment> segments = {c.first, c.second};
    joinSegments(segments);
    EXPECT_EQ(segments.size(), 2u) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Stage 8b: the outline fit.

// A Tag36h11 marker of side 160 drawn upright at (100, 100) on a white
// 400 x 400 canvas and seen in perspective, with its true corners.
struct MarkerScene {
  cv::Mat image;
  std::array<cv::Point2d, 4> corners;

  MarkerScene() {
    cv::Mat canvas(400, 400, CV_8UC1, cv::Scalar(255));
    cv::Mat marker;
    cv::aruco::drawMarker(cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11), 9,
                          160, marker, 1);
    marker.copyTo(canvas(cv::Rect(100, 100, 160, 160)));
    const cv::Matx33d warp(1.02, 0.08, -12, -0.05, 0.97, 20, 0.0003, 0.0002, 1);
    cv::warpPerspective(canvas, image, cv::Mat(warp), canvas.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(255));
    // Pixel centres at whole numbers: the outline runs half a pixel outside
    // the first and last marker pixels. Corner order as the detector's.
    const cv::Point2d upright[4] = {{259.5, 99.5}, {99.5, 99.5}, {99.5, 259.5}, {259.5, 259.5}};
    for (int k = 0; k < 4; ++k) {
      const cv::Vec3d q = warp * cv::Vec3d(upright[k].x, upright[k].y, 1);
      corners[k] = cv::Point2d(q[0] / q[2], q[1] / q[2]);
    }
  }

  QuadCandidate startingFrom(const cv::Point2d* offsets) const {
    QuadCandidate quad;
    for (int k = 0; k < 4; ++k) quad.p[k] = corners[k] + offsets[k];
    return quad;
  }
};

TEST(RefineTest, OutlineOfADrawnMarkerFromCornersAPixelOff) {
  MarkerScene scene;
  GreyView grey;
  ASSERT_TRUE(viewGrey(scene.image, grey));
  const cv::Point2d offsets[][4] = {
      {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
      {{1, -1}, {-0.8, 0.6}, {0.5, 1.2}, {-1.2, -0.3}},
      {{-1.5, 0}, {0, 1.5}, {1.5, 0}, {0, -1.5}},
  };
  for (const auto& offset : offsets) {
    QuadCandidate quad = scene.startingFrom(offset);
    ASSERT_TRUE(refineQuadEdges(grey, 8, quad));
    for (int k = 0; k < 4; ++k) {
      EXPECT_LT(cv::norm(quad.p[k] - scene.corners[k]), 0.05)
          << "corner " << k << " at " << quad.p[k] << ", want " << scene.corners[k];
    }
  }
}

// Something light over a corner (the ring of a tag beside it) cuts the
// border there, and its own edge crosses one side at a shallow angle, so
// that the step across that side drifts away from the side over a stretch.
// The fit follows the sides where they show and puts the corner where they
// meet.
TEST(RefineTest, ACoveredCornerFollowsTheSidesThatShow) {
  MarkerScene scene;
  // Corner 2 and the unit steps along its two sides, into the marker.
  const cv::Point2d c = scene.corners[2];
  const cv::Point2d u = (scene.corners[3] - c) / cv::norm(scene.corners[3] - c);
  const cv::Point2d v = (scene.corners[1] - c) / cv::norm(scene.corners[1] - c);
  auto at = [&](double s, double t) {
    const cv::Point2d p = c + s * u + t * v;
    return cv::Point(cvRound(p.x * 16), cvRound(p.y * 16));
  };
  // Its edge leaves the side along u 30 pixels from the corner, rising
  // into the marker by one pixel every five.
  const cv::Point cover[] = {at(-12, -12), at(45, -12), at(45, -3),
                             at(0, 6),     at(0, 20),   at(-12, 20)};
  cv::fillConvexPoly(scene.image, cover, 6, cv::Scalar(235), cv::LINE_AA, 4);
  GreyView grey;
  ASSERT_TRUE(viewGrey(scene.image, grey));
  const cv::Point2d offsets[4] = {{0.6, 0.4}, {-0.5, 0.7}, {1.5, 1}, {0.2, -0.8}};
  QuadCandidate quad = scene.startingFrom(offsets);
  ASSERT_TRUE(refineQuadEdges(grey, 8, quad));
  for (int k = 0; k < 4; ++k) EXPECT_LT(cv::norm(quad.p[k] - scene.corners[k]), 0.1) << k;
}

TEST(RefineTest, NoOutlineLeavesTheQuadAlone) {
  const cv::Mat flat(200, 200, CV_8UC1, cv::Scalar(128));
  GreyView grey;
  ASSERT_TRUE(viewGrey(flat, grey));
  QuadCandidate quad;
  quad.p[0] = {150, 50};
  quad.p[1] = {50, 50};
  quad.p[2] = {50, 150};
  quad.p[3] = {150, 150};
  const QuadCandidate before = quad;
  EXPECT_FALSE(refineQuadEdges(grey, 8, quad));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(quad.p[k], before.p[k]);
}

// ---------------------------------------------------------------------------
// The whole pipeline on rendered scenes.

// Six Tag36h11 markers in two rows in front of a camera whose focal length
// grows with the image, so that every size shows the same scene. Edges close
// to the pixel axes are the ones that break up on a big sharp image.
synth::Scene sixMarkers(int width, int height) {
  const TagFamilyPtr family = makeFamily(4);
  synth::Scene scene;
  const double f = 500.0 * width / 640;
  scene.camera = synth::Camera{f, f, width / 2.0, height / 2.0, 0, 0, 0, 0, 0, width, height};
  const double turns[6] = {0.012, 1.58, 0.3, -0.785, 3.13, -1.2};
  const double tilts[6][2] = {{0.3, -0.2}, {-0.4, 0.1},  {0.1, 0.5},
                              {0.5, 0.4},  {-0.2, -0.5}, {0, 0.2}};
  for (int i = 0; i < 6; ++i) {
    synth::Marker m;
    m.name = markerName("Tag36h11", 5 * i + 2);
    m.gridSize = family->gridSize;
    m.code = family->codes[5 * i + 2];
    m.halfSize = 0.08;
    cv::Matx33d tiltX, tiltY, turn, face;
    cv::Rodrigues(cv::Vec3d(tilts[i][0], 0, 0), tiltX);
    cv::Rodrigues(cv::Vec3d(0, tilts[i][1], 0), tiltY);
    cv::Rodrigues(cv::Vec3d(0, 0, turns[i]), turn);
    cv::Rodrigues(cv::Vec3d(kPi, 0, 0), face);  // printed face towards the camera
    const cv::Vec3d at(-0.6 + 0.6 * (i % 3), -0.2 + 0.45 * (i / 3), 1.6 + 0.05 * (i % 2));
    m.world_from_marker = synth::Pose::fromMatrix(tiltX * tiltY * turn * face, at);
    scene.markers.push_back(m);
  }
  return scene;
}

struct RenderCase {
  int width, height;
  int supersample;  // 1: hard (aliased) edges
  DetectorMode mode;
  double tolerance;  // largest corner error, pixels
};

void PrintTo(const RenderCase& rc, std::ostream* out) {
  *out << rc.width << "x" << rc.height << (rc.supersample == 1 ? " hard edges" : " anti-aliased")
       << (rc.mode == DetectorMode::Fast ? " fast" : " full");
}

class RenderedSceneTest : public ::testing::TestWithParam<RenderCase> {};

// Every marker is found with its corners where the renderer put them,
// whatever the size of the image: on a big sharp photo the clustering breaks
// long edges into pieces, which are joined again. A hard edge hides where it
// lies within a pixel, hence the wider tolerance there.
TEST_P(RenderedSceneTest, FindsEveryMarkerAtEverySize) {
  const RenderCase& rc = GetParam();
  const synth::Scene scene = sixMarkers(rc.width, rc.height);
  const synth::Pose camera{{0, 0, 0}, {0, 0, 0}};
  synth::RenderOptions options;
  options.supersample = rc.supersample;
  const cv::Mat image = synth::renderView(scene, camera, options);
  TagDetector detector({makeFamily(4)});
  applyDetectorMode(rc.mode, detector);
  std::vector<DetectedTag> tags;
  detector.process(image, tags);
  EXPECT_EQ(tags.size(), scene.markers.size());
  for (const synth::Marker& m : scene.markers) {
    cv::Point2d truth[4];
    ASSERT_TRUE(synth::projectCorners(scene, m, camera, truth));
    const DetectedTag* tag = nullptr;
    for (const DetectedTag& t : tags) {
      if (markerName(t) == m.name) tag = &t;
    }
    ASSERT_TRUE(tag) << m.name << " in " << rc.width << "x" << rc.height;
    for (int k = 0; k < 4; ++k) {
      EXPECT_LT(cv::norm(tag->corners[k] - truth[k]), rc.tolerance)
          << m.name << " corner " << k << " at " << tag->corners[k] << ", want " << truth[k];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SmallToBig,
                         RenderedSceneTest,
                         ::testing::Values(RenderCase{640, 480, 3, DetectorMode::Fast, 0.2},
                                           RenderCase{640, 480, 1, DetectorMode::Fast, 1.0},
                                           RenderCase{8000, 6000, 1, DetectorMode::Fast, 1.0},
                                           RenderCase{8000, 6000, 1, DetectorMode::Full, 1.0}));

// The fast path segments at half resolution, the full one at full
// resolution; both fit the outlines on the full image, and their corners
// agree within 0.05 pixels.
TEST(AgreementTest, FastCornersAgreeWithFullResolutionOnes) {
  std::vector<cv::Mat> images;
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1600, 1200)}) {
    const synth::Scene scene = sixMarkers(size.width, size.height);
    images.push_back(synth::renderView(scene, synth::Pose{{0, 0, 0}, {0, 0, 0}}, {}));
  }
  images.push_back(MarkerScene().image);
  TagDetector fast({makeFamily(4)}), full({makeFamily(4)});
  applyDetectorMode(DetectorMode::Fast, fast);
  applyDetectorMode(DetectorMode::Full, full);
  int compared = 0;
  for (const cv::Mat& image : images) {
    std::vector<DetectedTag> a, b;
    fast.process(image, a);
    full.process(image, b);
    EXPECT_EQ(a.size(), b.size());
    for (const DetectedTag& t : a) {
      for (const DetectedTag& u : b) {
        if (u.id != t.id) continue;
        ++compared;
        for (int k = 0; k < 4; ++k) {
          EXPECT_LT(cv::norm(t.corners[k] - u.corners[k]), 0.05)
              << markerName(t) << " corner " << k << " in " << image.size();
        }
      }
    }
  }
  EXPECT_EQ(compared, 13);
}

// Auto segments images of up to a megapixel at full resolution, where small
// tags are common and the cost is low, and bigger ones at half resolution:
// its records are full's or fast's.
TEST(AutoModeTest, FullUpToAMegapixelFastAbove) {
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  for (const cv::Size size : {cv::Size(1000, 1000), cv::Size(1100, 1000)}) {
    // Markers of 18 pixels, turned: too small for half resolution.
    cv::Mat image(size, CV_8UC1, cv::Scalar(255));
    for (int i = 0; i < 6; ++i) {
      cv::Mat marker, small, turned;
      cv::aruco::drawMarker(dictionary, i, 72, marker, 1);
      cv::resize(marker, small, cv::Size(18, 18), 0, 0, cv::INTER_AREA);
      cv::Mat pad(36, 36, CV_8UC1, cv::Scalar(255));
      small.copyTo(pad(cv::Rect(9, 9, 18, 18)));
      cv::warpAffine(pad, turned, cv::getRotationMatrix2D(cv::Point2f(18, 18), 17.0 * i, 1),
                     pad.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
      turned.copyTo(image(cv::Rect(100 + 120 * i, 400, 36, 36)));
    }
    std::vector<DetectedTag> found[3];
    const DetectorMode modes[3] = {DetectorMode::Auto, DetectorMode::Full, DetectorMode::Fast};
    for (int m = 0; m < 3; ++m) {
      TagDetector detector({makeFamily(4)});
      applyDetectorMode(modes[m], detector);
      detector.process(image, found[m]);
    }
    ASSERT_GT(found[1].size(), found[2].size()) << size;
    const std::vector<DetectedTag>& expected = size.area() <= 1000000 ? found[1] : found[2];
    ASSERT_EQ(found[0].size(), expected.size()) << size;
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(found[0][k].id, expected[k].id);
      for (int c = 0; c < 4; ++c) EXPECT_EQ(found[0][k].corners[c], expected[k].corners[c]);
    }
  }
}

// The contour mode finds the rendered markers with the corners of the
// segment modes' outline fit; asked to segment at half resolution (the key
// `d`), it gives fast's records.
TEST(ContourModeTest, AgreesWithFullAndSegDecimateGivesFast) {
  const synth::Scene scene = sixMarkers(640, 480);
  const cv::Mat image = synth::renderView(scene, synth::Pose{{0, 0, 0}, {0, 0, 0}}, {});
  TagDetector contour({makeFamily(4)}), full({makeFamily(4)}), fast({makeFamily(4)});
  applyDetectorMode(DetectorMode::Contour, contour);
  applyDetectorMode(DetectorMode::Full, full);
  applyDetectorMode(DetectorMode::Fast, fast);
  std::vector<DetectedTag> a, b, c, d;
  contour.process(image, a);
  full.process(image, b);
  ASSERT_EQ(a.size(), scene.markers.size());
  ASSERT_EQ(b.size(), a.size());
  for (const DetectedTag& t : a) {
    for (const DetectedTag& u : b) {
      if (u.id != t.id) continue;
      for (int k = 0; k < 4; ++k) EXPECT_LT(cv::norm(t.corners[k] - u.corners[k]), 0.05);
    }
  }
  contour.segDecimate = true;
  contour.process(image, c);
  fast.process(image, d);
  ASSERT_EQ(c.size(), d.size());
  for (size_t k = 0; k < c.size(); ++k) {
    EXPECT_EQ(c[k].id, d[k].id);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c[k].corners[i], d[k].corners[i]);
  }
}

// Markers with a white ring on textured ground (noise, checkerboards and
// grids of fine cells, the content whose outlines once cost the contour
// search minutes): each is found with the corners it has on plain white
// ground, and nothing else is.
TEST(ContourModeTest, FindsTheMarkersOnTexturedGround) {
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  const auto place = [&dictionary](cv::Mat& image) {
    for (int i = 0; i < 6; ++i) {
      cv::Mat marker;
      cv::aruco::drawMarker(dictionary, 3 * i, 80, marker, 1);
      cv::Mat ringed(100, 100, CV_8UC1, cv::Scalar(235));
      marker.copyTo(ringed(cv::Rect(10, 10, 80, 80)));
      ringed.copyTo(image(cv::Rect(40 + (i % 3) * 200, 60 + (i / 3) * 220, 100, 100)));
    }
  };
  cv::Mat plain(480, 640, CV_8UC1, cv::Scalar(235));
  place(plain);
  TagDetector detector({makeFamily(4)});
  applyDetectorMode(DetectorMode::Contour, detector);
  std::vector<DetectedTag> expected;
  detector.process(plain, expected);
  ASSERT_EQ(expected.size(), 6u);

  struct Ground {
    const char* name;
    int kind;  // 0 uniform noise, 1 binary noise, 2 checkerboard, 3 grid of dark lines
    int cell;
  };
  const Ground grounds[] = {{"noise", 0, 1},          {"binary noise", 1, 1},
                            {"checkerboard 1", 2, 1}, {"checkerboard 2", 2, 2},
                            {"checkerboard 3", 2, 3}, {"grid 1", 3, 1},
                            {"grid 2", 3, 2}};
  for (const Ground& g : grounds) {
    cv::Mat image(480, 640, CV_8UC1);
    cv::RNG rng(7);
    if (g.kind == 0) rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    if (g.kind == 1) {
      rng.fill(image, cv::RNG::UNIFORM, 0, 2);
      image *= 255;
    }
    for (int y = 0; g.kind >= 2 && y < image.rows; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        const int cx = x / g.cell, cy = y / g.cell;
        const bool dark = g.kind == 2 ? (cx + cy) % 2 == 0 : (cx % 2 == 0 || cy % 2 == 0);
        image.at<uint8_t>(y, x) = dark ? 20 : 235;
      }
    }
    place(image);
    std::vector<DetectedTag> found;
    detector.process(image, found);
    EXPECT_EQ(found.size(), expected.size()) << g.name;
    for (const DetectedTag& e : expected) {
      const auto same = std::find_if(found.begin(), found.end(),
                                     [&e](const DetectedTag& t) { return t.id == e.id; });
      ASSERT_NE(same, found.end()) << g.name << ": id " << e.id;
      for (int k = 0; k < 4; ++k) {
        EXPECT_LT(cv::norm(same->corners[k] - e.corners[k]), 0.05) << g.name << ": id " << e.id;
      }
    }
  }
}

// Twenty Tag36h11 markers drawn by OpenCV at one size, turned, on a 640x480
// image; the markers each mode finds at each size. Half resolution needs
// about 26 pixels; full resolution, the focused search around the short
// edges of the reduced image, and the outlines of the thresholded image find
// them from 14.
TEST(RecallTest, SmallTagsBySizeAndMode) {
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  struct Row {
    int pixels;
    int fastAtMost, fullAtLeast, focusAtLeast, contourAtLeast;
  };
  const Row rows[] = {{14, 0, 19, 19, 20},  {16, 0, 20, 20, 20},  {18, 0, 20, 20, 20},
                      {22, 12, 20, 20, 20}, {26, 20, 20, 20, 20}, {40, 20, 20, 20, 20}};
  for (const Row& row : rows) {
    const int px = row.pixels, pad = 2 * px;
    cv::Mat image(480, 640, CV_8UC1, cv::Scalar(255));
    for (int i = 0; i < 20; ++i) {
      cv::Mat marker, small, turned;
      cv::aruco::drawMarker(dictionary, i, 10 * px, marker, 1);
      cv::resize(marker, small, cv::Size(px, px), 0, 0, cv::INTER_AREA);
      cv::Mat padded(pad, pad, CV_8UC1, cv::Scalar(255));
      small.copyTo(padded(cv::Rect(px / 2, px / 2, px, px)));
      cv::warpAffine(padded, turned,
                     cv::getRotationMatrix2D(cv::Point2f(pad / 2.f, pad / 2.f), 17.0 * i, 1),
                     padded.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
      turned.copyTo(image(cv::Rect(20 + (i % 5) * 120, 20 + (i / 5) * 110, pad, pad)));
    }
    int found[4] = {};
    const DetectorMode modes[4] = {DetectorMode::Fast, DetectorMode::Full, DetectorMode::Focus,
                                   DetectorMode::Contour};
    for (int m = 0; m < 4; ++m) {
      TagDetector detector({makeFamily(4)});
      applyDetectorMode(modes[m], detector);
      std::vector<DetectedTag> tags;
      detector.process(image, tags);
      std::set<int> ids;
      for (const DetectedTag& t : tags) {
        EXPECT_LT(t.id, 20) << px << " px";
        ids.insert(t.id);
      }
      found[m] = static_cast<int>(ids.size());
    }
    EXPECT_LE(found[0], row.fastAtMost) << px << " px";
    EXPECT_GE(found[1], row.fullAtLeast) << px << " px";
    EXPECT_GE(found[2], row.focusAtLeast) << px << " px";
    EXPECT_GE(found[3], row.contourAtLeast) << px << " px";
  }
}

}  // namespace
}  // namespace april::tag
