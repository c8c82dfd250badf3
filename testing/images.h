// Test support: image files that a folder of photos can hold by mistake or
// damage, built byte by byte.
#pragma once

#include <cstdint>
#include <string>

namespace korvid_testing {

// A PNG file of a few dozen bytes whose header (with a correct checksum)
// claims width x height pixels of 8-bit grey, followed by an empty image
// data chunk and the end chunk.
std::string pngClaiming(std::uint32_t width, std::uint32_t height);

}  // namespace korvid_testing
