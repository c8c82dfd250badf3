// Which image each frame of a frame file, or each view of a map, came from:
// the file "<frame file>.images" that korvid-detect writes beside its frame
// file, and "<map>.images" beside a saved map. The frame file and the map
// state file keep their formats; this file only adds to them.
//
// One line per frame (or view), in their order:
//   image <path>            a photo
//   frame <n> <source>      frame n (from 0) of a video file, or of a camera
//                           named by its URL (camera://0)
//   -                       not known
// The path or the source is the rest of the line after one blank, as it
// stands (blanks included), except that a backslash is written "\\", a line
// feed "\n" and a carriage return "\r" (a carriage return at the end of a
// line is taken for a CR LF line end). A line that starts with '#' is a
// comment; a map's file ends in "# map fnv1a64:<checksum>", the checksum of
// the state file it was written with (as its observations file does).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "graph/cm_graph.h"

namespace cmg {

struct FrameImage {
  std::string image;  // a photo's or a video's path, or a camera's URL; empty: not known
  long frame = -1;    // the frame of a video or a camera, from 0; -1: a photo

  bool known() const { return !image.empty(); }
  // The image as one name: the path, or "<source>#<frame>" for a frame.
  std::string label() const;
};

// "<path>.images".
std::string imagesPathOf(const std::string& path);

// Removes "<path>.images" (a regular file, or a symbolic link, which goes
// itself) before a frame file without images replaces `path`: left there, it
// would name the images of the frames that stood before, and a reader whose
// frame count fits would take them. True when nothing of that kind stands
// there any more; false, with `error` saying why, otherwise.
bool removeFrameImages(const std::string& path, std::string& error);

// Writes the lines above; `mapChecksum`, when not empty, as the last line.
void writeFrameImages(std::ostream& out,
                      const std::vector<FrameImage>& images,
                      const std::string& mapChecksum = std::string());

// Reads what writeFrameImages writes. False, with `error` naming the line
// (from 1), on a line of another form. `mapChecksum` receives the checksum
// of the "# map" line, empty when there is none.
bool readFrameImages(std::istream& in,
                     std::vector<FrameImage>& images,
                     std::string& error,
                     std::string* mapChecksum = nullptr);

// The image of a view, by its name (not known when the graph has none).
FrameImage viewImage(const CMGraph& graph, const std::string& viewName);
// Records (or, for one not known, forgets) the image of a view.
void setViewImage(CMGraph& graph, const std::string& viewName, const FrameImage& image);
// The images of the graph's views, in the order of the views.
std::vector<FrameImage> viewImageList(const CMGraph& graph);
// Whether any view's image is known.
bool anyViewImage(const CMGraph& graph);

}  // namespace cmg
