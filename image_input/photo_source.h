// Sources of still pictures: the entries of a folder or a wildcard pattern
// ("photo://"), or the images named line by line in a text file ("list://").
#pragma once

#include <string>
#include <vector>

#include "image_input/image_file.h"
#include "image_input/image_source.h"

namespace ImageHelper {

// The bare names a photo spec designates, sorted by byte value, hidden names
// (a leading '.') left out:
// - an existing folder (with or without a trailing '/'): all its entries,
//   files and sub-folders alike;
// - a last path component with '*', '?' or '[...]': the entries of its parent
//   folder that match it (fnmatch, case-sensitive);
// - an existing file: its own name;
// - anything else: nothing.
// Returns false only when a folder exists but cannot be read (for example
// permission denied); a spec that matches nothing is an empty listing. Never
// runs a shell.
bool listPhotoSpec(const std::string& spec, std::vector<std::string>& names);

// The paths of the files a photo spec designates, in the order of the
// listing: the folder the pattern names (dirOf, '\\' read as '/'; a folder
// named without its trailing '/' is that folder) joined to each name of
// listPhotoSpec. False when the listing cannot be made.
bool photoSpecFiles(const std::string& spec, std::vector<std::string>& files);

// What became of reading a list file.
enum class ImageListResult {
  kRead,
  kCannotOpen,  // no such file, unreadable, or a folder
  kNotAFile,    // a pipe, a device or a socket: not read, which could block for ever
  kTooLong,     // a line longer than kMaxListLineBytes or a list longer than kMaxListBytes
};

// A list holds paths, not data: a line longer than this, or a list longer
// than kMaxListBytes, is no list of images (a device such as /dev/zero, a
// binary file named by mistake).
inline constexpr std::size_t kMaxListLineBytes = 65536;
inline constexpr std::size_t kMaxListBytes = std::size_t{256} << 20;

// The images a list file names, one path per line, in its order: empty lines
// and lines starting with '#' are skipped, CR LF is accepted; a relative path
// resolves against the list file's folder, or against the folder of the last
// absolute entry above it. `folder` receives the folder that the last entry
// resolved against.
ImageListResult readImageList(const std::string& listFile,
                              std::vector<std::string>& files,
                              std::string* folder = nullptr);

// Plays the images of a folder listing. Images are decoded as 8-bit colour,
// or grey when no one sees them (ImageDecode);
// files that cannot be decoded are reported and dropped for the rest of the
// run. Fewer than ten images start held on the first one, more start playing;
// the set loops by default.
class ImageSource_Photo : public ImageSource {
 public:
  // `spec`: a folder, a folder with a wildcard file pattern ("shots/*.png"), or
  // one file; '\' is accepted as a separator. Images of more than `maxPixels`
  // pixels are dropped like those that cannot be decoded. Throws klog::Fatal
  // when the listing cannot be made.
  explicit ImageSource_Photo(const std::string& spec,
                             double maxPixels = kDefaultMaxImagePixels,
                             ImageDecode decode = ImageDecode::kColour);
  ~ImageSource_Photo() override;

  bool done() override { return index >= static_cast<int>(files.size()); }
  // Delivers the decoded image at `index`; unless paused, decodes the next one.
  void grab(cv::Mat& frame) override;
  std::string name() override { return "ImageSource_Photo"; }
  void printInfo() override;
  bool grabbedFile(std::string& path, int& setSize) const override;
  long completedPasses() const override { return passes; }

  // Decodes the next decodable image into `cache`, wrapping to the start when
  // `loop` is set and erasing the entries that fail to decode. Moving past
  // the last file completes a pass.
  void loadNext();

  std::vector<std::string> files;  // full paths of the images still in play
  cv::Mat cache;                   // the decoded image at `index`
  int index = 0;                   // >= files.size() once the set is exhausted
  double maxImagePixels = kDefaultMaxImagePixels;
  ImageDecode decode = ImageDecode::kColour;
  // The file of the frame the last grab delivered: grab moves `index` on to
  // the next file before the frame is processed.
  std::string grabbedPath;
  long passes = 0;  // times loadNext moved past the last file

 protected:
  // For ImageSource_List, which fills `files` itself.
  ImageSource_Photo(double maxPixels, ImageDecode decode)
      : maxImagePixels(maxPixels), decode(decode) {}
  // Decodes the first image and chooses the starting pause, which ends the
  // opening (a source that throws before is closed without a word); prints
  // "[tag] warning: no image available!" when nothing can be decoded.
  void startUp(const char* tag);

 private:
  bool started = false;
};

// Plays the images named in a list file, one path per line. Empty lines and
// lines starting with '#' are skipped; relative paths resolve against the list
// file's folder, or against the folder of the last absolute entry above them.
class ImageSource_List : public ImageSource_Photo {
 public:
  static constexpr std::size_t kMaxLineBytes = kMaxListLineBytes;
  static constexpr std::size_t kMaxListBytes = ImageHelper::kMaxListBytes;

  // Throws klog::Fatal when `listFile` cannot be opened or is no list of
  // images.
  explicit ImageSource_List(const std::string& listFile,
                            double maxPixels = kDefaultMaxImagePixels,
                            ImageDecode decode = ImageDecode::kColour);

  std::string name() override { return "ImageSource_List"; }
};

}  // namespace ImageHelper
