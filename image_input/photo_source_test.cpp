#include "image_input/photo_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <new>

#include "image_input/test_media.h"
#include "testing/capture.h"
#include "testing/images.h"
#include "testing/subprocess.h"

namespace ImageHelper {
namespace {

using image_input_testing::RecordingProcessor;
using image_input_testing::writeImage;
using korvid_testing::fatalLine;
using korvid_testing::TempDir;

// What a captured call wrote: `out` verbatim, and `err` without OpenCV's warning lines.
struct Output {
  std::string out;
  std::string err;
};

// Runs `f` with standard output and standard error captured. OpenCV's own
// log lines ("[ WARN:0@...] ...", when a file cannot be read) are dropped.
template <typename F>
Output capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  for (const std::string& line :
       korvid_testing::splitLines(testing::internal::GetCapturedStderr())) {
    // rfind at position 0 only tests for a prefix, so a line that has "[ WARN:" further in is
    // kept.
    if (line.rfind("[ WARN:", 0) != 0) o.err += line + "\n";
  }
  return o;
}

std::shared_ptr<ImageSource_Photo> openPhotos(const std::string& url) {
  // The result is null when the URL yields another kind of source, which is why callers check it
  // with ASSERT_TRUE.
  return std::dynamic_pointer_cast<ImageSource_Photo>(createImageSource(url));
}

// Plays the whole set once (loop off, pause off, no window).
std::vector<int> playOnce(ImageSource& source) {
  RecordingProcessor processor;
  source.run(&processor, -1, false, false, false, false);
  // These are the numbers in play order; a file that fails to decode adds none.
  return processor.numbers;
}

// A header that claims more pixels than are read is named with its claim and
// dropped before it is decoded; the pixel limit is the caller's.
TEST(PhotoSource, DropsImagesLargerThanTheLimit) {
  TempDir dir;
  ASSERT_TRUE(writeImage(dir.file("a.png"), 1));
  // The claimed 40000 x 40000 = 1,600,000,000 pixels exceed the default limit of 134217728 named
  // in the expected message.
  dir.write("b.png", korvid_testing::pngClaiming(40000, 40000));
  ASSERT_TRUE(writeImage(dir.file("c.png"), 2));
  const std::string prefix = dir.path() + "/";
  std::shared_ptr<ImageSource_Photo> photos;
  capture([&] { photos = openPhotos("photo://" + prefix); });
  std::vector<int> numbers;
  const Output played = capture([&] { numbers = playOnce(*photos); });
  // Only a.png (1) and c.png (2) play; b.png is erased when it is reached.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
  EXPECT_EQ(played.err, "[ImageSource_Photo] imread error @ photo\n" + prefix +
                            "b.png: its header claims 40000x40000 pixels, more than the "
                            "134217728 that are read\n");

  capture([&] {
    // The second argument is the pixel limit. At 100 the single image is dropped while startUp
    // runs, so the set is empty and done() is true straight after opening.
    photos = std::dynamic_pointer_cast<ImageSource_Photo>(
        createImageSource("photo://" + prefix + "a.png", 100));
  });
  EXPECT_TRUE(photos->done()) << "a 640 x 480 image is above a limit of 100 pixels";
}

// A device is not read at all; a binary file named as a list is read no
// further than a list can reach.
TEST(ListSource, ADeviceIsNoList) {
  int status = 0;
  // /dev/zero is no regular file, so readImageList returns kNotAFile without reading from it.
  EXPECT_EQ(fatalLine([] { ImageSource_List("/dev/zero"); }, &status),
            "[ImageSource_List error] /dev/zero: not a regular file");
  EXPECT_EQ(status, -1);
  TempDir dir;
  // 70000 bytes with no line end exceed kMaxListLineBytes (65536) and give kTooLong; the message
  // also names kMaxListBytes, 256 << 20 = 268435456.
  dir.write("binary.txt", std::string(70000, 'x'));
  EXPECT_EQ(fatalLine([&] { ImageSource_List(dir.file("binary.txt")); }),
            "[ImageSource_List error] " + dir.file("binary.txt") +
                " is no list of images: a line is longer than 65536 bytes or the list longer "
                "than 268435456 bytes");
}

// A source that could not be opened is not closed either: the program prints
// the fault's line and nothing after it.
TEST(ListSource, AFailedOpeningPrintsNoClosing) {
  TempDir dir;
  std::string line;
  // A folder opens as kCannotOpen and the constructor throws before startUp, so `started` stays
  // false and no closing line follows.
  const Output o = capture([&] { line = fatalLine([&] { openPhotos("list://" + dir.path()); }); });
  EXPECT_EQ(line, "[ImageSource_List error] can't open file: " + dir.path());
  // Only the opening line reaches standard output.
  EXPECT_EQ(o.out, "[ImageSource_List] open images from: " + dir.path() + "\n");
  EXPECT_EQ(o.err, "");
}

// Some editors start a file with a byte-order mark: the first entry keeps
// its name (and a first comment stays a comment).
TEST(ListSource, AByteOrderMarkIsSkipped) {
  TempDir dir;
  // One list has CR LF line ends; in the other, the first line after the mark is a comment.
  for (const std::string text : {"\xEF\xBB\xBF"
                                 "a.png\r\nb.png\r\n",
                                 "\xEF\xBB\xBF# shots\na.png\nb.png\n"}) {
    dir.write("list.txt", text);
    std::vector<std::string> files;
    EXPECT_EQ(readImageList(dir.file("list.txt"), files), ImageListResult::kRead);
    // Entries resolve against the list file's folder, with no mark bytes left on the first name.
    EXPECT_EQ(files, (std::vector<std::string>{dir.path() + "/a.png", dir.path() + "/b.png"}));
  }
}

// A frame that does not fit the memory left costs that frame: the photo is
// named, and the loop (with the map its processor builds) goes on.
TEST(PhotoSource, AFrameWithoutMemoryIsSkippedAndTheRunGoesOn) {
  TempDir dir;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(writeImage(dir.file(std::to_string(i) + ".png"), i));
  std::shared_ptr<ImageSource_Photo> photos;
  capture([&] { photos = openPhotos("photo://" + dir.path() + "/"); });
  RecordingProcessor processor;
  // The action keyed 2 throws bad_alloc. The expected message shows it hits the second photo,
  // 2.png, and the run still records all three numbers.
  processor.actions[2] = [] { throw std::bad_alloc(); };
  const Output o = capture([&] { photos->run(&processor, -1, false, false, false, false); });
  EXPECT_EQ(processor.numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(o.err, "[ImageSource::run error] " + dir.path() +
                       "/2.png is skipped: not enough memory for it\n");
}

TEST(PhotoListing, FoldersPatternsAndFiles) {
  TempDir dir;
  // The names make byte order differ from natural order: '1' < '9' < 'C' < 'a'.
  for (const char* name : {"b.png", "a.png", "C.png", "a.jpg", ".hidden.png", "10.png", "9.png"}) {
    dir.write(name, "x");
  }
  std::filesystem::create_directory(dir.file("sub"));
  // ".git" is a hidden folder and is left out like ".hidden.png"; the visible folder "sub" is
  // listed.
  std::filesystem::create_directory(dir.file(".git"));
  const std::string d = dir.path();
  struct Case {
    std::string spec;
    std::vector<std::string> names;
  };
  const std::vector<std::string> all = {"10.png", "9.png", "C.png", "a.jpg",
                                        "a.png",  "b.png", "sub"};
  // "?.png" needs exactly one character before ".png", so "10.png" drops out. "*.PNG" matches
  // nothing because matching is case-sensitive. A pattern under a missing folder or under a file
  // lists nothing, yet the call still returns true.
  const Case cases[] = {
      {d, all},
      {d + "/", all},
      {d + "/*.png", {"10.png", "9.png", "C.png", "a.png", "b.png"}},
      {d + "/?.png", {"9.png", "C.png", "a.png", "b.png"}},
      {d + "/[ab].*", {"a.jpg", "a.png", "b.png"}},
      {d + "/*.PNG", {}},
      {d + "/*", all},
      {d + "/a.png", {"a.png"}},
      {d + "/.hidden.png", {}},
      {d + "/missing.png", {}},
      {d + "/missing/*.png", {}},
      {d + "/a.png/*.png", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The stale entry checks that listPhotoSpec empties `names` before filling it.
    std::vector<std::string> names = {"stale"};
    EXPECT_TRUE(listPhotoSpec(c.spec, names)) << c.spec;
    EXPECT_EQ(names, c.names) << c.spec;
  }
}

TEST(PhotoSource, PlaysSortedImagesAndDropsWhatCannotBeDecoded) {
  TempDir dir;
  ASSERT_TRUE(writeImage(dir.file("b.png"), 2));
  ASSERT_TRUE(writeImage(dir.file("a.png"), 1));
  ASSERT_TRUE(writeImage(dir.file("C.png"), 0));
  ASSERT_TRUE(writeImage(dir.file(".hidden.png"), 7));
  // z.png has a .png name but no image bytes, so it is listed and then fails to decode.
  dir.write("z.png", "not an image");
  std::filesystem::create_directory(dir.file("sub"));
  const std::string prefix = dir.path() + "/";

  std::shared_ptr<ImageSource_Photo> photos;
  const Output opened = capture([&] { photos = openPhotos("photo://" + prefix); });
  ASSERT_TRUE(photos);
  // Opening lists every visible entry in byte order, including the folder sub and the broken
  // z.png, because the listing is printed before anything is decoded.
  EXPECT_EQ(opened.out, "[ImageSource_Photo] open images from: " + prefix + "\n" + prefix +
                            "C.png\n" + prefix + "a.png\n" + prefix + "b.png\n" + prefix + "sub\n" +
                            prefix + "z.png\n");
  EXPECT_EQ(photos->name(), "ImageSource_Photo");
  EXPECT_EQ(photos->dir, prefix);
  EXPECT_TRUE(photos->pause) << "fewer than ten images start held";
  EXPECT_TRUE(photos->loop);
  // `index` is 0 because startUp decoded C.png, the first entry, on the first try.
  EXPECT_EQ(photos->index, 0);

  std::vector<int> numbers;
  const Output played = capture([&] { numbers = playOnce(*photos); });
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
  // sub and z.png are reported when play reaches them and then erased, so `files` keeps only the
  // three images.
  EXPECT_EQ(played.err, "[ImageSource_Photo] imread error @ photo\n" + prefix +
                            "sub: it is a folder\n"
                            "[ImageSource_Photo] imread error @ photo\n" +
                            prefix +
                            "z.png: it is no image korvid reads (JPEG, PNG, BMP, TIFF, WebP, PNM "
                            "or Sun raster)\n");
  EXPECT_EQ(photos->files,
            (std::vector<std::string>{prefix + "C.png", prefix + "a.png", prefix + "b.png"}));

  const Output info = capture([&] {
    photos->printInfo();
    photos.reset();
  });
  // After the pass, `index` equals the set size, 3, which is what done() tests. Resetting the
  // pointer runs the destructor, which prints the closing line.
  EXPECT_EQ(info.out,
            "[ImageSource_Photo] INFO:\n>>> #image = 3\n>>> current image @ 3\n"
            "[ImageSource_Photo] photo album closed.\n");
}

TEST(PhotoSource, TenImagesStartPlayingNineStartHeld) {
  // These two counts sit on either side of `files.size() < 10`: 9 images start held, 10 start
  // playing.
  for (const int count : {9, 10}) {
    TempDir dir;
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(writeImage(dir.file("img" + std::to_string(i) + ".png"), i));
    std::shared_ptr<ImageSource_Photo> photos;
    capture([&] { photos = openPhotos("photo://" + dir.path() + "/*.png"); });
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->files.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(photos->pause, count < 10) << count << " images";
    EXPECT_TRUE(photos->loop);
  }
}

TEST(PhotoSource, PauseAndLoopFieldsSteerTheSequence) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writeImage(dir.file(std::to_string(i) + ".png"), i));
  struct Case {
    const char* label;
    bool pause;
    bool loop;
    // Each change maps a key of processor.actions to a field and the value that action writes into
    // it during the run.
    std::vector<std::pair<std::size_t, std::pair<const char*, bool>>> changes;
    std::vector<int> numbers;
  };
  // run's fourth and fifth arguments set the starting pause and loop. With loop on, clearing it
  // from an action lets the current pass finish, giving three passes of 0, 1, 2. When held from
  // the start, image 0 repeats until pause is cleared, then 1 and 2 follow.
  const Case cases[] = {
      {"no loop", false, false, {}, {0, 1, 2}},
      {"loop until switched off", false, true, {{7, {"loop", false}}}, {0, 1, 2, 0, 1, 2, 0, 1, 2}},
      {"held until released", true, false, {{3, {"pause", false}}}, {0, 0, 0, 0, 1, 2}},
      {"paused on the way",
       false,
       false,
       {{2, {"pause", true}}, {4, {"pause", false}}},
       {0, 1, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    std::shared_ptr<ImageSource_Photo> photos;
    capture([&] { photos = openPhotos("photo://" + dir.path() + "/"); });
    ASSERT_TRUE(photos);
    RecordingProcessor processor;
    for (const auto& change : c.changes) {
      const std::string field = change.second.first;
      const bool value = change.second.second;
      processor.actions[change.first] = [&photos, field, value] {
        (field == "loop" ? photos->loop : photos->pause) = value;
      };
    }
    capture([&] {
      EXPECT_NO_THROW(photos->run(&processor, -1, false, c.pause, c.loop, false)) << c.label;
    });
    EXPECT_EQ(processor.numbers, c.numbers) << c.label;
  }
}

// Each frame is named by the file it was decoded from (grab has already
// moved on to the next one), a held photo ends no pass, and a file that
// fails to decode leaves the set before the next pass.
TEST(PhotoSource, NamesTheFileOfEachFrameAndEndsAPassPastTheLastFile) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writeImage(dir.file(std::to_string(i) + ".png"), i));
  dir.write("3.png", "not an image");
  std::shared_ptr<ImageSource_Photo> photos;
  capture([&] { photos = openPhotos("photo://" + dir.path() + "/"); });
  ASSERT_TRUE(photos);
  RecordingProcessor processor;
  // The run stops once two passes have ended.
  processor.stopAtPassEnd = 2;
  processor.actions[3] = [&photos] { photos->pause = false; };
  capture([&] { EXPECT_NO_THROW(photos->run(&processor, -1, false, true, true, false)); });
  // The four frames of 0 come while held, with no loadNext and so no pass end; then 1 and 2 play.
  // Grabbing 2.png calls loadNext: 3.png fails and is erased, `index` reaches size 3, the first
  // pass ends and play wraps to 0. The second pass ends at the same point.
  EXPECT_EQ(processor.numbers, (std::vector<int>{0, 0, 0, 0, 1, 2, 0, 1, 2}));
  const std::string d = dir.path() + "/";
  // Each entry is the grabbed file and setSize. setSize already drops from 4 to 3 on the frame of
  // 2.png, because that grab erased 3.png before grabbedFile was read.
  EXPECT_EQ(processor.files,
            (std::vector<std::string>{d + "0.png 4", d + "0.png 4", d + "0.png 4", d + "0.png 4",
                                      d + "1.png 4", d + "2.png 3", d + "0.png 3", d + "1.png 3",
                                      d + "2.png 3"}));
  EXPECT_EQ(processor.passEnds, 2);
  EXPECT_EQ(photos->completedPasses(), 2);
}

// A folder named without its trailing separator is that folder (earlier
// versions joined its entries to the parent, where none could be read), and
// a line says how it was taken.
TEST(PhotoSource, FolderWithoutTrailingSeparatorIsTheFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("shots"));
  ASSERT_TRUE(writeImage(dir.file("shots/a.png"), 1));
  std::shared_ptr<ImageSource_Photo> photos;
  const Output o = capture([&] { photos = openPhotos("photo://" + dir.path() + "/shots"); });
  ASSERT_TRUE(photos);
  // `dir` is the folder itself because the constructor appends '/' before calling dirOf.
  EXPECT_EQ(photos->dir, dir.path() + "/shots/");
  EXPECT_FALSE(photos->done());
  EXPECT_EQ(photos->files, std::vector<std::string>{dir.path() + "/shots/a.png"});
  EXPECT_EQ(o.err, "");
  // The folder notice goes to standard output, so `err` stays empty.
  EXPECT_NE(o.out.find("[ImageSource_Photo] photo://" + dir.path() +
                       "/shots is a folder: its images are read (photo://" + dir.path() +
                       "/shots/ says the same)\n"),
            std::string::npos)
      << o.out;
  std::vector<std::string> files;
  // photoSpecFiles on its own gives the same paths as the constructor.
  ASSERT_TRUE(photoSpecFiles(dir.path() + "/shots", files));
  EXPECT_EQ(files, std::vector<std::string>{dir.path() + "/shots/a.png"});
}

TEST(PhotoSource, BackslashesAndSingleFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("shots"));
  ASSERT_TRUE(writeImage(dir.file("shots/a.png"), 4));
  ASSERT_TRUE(writeImage(dir.file("shots/b.png"), 5));
  // The backslashes become '/' before listing, so the joined paths use '/'.
  const std::string windowsStyle = dir.path() + "\\shots\\*.png";
  std::shared_ptr<ImageSource_Photo> photos;
  capture([&] { photos = openPhotos("photo://" + windowsStyle); });
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->files,
            (std::vector<std::string>{dir.path() + "/shots/a.png", dir.path() + "/shots/b.png"}));

  // A plain file spec plays just that one file.
  capture([&] { photos = openPhotos("photo://" + dir.path() + "/shots/b.png"); });
  ASSERT_TRUE(photos);
  std::vector<int> numbers;
  capture([&] { numbers = playOnce(*photos); });
  EXPECT_EQ(numbers, std::vector<int>{5});
}

TEST(PhotoSource, NothingToShowWarnsAndIsDone) {
  TempDir dir;
  dir.write("broken.png", "no");
  // Three ways to end with nothing: a pattern with no match, a folder whose only file cannot be
  // decoded, and a missing path. Each opens without throwing, warns, and is done at once.
  for (const std::string& spec : {dir.path() + "/*.jpg", dir.path() + "/", dir.path() + "/none"}) {
    std::shared_ptr<ImageSource_Photo> photos;
    const Output o = capture([&] { photos = openPhotos("photo://" + spec); });
    ASSERT_TRUE(photos);
    EXPECT_TRUE(photos->done()) << spec;
    EXPECT_NE(o.err.find("[ImageSource_Photo] warning: no image available!\n"), std::string::npos)
        << spec;
    RecordingProcessor processor;
    capture([&] { photos->run(&processor, -1, false, false, true, false); });
    EXPECT_TRUE(processor.numbers.empty()) << spec;
  }
}

TEST(PhotoSource, UnreadableFolderIsFatal) {
  // Root bypasses permission checks, so the folder would stay readable.
  if (geteuid() == 0) GTEST_SKIP() << "running as root: folder permissions cannot be denied";
  TempDir dir;
  std::filesystem::create_directory(dir.file("locked"));
  // With every permission removed, listFolder cannot open the folder, photoSpecFiles returns false
  // and the constructor throws.
  std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::none);
  EXPECT_EQ(fatalLine([&] { openPhotos("photo://" + dir.file("locked") + "/"); }),
            "[ImageSource_Photo] exit since invalid cmd:\"" + dir.file("locked") + "/\"");
  // EXPECT_EQ does not end the test, so access is restored here even when the check fails.
  std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_all);
}

TEST(ListSource, ResolvesRelativeEntriesAgainstTheLastFolder) {
  TempDir dir;
  TempDir other;
  ASSERT_TRUE(writeImage(dir.file("one.png"), 1));
  ASSERT_TRUE(writeImage(other.file("two.png"), 2));
  ASSERT_TRUE(writeImage(other.file("three.png"), 3));
  // The first two lines are skipped. one.png resolves against the list's folder, two.png is
  // absolute and moves the folder to `other`, and three.png, which has no final line end, resolves
  // there.
  dir.write("list.txt",
            "# shots of the hall\r\n"
            "\r\n"
            "one.png\r\n" +
                other.file("two.png") +
                "\r\n"
                "three.png");
  std::shared_ptr<ImageSource_Photo> list;
  const Output o = capture([&] { list = openPhotos("list://" + dir.file("list.txt")); });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->name(), "ImageSource_List");
  EXPECT_EQ(o.out, "[ImageSource_List] open images from: " + dir.file("list.txt") + "\n" +
                       dir.file("one.png") + "\n" + other.file("two.png") + "\n" +
                       other.file("three.png") + "\n");
  // `dir` ends as the folder of the last absolute entry.
  EXPECT_EQ(list->dir, other.path() + "/");
  EXPECT_TRUE(list->pause);
  std::vector<int> numbers;
  capture([&] { numbers = playOnce(*list); });
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  const Output closed = capture([&] { list.reset(); });
  // The closing line carries the photo tag, because the destructor that prints it is
  // ImageSource_Photo's.
  EXPECT_EQ(closed.out, "[ImageSource_Photo] photo album closed.\n");
}

TEST(ListSource, RelativeListFileAndEntriesStayRelative) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sets"));
  ASSERT_TRUE(writeImage(dir.file("sets/a.png"), 6));
  dir.write("sets/list.txt", "a.png\nmissing.png\n");
  // The list is named by a relative path, so the current folder is changed here and restored
  // below.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::shared_ptr<ImageSource_Photo> list;
  const Output o = capture([&] { list = openPhotos("list://sets/list.txt"); });
  std::vector<int> numbers;
  // Play runs before the folder is restored, since the entries stay relative. The ASSERT comes
  // after restoring, so a failure does not leave the process in the temporary folder.
  if (list) capture([&] { numbers = playOnce(*list); });
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(list);
  // dirOf("sets/list.txt") is "sets/", so "a.png" becomes "sets/a.png"; missing.png fails to
  // decode when reached and is erased.
  EXPECT_EQ(list->files, std::vector<std::string>{"sets/a.png"});
  EXPECT_EQ(numbers, std::vector<int>{6});
}

TEST(ListSource, EmptyListsWarn) {
  // An empty file and a file of only comments and blank lines, some with CR LF, both give no
  // entries.
  for (const char* text : {"", "# only a comment\r\n\r\n\n#another\n"}) {
    TempDir dir;
    dir.write("list.txt", text);
    std::shared_ptr<ImageSource_Photo> list;
    const Output o = capture([&] { list = openPhotos("list://" + dir.file("list.txt")); });
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->done());
    EXPECT_EQ(o.err, "[ImageSource_List] warning: no image available!\n");
  }
}

TEST(ListSource, MissingListFileIsFatal) {
  TempDir dir;
  EXPECT_EQ(fatalLine([&] { openPhotos("list://" + dir.file("none.txt")); }),
            "[ImageSource_List error] can't open file: " + dir.file("none.txt"));
  // A folder named as a list fails the same way as a missing file: kCannotOpen.
  EXPECT_EQ(fatalLine([&] { openPhotos("list://" + dir.path()); }),
            "[ImageSource_List error] can't open file: " + dir.path());
}

// --- unusual but valid inputs ----------------------------------------------------

// What the image library decodes from 16-bit and grey files reaches the frame
// loop as 8-bit colour (16-bit values scaled down to their high byte), from a
// folder whose name holds a blank and non-ASCII letters.
TEST(UnusualImages, SixteenBitAndGreyFilesArriveAsEightBitColour) {
  TempDir dir;
  // The folder name holds a blank and non-ASCII letters.
  const std::string folder = dir.file("vues du hall é ü 漢");
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    cv::Mat image;
    cv::Vec3b expected;  // blue, green, red
  };
  // The expected values are the high byte of each 16-bit channel: 0xAB12 gives 0xAB, and
  // Scalar(0x1234, 0x5678, 0x9ABC) in blue, green, red order gives 0x12, 0x56, 0x9A. The alpha of
  // the BGRA image is dropped.
  const Case cases[] = {
      {"a grey16.png", cv::Mat(6, 8, CV_16UC1, cv::Scalar(0xAB12)), {0xAB, 0xAB, 0xAB}},
      {"b colour16.png",
       cv::Mat(6, 8, CV_16UC3, cv::Scalar(0x1234, 0x5678, 0x9ABC)),
       {0x12, 0x56, 0x9A}},
      {"c grey8.png", cv::Mat(6, 8, CV_8UC1, cv::Scalar(77)), {77, 77, 77}},
      {"d grey16.tiff", cv::Mat(6, 8, CV_16UC1, cv::Scalar(0x40FF)), {0x40, 0x40, 0x40}},
      {"e bgra.png", cv::Mat(6, 8, CV_8UC4, cv::Scalar(1, 2, 3, 128)), {1, 2, 3}},
  };
  // The leading letters a to e make byte order match the order of `cases`, which the grab loop
  // below relies on.
  for (const Case& c : cases) ASSERT_TRUE(cv::imwrite(folder + "/" + c.name, c.image)) << c.name;

  std::shared_ptr<ImageSource_Photo> photos;
  capture([&] { photos = openPhotos("photo://" + folder + "/"); });
  ASSERT_TRUE(photos);
  ASSERT_EQ(photos->files.size(), std::size(cases));
  // With pause and loop off, each grab advances one file and the set ends after five grabs.
  photos->pause = false;
  photos->loop = false;
  for (const Case& c : cases) {
    cv::Mat frame;
    capture([&] { photos->grab(frame); });
    ASSERT_EQ(frame.type(), CV_8UC3) << c.name;
    EXPECT_EQ(frame.size(), cv::Size(8, 6)) << c.name;
    // (5, 7) is the last row and column of the 8 x 6 image.
    EXPECT_EQ(frame.at<cv::Vec3b>(5, 7), c.expected) << c.name;
  }
  EXPECT_TRUE(photos->done());
}

// A list of 10,000 entries naming files with blanks and non-ASCII letters, in
// a list file whose own name has both.
TEST(UnusualImages, ListOfTenThousandEntries) {
  TempDir dir;
  const std::string names[2] = {"prise de vue 1.png", "Ansicht Größe 2 ✓.png"};
  ASSERT_TRUE(writeImage(dir.file(names[0]), 1));
  ASSERT_TRUE(writeImage(dir.file(names[1]), 2));
  constexpr int kEntries = 10000;
  std::string list;
  // The entries alternate between the two names; every line where i % 3 is 0 ends in CR LF.
  for (int i = 0; i < kEntries; ++i) list += names[i % 2] + (i % 3 ? "\n" : "\r\n");
  dir.write("liste des vues é.txt", list);

  std::shared_ptr<ImageSource_Photo> source;
  const Output o =
      capture([&] { source = openPhotos("list://" + dir.file("liste des vues é.txt")); });
  ASSERT_TRUE(source);
  ASSERT_EQ(source->files.size(), static_cast<size_t>(kEntries));
  // Entry 9999 has an odd index, so it names names[1].
  EXPECT_EQ(source->files.back(), dir.file(names[1]));
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(source->pause);  // ten or more images start playing
  // Loop is switched off, but six grabs stay far from the end of 10,000 entries.
  source->loop = false;
  std::vector<int> numbers;
  for (int i = 0; i < 6; ++i) {
    cv::Mat frame;
    source->grab(frame);
    numbers.push_back(image_input_testing::numberOf(frame));
  }
  // Consecutive grabs alternate between the two files, as the list does.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

}  // namespace
}  // namespace ImageHelper
