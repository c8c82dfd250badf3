// korvid-detect as a user runs it: detection lines, frame files made on
// several threads and in parts, merged, from inputs of every kind, with the
// settings of a korvid configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <sstream>

#include "graph/frame_file.h"
#include "graph/frame_images.h"
#include "testing/images.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::drawCanvas;
using korvid_testing::PlacedMarker;

using korvid_testing::ProcessResult;
using korvid_testing::readWholeFile;
using korvid_testing::splitLines;
using korvid_testing::TempDir;

ProcessResult runDetect(const TempDir& dir,
                        std::vector<std::string> args,
                        const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), korvid_testing::builtPath("shell/korvid-detect"));
  return korvid_testing::runProcess(args, dir.path(), env);
}

// The command-line tool.

// A run that finds no marker of its families names the family that would
// find them: the candidates of every image are read with every family as
// it is detected, so every image counts, not a sample looked at again.
TEST(KorvidDetectTest, RunsThatFindNothingNameTheFamilyThatWould) {
  korvid_testing::TempDir dir;
  const struct {
    int dictionary;  // of the two markers drawn on each image; -1: none
    const char* families;
    int images;
    const char* hint;  // on standard error; empty: no hint
  } cases[] = {
      {cv::aruco::DICT_APRILTAG_36h11, "0", 3,
       "[korvid-detect warn] no marker of Tag16h5 in 3 images; with every family: Tag36h11 markers "
       "in 3 of 3 images looked at (6 markers): --families 4 (or tagfamiliesID=4) finds them"},
      {cv::aruco::DICT_APRILTAG_36h11, "0", 10,
       "with every family: Tag36h11 markers in 10 of 10 images looked at (20 markers)"},
      {cv::aruco::DICT_APRILTAG_25h9, "04", 3, "--families 2 (or tagfamiliesID=2) finds them"},
      {-1, "0", 3, "no marker of Tag16h5 in 3 images, nor of any other family in the 3 looked at"},
      {cv::aruco::DICT_APRILTAG_36h11, "4", 3, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.file("shots"));
    std::filesystem::create_directory(dir.file("shots"));
    for (int k = 0; k < c.images; ++k) {
      std::vector<PlacedMarker> markers;
      if (c.dictionary >= 0) {
        markers = {{c.dictionary, 2 * k, 90, 30, 60}, {c.dictionary, 2 * k + 1, 80, 180, 70}};
      }
      ASSERT_TRUE(cv::imwrite(dir.file("shots/" + std::to_string(k) + ".png"),
                              drawCanvas(320, 240, markers)));
    }
    const auto run = runDetect(dir, {"--families", c.families, "--frames", "f.txt", "shots"});
    EXPECT_EQ(run.status, 0) << run.err;
    if (*c.hint == '\0') {
      EXPECT_EQ(run.err.find("no marker of"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(c.hint), std::string::npos) << c.families << "\n" << run.err;
    }
  }
}

TEST(KorvidDetectTest, PrintsDetectionsAndReportsUnreadableImages) {
  korvid_testing::TempDir dir;
  const std::vector<PlacedMarker> markers = {{cv::aruco::DICT_APRILTAG_36h11, 42, 100, 50, 60}};
  ASSERT_TRUE(cv::imwrite(dir.file("tags.png"), drawCanvas(320, 240, markers)));
  const std::string tool = korvid_testing::builtPath("shell/korvid-detect");

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return korvid_testing::runProcess(args, dir.path(), {});
  };
  // The default mode, and each mode by name.
  for (const std::vector<std::string>& mode : {std::vector<std::string>{},
                                               {"--mode", "fast"},
                                               {"--mode=full"},
                                               {"--mode", "classic"},
                                               {"--mode", "auto"}}) {
    std::vector<std::string> args = {"--families", "4", "tags.png"};
    args.insert(args.begin(), mode.begin(), mode.end());
    const auto ok = run(args);
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The outline of the marker drawn at (50, 60) with side 100, corner 0 at
    // its top-right.
    std::istringstream line(ok.out);
    std::string path, name;
    double v[8];
    int hamming = -1;
    line >> path >> name;
    for (double& x : v) line >> x;
    line >> hamming;
    EXPECT_EQ(path, "tags.png");
    EXPECT_EQ(name, "Tag36h11.42");
    const double want[8] = {149.5, 59.5, 49.5, 59.5, 49.5, 159.5, 149.5, 159.5};
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(v[k], want[k], 0.05) << k;
    EXPECT_EQ(hamming, 0);
    EXPECT_EQ(korvid_testing::splitLines(ok.out).size(), 1u);
  }

  const auto missing = run({"--families", "4", "--decimate", "nothing.png", "tags.png"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nothing.png"), std::string::npos);
  EXPECT_EQ(korvid_testing::splitLines(missing.out).size(), 1u);
  EXPECT_EQ(missing.out.rfind("tags.png Tag36h11.42 ", 0), 0u);

  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: korvid-detect"), std::string::npos);

  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"--bogus", "tags.png"}).status, 2);
  EXPECT_EQ(run({"--families", "9", "tags.png"}).status, 2);
  EXPECT_EQ(run({"--max-pixels", "0", "tags.png"}).status, 2);
  const auto slow = run({"--mode", "slow", "tags.png"});
  EXPECT_EQ(slow.status, 2);
  EXPECT_NE(
      slow.err.find("--mode: \"slow\" is no mode; expected contour, auto, fast, full or classic"),
      std::string::npos)
      << slow.err;
}

// Images are decoded straight to grey unless --decode colour (or
// image_decode=colour) asks for the colour decode of earlier versions, which
// the detector reads through its green channel: a marker whose dark cells
// are magenta and light ones green differs in green alone, so only the
// colour decode finds it.
TEST(KorvidDetectTest, DecodesToGreyUnlessAskedForColour) {
  TempDir dir;
  const cv::Mat grey = drawCanvas(320, 240, {{cv::aruco::DICT_APRILTAG_36h11, 42, 100, 50, 60}});
  cv::Mat photo(grey.size(), CV_8UC3, cv::Scalar(0, 180, 0));
  photo.setTo(cv::Scalar(255, 0, 255), grey < 128);
  ASSERT_TRUE(cv::imwrite(dir.file("photo.png"), photo));
  dir.write("colour.ini", "image_decode=colour\n");
  const struct {
    std::vector<std::string> args;
    bool found;
  } cases[] = {
      {{"photo.png"}, false},
      {{"--decode", "colour", "photo.png"}, true},
      {{"--config", "colour.ini", "photo.png"}, true},
      {{"--config", "colour.ini", "--decode", "grey", "photo.png"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--families", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runDetect(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("photo.png Tag36h11.42 ", 0) == 0, c.found) << args[2] << "\n" << r.out;
  }
  const ProcessResult red = runDetect(dir, {"--decode", "red", "photo.png"});
  EXPECT_EQ(red.status, 2);
  EXPECT_NE(red.err.find("--decode: \"red\" is no decoding; expected grey or colour"),
            std::string::npos)
      << red.err;
}

// Files a folder of photos holds by damage or mistake are named and skipped,
// and the images after them are still read; every record stays one line
// whatever the file is called.
TEST(KorvidDetectTest, DamagedAndOversizedImagesAndAwkwardNames) {
  korvid_testing::TempDir dir;
  const std::vector<PlacedMarker> markers = {{cv::aruco::DICT_APRILTAG_36h11, 42, 100, 50, 60}};
  const cv::Mat canvas = drawCanvas(320, 240, markers);
  ASSERT_TRUE(cv::imwrite(dir.file("tags.png"), canvas));
  // A few dozen bytes that claim 40000 x 40000 pixels.
  const std::string huge = korvid_testing::pngClaiming(40000, 40000);
  ASSERT_LT(huge.size(), 100u);
  dir.write("huge.png", huge);
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", canvas, jpeg));
  dir.write("cut.jpg", std::string(jpeg.begin(), jpeg.begin() + jpeg.size() * 9 / 10));
  // A whole JPEG with zero bytes after its end, as some cards pad a file.
  dir.write("padded.jpg", std::string(jpeg.begin(), jpeg.end()) + std::string(4096, '\0'));
  // No decoder reads a GIF; the line says what the file is.
  dir.write("anim.gif", std::string("GIF89a\x40\x01\xf0\x00\xf7\x00\x00", 13));
  const std::string odd = "two words\nand \"a line\".png";
  ASSERT_TRUE(cv::imwrite(dir.file(odd), canvas));
  const std::string tool = korvid_testing::builtPath("shell/korvid-detect");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return korvid_testing::runProcess(args, dir.path(), {});
  };

  const auto r =
      run({"--families", "4", "huge.png", "cut.jpg", "padded.jpg", "anim.gif", odd, "tags.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("padded.jpg: the file ends"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[korvid-detect error] cannot read image anim.gif: it is a GIF, which no "
                       "decoder of korvid reads"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[korvid-detect error] cannot read image huge.png: its header claims "
                       "40000x40000 pixels, more than the 134217728 that are read\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[korvid-detect warn] cut.jpg: the file ends before the image does"),
            std::string::npos)
      << r.err;
  // One record per line: the cut image's (if its remaining rows still show
  // the marker), the awkward name's, quoted, and the last image's.
  const std::string quoted = "\"two words\\nand \\\"a line\\\".png\" Tag36h11.42 ";
  int records[4] = {0, 0, 0, 0};
  for (const std::string& line : korvid_testing::splitLines(r.out)) {
    if (line.rfind("cut.jpg Tag36h11.42 ", 0) == 0) {
      ++records[0];
    } else if (line.rfind("padded.jpg Tag36h11.42 ", 0) == 0) {
      ++records[3];
    } else if (line.rfind(quoted, 0) == 0) {
      ++records[1];
    } else if (line.rfind("tags.png Tag36h11.42 ", 0) == 0) {
      ++records[2];
    } else {
      ADD_FAILURE() << "not a record: " << line;
    }
  }
  EXPECT_LE(records[0], 1);
  EXPECT_EQ(records[1], 1) << r.out;
  EXPECT_EQ(records[2], 1) << r.out;
  EXPECT_EQ(records[3], 1) << r.out;

  // With the limit raised, the decoder's own limit refuses the header.
  const auto raised = run({"--families", "4", "--max-pixels", "1e12", "huge.png", "tags.png"});
  EXPECT_EQ(raised.status, 1);
  EXPECT_NE(raised.err.find("cannot read image huge.png: the decoder refused it"),
            std::string::npos)
      << raised.err;
  EXPECT_EQ(korvid_testing::splitLines(raised.out).size(), 1u);
}

// The example room: 24 rendered JPEG photos, their list and a configuration
// for them.
const std::string kRoomList = "list://" + korvid_testing::sourcePath("examples/live/images.txt");
std::string roomConfig() { return korvid_testing::sourcePath("examples/live/korvid.ini"); }

std::vector<cmg::FrameObservations> readFrameFile(const std::string& path) {
  std::ifstream in(path);
  std::vector<cmg::FrameObservations> frames;
  std::string error;
  EXPECT_TRUE(readFrames(in, frames, error)) << path << ": " << error;
  return frames;
}

// Whatever the number of threads, the lines and the frame file come out
// byte for byte the same, in input order.
TEST(KorvidDetectFrames, ThreadsDoNotChangeTheOutput) {
  TempDir dir;
  const ProcessResult lines1 = runDetect(dir, {"--families", "4", "-j", "1", kRoomList});
  ASSERT_EQ(lines1.status, 0) << lines1.err;
  EXPECT_GT(splitLines(lines1.out).size(), 48u);
  for (const char* jobs : {"2", "3"}) {
    const ProcessResult lines = runDetect(dir, {"--families", "4", "-j", jobs, kRoomList});
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(lines.out, lines1.out) << "-j " << jobs;
  }

  for (const char* jobs : {"1", "2"}) {
    const ProcessResult r =
        runDetect(dir, {"--config", roomConfig(), "--frames",
                        std::string("frames-") + jobs + ".txt", "-j", jobs, kRoomList});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("frames-" + std::string(jobs) +
                         ".txt: 24 frames of 24 images (0 with fewer than two valid markers left "
                         "out)"),
              std::string::npos)
        << r.err;
  }
  const std::string one = readWholeFile(dir.file("frames-1.txt"));
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(readWholeFile(dir.file("frames-2.txt")), one);
  const auto frames = readFrameFile(dir.file("frames-1.txt"));
  ASSERT_EQ(frames.size(), 24u);
  for (const cmg::FrameObservations& frame : frames) EXPECT_GE(frame.size(), 2u);
}

// A survey split into parts (on several machines) and merged in order is
// the survey done at once; a malformed part stops the merge before anything
// is written.
TEST(KorvidDetectFrames, PartsMergeIntoTheWhole) {
  TempDir dir;
  const std::vector<std::string> common = {"--config", roomConfig(), "-q", kRoomList};
  auto frames = [&](const std::string& out, std::vector<std::string> more) {
    std::vector<std::string> args = {"--frames", out};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), common.begin(), common.end());
    const ProcessResult r = runDetect(dir, args);
    EXPECT_EQ(r.status, 0) << out << r.err;
  };
  frames("whole.txt", {});
  const std::string whole = readWholeFile(dir.file("whole.txt"));
  for (const int parts : {2, 3, 5}) {
    std::vector<std::string> merge = {"--merge", "merged.txt"};
    std::size_t framesInParts = 0;
    for (int k = 1; k <= parts; ++k) {
      const std::string part = "part" + std::to_string(k) + ".txt";
      frames(part, {"--part=" + std::to_string(k) + "/" + std::to_string(parts)});
      framesInParts += readFrameFile(dir.file(part)).size();
      merge.push_back(part);
    }
    EXPECT_EQ(framesInParts, 24u) << parts;
    const ProcessResult merged = runDetect(dir, merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(readWholeFile(dir.file("merged.txt")), whole) << parts << " parts";
  }

  dir.write("cut.txt", "2\n1\nTag36h11.0 0 0 0 0 0 1 10 10 20 10 20 20 10\n");
  const ProcessResult bad = runDetect(dir, {"--merge", "bad.txt", "part1.txt", "cut.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("[korvid-detect error] malformed frame file: cut.txt: "),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(std::ifstream(dir.file("bad.txt")).good());
  const ProcessResult missing = runDetect(dir, {"--merge", "bad.txt", "part1.txt", "none.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open frame file none.txt"), std::string::npos);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--part", "3/2", "a.png"},
        {"--part", "0/2", "a.png"},
        {"--part", "1", "a.png"},
        {"--merge", "m.txt"},
        {"--frames", "f.txt", "--part", "1/2", "video://clip.avi"}}) {
    const ProcessResult r = runDetect(dir, args);
    EXPECT_EQ(r.status, 2) << args[1] << r.err;
  }
}

// Three photos of two markers each, as files, a folder, photo:// specs and a
// list file, give the same frames; a video of them gives one record per
// frame, named after its position.
TEST(KorvidDetectFrames, InputsOfEveryKind) {
  TempDir dir;
  const int kDict = cv::aruco::DICT_APRILTAG_36h11;
  std::ofstream list(dir.file("list.txt"));
  list << "# the photos\n";
  cv::VideoWriter video(dir.file("clip.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                        cv::Size(640, 480), true);
  std::filesystem::create_directories(dir.file("shots"));
  for (int i = 0; i < 3; ++i) {
    const cv::Mat canvas = drawCanvas(
        640, 480, {{kDict, i, 120, 60 + 20 * i, 80}, {kDict, 10 + i, 100, 380, 200 + 20 * i}});
    const std::string name = "img" + std::to_string(i) + ".png";
    ASSERT_TRUE(cv::imwrite(dir.file("shots/" + name), canvas));
    list << "shots/" << name << "\r\n";
    cv::Mat colour;
    cv::cvtColor(canvas, colour, cv::COLOR_GRAY2BGR);
    video.write(colour);
  }
  list.close();
  video.release();
  dir.write("korvid.ini", "tagfamiliesID=4\nfx=600\nfy=600\n");

  std::string first;
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{"shots/img0.png", "shots/img1.png", "shots/img2.png"},
        {"shots"},
        {"shots/"},
        {"photo://shots/"},
        {"photo://shots/*.png"},
        {"list://list.txt"}}) {
    std::vector<std::string> args = {"--frames", "frames.txt"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ProcessResult r = runDetect(dir, args);
    ASSERT_EQ(r.status, 0) << inputs[0] << r.err;
    const std::string frames = readWholeFile(dir.file("frames.txt"));
    EXPECT_EQ(readFrameFile(dir.file("frames.txt")).size(), 3u) << inputs[0];
    if (first.empty()) first = frames;
    EXPECT_EQ(frames, first) << inputs[0];
  }

  const ProcessResult lines = runDetect(dir, {"--families=4", "video://clip.avi"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  const auto records = splitLines(lines.out);
  ASSERT_EQ(records.size(), 6u) << lines.out;
  for (int i = 0; i < 3; ++i) {
    const std::string frame = "clip.avi#" + std::to_string(i) + " ";
    EXPECT_EQ(records[2 * i].rfind(frame + "Tag36h11.", 0), 0u) << records[2 * i];
    EXPECT_EQ(records[2 * i + 1].rfind(frame + "Tag36h11.", 0), 0u) << records[2 * i + 1];
  }

  for (const char* operand : {"camera://0", "list://none.txt", "photo://none/"}) {
    const ProcessResult r = runDetect(dir, {"--frames", "x.txt", operand});
    EXPECT_EQ(r.status, 1) << operand;
    const std::string name = operand;
    EXPECT_NE(r.err.find(name.substr(name.find("://") + 3)), std::string::npos) << r.err;
  }
}

// OpenCV's video reader (FFmpeg, GStreamer: about a hundred libraries) is
// loaded only when a video is read, and the window library never; the
// dynamic loader's own log (LD_DEBUG=files) names every library the process
// loads. Without its video module korvid-detect still reads images and says
// why it cannot read a video.
TEST(KorvidDetectTest, LoadsTheVideoReaderOnlyForVideos) {
  TempDir dir;
  const int kDict = cv::aruco::DICT_APRILTAG_36h11;
  const cv::Mat canvas = drawCanvas(320, 240, {{kDict, 7, 100, 60, 60}});
  ASSERT_TRUE(cv::imwrite(dir.file("tag.png"), canvas));
  {
    cv::VideoWriter video(dir.file("clip.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                          canvas.size(), true);
    cv::Mat colour;
    cv::cvtColor(canvas, colour, cv::COLOR_GRAY2BGR);
    video.write(colour);
  }
  const auto loaded = [](const ProcessResult& r, const std::string& library) {
    return r.err.find("file=" + library) != std::string::npos;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--families=4", "tag.png"}}) {
    const ProcessResult r = runDetect(dir, args, {"LD_DEBUG=files"});
    ASSERT_EQ(r.status, 0) << args.back();
    EXPECT_TRUE(loaded(r, "libopencv_core")) << r.err;
    EXPECT_FALSE(loaded(r, "libopencv_videoio")) << args.back();
    EXPECT_FALSE(loaded(r, "libopencv_highgui")) << args.back();
    EXPECT_FALSE(loaded(r, "korvid-video")) << args.back();
  }
  const ProcessResult video =
      runDetect(dir, {"--families=4", "video://clip.avi"}, {"LD_DEBUG=files"});
  ASSERT_EQ(video.status, 0);
  EXPECT_TRUE(loaded(video, "libopencv_videoio")) << video.err;
  EXPECT_NE(video.out.find("clip.avi#0 Tag36h11.7 "), std::string::npos) << video.out;

  const std::vector<std::string> noModule = {"KORVID_VIDEO_MODULE=" + dir.file("none.so")};
  const ProcessResult image = runDetect(dir, {"--families=4", "tag.png"}, noModule);
  EXPECT_EQ(image.status, 0) << image.err;
  EXPECT_NE(image.out.find("tag.png Tag36h11.7 "), std::string::npos) << image.out;
  const ProcessResult missing = runDetect(dir, {"--families=4", "video://clip.avi"}, noModule);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("[korvid-detect error] cannot read image clip.avi: cannot load the "
                             "video reader " +
                             dir.file("none.so") + ": "),
            std::string::npos)
      << missing.err;
}

// With tracking (the option, or detector_tracking of a named configuration)
// a video's frames give the markers and corners of the whole search.
TEST(KorvidDetectTest, TrackingGivesTheDetectionsOfTheWholeSearch) {
  TempDir dir;
  const int kDict = cv::aruco::DICT_APRILTAG_36h11;
  {
    cv::VideoWriter video(dir.file("walk.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                          cv::Size(640, 480), true);
    for (int i = 0; i < 8; ++i) {
      const cv::Mat canvas = drawCanvas(
          640, 480, {{kDict, 1, 120, 60 + 6 * i, 80}, {kDict, 2, 90, 400 - 5 * i, 250 + 3 * i}});
      cv::Mat colour;
      cv::cvtColor(canvas, colour, cv::COLOR_GRAY2BGR);
      video.write(colour);
    }
  }
  dir.write("track.ini", "detector_tracking=4\n");
  const ProcessResult whole = runDetect(dir, {"--families=4", "-j", "2", "video://walk.avi"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto wholeLines = splitLines(whole.out);
  ASSERT_EQ(wholeLines.size(), 16u) << whole.out;
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"--tracking", "4"}, {"--config", "track.ini"}}) {
    std::vector<std::string> args = {"--families=4", "-j", "2", "video://walk.avi"};
    args.insert(args.begin(), how.begin(), how.end());
    const ProcessResult tracked = runDetect(dir, args);
    ASSERT_EQ(tracked.status, 0) << tracked.err;
    const auto lines = splitLines(tracked.out);
    ASSERT_EQ(lines.size(), wholeLines.size()) << tracked.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::istringstream a(lines[i]), b(wholeLines[i]);
      std::string imageA, nameA, imageB, nameB;
      a >> imageA >> nameA;
      b >> imageB >> nameB;
      EXPECT_EQ(imageA + nameA, imageB + nameB) << how[0];
      for (int k = 0; k < 8; ++k) {
        double u = 0, v = 0;
        a >> u;
        b >> v;
        EXPECT_NEAR(u, v, 0.05) << lines[i];
      }
    }
  }
}

// The frame file takes families, camera and marker size from the
// configuration (korvid.ini by default, the korvid_ variables over it),
// and options over both; the lines read a configuration only when one is
// named.
TEST(KorvidDetectFrames, SettingsOfTheConfiguration) {
  TempDir dir;
  const int kDict = cv::aruco::DICT_APRILTAG_36h11;
  ASSERT_TRUE(
      cv::imwrite(dir.file("a.png"),
                  drawCanvas(640, 480, {{kDict, 3, 120, 60, 80}, {kDict, 4, 100, 400, 200}})));
  dir.write("list.txt", "a.png\n");
  dir.write("korvid.ini", "input=list://list.txt\ntagfamiliesID=4\nmarker_half_size=0.1\n");

  // The configured input, families and marker size.
  const ProcessResult r = runDetect(dir, {"--frames", "small.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto small = readFrameFile(dir.file("small.txt"));
  ASSERT_EQ(small.size(), 1u);
  ASSERT_EQ(small[0].size(), 2u);
  const ProcessResult twice =
      runDetect(dir, {"--frames", "large.txt"}, {"korvid_marker_half_size=0.2"});
  ASSERT_EQ(twice.status, 0) << twice.err;
  const auto large = readFrameFile(dir.file("large.txt"));
  ASSERT_EQ(large.size(), 1u);
  for (int i = 3; i < 6; ++i) {
    EXPECT_NEAR(large[0][0].pose[i], 2 * small[0][0].pose[i], 1e-9) << i;
  }
  const ProcessResult other = runDetect(dir, {"--frames", "none.txt", "--families", "0"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(readFrameFile(dir.file("none.txt")).empty());
  EXPECT_NE(other.err.find("0 frames of 1 images (1 with fewer than two valid markers left out)"),
            std::string::npos)
      << other.err;

  // Lines: korvid.ini is not read unless named.
  EXPECT_EQ(runDetect(dir, {"a.png"}).out, "");
  EXPECT_EQ(splitLines(runDetect(dir, {"--config", "korvid.ini", "a.png"}).out).size(), 2u);

  dir.write("bad.ini", "fx=abc\n");
  const ProcessResult bad = runDetect(dir, {"--config=bad.ini", "--frames", "f.txt", "a.png"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("[korvid-detect error] bad.ini: fx=\"abc\" is not a number"),
            std::string::npos)
      << bad.err;
  const ProcessResult missing = runDetect(dir, {"--config", "none.ini", "a.png"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read the configuration none.ini"), std::string::npos);
  dir.write("live.ini", "input=camera://0\n");
  const ProcessResult camera = runDetect(dir, {"--config", "live.ini", "--frames", "f.txt"});
  EXPECT_EQ(camera.status, 2);
  EXPECT_NE(camera.err.find("no INPUT given"), std::string::npos) << camera.err;
}

// The frame file is checked against everything the run reads before the
// first image: a clash, or a folder that is not there, is a command line
// that cannot be used (status 2), and every file stays as it was.
TEST(KorvidDetectFrames, NeverWritesOverWhatItReads) {
  TempDir dir;
  dir.write("s.ini", "tagfamiliesID=4\n");
  dir.write("a.png", "not decoded");
  dir.write("b.png", "not decoded");
  dir.write("imgs.txt", "a.png\nb.png\n");
  dir.write("m1.txt", "0\n");
  dir.write("m2.txt", "0\n");
  std::filesystem::create_directory(dir.file("sub"));
  // Beside a frame file: a pipe (which would hold the end of the run for
  // ever), a folder, and a link to the frame file itself that does not
  // exist yet (the images would land on it).
  ASSERT_EQ(::mkfifo(dir.file("p.txt.images").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("d.txt.images"));
  std::filesystem::create_symlink("l.txt", dir.file("l.txt.images"));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--frames", "s.ini", "--config", "s.ini", "a.png"},
       "[korvid-detect error] --frames=\"s.ini\" names the same file as --config=\"s.ini\", "
       "which this run reads\n"},
      {{"--frames", "./a.png", "b.png", "a.png"},
       "--frames=\"./a.png\" names the same file as INPUT=\"a.png\", which this run reads"},
      {{"--frames", "imgs.txt", "list://imgs.txt"},
       "--frames=\"imgs.txt\" names the same file as INPUT=\"imgs.txt\""},
      {{"--frames", "sub/../b.png", "photo://*.png"},
       "--frames=\"sub/../b.png\" names the same file as INPUT=\"./b.png\""},
      {{"--frames", "none/f.txt", "a.png"},
       "--frames=\"none/f.txt\" cannot be written: its folder \"none\" does not exist"},
      {{"--merge", "m1.txt", "m2.txt", "m1.txt"},
       "--merge=\"m1.txt\" names the same file as FRAME_FILE=\"m1.txt\", which this run reads"},
      {{"--merge", "sub", "m1.txt"}, "--merge=\"sub\" cannot be written: it is a folder"},
      {{"--frames", "p.txt", "a.png"},
       "--frames .images=\"p.txt.images\" cannot be written: it is a pipe, not a regular file"},
      {{"--merge", "d.txt", "m1.txt"},
       "--merge .images=\"d.txt.images\" cannot be written: it is a folder"},
      {{"--frames", "l.txt", "a.png"},
       "--frames=\"l.txt\" names the same file as --frames .images=\"l.txt.images\", which "
       "this run also writes"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = runDetect(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot read image"), std::string::npos) << r.err;
    EXPECT_EQ(readWholeFile(dir.file("s.ini")), "tagfamiliesID=4\n");
    EXPECT_EQ(readWholeFile(dir.file("a.png")), "not decoded");
    EXPECT_EQ(readWholeFile(dir.file("b.png")), "not decoded");
    EXPECT_EQ(readWholeFile(dir.file("imgs.txt")), "a.png\nb.png\n");
    EXPECT_EQ(readWholeFile(dir.file("m1.txt")), "0\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("l.txt")));

  // A frame file rewritten without images takes the images of the frames it
  // replaces away with them.
  dir.write("old.txt", "0\n");
  dir.write("old.txt.images", "image stale.png\n");
  const ProcessResult merged = runDetect(dir, {"--merge", "old.txt", "m1.txt", "m2.txt"});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("old.txt.images")));
}

// The configuration korvid-synth writes beside its photos is all that
// korvid-detect needs in that folder.
TEST(KorvidDetectFrames, TakesTheConfigurationOfRenderedPhotos) {
  TempDir dir;
  const ProcessResult synth =
      korvid_testing::runProcess({korvid_testing::builtPath("synth/korvid-synth"), "room", "out",
                                  "--views", "4", "--supersample", "1", "--fx", "450", "-q"},
                                 dir.path(), {});
  ASSERT_EQ(synth.status, 0) << synth.err;
  const ProcessResult r = korvid_testing::runProcess(
      {korvid_testing::builtPath("shell/korvid-detect"), "--frames", "frames.txt"}, dir.file("out"),
      {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("frames.txt: 4 frames of 4 images"), std::string::npos) << r.err;
}

// An image that does not fit the memory left (to decode it, or to detect
// markers in it) is that image's error: it is named, and the images after it
// are detected as before. The process's address space is limited to 640 MiB,
// about 370 MB of which the libraries take; the image alone needs 192 MB and
// its detection by the segments of `auto` some hundreds more (the default
// `contour` needs less, and fits).
TEST(KorvidDetect, AnImageTooLargeForTheMemoryLeftIsSkipped) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
#endif
  TempDir dir;
  {
    const cv::Mat big(8000, 8000, CV_8UC3, cv::Scalar(0, 0, 0));
    ASSERT_TRUE(cv::imwrite(dir.file("big.png"), big, {cv::IMWRITE_PNG_COMPRESSION, 1}));
  }
  const std::vector<PlacedMarker> markers = {{cv::aruco::DICT_APRILTAG_36h11, 42, 100, 50, 60}};
  ASSERT_TRUE(cv::imwrite(dir.file("tags.png"), drawCanvas(320, 240, markers)));
  const ProcessResult r = korvid_testing::runProcess(
      {korvid_testing::builtPath("shell/korvid-detect"), "--families", "4", "--mode", "auto", "-j",
       "1", "tags.png", "big.png", "tags.png"},
      dir.path(), {}, 640);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> errors = splitLines(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  EXPECT_EQ(errors[0].rfind("[korvid-detect error] cannot read image big.png: ", 0), 0u) << r.err;
  const std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[1].rfind("tags.png Tag36h11.42 ", 0), 0u) << r.out;
}

}  // namespace

// The image of every view follows it from korvid-detect through the batch
// mode, a continued map and the JSON: photos (with blanks in their names)
// by their paths, a video's frames by the video and their numbers; a
// localising run names the frames it locates by their images.
TEST(KorvidDetectFrames, ImagesFollowTheirViews) {
  TempDir dir;
  const std::string room = korvid_testing::sourcePath("examples/live/");
  std::filesystem::create_directories(dir.file("my shots"));
  std::map<std::string, int> photoOf;  // the path each photo goes by, and its view of the room
  for (int k = 0; k < 12; ++k) {
    const std::string name = "my shots/room " + std::to_string(100 + k) + ".jpg";
    std::filesystem::copy_file(room + "v" + std::to_string(k) + ".jpg", dir.file(name));
    photoOf[name] = k;
  }
  // The second half of the turn as a video.
  cv::VideoWriter video(dir.file("walk 2.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                        cv::Size(640, 480), true);
  for (int k = 12; k < 24; ++k) video.write(cv::imread(room + "v" + std::to_string(k) + ".jpg"));
  video.release();

  const auto detect = [&](const std::string& out, const std::string& input) {
    const ProcessResult r =
        runDetect(dir, {"--config", roomConfig(), "-q", "--frames", out, input});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir.file(out + ".images"));
    std::vector<cmg::FrameImage> images;
    std::string error;
    EXPECT_TRUE(cmg::readFrameImages(in, images, error)) << error;
    EXPECT_EQ(images.size(), readFrameFile(dir.file(out)).size()) << out;
    return images;
  };
  const std::vector<cmg::FrameImage> photos = detect("photos.txt", "photo://my shots/");
  ASSERT_GE(photos.size(), 10u);
  for (const cmg::FrameImage& image : photos) {
    EXPECT_EQ(photoOf.count(image.image), 1u) << image.image;
    EXPECT_EQ(image.frame, -1);
  }
  const std::vector<cmg::FrameImage> frames = detect("walk.txt", "video://walk 2.avi");
  ASSERT_GE(frames.size(), 10u);
  for (std::size_t k = 1; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k].image, "walk 2.avi");
    EXPECT_GT(frames[k].frame, frames[k - 1].frame);
  }

  const auto mapJson = [&](const std::string& path) {
    return nlohmann::json::parse(readWholeFile(dir.file(path)));
  };
  const auto korvid = [&](std::vector<std::string> env) {
    env.push_back("korvid_export_json=map.json");
    const ProcessResult r = korvid_testing::runKorvid(dir, {roomConfig()}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return mapJson("map.json");
  };

  // The batch map of the photos names each view's photo; a view's pose
  // is the pose of the room's camera that took it.
  std::map<std::string, std::string> imageOfView;
  const nlohmann::json first = korvid({"korvid_input=photos.txt", "korvid_output=map.txt"});
  ASSERT_GE(first["views"].size(), 8u);
  for (const nlohmann::json& view : first["views"]) {
    ASSERT_TRUE(view["image"].is_string()) << view.dump();
    EXPECT_EQ(photoOf.count(view["image"].get<std::string>()), 1u) << view.dump();
    EXPECT_FALSE(view.contains("frame"));
    imageOfView[view["name"]] = view["image"];
  }
  std::set<std::string> distinct;
  for (const auto& entry : imageOfView) distinct.insert(entry.second);
  EXPECT_EQ(distinct.size(), imageOfView.size());

  // The video grows the map in place: the old views keep their photos, the
  // new ones name the video and their frames.
  const nlohmann::json grown =
      korvid({"korvid_input=walk.txt", "korvid_continue_map=map.txt", "korvid_output=map.txt"});
  ASSERT_GT(grown["views"].size(), first["views"].size());
  std::set<long> videoFrames;
  for (const nlohmann::json& view : grown["views"]) {
    const auto old = imageOfView.find(view["name"]);
    if (old != imageOfView.end()) {
      EXPECT_EQ(view["image"], old->second) << view.dump();
      continue;
    }
    EXPECT_EQ(view["image"], "walk 2.avi") << view.dump();
    ASSERT_TRUE(view.contains("frame")) << view.dump();
    EXPECT_TRUE(videoFrames.insert(view["frame"].get<long>()).second);
  }
  EXPECT_EQ(videoFrames.size(), grown["views"].size() - first["views"].size());

  // Located against the map, the photos are named by their paths.
  {
    const ProcessResult r = korvid_testing::runKorvid(
        dir, {roomConfig()},
        {"korvid_input=photos.txt", "korvid_localise_map=map.txt", "korvid_trajectory=t.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = splitLines(readWholeFile(dir.file("t.txt")));
    ASSERT_EQ(lines.size(), photos.size() + 1);
    for (std::size_t k = 0; k < photos.size(); ++k) {
      EXPECT_EQ(lines[k + 1].rfind("\"" + photos[k].image + "\" ", 0), 0u) << lines[k + 1];
    }
  }

  // read_frame_images=false: the views of the batch mode name no image, as
  // before.
  const nlohmann::json unnamed = korvid(
      {"korvid_input=photos.txt", "korvid_output=plain.txt", "korvid_read_frame_images=false"});
  for (const nlohmann::json& view : unnamed["views"]) EXPECT_TRUE(view["image"].is_null());
  EXPECT_FALSE(std::filesystem::exists(dir.file("plain.txt.images")));
}

// A calibration made at another image size is refused on every road, with
// the live mode's words: korvid-detect refuses the photos; a frame file made
// without the calibration records the size of its images beside it
// (frames.txt.sizes), and the batch mode refuses its frames; a frame file
// that has no sizes file is checked through the headers of the photos its
// images file names. The right calibration maps.
TEST(KorvidDetectFrames, ACalibrationOfAnotherImageSizeIsRefusedOnEveryRoad) {
  TempDir dir;
  const auto calibration = [&](const std::string& name, int width, int height) {
    dir.write(name, "%YAML:1.0\n---\nimage_width: " + std::to_string(width) +
                        "\nimage_height: " + std::to_string(height) +
                        "\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                        "   data: [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n"
                        "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n"
                        "   dt: d\n   data: [ 0., 0., 0., 0., 0. ]\n");
    return "korvid_calibration_file=" + dir.file(name);
  };
  const std::string wrong = calibration("hd.yaml", 1280, 720);
  const std::string right = calibration("vga.yaml", 640, 480);
  const std::string refusal =
      "frames of 640x480 pixels are refused: the camera is calibrated for 1280x720 "
      "(calibration_file)\n";

  const ProcessResult refused =
      runDetect(dir, {"--config", roomConfig(), "-q", "--frames", "hd.txt", kRoomList}, {wrong});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.find("[korvid-detect error] " + refusal),
            refused.err.rfind("[korvid-detect error] " + refusal))
      << refused.err;
  EXPECT_NE(refused.err.find("[korvid-detect error] " + refusal), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("hd.txt: 0 frames of 24 images (0 with fewer than two valid markers "
                             "left out, 24 refused for their size)"),
            std::string::npos)
      << refused.err;

  const ProcessResult made =
      runDetect(dir, {"--config", roomConfig(), "-q", "--frames", "frames.txt", kRoomList});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> sizes = splitLines(readWholeFile(dir.file("frames.txt.sizes")));
  ASSERT_EQ(sizes.size(), 25u);
  for (std::size_t k = 1; k < sizes.size(); ++k) EXPECT_EQ(sizes[k], "640 480");

  const auto batch = [&](const std::string& calibrationKey) {
    return korvid_testing::runKorvid(
        dir, {roomConfig()}, {"korvid_input=frames.txt", "korvid_output=map.txt", calibrationKey});
  };
  for (const bool recorded : {true, false}) {
    if (!recorded) std::filesystem::remove(dir.file("frames.txt.sizes"));
    const ProcessResult r = batch(wrong);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.err.find("[process_batch error] " + refusal), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[process_batch error] 24 frames were refused for their image size"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("map.txt")));
  }
  const ProcessResult mapped = batch(right);
  EXPECT_EQ(mapped.status, 0) << mapped.err;
  EXPECT_NE(mapped.out.find("map written to map.txt: 16 markers"), std::string::npos) << mapped.out;
}
