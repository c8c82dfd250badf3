// Test support: image files that a folder of photos can hold by mistake or
// damage, built byte by byte, and canvases of markers drawn by OpenCV's aruco
// module, an oracle independent of korvid's code books.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace korvid_testing {

// A PNG file of a few dozen bytes whose header (with a correct checksum)
// claims width x height pixels of 8-bit grey, followed by an empty image
// data chunk and the end chunk.
std::string pngClaiming(std::uint32_t width, std::uint32_t height);

// One marker placed in a scene: drawn upright with `side` pixels on a white
// canvas at (x, y) (the detector tests may then map the whole canvas by a
// homography). `dictionary` is one of cv::aruco's predefined dictionaries.
struct PlacedMarker {
  int dictionary;
  int id;
  int side;
  int x, y;
};

// A white 8-bit canvas with the markers drawn on it.
cv::Mat drawCanvas(int width, int height, const std::vector<PlacedMarker>& markers);

}  // namespace korvid_testing
