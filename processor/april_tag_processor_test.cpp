#include "processor/april_tag_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>

#include "base/log.h"
#include "graph/graph_state.h"
#include "image_input/photo_source.h"
#include "processor/pose_from_homography.h"
#include "synth/scene.h"
#include "testing/capture.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::TempDir;

// Three Tag36h11 markers (ids 0, 1, 2) side by side, printed face towards the
// camera, seen from `world_from_camera`; `count` of them are rendered.
cv::Mat renderRow(int count, const synth::Pose& world_from_camera = synth::Pose{}) {
  static const auto family = april::tag::makeFamily(4);
  synth::Scene scene;
  for (int k = 0; k < count; ++k) {
    synth::Marker m;
    m.code = family->codes[k];
    m.halfSize = 0.1;
    m.world_from_marker = synth::Pose{{0, M_PI, 0}, {-0.4 + 0.4 * k, 0, 1.4}};
    scene.markers.push_back(m);
  }
  return synth::renderView(scene, world_from_camera, synth::RenderOptions());
}

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.tagfamiliesID = "4";
    settings_.graph.marker_half_size = 0.1;
    settings_.graph.verbose = false;
  }

  std::unique_ptr<AprilTagProcessor> make() {
    testing::internal::CaptureStdout();
    auto p = std::make_unique<AprilTagProcessor>(settings_);
    testing::internal::GetCapturedStdout();
    return p;
  }
  // The end of a live run: the last adjustment, then the map is written.
  void finish(std::unique_ptr<AprilTagProcessor>& p) {
    testing::internal::CaptureStdout();
    p->finish();
    std::string error;
    EXPECT_TRUE(cmg::writeGraphStateFile(p->graph, dir_.file("map.txt"), error)) << error;
    p.reset();
    testing::internal::GetCapturedStdout();
  }
  ProcessorSettings settings_;
  TempDir dir_;
};

cv::Vec3b at(const cv::Mat& image, cv::Point2d p) {
  return image.at<cv::Vec3b>(cvRound(p.y), cvRound(p.x));
}

// A camera calibrated at 640x480 (a calibration file gives the size)
// refuses frames of another size, and says so once; frames of its own size
// are mapped.
// Settings built in code are checked as the configuration's keys are, each
// fault named by its key, the graph's and the growth's included.
TEST(ProcessorSettingsCheck, NamesTheFirstFaultByItsKey) {
  EXPECT_TRUE(ProcessorSettings().check());
  EXPECT_EQ(ProcessorSettings().check().text(), "");
  struct Case {
    std::function<void(ProcessorSettings&)> spoil;
    std::string text;
  };
  const Case cases[] = {
      {[](ProcessorSettings& s) { s.tagTextThickness = 0; },
       "tagTextThickness=0 is out of range; expected a whole number from 1 to 32767"},
      {[](ProcessorSettings& s) { s.tagfamiliesID = "5"; },
       "tagfamiliesID=5 names no family; expected one digit per family: 0 Tag16h5, 1 Tag25h7, 2 "
       "Tag25h9, 3 Tag36h9, 4 Tag36h11 (for example 4, or 42 for Tag36h11 and Tag25h9)"},
      {[](ProcessorSettings& s) { s.key_frame_angle = 181; },
       "key_frame_angle=181 is out of range; expected a finite number of at least 0 and at most "
       "180"},
      {[](ProcessorSettings& s) { s.Oz = std::nan(""); },
       "Oz=nan is out of range; expected a finite number"},
      {[](ProcessorSettings& s) { s.graph.camera.fx = 2e7; },
       "fx=2e+07 is out of range; expected a finite number above 0 and at most 1e+07"},
      {[](ProcessorSettings& s) { s.graph.camera.width = 640; },
       "calibration_file=640x0 is no image size; expected both sides above 0, or both 0"},
      {[](ProcessorSettings& s) { s.graph.marker_sizes.halfSizes["Tag36h11.3"] = -0.1; },
       "marker_sizes=Tag36h11.3 -0.2 names a side that is not a number above 0"},
      {[](ProcessorSettings& s) { s.growth.p_ang = 0; },
       "p_ang=0 is out of range; expected a finite number above 0"},
      {[](ProcessorSettings& s) { s.growth.loop_min_gap = 0; },
       "loop_min_gap=0 is out of range; expected a whole number from 1 to 2147483647"},
  };
  for (const Case& c : cases) {
    ProcessorSettings settings;
    c.spoil(settings);
    const krange::Check check = settings.check();
    EXPECT_FALSE(check) << c.text;
    EXPECT_EQ(check.text(), c.text);
  }
}

TEST_F(ProcessorTest, FramesOfAnotherSizeThanTheCalibrationsAreRefusedOnce) {
  settings_.graph.camera.width = 640;
  settings_.graph.camera.height = 480;
  auto p = make();
  const cv::Mat row3 = renderRow(3);
  cv::Mat larger;
  cv::resize(row3, larger, cv::Size(800, 600));
  korvid_testing::OutputCapture capture;
  for (int i = 0; i < 2; ++i) {
    cv::Mat frame = larger.clone();
    p->doLog = true;
    p->processFrame(frame);
  }
  EXPECT_TRUE(p->graph.views.empty());
  const std::string said = capture.out() + capture.err();
  const std::string line =
      "frames of 800x600 pixels are refused: the camera is calibrated for 640x480 "
      "(calibration_file)";
  ASSERT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
  cv::Mat frame = row3.clone();
  p->doLog = true;
  p->processFrame(frame);
  EXPECT_EQ(p->graph.views.size(), 1u);
}

TEST_F(ProcessorTest, DrawsValidDetectionsAndAddsFramesWithTwo) {
  auto p = make();
  const cv::Mat row3 = renderRow(3);
  std::vector<april::tag::DetectedTag> detections;
  p->gDetector->process(row3, detections);
  ASSERT_EQ(detections.size(), 3u);

  cv::Mat frame = row3.clone();
  p->doLog = true;
  p->processFrame(frame);
  EXPECT_FALSE(p->doLog);
  EXPECT_EQ(p->graph.views.size(), 1u);
  EXPECT_EQ(p->graph.markers.size(), 3u);
  EXPECT_EQ(p->graph.edges.size(), 3u);

  const cv::Vec3b green(0, 255, 0), red(0, 0, 255), blue(255, 0, 0), yellow(0, 255, 255);
  for (const auto& d : detections) {
    const auto& c = d.corners;
    // Sides 1, 2 and 3 (side 0 is black, like the tag's own border).
    EXPECT_EQ(at(frame, (c[1] + c[2]) / 2), green) << d.id;
    EXPECT_EQ(at(frame, (c[2] + c[3]) / 2), red) << d.id;
    EXPECT_EQ(at(frame, (c[3] + c[0]) / 2), blue) << d.id;
    EXPECT_EQ(at(frame, c[0] * 0.75 + c[2] * 0.25), yellow) << d.id;
    // The ring of radius 3 around corner 0.
    EXPECT_EQ(at(frame, c[0] + cv::Point2d(3, 0)), green) << d.id;
    EXPECT_EQ(at(frame, c[0] + cv::Point2d(0, -3)), green) << d.id;
  }
  // The status line is drawn in red at the top left.
  const cv::Mat status = frame(cv::Rect(0, 0, 200, 20));
  std::vector<cv::Mat> channels;
  cv::split(status, channels);
  EXPECT_GT(cv::countNonZero((channels[2] == 255) & (channels[1] == 0)), 20);

  // An empty frame (a paused camera with nothing frozen) is passed over.
  cv::Mat empty;
  p->processFrame(empty);
  EXPECT_TRUE(empty.empty());

  // One valid detection: drawn, never added, and the request stays.
  cv::Mat single = renderRow(1);
  p->doLog = true;
  p->processFrame(single);
  EXPECT_TRUE(p->doLog);
  EXPECT_EQ(p->graph.views.size(), 1u);
  finish(p);
}

// A camera that sees markers of a family other than the configured one is
// told which tagfamiliesID finds them, once; one that finds its own family
// is told nothing.
TEST_F(ProcessorTest, NamesTheFamilyThatWouldFindTheMarkers) {
  const struct {
    const char* families;
    const char* hint;  // empty: no hint
  } cases[] = {
      {"0",
       "no marker of Tag16h5 found so far; with every family: Tag36h11 markers in 1 of 1 "
       "frames looked at (3 markers): tagfamiliesID=4 finds them"},
      {"02", "no marker of Tag16h5 and Tag25h9 found so far"},
      {"4", ""},
  };
  for (const auto& c : cases) {
    settings_.tagfamiliesID = c.families;
    auto p = make();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int k = 0; k < 3; ++k) {
      cv::Mat frame = renderRow(3);
      p->processFrame(frame);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string all = out + err;
    if (*c.hint == '\0') {
      EXPECT_EQ(all.find("found so far"), std::string::npos) << c.families << all;
    } else {
      EXPECT_NE(all.find(c.hint), std::string::npos) << c.families << all;
      EXPECT_EQ(all.find("found so far"), all.rfind("found so far")) << "said more than once";
    }
    finish(p);
  }
}

TEST_F(ProcessorTest, HammingThresholdDecidesWhatIsValid) {
  auto p = make();
  std::vector<april::tag::DetectedTag> detections;
  p->gDetector->process(renderRow(3), detections);
  ASSERT_EQ(detections.size(), 3u);
  // Three detections, two valid: added with two observations.
  detections[2].hammingDist = 1;
  EXPECT_TRUE(p->addFrameToGraph(detections));
  // Two of three invalid: one observation, too few for a view.
  detections[1].hammingDist = 1;
  EXPECT_EQ(p->observe(detections).size(), 1u);
  EXPECT_EQ(p->graph.edges.size(), 2u);
  finish(p);
}

TEST_F(ProcessorTest, PerViewPoseDrawsAxesOnlyOnFramesNotAdded) {
  auto plain = make();
  auto withAxes = make();
  withAxes->handleKey('o');
  const cv::Mat first = renderRow(3);
  const cv::Mat second = renderRow(3, synth::Pose{{0, 0.1, 0}, {0.05, 0, 0}});
  std::vector<cv::Mat> out[2];
  AprilTagProcessor* processors[2] = {plain.get(), withAxes.get()};
  for (int i = 0; i < 2; ++i) {
    for (const cv::Mat& input : {first, second}) {
      cv::Mat frame = input.clone();
      processors[i]->doLog = out[i].empty();  // add the first frame only
      processors[i]->processFrame(frame);
      out[i].push_back(frame);
    }
  }
  EXPECT_EQ(cv::norm(out[0][0], out[1][0], cv::NORM_INF), 0) << "an added frame shows no axes";
  cv::Mat diff;
  cv::absdiff(out[0][1], out[1][1], diff);
  cv::Mat changed;
  cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
  ASSERT_GT(cv::countNonZero(changed), 50) << "axes drawn on a located frame";
  int axisColoured = 0, total = 0;
  for (int y = 0; y < changed.rows; ++y) {
    for (int x = 0; x < changed.cols; ++x) {
      if (!changed.at<uchar>(y, x)) continue;
      ++total;
      const cv::Vec3b c = out[1][1].at<cv::Vec3b>(y, x);
      axisColoured +=
          c == cv::Vec3b(0, 0, 255) || c == cv::Vec3b(0, 255, 0) || c == cv::Vec3b(255, 0, 0);
    }
  }
  EXPECT_EQ(axisColoured, total);
  // Locating left the map as it was.
  EXPECT_EQ(withAxes->graph.views.size(), 1u);
  EXPECT_EQ(withAxes->graph.edges.size(), 3u);
  withAxes->handleKey('o');
  EXPECT_FALSE(withAxes->doPerViewPoseEstimation);
  finish(plain);
  finish(withAxes);
}

TEST_F(ProcessorTest, Keys) {
  auto p = make();
  const int level = gLogLevel;
  p->handleKey('1');
  EXPECT_EQ(gLogLevel, 3);
  p->handleKey('2');
  EXPECT_EQ(gLogLevel, 2);
  testing::internal::CaptureStdout();
  p->handleKey('d');
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[AprilTagProcessor] gDetector.segDecimate=1\n");
  EXPECT_TRUE(p->gDetector->segDecimate);
  p->handleKey('l');
  EXPECT_TRUE(p->doLog);
  p->handleKey('v');
  EXPECT_TRUE(p->graph.settings.verbose);
  gLogLevel = 0;
  testing::internal::CaptureStdout();
  p->handleKey('h');
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "d: segDecimate\nl: do log\no: do per view pose estimation\nv: toggle verbose\n"
            "1: debug output\n2: info output\n\n");
  gLogLevel = level;
  for (const char key : {static_cast<char>(-1), 'x', 'q', 's'}) p->handleKey(key);
  EXPECT_TRUE(p->doLog);
  EXPECT_TRUE(p->gDetector->segDecimate);
  EXPECT_FALSE(p->doPerViewPoseEstimation);
  EXPECT_TRUE(p->graph.settings.verbose);
  finish(p);
}

TEST_F(ProcessorTest, EndOfRunWritesTheStateFile) {
  // Nothing added and no fixed marker: no optimisation, but the file is written.
  auto p = make();
  finish(p);
  EXPECT_EQ(korvid_testing::readWholeFile(dir_.file("map.txt")), "0\n0\n0\n");

  settings_.growth.fixed_marker_name = "Tag36h11.1";
  p = make();
  ASSERT_EQ(p->graph.markers.size(), 1u);
  cv::Mat frame = renderRow(3);
  p->doLog = true;
  p->processFrame(frame);
  ASSERT_EQ(p->graph.views.size(), 1u);
  finish(p);
  std::ifstream in(dir_.file("map.txt"));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "3");
  std::getline(in, first);
  EXPECT_EQ(first.rfind("Tag36h11.1 ", 0), 0u) << first;
}

// A row of `count` Tag36h11 markers (ids 0, 1, ...) a metre apart, printed
// face towards the camera, and photo k taken from between markers k and k+1:
// it sees those two and no other, so which photos connect is known.
synth::Scene markerChain(int count) {
  static const auto family = april::tag::makeFamily(4);
  synth::Scene scene;
  for (int k = 0; k < count; ++k) {
    synth::Marker m;
    m.name = "Tag36h11." + std::to_string(k);
    m.code = family->codes[k];
    m.halfSize = 0.1;
    m.world_from_marker = synth::Pose{{0, M_PI, 0}, {1.0 * k, 0, 1.4}};
    scene.markers.push_back(m);
  }
  for (int k = 0; k + 1 < count; ++k) {
    scene.views.emplace_back("v" + std::to_string(k), synth::Pose{{0, 0, 0}, {k + 0.5, 0, 0}});
  }
  return scene;
}

cv::Mat renderPhoto(const synth::Scene& scene, int view) {
  return synth::renderView(scene, scene.views[view].second, synth::RenderOptions());
}

// A frame processed as the frame loop hands over a photo of a set.
void showPhoto(AprilTagProcessor& p, const std::string& path, int setSize, const cv::Mat& image) {
  cv::Mat frame = image.clone();
  p.frameFile(path, setSize);
  p.processFrame(frame);
}

// A held photo joins once; a photo that sees no mapped marker waits and joins
// at the end of the pass; a photo with one marker does neither. Without
// photo_once every showing of a photo is added and nothing waits.
TEST_F(ProcessorTest, EachPhotoJoinsOnceAndWaitsForItsMarkers) {
  const synth::Scene chain = markerChain(4);  // photos a, b, c: markers 01, 12, 23
  const cv::Mat a = renderPhoto(chain, 0), b = renderPhoto(chain, 1), c = renderPhoto(chain, 2);
  const cv::Mat single = renderRow(1);
  struct Step {
    const char* photo;
    int showings;
    std::size_t views[2];  // photo_once, old behaviour
    std::size_t waiting;   // photo_once
  };
  const Step steps[] = {
      {"c", 3, {1, 3}, 0},    // held: once, or on every turn
      {"a", 2, {1, 3}, 1},    // markers 0 and 1 are not in the map yet
      {"one", 2, {1, 3}, 1},  // one marker: never a view
      {"b", 1, {2, 4}, 1},    // links 1 and 2, so a could join now
  };
  const std::map<std::string, const cv::Mat*> images = {
      {"a", &a}, {"b", &b}, {"c", &c}, {"one", &single}};
  for (const bool once : {true, false}) {
    settings_.photo_once = once;
    auto p = make();
    p->isPhotoSource = true;
    for (const Step& step : steps) {
      for (int i = 0; i < step.showings; ++i) showPhoto(*p, step.photo, 4, *images.at(step.photo));
      EXPECT_EQ(p->graph.views.size(), step.views[once ? 0 : 1]) << step.photo << " once " << once;
      EXPECT_EQ(p->waiting.size(), once ? step.waiting : 0u) << step.photo << " once " << once;
    }
    // The photo count follows the map's counts on a photo set alone; the
    // columns it sits in are no promise.
    const std::string status = p->statusText();
    if (once) {
      EXPECT_NE(status.find("#photos="), std::string::npos) << status;
      EXPECT_GT(status.find("#photos="), status.find("#edges=")) << status;
    } else {
      EXPECT_EQ(status.find("#photos="), std::string::npos) << status;
    }
    testing::internal::CaptureStdout();
    const bool playOn = p->passEnded();
    const std::string summary = testing::internal::GetCapturedStdout();
    if (once) {
      EXPECT_FALSE(playOn) << "nothing is left to wait for: the run is over";
      EXPECT_EQ(p->graph.views.size(), 3u);
      EXPECT_EQ(p->graph.markers.size(), 4u);
      EXPECT_TRUE(p->waiting.empty());
      EXPECT_EQ(p->mappedPhotos, 3);
      EXPECT_NE(p->statusText().find(" #photos=3/0/4"), std::string::npos) << p->statusText();
      EXPECT_EQ(summary,
                "[AprilTagProcessor] end of a pass over the photos: 1 waiting photos are tried "
                "again\n[AprilTagProcessor] 3 of 4 photos mapped, 0 left out (no marker of theirs "
                "is in the map)\n");
      // Views carry the live mode's names, the one that waited last.
      for (std::size_t v = 0; v < p->graph.views.size(); ++v) {
        EXPECT_EQ(p->graph.views[v].name, "v" + std::to_string(v));
      }
      // Another pass adds nothing.
      for (const auto& [path, image] : images) showPhoto(*p, path, 4, *image);
      EXPECT_EQ(p->graph.views.size(), 3u);
    } else {
      EXPECT_TRUE(playOn);
      EXPECT_EQ(summary, "");
      EXPECT_EQ(p->graph.views.size(), 4u);
    }
    finish(p);
  }
  // Photos added by hand (key l) play on after a pass.
  settings_.photo_once = true;
  settings_.useEachValidPhoto = false;
  auto byHand = make();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(byHand->passEnded());
  testing::internal::GetCapturedStdout();
}

// A processor that stops a frame loop which does not end by itself, and
// notes how many photos waited when each pass ended.
struct BoundedProcessor : AprilTagProcessor {
  explicit BoundedProcessor(const ProcessorSettings& settings) : AprilTagProcessor(settings) {}
  void processFrame(cv::Mat& frame) override {
    if (++frames > maxFrames) throw std::runtime_error("the run does not end");
    AprilTagProcessor::processFrame(frame);
  }
  bool passEnded() override {
    waitingAtPassEnd.push_back(waiting.size());
    return AprilTagProcessor::passEnded();
  }
  int frames = 0;
  int maxFrames = 0;
  std::vector<std::size_t> waitingAtPassEnd;
};

// A chain of photos listed in a shuffled order and played by the list
// source's own frame loop, looping and without a window: one pass and its
// retries map every photo once, and the run ends by itself.
TEST_F(ProcessorTest, ShuffledPhotoListMapsEveryPhotoOnceAndEnds) {
  const synth::Scene chain = markerChain(7);
  const int photoCount = static_cast<int>(chain.views.size());
  for (int k = 0; k < photoCount; ++k) {
    ASSERT_TRUE(cv::imwrite(dir_.file("p" + std::to_string(k) + ".png"), renderPhoto(chain, k)));
  }
  std::size_t waitedInAll = 0;
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    const std::vector<int> order = synth::shuffledOrder(photoCount, seed);
    std::string list;
    for (const int k : order) list += "p" + std::to_string(k) + ".png\n";
    std::ofstream(dir_.file("list.txt")) << list;
    // The photos that see no mapped marker when they play: the first photo
    // maps its two markers, each later one joins when it shares one.
    std::set<int> mapped;
    std::size_t expectWaiting = 0;
    for (const int k : order) {
      if (mapped.empty() || mapped.count(k) || mapped.count(k + 1)) {
        mapped.insert({k, k + 1});
      } else {
        ++expectWaiting;
      }
    }
    waitedInAll += expectWaiting;

    testing::internal::CaptureStdout();
    BoundedProcessor p(settings_);
    p.maxFrames = 3 * photoCount;
    ImageHelper::ImageSource_List source(dir_.file("list.txt"));
    p.isPhotoSource = true;
    EXPECT_NO_THROW(source.run(&p, -1, false, false, true, false)) << "seed " << seed;
    p.finish();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(p.frames, photoCount) << "one pass, seed " << seed;
    EXPECT_EQ(p.waitingAtPassEnd, std::vector<std::size_t>{expectWaiting}) << "seed " << seed;
    EXPECT_EQ(p.graph.views.size(), static_cast<std::size_t>(photoCount)) << "seed " << seed;
    EXPECT_EQ(p.mappedPhotos, photoCount);
    EXPECT_TRUE(p.waiting.empty());
    ASSERT_EQ(p.graph.markers.size(), chain.markers.size()) << "seed " << seed;
    // Every marker where the truth has it, seen from the fixed marker. A
    // face-on square of 70 pixels gives its orientation to a fraction of a
    // degree, and each link of the chain carries that angle a metre further.
    const cmg::GraphNode& fixed = p.graph.markers[p.graph.fixedMarker];
    const synth::Marker* fixedTruth = nullptr;
    for (const synth::Marker& m : chain.markers)
      fixedTruth = m.name == fixed.name ? &m : fixedTruth;
    ASSERT_TRUE(fixedTruth);
    for (const synth::Marker& m : chain.markers) {
      ASSERT_TRUE(p.graph.markerIndex.count(m.name)) << m.name;
      const cmg::GraphNode& found = p.graph.markers[p.graph.markerIndex.at(m.name)];
      const cv::Vec3d truth =
          fixedTruth->world_from_marker.inverse().compose(m.world_from_marker).t;
      const Eigen::Vector3d t = found.pose.tail<3>();
      EXPECT_LT(cv::norm(truth - cv::Vec3d(t.x(), t.y(), t.z())), 0.08 * std::abs(truth[0]) + 0.01)
          << m.name << ", seed " << seed;
    }
  }
  EXPECT_GT(waitedInAll, 0u) << "the seeds should leave some photo waiting";
}

TEST_F(ProcessorTest, FatalConfigurations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  settings_.tagfamiliesID = "";
  int status = 0;
  EXPECT_EQ(korvid_testing::fatalLine([this] { AprilTagProcessor{settings_}; }, &status),
            "[AprilTagProcessor::AprilTagProcessor error] create TagFamily failed all! exit...");
  EXPECT_EQ(status, -1);
  settings_.tagfamiliesID = "94";
  EXPECT_EXIT(
      {
        AprilTagProcessor p(settings_);
        std::exit(p.families.size() == 1 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "create TagFamily 9 fail, skip!");
}

}  // namespace
