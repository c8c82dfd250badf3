// What the stage files of the detector share privately: the working memory
// that one thread's process() calls keep from frame to frame, the stage
// timer, and the preparation of the first two stages into that memory.
// Keeping the memory avoids fresh pages on every frame, whose faults would
// cost more than the work done on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "detector/cluster_merge.h"
#include "detector/tag_detector.h"

namespace april::tag {

// Processor time of the calling thread, in nanoseconds: the stage times of
// a detector that shares the machine with other work.
inline int64_t stageClock() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Milliseconds of stageClock() since tick, which moves on to now.
inline double elapsedMs(int64_t& tick) {
  const int64_t now = stageClock();
  const double ms = static_cast<double>(now - tick) * 1e-6;
  tick = now;
  return ms;
}

// Storage that keeps its memory from one call to the next; its contents are
// not kept. Large fresh blocks come from the kernel as untouched pages, and
// the faults of filling them cost more than the work done on them.
template <typename T>
class Buffer {
 public:
  // Room for at least n elements, contents unspecified. Grows with some
  // room to spare, so that frames of slowly rising detail do not reallocate
  // (and fault in fresh pages) one after another.
  T* get(size_t n) {
    if (n > capacity_) {
      const size_t grown = n + n / 8;
      data_.reset();
      // An allocation that fails leaves an empty buffer, not a capacity that
      // the next, smaller image would take for granted.
      capacity_ = 0;
      data_.reset(new T[grown]);
      capacity_ = grown;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

// A cluster member's pixel, magnitude and direction, side by side so that the
// fitting reads every cluster in one sweep.
struct Member {
  int x, y;
  float weight;  // squared gradient magnitude
  float dir;
};

// The working memory of one thread's process() calls.
struct Workspace {
  cv::Mat grey, blurred, half;  // stages 1 and 2
  Buffer<int> pixelOf;          // pixel index of each node
  Buffer<float> magOf;          // squared gradient magnitude of each node
  Buffer<float> dirOf;          // gradient direction of each node
  Buffer<int> rowStart;         // first node of each row
  Buffer<float> rowMag;         // squared gradient magnitudes of one row
  Buffer<int> rowMap;           // node of each pixel of one row, or -1
  Buffer<Node> nodes;
  Buffer<Span> spans;  // spans of the merged sets, at their roots
  Buffer<uint16_t> costs;
  Buffer<int> scratch;
  Buffer<uint32_t> columnSum;  // refined stage 2: one row of block sums
  Buffer<Member> members;
  std::vector<size_t> counts;
  std::vector<size_t> offsets;
  // The contour pipeline: the grey channel of a colour image, the dark
  // pixels, the extremes and thresholds of the tiles, and the outlines.
  cv::Mat plain, binary;
  Buffer<uint8_t> tileLow, tileHigh, columnLow, columnHigh, tileLevel;
  Buffer<uint32_t> textureCount;  // changes between neighbours, per block of a row of blocks
  Buffer<uint8_t> textureBlock;   // whether each block is texture
  std::vector<std::vector<cv::Point>> contours;
  std::vector<int> vertices;  // of one outline's polygon
};

// The calling thread's workspace.
Workspace& threadWorkspace();

// Hands the thread's workspace memory back after an image of more than
// `keptPixels` pixels, so that one big photo does not pin its memory for the
// thread's lifetime.
void releaseLargeWorkspace(double pixels, double keptPixels);

// Stages 1 and 2 into the given storage (prepare.cpp): grey, blurred and half
// keep their memory when they already have the size, and decodeImage and
// segImage end up as handles on them. prepareImages is the same with storage
// of its own.
bool prepareImagesInto(const cv::Mat& image,
                       const TagDetector& params,
                       cv::Mat& grey,
                       cv::Mat& blurred,
                       cv::Mat& half,
                       cv::Mat& decodeImage,
                       cv::Mat& segImage);

}  // namespace april::tag
