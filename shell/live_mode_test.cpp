// The live mode end to end: the built korvid runs on rendered photo sets and
// videos under a private Xvfb server, with real key events for its window.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "detector/tag_family.h"
#include "synth/scene.h"
#include "testing/xvfb.h"

namespace {

using korvid_testing::Child;
using korvid_testing::TempDir;
using korvid_testing::VirtualDisplay;
using korvid_testing::waitUntil;

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct MapMarker {
  synth::Pose pose;          // world_from_marker
  double positionSigma = 0;  // sqrt of the trace of the translation covariance
};

// The markers of a graph state file.
std::map<std::string, MapMarker> readMarkers(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, MapMarker> markers;
  int count = 0;
  if (!(in >> count)) return markers;
  for (int i = 0; i < count; ++i) {
    std::string name;
    synth::Pose p;
    in >> name >> p.w[0] >> p.w[1] >> p.w[2] >> p.t[0] >> p.t[1] >> p.t[2];
    double covariance[36];
    for (double& c : covariance) in >> c;
    const double positionVariance = covariance[21] + covariance[28] + covariance[35];
    int edges = 0;
    in >> edges;
    for (int e = 0, id = 0; e < edges; ++e) in >> id;
    if (!in) break;
    markers[name] = MapMarker{p, std::sqrt(positionVariance)};
  }
  return markers;
}

class LiveModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new VirtualDisplay();
    if (!display_->ready()) return;
    // A room of 16 markers seen in 24 views that turn round once.
    photos_ = new TempDir();
    const auto family = april::tag::makeFamily(4);
    scene_ = new synth::Scene(
        synth::makeRoom("Tag36h11", family->codes, family->gridSize, 4, 24, 0.1, synth::Camera()));
    synth::RenderOptions options;
    options.supersample = 2;
    options.noiseSigma = 1;
    std::ofstream list(photos_->file("images.txt"));
    list << "# the room, relative to this file\n";
    for (std::size_t v = 0; v < scene_->views.size(); ++v) {
      options.seed = v + 1;
      const std::string name = "img" + std::to_string(100 + v) + ".png";
      cv::imwrite(photos_->file(name),
                  synth::renderView(*scene_, scene_->views[v].second, options));
      list << name << "\r\n";
    }
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete photos_;
    delete display_;
  }
  void SetUp() override {
    if (!display_->skipReason.empty()) GTEST_SKIP() << display_->skipReason;
    ASSERT_TRUE(display_->error.empty()) << display_->error;
  }

  std::unique_ptr<Child> start(const std::string& ini) {
    dir_.write("korvid.ini", ini);
    return std::make_unique<Child>(
        std::vector<std::string>{korvid_testing::builtPath("shell/korvid")},
        display_->environment(), dir_.path());
  }

  // The map's marker poses against the truth, both in the frame of the map's
  // fixed marker (marker 0 of the state file).
  void expectMapMatchesTruth(const std::string& statePath, const std::string& fixedName) {
    const auto found = readMarkers(statePath);
    ASSERT_EQ(found.size(), scene_->markers.size());
    const synth::Marker* fixed = nullptr;
    for (const auto& m : scene_->markers) fixed = m.name == fixedName ? &m : fixed;
    ASSERT_TRUE(fixed);
    const synth::Pose fixed_from_world = fixed->world_from_marker.inverse();
    double worstPosition = 0, worstAngle = 0;
    for (const synth::Marker& m : scene_->markers) {
      ASSERT_TRUE(found.count(m.name)) << m.name;
      const synth::Pose truth = fixed_from_world.compose(m.world_from_marker);
      const synth::Pose& est = found.at(m.name).pose;
      cv::Vec3d dw;
      cv::Rodrigues(truth.rotation().t() * est.rotation(), dw);
      // The map's own uncertainty: the far markers hang on the fixed marker's
      // orientation, which one 50-pixel tag gives to about a degree, so their
      // error is dominated by that lever and their covariance says so.
      const double sigma = found.at(m.name).positionSigma;
      EXPECT_LT(cv::norm(truth.t - est.t), 3 * sigma + 0.005) << m.name << ", sigma " << sigma;
      worstPosition = std::max(worstPosition, cv::norm(truth.t - est.t));
      worstAngle = std::max(worstAngle, cv::norm(dw) * 180 / M_PI);
    }
    // The room is 4 m across and mapped through 24 views of 20 cm markers seen
    // at about 2 m with corners good to about 0.15 pixel (noise of one grey
    // level included): each marker's orientation rests on a few views of a
    // 50-pixel square, a degree or two, and positions on the far wall carry
    // that angle over 4 m.
    EXPECT_LT(worstPosition, 0.15);
    EXPECT_LT(worstAngle, 2.5);
  }

  static VirtualDisplay* display_;
  static TempDir* photos_;
  static synth::Scene* scene_;
  TempDir dir_;
};

VirtualDisplay* LiveModeTest::display_ = nullptr;
TempDir* LiveModeTest::photos_ = nullptr;
synth::Scene* LiveModeTest::scene_ = nullptr;

TEST_F(LiveModeTest, PhotoFolderAndListFileMapTheRoom) {
  for (const std::string& input :
       {"photo://" + photos_->path() + "/*.png", "list://" + photos_->file("images.txt")}) {
    auto korvid =
        start("input=" + input + "\ntagfamiliesID=4\nImageSource:loop=false\noutput=map.txt\n");
    const int status = korvid->wait(120);
    ASSERT_EQ(status, 0) << input << "\n" << korvid->out() << korvid->err();
    const std::string out = korvid->out();
    EXPECT_EQ(countOf(out, "--------------------added view"), 24) << out;
    EXPECT_NE(
        out.find("[process_live] detection will be logged to outputDir=" + photos_->path() + "/\n"),
        std::string::npos);
    EXPECT_NE(out.find("========================compute all covariance\n"), std::string::npos);
    EXPECT_NE(out.find("[process_live] DONE...exit!\n"), std::string::npos);
    // The first frame's first detection fixed the world frame.
    std::ifstream state(dir_.file("map.txt"));
    std::string count, fixedName;
    state >> count >> fixedName;
    expectMapMatchesTruth(dir_.file("map.txt"), fixedName);
  }
}

TEST_F(LiveModeTest, MissingOutputFailsAfterTheLoop) {
  auto korvid = start("input=list://" + photos_->file("images.txt") +
                      "\ntagfamiliesID=4\nImageSource:loop=false\nverbose=false\n");
  EXPECT_EQ(korvid->wait(120), 255);
  EXPECT_NE(korvid->out().find("[process_live] DONE...exit!"), std::string::npos);
  EXPECT_NE(korvid->err().find("[save_graph_states error] cannot open output file: "),
            std::string::npos)
      << korvid->err();
}

class LiveKeysTest : public LiveModeTest {
 protected:
  // A video of the room's first views, and korvid on it, paused on frame 0.
  std::unique_ptr<Child> startVideo(const std::string& extra = "") {
    cv::VideoWriter writer(dir_.file("room.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                           cv::Size(640, 480));
    for (int v = 0; v < 6; ++v) {
      writer.write(cv::imread(photos_->file("img" + std::to_string(100 + v) + ".png")));
    }
    writer.release();
    auto korvid = start("input=video://room.avi\ntagfamiliesID=4\noutput=map.txt\n" + extra);
    window_.clear();
    EXPECT_TRUE(waitUntil(
        [&] {
          if (!korvid->running()) return true;
          window_ = display_->findWindow("frame");
          return !window_.empty();
        },
        20))
        << korvid->out() << korvid->err();
    return korvid;
  }
  // Sends a key and waits until `expect` holds for the output.
  template <typename Expect>
  void press(Child& korvid, const std::string& key, Expect expect) {
    display_->key(window_, key);
    EXPECT_TRUE(waitUntil([&] { return expect(korvid.out(), korvid.err()); }, 20))
        << "after key " << key << "\n"
        << korvid.out() << korvid.err();
  }
  std::string window_;
};

TEST_F(LiveKeysTest, ProcessorKeysOnAVideo) {
  auto korvid = startVideo();
  ASSERT_TRUE(korvid->running());
  ASSERT_FALSE(window_.empty());
  // l: the held frame joins the map as view 0.
  press(*korvid, "l", [](const std::string& out, const std::string&) {
    return out.find("--------------------added view 0\n") != std::string::npos;
  });
  // s then l: the next frame becomes view 1.
  display_->key(window_, "s");
  press(*korvid, "l", [](const std::string& out, const std::string&) {
    return out.find("--------------------added view 1\n") != std::string::npos;
  });
  // o: every shown frame is located against the map (a one-view solve).
  const int solvesBefore = countOf(korvid->out(), "BA: exitflag=");
  press(*korvid, "o", [&](const std::string& out, const std::string&) {
    return countOf(out, "BA: exitflag=") > solvesBefore + 3;
  });
  display_->key(window_, "o");
  // d: the detector switches to half-resolution segmentation.
  press(*korvid, "d", [](const std::string& out, const std::string&) {
    return out.find("[AprilTagProcessor] gDetector.segDecimate=1\n") != std::string::npos;
  });
  // 1: debug lines on the error stream; 2: back to information.
  press(*korvid, "1", [](const std::string&, const std::string& err) {
    return err.find("[TagDetector] process time = ") != std::string::npos;
  });
  press(*korvid, "2", [](const std::string&, const std::string&) { return true; });
  // h: the processor's help and the frame loop's help.
  press(*korvid, "h", [](const std::string& out, const std::string&) {
    return out.find("d: segDecimate\nl: do log\no: do per view pose estimation\n") !=
               std::string::npos &&
           out.find("v: verbose\ns: step one frame forward\n") != std::string::npos;
  });
  // v: the graph falls silent; a view added now prints no progress line.
  display_->key(window_, "v");
  display_->key(window_, "s");
  const std::string beforeQuietAdd = korvid->out();
  display_->key(window_, "l");
  korvid_testing::sleepMs(1500);
  EXPECT_EQ(countOf(korvid->out(), "--------------------added view"), 2);
  display_->key(window_, "q");
  EXPECT_EQ(korvid->wait(60), 0) << korvid->err();
  // Three views in the map, the last added silently.
  std::ifstream state(dir_.file("map.txt"));
  ASSERT_TRUE(state.is_open());
  std::string line;
  int markers = 0;
  state >> markers;
  for (int i = 0; i <= markers * 8; ++i) std::getline(state, line);
  int views = 0;
  state >> views;
  EXPECT_EQ(views, 3);
}

TEST_F(LiveKeysTest, CtrlCEndsWithStatusTwoAndNoMap) {
  auto korvid = startVideo();
  ASSERT_FALSE(window_.empty());
  press(*korvid, "l", [](const std::string& out, const std::string&) {
    return out.find("--------------------added view 0\n") != std::string::npos;
  });
  kill(korvid->pid(), SIGINT);
  EXPECT_EQ(korvid->wait(20), 2);
  EXPECT_NE(korvid->out().find("User interrupt by Ctrl+C, exit!\n"), std::string::npos);
  EXPECT_EQ(korvid->out().find("[process_live] DONE...exit!"), std::string::npos);
  EXPECT_FALSE(std::ifstream(dir_.file("map.txt")).is_open());
}

}  // namespace
