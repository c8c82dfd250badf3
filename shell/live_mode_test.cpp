// The live mode end to end: the built korvid runs on rendered photo sets and
// videos under a private Xvfb server, with real key events for its window.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <sstream>

#include "detector/tag_family.h"
#include "graph/graph_state.h"
#include "synth/scene.h"
#include "testing/subprocess.h"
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
    // Nothing is written to the source's folder, so no line names it.
    EXPECT_EQ(out.find("outputDir"), std::string::npos) << out;
    EXPECT_NE(out.find("========================compute all covariance\n"), std::string::npos);
    EXPECT_NE(out.find("[process_live] DONE...exit!\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(R"(\nmap written to map.txt: 16 markers, 24 views, reprojection RMS )"
                   R"(0\.\d\d px, worst marker Tag36h11\.\d+ \(\d\.\d\d px\), sigma0 0\.\d\d px, )"
                   R"(world Tag36h11\.\d+, marker side 0\.2\n)")))
        << out;
    // The first frame's first detection fixed the world frame.
    std::ifstream state(dir_.file("map.txt"));
    std::string count, fixedName;
    state >> count >> fixedName;
    expectMapMatchesTruth(dir_.file("map.txt"), fixedName);
  }
}

// The room mapped from its first 16 photos, continued with the other 8 from
// the saved map, then used: every photo is located against the map once, in
// one pass, with the world axes drawn, and each camera stands where the truth
// says within the map's own accuracy.
TEST_F(LiveModeTest, ASavedMapIsContinuedAndLocalisedAgainst) {
  std::ofstream first(dir_.file("first.txt")), rest(dir_.file("rest.txt"));
  for (std::size_t v = 0; v < scene_->views.size(); ++v) {
    (v < 16 ? first : rest) << photos_->file("img" + std::to_string(100 + v) + ".png") << "\n";
  }
  first.close();
  rest.close();
  const std::string common =
      "tagfamiliesID=4\nImageSource:loop=false\nImageSource:pause=false\nverbose=false\n";
  auto korvid = start(common + "input=list://first.txt\noutput=map.txt\n");
  ASSERT_EQ(korvid->wait(120), 0) << korvid->out() << korvid->err();
  korvid = start(common + "input=list://rest.txt\noutput=map2.txt\ncontinue_map=map.txt\n");
  ASSERT_EQ(korvid->wait(120), 0) << korvid->out() << korvid->err();
  EXPECT_NE(korvid->out().find("continuing map.txt: "), std::string::npos) << korvid->out();
  EXPECT_NE(korvid->out().find("map written to map2.txt: 16 markers, 24 views"), std::string::npos)
      << korvid->out();
  std::ifstream state(dir_.file("map2.txt"));
  std::string count, fixedName;
  state >> count >> fixedName;
  expectMapMatchesTruth(dir_.file("map2.txt"), fixedName);

  const std::string map = korvid_testing::readWholeFile(dir_.file("map2.txt"));
  korvid = start("tagfamiliesID=4\ninput=list://" + photos_->file("images.txt") +
                 "\nlocalise_map=map2.txt\ntrajectory=traj.txt\n");
  ASSERT_EQ(korvid->wait(120), 0) << korvid->out() << korvid->err();
  EXPECT_NE(korvid->out().find("trajectory written to traj.txt: 24 of 24 frames located against "
                               "16 markers, reprojection RMS 0."),
            std::string::npos)
      << korvid->out();

  const synth::Marker* fixed = nullptr;
  for (const auto& m : scene_->markers) fixed = m.name == fixedName ? &m : fixed;
  ASSERT_TRUE(fixed);
  const synth::Pose fixed_from_world = fixed->world_from_marker.inverse();
  std::ifstream trajectory(dir_.file("traj.txt"));
  std::string line;
  std::getline(trajectory, line);
  EXPECT_EQ(line.rfind("# frame ", 0), 0u);
  int located = 0;
  for (; std::getline(trajectory, line); ++located) {
    std::istringstream fields(line);
    std::string name;
    synth::Pose est;
    fields >> name >> est.w[0] >> est.w[1] >> est.w[2] >> est.t[0] >> est.t[1] >> est.t[2];
    const std::string expected = photos_->file("img" + std::to_string(100 + located) + ".png");
    ASSERT_EQ(name, expected);
    const synth::Pose truth = fixed_from_world.compose(scene_->views[located].second);
    cv::Vec3d dw;
    cv::Rodrigues(truth.rotation().t() * est.rotation(), dw);
    EXPECT_LT(cv::norm(truth.t - est.t), 0.15) << name;
    EXPECT_LT(cv::norm(dw) * 180 / M_PI, 2.5) << name;
  }
  EXPECT_EQ(located, 24);
  EXPECT_EQ(korvid_testing::readWholeFile(dir_.file("map2.txt")), map);
}

// A video of the room, each view held for three frames, maps with no key
// pressed: a frame joins when it sees a marker not mapped yet or stands
// apart from every view of the map, so each view joins once as a key frame;
// the other two copies of each are kept and join at the end; the video plays
// once and the run ends by itself.
TEST_F(LiveModeTest, AutomaticKeyFramesMapAVideo) {
  cv::VideoWriter writer(dir_.file("room.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                         cv::Size(640, 480));
  for (std::size_t v = 0; v < scene_->views.size(); ++v) {
    const cv::Mat image = cv::imread(photos_->file("img" + std::to_string(100 + v) + ".png"));
    for (int copy = 0; copy < 3; ++copy) writer.write(image);
  }
  writer.release();
  auto korvid = start(
      "input=video://room.avi\ntagfamiliesID=4\noutput=map.txt\nauto_key_frames=true\n"
      "key_frame_angle=10\n");
  ASSERT_EQ(korvid->wait(120), 0) << korvid->out() << korvid->err();
  const std::string out = korvid->out();
  EXPECT_EQ(countOf(out, "--------------------added view"), 24) << out;
  EXPECT_EQ(countOf(out, "--------------------added kept frame"), 48) << out;
  EXPECT_NE(out.find("48 of 48 kept frames mapped, 0 left out"), std::string::npos) << out;
  EXPECT_NE(out.find("map written to map.txt: 16 markers, 72 views"), std::string::npos) << out;
  std::ifstream state(dir_.file("map.txt"));
  std::string count, fixedName;
  state >> count >> fixedName;
  expectMapMatchesTruth(dir_.file("map.txt"), fixedName);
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

// A named fixed marker that no photo sees: no photo joins, and the run says
// why before it says that no frame joined. Sizes that name no marker of the
// map are named at the end of a run that made one.
TEST_F(LiveModeTest, NamesAFixedMarkerNoPhotoSawAndSizesOfNoMarker) {
  const std::string common = "input=list://" + photos_->file("images.txt") +
                             "\ntagfamiliesID=4\nverbose=false\noutput=map.txt\n";
  auto korvid = start(common + "fixed_marker_name=Tag16h5.3\n");
  EXPECT_EQ(korvid->wait(120), 255);
  EXPECT_NE(korvid->err().find("[settings error] korvid.ini: fixed_marker_name=\"Tag16h5.3\" was "
                               "seen by no frame that could join (two valid markers): the map "
                               "grows from the fixed marker\n[save_graph_states error] no frame "
                               "joined the map, so map.txt is not written\n"),
            std::string::npos)
      << korvid->err();

  dir_.write("sizes.txt", "Tag36h11.* 0.2\nTag36h11.99 0.3\n");
  korvid = start(common + "marker_sizes=sizes.txt\n");
  EXPECT_EQ(korvid->wait(120), 0) << korvid->err();
  EXPECT_NE(korvid->out().find("[settings warn] marker_sizes sizes.txt: Tag36h11.99 names no "
                               "marker of the map\n"),
            std::string::npos)
      << korvid->out();
  EXPECT_EQ(korvid->out().find("Tag36h11.* names no marker"), std::string::npos);
}

// The views of a map written by korvid; -1 when it cannot be read.
int viewsOf(const std::string& statePath) {
  cmg::CMGraph graph;
  std::string error;
  return cmg::readGraphStateFile(statePath, graph, error) ? static_cast<int>(graph.views.size())
                                                          : -1;
}

// The number in "... <before>N<after>..." of korvid's output, 0 when absent.
int numberAfter(const std::string& out, const std::string& before) {
  const std::size_t at = out.find(before);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + before.size());
}

// The room's photos listed in an order shuffled by `seed` (a survey not shot
// in walking order): each photo joins once, those that saw no mapped marker
// when they played join after the pass, and the run ends by itself although
// the list loops. With photo_once=false the same list, played once, maps
// only what the pass mapped before the waiting photos were tried again.
TEST_F(LiveModeTest, ShuffledListMapsEveryPhotoOnceAndEndsByItself) {
  const int photoCount = static_cast<int>(scene_->views.size());
  for (const std::uint64_t seed : {3u, 8u}) {
    std::ofstream list(dir_.file("shuffled.txt"));
    for (const int v : synth::shuffledOrder(photoCount, seed)) {
      list << photos_->file("img" + std::to_string(100 + v) + ".png") << "\n";
    }
    list.close();
    const std::string ini = "input=list://shuffled.txt\ntagfamiliesID=4\noutput=map.txt\n";
    auto korvid = start(ini);
    ASSERT_EQ(korvid->wait(120), 0) << "seed " << seed << "\n" << korvid->out() << korvid->err();
    const std::string out = korvid->out();
    EXPECT_EQ(countOf(out, "--------------------added view"), photoCount) << out;
    EXPECT_NE(out.find("[AprilTagProcessor] " + std::to_string(photoCount) + " of " +
                       std::to_string(photoCount) + " photos mapped, 0 left out"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[process_live] DONE...exit!\n"), std::string::npos);
    EXPECT_EQ(viewsOf(dir_.file("map.txt")), photoCount);
    std::ifstream state(dir_.file("map.txt"));
    std::string count, fixedName;
    state >> count >> fixedName;
    expectMapMatchesTruth(dir_.file("map.txt"), fixedName);
    const int waited = numberAfter(out, "end of a pass over the photos: ");
    EXPECT_GT(waited, 0) << "seed " << seed << " should leave photos waiting";

    auto old = start(ini + "photo_once=false\nImageSource:loop=false\n");
    ASSERT_EQ(old->wait(120), 0) << "seed " << seed << "\n" << old->out() << old->err();
    EXPECT_EQ(countOf(old->out(), "--------------------added view"), photoCount - waited);
    EXPECT_EQ(countOf(old->out(), "no connection to the graph, ignored"), waited);
    EXPECT_EQ(viewsOf(dir_.file("map.txt")), photoCount - waited);
  }
}

// korvid-detect's frame file of a photo set, mapped by the batch mode, is the
// map the live mode makes of the same photos: the same frames in the same
// order, photos that wait for their markers retried alike, and both
// adjustments run to the same minimum. The photos come shuffled, so that
// some wait.
TEST_F(LiveModeTest, FrameFileOfThePhotosMapsAsTheLiveModeMapsThem) {
  const int photoCount = static_cast<int>(scene_->views.size());
  std::ofstream list(dir_.file("shuffled.txt"));
  for (const int v : synth::shuffledOrder(photoCount, 3)) {
    list << photos_->file("img" + std::to_string(100 + v) + ".png") << "\n";
  }
  list.close();
  auto korvid = start("input=list://shuffled.txt\ntagfamiliesID=4\noutput=live.txt\n");
  ASSERT_EQ(korvid->wait(120), 0) << korvid->out() << korvid->err();
  EXPECT_GT(numberAfter(korvid->out(), "end of a pass over the photos: "), 0);

  // The same korvid.ini, read by korvid-detect from the working folder.
  const korvid_testing::ProcessResult detect = korvid_testing::runProcess(
      {korvid_testing::builtPath("shell/korvid-detect"), "--frames", "frames.txt", "-j", "2"},
      dir_.path(), {});
  ASSERT_EQ(detect.status, 0) << detect.err;
  std::ifstream liveState(dir_.file("live.txt"));
  std::string count, liveFixed;
  liveState >> count >> liveFixed;

  // One world rule: the batch mode's world, named by no key, is the live
  // mode's.
  const korvid_testing::ProcessResult batch = korvid_testing::runKorvid(
      dir_, {"korvid.ini"}, {"korvid_input=frames.txt", "korvid_output=batch.txt"});
  ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
  std::ifstream batchState(dir_.file("batch.txt"));
  std::string batchFixed;
  batchState >> count >> batchFixed;
  EXPECT_EQ(batchFixed, liveFixed);
  EXPECT_NE(batch.out.find(", world " + liveFixed + ", marker side 0.2\n"), std::string::npos)
      << batch.out;
  EXPECT_EQ(viewsOf(dir_.file("batch.txt")), photoCount);
  EXPECT_EQ(viewsOf(dir_.file("live.txt")), photoCount);

  const auto live = readMarkers(dir_.file("live.txt"));
  const auto mapped = readMarkers(dir_.file("batch.txt"));
  ASSERT_EQ(live.size(), scene_->markers.size());
  ASSERT_EQ(mapped.size(), live.size());
  for (const auto& [name, marker] : live) {
    ASSERT_TRUE(mapped.count(name)) << name;
    const synth::Pose& other = mapped.at(name).pose;
    cv::Vec3d dw;
    cv::Rodrigues(marker.pose.rotation().t() * other.rotation(), dw);
    // Both minima of the same cost, found from different iterates: far
    // below the markers' own uncertainty (millimetres, a tenth of a degree).
    EXPECT_LT(cv::norm(marker.pose.t - other.t), 1e-5) << name;
    EXPECT_LT(cv::norm(dw), 1e-5) << name;
  }
}

// The same photos make the same map with a window and without one: no step
// of the mapping depends on the window.
TEST_F(LiveModeTest, AWindowChangesNothingInTheMap) {
  std::string maps[2];
  for (const bool window : {true, false}) {
    auto korvid = start("input=list://" + photos_->file("images.txt") +
                        "\ntagfamiliesID=4\noutput=map.txt\nbackground_adjustment=false\n"
                        "window=" +
                        (window ? "true" : "false") + "\n");
    ASSERT_EQ(korvid->wait(120), 0) << korvid->out() << korvid->err();
    EXPECT_EQ(korvid->out().find("no window") == std::string::npos, window) << korvid->out();
    maps[window ? 0 : 1] = korvid_testing::readWholeFile(dir_.file("map.txt"));
  }
  EXPECT_FALSE(maps[0].empty());
  EXPECT_EQ(maps[0], maps[1]);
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
  // korvid on the list `photos` (relative to the room's folder), held on
  // its first photo until that has joined the map.
  std::unique_ptr<Child> startHeld(const std::vector<int>& photos, const std::string& extra) {
    std::ofstream list(dir_.file("held.txt"));
    for (const int v : photos) list << photos_->file("img" + std::to_string(100 + v) + ".png\n");
    list.close();
    auto korvid = start(
        "input=list://held.txt\ntagfamiliesID=4\noutput=map.txt\nImageSource:pause=true\n" + extra);
    window_.clear();
    EXPECT_TRUE(waitUntil(
        [&] {
          window_ = korvid->running() ? display_->findWindow("frame") : "";
          return !korvid->running() ||
                 (!window_.empty() && korvid->out().find("added view 0\n") != std::string::npos);
        },
        20))
        << korvid->out() << korvid->err();
    return korvid;
  }
  std::string window_;
};

// A set of three photos asked to start held: the held photo joins once however long
// it is shown, and once the set has played the run ends by itself with one
// view per photo. With photo_once=false the held photo joins on every turn.
TEST_F(LiveKeysTest, HeldSetAddsEachPhotoOnceAndEndsByItself) {
  auto korvid = startHeld({0, 1, 2}, "");
  ASSERT_TRUE(korvid->running()) << korvid->out() << korvid->err();
  ASSERT_FALSE(window_.empty());
  // 1: debug output, which names every detection pass; the held photo is
  // shown again and again meanwhile.
  press(*korvid, "1", [](const std::string&, const std::string& err) {
    return countOf(err, "[TagDetector] process time = ") >= 25;
  });
  display_->key(window_, "2");
  EXPECT_EQ(countOf(korvid->out(), "--------------------added view"), 1);
  display_->key(window_, "p");
  EXPECT_EQ(korvid->wait(60), 0) << korvid->out() << korvid->err();
  const std::string out = korvid->out();
  EXPECT_EQ(countOf(out, "--------------------added view"), 3) << out;
  EXPECT_NE(out.find("[AprilTagProcessor] 3 of 3 photos mapped, 0 left out"), std::string::npos)
      << out;
  EXPECT_EQ(viewsOf(dir_.file("map.txt")), 3);

  auto old = startHeld({0, 1, 2}, "photo_once=false\n");
  ASSERT_TRUE(old->running()) << old->out() << old->err();
  EXPECT_TRUE(waitUntil(
      [&] { return old->out().find("--------------------added view 4\n") != std::string::npos; },
      20))
      << old->out();
  display_->key(window_, "q");
  EXPECT_EQ(old->wait(60), 0) << old->err();
  EXPECT_GE(viewsOf(dir_.file("map.txt")), 5);
}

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

// korvid where there is no display at all (DISPLAY unset): what needs no
// key maps by itself, without a window and without waiting for one.
class HeadlessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    photos_ = new TempDir();
    const auto family = april::tag::makeFamily(4);
    scene_ = new synth::Scene(
        synth::makeRoom("Tag36h11", family->codes, family->gridSize, 4, 24, 0.1, synth::Camera()));
    synth::RenderOptions options;
    options.supersample = 2;
    options.noiseSigma = 1;
    std::filesystem::create_directories(photos_->file("room"));
    cv::VideoWriter writer(photos_->file("room.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                           10, cv::Size(640, 480));
    for (std::size_t v = 0; v < scene_->views.size(); ++v) {
      options.seed = v + 1;
      const cv::Mat image = synth::renderView(*scene_, scene_->views[v].second, options);
      cv::imwrite(photos_->file("room/img" + std::to_string(100 + v) + ".png"), image);
      for (int copy = 0; copy < 2; ++copy) writer.write(image);
    }
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete photos_;
  }

  // korvid in a fresh folder with `ini`, with no display to be had.
  std::unique_ptr<Child> run(const std::string& ini) {
    dir_.write("korvid.ini", ini);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    }
    return std::make_unique<Child>(
        std::vector<std::string>{korvid_testing::builtPath("shell/korvid")}, env, dir_.path());
  }

  static TempDir* photos_;
  static synth::Scene* scene_;
  TempDir dir_;
};

TempDir* HeadlessTest::photos_ = nullptr;
synth::Scene* HeadlessTest::scene_ = nullptr;

// A folder named without its slash, a few photos (which once started held)
// and a video all map by themselves; the video's key frames are chosen
// automatically, since no key can add one.
TEST_F(HeadlessTest, PhotosAndVideosMapWithoutADisplay) {
  std::ofstream few(dir_.file("few.txt"));
  for (int v = 0; v < 5; ++v) few << photos_->file("room/img" + std::to_string(100 + v) + ".png\n");
  few.close();
  const struct {
    std::string input;
    std::string markers;  // in the summary line
    int views;            // at least
  } cases[] = {
      {"photo://" + photos_->file("room"), "16 markers", 24},
      {"list://few.txt", "", 5},
      {"video://" + photos_->file("room.avi"), "16 markers", 24},
  };
  for (const auto& c : cases) {
    auto korvid = run("input=" + c.input + "\ntagfamiliesID=4\noutput=map.txt\nverbose=false\n");
    ASSERT_EQ(korvid->wait(180), 0) << c.input << "\n" << korvid->out() << korvid->err();
    const std::string out = korvid->out();
    EXPECT_NE(out.find("[process_live] no window (no X display (DISPLAY is not set)): the frames "
                       "play without one and no key is read (window=auto)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("map written to map.txt: " + c.markers), std::string::npos) << out;
    EXPECT_GE(viewsOf(dir_.file("map.txt")), c.views) << c.input;
    EXPECT_EQ(korvid->err().find("imread error"), std::string::npos) << korvid->err();
    EXPECT_EQ(out.find("held on the first frame"), std::string::npos) << out;
    const bool video = c.input.rfind("video://", 0) == 0;
    EXPECT_EQ(out.find("key frames are chosen automatically") != std::string::npos, video) << out;
  }
}

// A frame limit ends a run that would not end by itself (a looping video,
// as a camera), and the map of what was played is written; a window that is
// asked for where there is no display is refused with a way out.
TEST_F(HeadlessTest, AFrameLimitEndsTheRunAndAWindowNeedsADisplay) {
  auto korvid = run("input=video://" + photos_->file("room.avi") +
                    "\ntagfamiliesID=4\noutput=map.txt\nverbose=false\nImageSource:loop=true\n"
                    "max_frames=60\n");
  ASSERT_EQ(korvid->wait(180), 0) << korvid->out() << korvid->err();
  EXPECT_NE(korvid->out().find("[ImageSource::run] stopped after 60 frames (max_frames)\n"),
            std::string::npos)
      << korvid->out();
  EXPECT_GE(viewsOf(dir_.file("map.txt")), 20);

  korvid = run("input=photo://" + photos_->file("room") +
               "/\ntagfamiliesID=4\noutput=map.txt\nwindow=true\n");
  EXPECT_EQ(korvid->wait(60), 255);
  EXPECT_NE(korvid->err().find("[process_live error] cannot open the window \"frame\": no X "
                               "display (DISPLAY is not set); window=true asks for one "
                               "(window=auto, the default, runs without a window when there is "
                               "no display)\n"),
            std::string::npos)
      << korvid->err();
}

}  // namespace
