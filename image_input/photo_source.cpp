/*
 * Turns a photo spec or a list file into the vector of paths that ImageSource_Photo plays, then
 * decodes those paths one at a time. listPhotoSpec lists bare names from the file system,
 * photoSpecFiles prefixes them with the spec's folder, and readImageList resolves list lines
 * against a folder that moves with absolute entries. Both constructors fill `files` and `dir`
 * before calling startUp, which decodes the first image. After that, grab hands out `cache` and,
 * unless paused, loadNext decodes the following file, erasing files that fail and counting a pass
 * each time it moves past the end.
 */
#include "image_input/photo_source.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/input_file.h"
#include "base/log.h"

namespace fs = std::filesystem;

namespace ImageHelper {

namespace {

const char kPhotoTag[] = "ImageSource_Photo";
const char kListTag[] = "ImageSource_List";

// Any name with a leading '.' counts as hidden, such as ".git" or ".hidden.png".
bool isHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool hasWildcard(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

// Appends the visible entries of `folder` that `accept` takes. False when the
// folder cannot be read.
template <typename Accept>
bool listFolder(const fs::path& folder, std::vector<std::string>& names, Accept accept) {
  std::error_code ec;
  // The error_code overloads make an unreadable folder return false instead of throwing; an error
  // while stepping also ends up in `ec` and makes the result false.
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isHidden(name) && accept(name)) names.push_back(name);
  }
  return !ec;
}

// Whether `path` exists as a folder or as anything else. A missing path (or a
// component that is not a folder) is no error; any other failure is.
bool probe(const fs::path& path, fs::file_status& status) {
  std::error_code ec;
  status = fs::status(path, ec);
  if (!ec) return true;
  // A missing path, a file used as a folder, or an over-long name counts as no failure, so such a
  // spec gives an empty listing rather than an error.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long;
}

}  // namespace

bool listPhotoSpec(const std::string& spec, std::vector<std::string>& names) {
  names.clear();
  // `names` was cleared above, so an empty spec returns true with no names.
  if (spec.empty()) return true;
  const fs::path path(spec);
  fs::file_status status;
  if (!probe(path, status)) return false;

  if (fs::is_directory(status)) {
    if (!listFolder(path, names, [](const std::string&) { return true; })) return false;
  } else {
    const std::string::size_type slash = spec.rfind('/');
    const std::string last = slash == std::string::npos ? spec : spec.substr(slash + 1);
    if (hasWildcard(last)) {
      const fs::path parent = slash == std::string::npos
                                  ? fs::path(".")
                                  : fs::path(slash == 0 ? "/" : spec.substr(0, slash));
      fs::file_status parentStatus;
      if (!probe(parent, parentStatus)) return false;
      // A parent that is missing or is a file matches nothing, and that is still a successful
      // empty listing.
      if (!fs::is_directory(parentStatus)) return true;
      const auto matches = [&last](const std::string& name) {
        // FNM_PERIOD means a leading '.' must be matched literally, so "*" never picks up hidden
        // names; listFolder skips them as well.
        return fnmatch(last.c_str(), name.c_str(), FNM_PERIOD) == 0;
      };
      if (!listFolder(parent, names, matches)) return false;
    } else if (fs::exists(status) && !isHidden(last)) {
      names.push_back(last);
    }
  }
  // std::sort compares by byte value, so "10.png" comes before "9.png" and "C.png" before "a.png".
  std::sort(names.begin(), names.end());
  return true;
}

bool photoSpecFiles(const std::string& spec, std::vector<std::string>& files) {
  std::string unified = spec;
  std::replace(unified.begin(), unified.end(), '\\', '/');
  std::vector<std::string> names;
  files.clear();
  // A folder named without its slash is the folder: its entries are joined
  // to it, not to its parent, where none of them could be read.
  std::error_code error;
  if (!unified.empty() && unified.back() != '/' && fs::is_directory(unified, error)) {
    unified += '/';
  }
  if (!listPhotoSpec(unified, names)) return false;
  const std::string prefix = dirOf(unified);
  for (const std::string& name : names) files.push_back(prefix + name);
  return true;
}

ImageSource_Photo::ImageSource_Photo(const std::string& spec, double maxPixels, ImageDecode decode)
    : maxImagePixels(maxPixels), decode(decode) {
  klog::info(kPhotoTag, "open images from: ", spec);
  std::string unified = spec;
  std::replace(unified.begin(), unified.end(), '\\', '/');
  std::error_code error;
  // This repeats the folder test of photoSpecFiles so the choice is logged and `dir` is set to the
  // folder itself rather than its parent.
  if (!unified.empty() && unified.back() != '/' && std::filesystem::is_directory(unified, error)) {
    klog::info(kPhotoTag, "photo://", klog::printable(unified),
               " is a folder: its images are read (photo://", klog::printable(unified),
               "/ says the same)");
    unified += '/';
  }
  dir = dirOf(unified);
  // This fails only when a folder could not be read; a spec that matches nothing goes on to
  // startUp with an empty set.
  if (!photoSpecFiles(unified, files)) {
    throw klog::fatalPlain(kPhotoTag, "exit since invalid cmd:\"", unified, "\"");
  }
  for (const std::string& file : files) klog::infoLine(file);
  startUp(kPhotoTag);
}

ImageSource_Photo::~ImageSource_Photo() {
  // A source whose opening failed was never announced as open.
  if (started) klog::info(kPhotoTag, "photo album closed.");
}

void ImageSource_Photo::startUp(const char* tag) {
  started = true;
  if (!files.empty()) {
    loop = true;
    // A set of 9 files starts held on the first image; a set of 10 or more starts playing.
    pause = files.size() < 10;
    // Starting at -1 lets loadNext's increment land on 0.
    index = -1;
    loadNext();
  }
  // Covers both an empty listing and a set whose every file failed, which loadNext has erased down
  // to nothing. Setting `index` to the size makes done() true.
  if (files.empty() || cache.empty()) {
    index = static_cast<int>(files.size());
    klog::errorPlain(tag, "warning: no image available!");
  }
}

void ImageSource_Photo::grab(cv::Mat& frame) {
  cache.copyTo(frame);
  // The path is taken before loadNext moves `index`, so it names the frame just copied; it is
  // empty once `index` is out of range.
  grabbedPath = index >= 0 && index < static_cast<int>(files.size()) ? files[index] : std::string();
  // While paused, `cache` and `index` stay put, so the same frame repeats and no pass ends.
  if (!pause) loadNext();
}

bool ImageSource_Photo::grabbedFile(std::string& path, int& setSize) const {
  if (grabbedPath.empty()) return false;
  path = grabbedPath;
  setSize = static_cast<int>(files.size());
  return true;
}

void ImageSource_Photo::loadNext() {
  // Example: files {0,1,2,3} with 3 broken, moving from 2 to 3. The decode of 3 fails and 3 is
  // erased, leaving size 3. Then index 3 reaches the size, so a pass is counted and play wraps to
  // 0.
  ++index;
  while (!files.empty()) {
    if (index >= static_cast<int>(files.size())) {
      ++passes;
      // Without `loop`, `index` stays at the size, which done() reports as the end; `passes` is
      // still counted.
      if (!loop) return;
      index = 0;
    }
    std::string problem, warning;
    cache = readImageFile(files[index], maxImagePixels, problem, warning, decode);
    if (!warning.empty()) klog::warn(kPhotoTag, files[index], ": ", warning);
    if (!cache.empty()) return;
    if (problem.empty()) {
      klog::errorPlain(kPhotoTag, "imread error @ photo\n", files[index]);
    } else {
      klog::errorPlain(kPhotoTag, "imread error @ photo\n", files[index], ": ", problem);
    }
    // Erasing shifts the next file into the same slot, so the loop retries the same `index`
    // without incrementing it.
    files.erase(files.begin() + index);
  }
}

void ImageSource_Photo::printInfo() {
  klog::info(kPhotoTag, "INFO:");
  klog::infoLine(">>> #image = ", files.size());
  klog::infoLine(">>> current image @ ", index);
}

ImageListResult readImageList(const std::string& listFile,
                              std::vector<std::string>& files,
                              std::string* folder) {
  files.clear();
  kfile::InputFile file;
  // Only kNone reads on; each other open result maps to one ImageListResult, and the fallback is
  // kCannotOpen.
  switch (file.open(listFile, kMaxListBytes)) {
    case kfile::InputProblem::kNone:
      break;
    case kfile::InputProblem::kNotRegular:
      return ImageListResult::kNotAFile;
    case kfile::InputProblem::kTooLarge:
      return ImageListResult::kTooLong;
    default:
      return ImageListResult::kCannotOpen;
  }
  std::istream& in = file.stream();
  // The mark is skipped before the first line, so that line keeps its plain name and a leading '#'
  // is still seen as a comment.
  kfile::skipByteOrderMark(in);
  std::string dir = dirOf(listFile);
  std::string entry;
  std::size_t bytes = 0;
  bool tooLong = false;
  while (readDataLine(in, entry, kMaxListLineBytes, &tooLong)) {
    // Only kept lines are counted, each with one byte for its line end; passing kMaxListBytes
    // stops the read as kTooLong.
    bytes += entry.size() + 1;
    if (bytes > kMaxListBytes) {
      tooLong = true;
      break;
    }
    // An absolute entry moves `dir`, and later relative lines resolve against it. With the list at
    // "sets/list.txt", "a.png" becomes "sets/a.png".
    if (isAbsolutePath(entry)) {
      dir = dirOf(entry);
      files.push_back(entry);
    } else {
      files.push_back(joinPath(dir, entry));
    }
  }
  if (folder) *folder = dir;
  return tooLong ? ImageListResult::kTooLong : ImageListResult::kRead;
}

ImageSource_List::ImageSource_List(const std::string& listFile,
                                   double maxPixels,
                                   ImageDecode decode)
    : ImageSource_Photo(maxPixels, decode) {
  klog::info(kListTag, "open images from: ", listFile);
  const ImageListResult result = readImageList(listFile, files, &dir);
  // Open failures throw before anything is listed; for kTooLong the entries read so far are
  // printed first and the throw comes after.
  if (result == ImageListResult::kCannotOpen) {
    throw klog::fatal(kListTag, "can't open file: ", listFile);
  }
  if (result == ImageListResult::kNotAFile) {
    throw klog::fatal(kListTag, listFile, ": not a regular file");
  }
  for (const std::string& file : files) klog::infoLine(file);
  if (result == ImageListResult::kTooLong) {
    throw klog::fatal(kListTag, listFile, " is no list of images: a line is longer than ",
                      kMaxLineBytes, " bytes or the list longer than ", kMaxListBytes, " bytes");
  }
  startUp(kListTag);
}

}  // namespace ImageHelper
