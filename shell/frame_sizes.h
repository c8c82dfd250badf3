// The image size of every frame of a frame file, in "<frame file>.sizes"
// beside it. The frame file holds corners but not the size of the images
// they were found in, so a calibration made at another size would map them
// wrongly without a word; korvid-detect writes this file, and the batch mode
// checks each frame against the calibration's image size as the live mode
// checks its frames. The frame file keeps its format.
//
// One line per frame, in their order:
//   W H        the frame was found in an image of W x H pixels
//   -          not known
// A line that starts with '#' is a comment.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/frame_file.h"
#include "graph/frame_images.h"

struct FrameSize {
  int width = 0, height = 0;  // 0: not known
  bool known() const { return width > 0 && height > 0; }
  bool operator==(const FrameSize& other) const {
    return width == other.width && height == other.height;
  }
};

// "<path>.sizes".
std::string sizesPathOf(const std::string& path);

void writeFrameSizes(std::ostream& out, const std::vector<FrameSize>& sizes);

// False, with `error` naming the line (from 1), on a line of another form.
bool readFrameSizes(std::istream& in, std::vector<FrameSize>& sizes, std::string& error);

// The sizes of the `frames` frames of the frame file `path`: from
// "<path>.sizes" when it is there and names as many frames (otherwise a
// warning from `who` says why it is left aside), else from the headers of
// the photos that `images` names (frames of videos stay unknown). Every
// entry is unknown when neither says.
std::vector<FrameSize> frameSizesOf(const std::string& path,
                                    std::size_t frames,
                                    const std::vector<cmg::FrameImage>& images,
                                    const char* who);

// The line of a frame refused for its size, as the live mode words it:
// "frames of 640x480 pixels are refused: the camera is calibrated for
// 1280x720 (calibration_file)". Empty when the camera's size is not known
// or `size` is unknown or fits.
std::string frameSizeRefusal(const FrameSize& size, const cmg::CameraModel& camera);

// Empties every frame whose known size differs from the calibration's (the
// frame keeps its place, and so its number), prints the refusal once for
// each size with tag `who`, and returns how many frames were refused.
std::size_t refuseFramesOfOtherSize(std::vector<cmg::FrameObservations>& frames,
                                    const std::vector<FrameSize>& sizes,
                                    const cmg::CameraModel& camera,
                                    const char* who);
