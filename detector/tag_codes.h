// The published AprilTag code books, generated into tag_codes.cpp by
// tools/gen_code_books.py. The id of a code is its index.
#pragma once

#include <cstdint>

namespace april::tag {

extern const uint64_t kTag16h5Codes[30];
extern const uint64_t kTag25h7Codes[242];
extern const uint64_t kTag25h9Codes[35];
extern const uint64_t kTag36h9Codes[5329];
extern const uint64_t kTag36h11Codes[587];

}  // namespace april::tag
