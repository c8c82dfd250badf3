/*
 * Turns each frame's or view's image into one line of the images file and back, and moves images
 * between a graph's viewImages and viewFrames maps and FrameImage values. Names are escaped on
 * writing so that a name holding a line feed still takes a single line. readFrameImages is the
 * inverse of writeFrameImages and rejects malformed lines. viewImageList lists one entry per view
 * in view order, so entry v belongs to view v when a continued map reads the file back.
 */
#include "graph/frame_images.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>

namespace cmg {

namespace {

// The backslash is doubled so the escapes stay unambiguous: a name holding x, line feed, y is
// written as the four characters x, backslash, n, y.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// On failure `out` keeps whatever was decoded so far, and callers discard it.
bool unescaped(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash as the last character escapes nothing and fails; "\t" fails in the branch below.
    if (++i == text.size()) return false;
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else if (text[i] == 'r') {
      out += '\r';
    } else {
      return false;
    }
  }
  return true;
}

const char kMapLine[] = "# map fnv1a64:";

}  // namespace

std::string FrameImage::label() const {
  // For example, walk 2.avi with frame 0 gives "walk 2.avi#0", while a photo (frame -1) gives its
  // path alone.
  return frame >= 0 ? image + "#" + std::to_string(frame) : image;
}

std::string imagesPathOf(const std::string& path) { return path + ".images"; }

bool removeFrameImages(const std::string& path, std::string& error) {
  const std::string images = imagesPathOf(path);
  struct stat st {};
  // lstat judges a link itself, not its target; nothing standing there counts as success.
  if (::lstat(images.c_str(), &st) != 0) return true;
  // Only what a run of korvid wrote there, a file or a link to one; a pipe
  // or a folder under that name is not read as images either.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return true;
  if (std::remove(images.c_str()) == 0) return true;
  error = "cannot remove images file " + images + " (" + std::strerror(errno) +
          "), which names the images of the frames it replaces";
  return false;
}

void writeFrameImages(std::ostream& out,
                      const std::vector<FrameImage>& images,
                      const std::string& mapChecksum) {
  for (const FrameImage& image : images) {
    // An unknown image's frame is not written, so the reader gives it -1.
    if (!image.known()) {
      out << "-\n";
    } else if (image.frame >= 0) {
      out << "frame " << image.frame << ' ' << escaped(image.image) << '\n';
    } else {
      out << "image " << escaped(image.image) << '\n';
    }
  }
  if (!mapChecksum.empty()) out << kMapLine << mapChecksum << '\n';
}

bool readFrameImages(std::istream& in,
                     std::vector<FrameImage>& images,
                     std::string& error,
                     std::string* mapChecksum) {
  // Both outputs are cleared first; after a failure, `images` holds the lines read before the bad
  // one.
  images.clear();
  if (mapChecksum) mapChecksum->clear();
  std::string line;
  // Every line is counted, comments included, so an error names the file's own line number.
  for (long number = 1; std::getline(in, line); ++number) {
    // A file edited on another system ends its lines in CR LF; a carriage
    // return of a name is written escaped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto bad = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (!line.empty() && line[0] == '#') {
      if (mapChecksum && line.rfind(kMapLine, 0) == 0) {
        *mapChecksum = line.substr(sizeof kMapLine - 1);
      }
      continue;
    }
    FrameImage image;
    if (line == "-") {
      images.push_back(image);
      continue;
    }
    std::string rest;
    if (line.rfind("image ", 0) == 0) {
      rest = line.substr(6);
    } else if (line.rfind("frame ", 0) == 0) {
      // Only the first blank after the number splits the line: in "frame 7 my walk.avi" the number
      // is "7" and the source is "my walk.avi".
      const std::size_t blank = line.find(' ', 6);
      if (blank == std::string::npos) return bad("a frame line without its source");
      const char* first = line.data() + 6;
      const char* last = line.data() + blank;
      const auto parsed = std::from_chars(first, last, image.frame);
      // from_chars also fails on an empty number ("frame  x") and on overflow; "-1" parses but is
      // rejected here.
      if (parsed.ec != std::errc() || parsed.ptr != last || image.frame < 0) {
        return bad("the frame number is not a whole number of 0 or more");
      }
      rest = line.substr(blank + 1);
    } else {
      return bad("expected \"image <path>\", \"frame <n> <source>\" or \"-\"");
    }
    if (!unescaped(rest, image.image)) return bad("a backslash that escapes nothing known");
    // An empty image would mean "not known", which only "-" expresses; "image " ends here.
    if (image.image.empty()) return bad("an empty path");
    images.push_back(std::move(image));
  }
  return true;
}

FrameImage viewImage(const CMGraph& graph, const std::string& viewName) {
  FrameImage image;
  const auto path = graph.viewImages.find(viewName);
  if (path == graph.viewImages.end()) return image;
  image.image = path->second;
  const auto frame = graph.viewFrames.find(viewName);
  // A viewFrames entry counts only when the view also has a viewImages entry.
  if (frame != graph.viewFrames.end()) image.frame = frame->second;
  return image;
}

void setViewImage(CMGraph& graph, const std::string& viewName, const FrameImage& image) {
  if (!image.known()) {
    graph.viewImages.erase(viewName);
    graph.viewFrames.erase(viewName);
    return;
  }
  // viewFrames holds an entry only for frame images, so recording a photo erases a frame left from
  // an earlier image.
  graph.viewImages[viewName] = image.image;
  if (image.frame >= 0) {
    graph.viewFrames[viewName] = image.frame;
  } else {
    graph.viewFrames.erase(viewName);
  }
}

std::vector<FrameImage> viewImageList(const CMGraph& graph) {
  std::vector<FrameImage> images;
  images.reserve(graph.views.size());
  // Unknown images stay in the list as placeholders so the indices keep matching the views.
  for (const GraphNode& view : graph.views) images.push_back(viewImage(graph, view.name));
  return images;
}

bool anyViewImage(const CMGraph& graph) {
  for (const GraphNode& view : graph.views) {
    // Entries under names that are not among the views are ignored.
    if (graph.viewImages.count(view.name)) return true;
  }
  return false;
}

}  // namespace cmg
