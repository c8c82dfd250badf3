// How the process keeps the memory of large blocks between images.
#pragma once

namespace kheap {

// Keeps freed blocks of up to 32 MiB in the process for the next image
// instead of returning them to the system.
//
// glibc hands a block larger than its mmap threshold (at first 128 KiB,
// then the largest such block freed) straight to the system, and gives back
// the top of its heap once more than twice that threshold lies free there. A
// program that decodes and detects one image after another allocates and
// frees the same few blocks of megabytes for every image (the decoded image,
// the bordered copy that cv::findContours makes), so each image touched them
// anew: at 1920x1080 a grey image, smaller than the buffers after it, left
// the threshold too low, and the page faults took a quarter of the processor
// time. Both thresholds fixed at 32 MiB keep such blocks for reuse, at the
// cost of up to 32 MiB of free memory held. Call once, at the start of a
// program, before other threads run. Does nothing where the C library is not
// glibc.
void keepLargeBlocks();

}  // namespace kheap
