// TagDetector: the order of the nine stages and the timing of each, in the
// classic pipeline and the refined one. The stages themselves live in a file
// per stage group: prepare.cpp (1, 2), segments.cpp (3 to 5),
// segment_join.cpp (5b), quad_search.cpp (6, 7), quad_decode.cpp (8),
// edge_refine.cpp (8b) and dedupe.cpp (9); workspace.h holds the memory they
// keep between calls.
#include "detector/tag_detector.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "detector/detector_stages.h"
#include "detector/workspace.h"

namespace april::tag {

TagDetector::TagDetector(std::vector<TagFamilyPtr> families_) : families(std::move(families_)) {}

bool parseDetectorMode(const std::string& text, DetectorMode& mode) {
  if (text == "auto") {
    mode = DetectorMode::Auto;
  } else if (text == "fast") {
    mode = DetectorMode::Fast;
  } else if (text == "full") {
    mode = DetectorMode::Full;
  } else if (text == "classic") {
    mode = DetectorMode::Classic;
  } else {
    return false;
  }
  return true;
}

void applyDetectorMode(DetectorMode mode, TagDetector& detector) {
  detector.pipeline = mode == DetectorMode::Classic ? TagDetector::Pipeline::Classic
                                                    : TagDetector::Pipeline::Refined;
  detector.segReduce = mode == DetectorMode::Auto ? 0 : mode == DetectorMode::Full ? 1 : 2;
}

namespace {

// The stages both pipelines share once the segments are found: the links
// between segments, the loops of four, and the decode of every loop on
// `decodeImage` (width x height pixels; the pipelines decode from images of
// different types).
template <typename Image>
void decodeSegments(std::vector<EdgeSegment>& segments,
                    int width,
                    int height,
                    const Image& decodeImage,
                    const TagDetector& detector,
                    std::vector<DetectedTag>& found,
                    StageTimes& t,
                    int64_t& tick) {
  linkSegments(segments, width, height);
  t.link = elapsedMs(tick);

  std::vector<QuadCandidate> quads;
  searchQuads(segments, detector, quads);
  t.quads = static_cast<int>(quads.size());
  t.quad = elapsedMs(tick);

  for (const QuadCandidate& quad : quads) decodeQuad(quad, decodeImage, detector.families, found);
  t.decode = elapsedMs(tick);
}

}  // namespace

int TagDetector::reductionFactor(int cols, int rows) const {
  const bool small = static_cast<double>(cols) * rows <= autoFullPixels;
  const int factor = segReduce == 0 ? (small ? 1 : 2) : std::min(std::max(segReduce, 1), 16);
  return segDecimate ? std::max(factor, 2) : factor;
}

void TagDetector::processRefined(const cv::Mat& image,
                                 std::vector<DetectedTag>& detections,
                                 StageTimes& t,
                                 int64_t& tick) const {
  GreyView grey;
  if (!viewGrey(image, grey)) return;
  const int factor = reductionFactor(image.cols, image.rows);
  Workspace& ws = threadWorkspace();
  cv::Mat segImage;
  reduceImage(grey, factor, reducedBlurSigma, ws.half, segImage);
  if (static_cast<double>(segImage.cols) * segImage.rows > INT_MAX) return;
  t.prepare = elapsedMs(tick);

  std::vector<EdgeSegment> segments;
  findSegments(std::move(segImage), *this, segments, &t);
  tick = stageClock();
  joinSegments(segments);
  scaleSegments(segments, factor);
  t.segments = static_cast<int>(segments.size());
  t.segment += elapsedMs(tick);

  std::vector<DetectedTag> found;
  decodeSegments(segments, image.cols, image.rows, grey, *this, found, t, tick);

  // The loops of one outline that decode to the same tag are one tag before
  // the outline is fitted, which then happens once per tag.
  std::vector<DetectedTag> tags;
  removeDuplicates(found, tags);
  t.dedupe = elapsedMs(tick);
  for (DetectedTag& tag : tags) {
    for (const TagFamilyPtr& family : families) {
      if (family->familyName() == tag.familyName) {
        refineTag(grey, *family, tag);
        break;
      }
    }
  }
  t.refine = elapsedMs(tick);

  removeDuplicates(tags, detections);
  removeNested(detections);
  t.dedupe += elapsedMs(tick);
}

void TagDetector::process(const cv::Mat& image,
                          std::vector<DetectedTag>& detections,
                          StageTimes* times) const {
  StageTimes local;
  StageTimes& t = times ? *times : local;
  t = StageTimes();
  int64_t tick = stageClock();

  // However this call ends, the working memory of a big image goes back. The
  // refined pipeline's grows with the reduced image.
  const int factor = reductionFactor(image.cols, image.rows);
  struct ReleaseAtEnd {
    double pixels, kept;
    ~ReleaseAtEnd() { releaseLargeWorkspace(pixels, kept); }
  } releaseAtEnd{pipeline == Pipeline::Refined
                     ? static_cast<double>(image.cols / factor) * (image.rows / factor)
                     : static_cast<double>(image.cols) * image.rows,
                 keptWorkspacePixels};

  if (pipeline == Pipeline::Refined) {
    processRefined(image, detections, t, tick);
    return;
  }

  cv::Mat decodeImage;
  cv::Mat segImage;
  Workspace& ws = threadWorkspace();
  if (!prepareImagesInto(image, *this, ws.grey, ws.blurred, ws.half, decodeImage, segImage)) {
    return;
  }
  // Pixel indices of the segmentation image are ints.
  if (static_cast<double>(segImage.cols) * segImage.rows > INT_MAX) return;
  t.prepare = elapsedMs(tick);

  std::vector<EdgeSegment> segments;
  findSegments(std::move(segImage), *this, segments, &t);
  tick = stageClock();

  std::vector<DetectedTag> found;
  decodeSegments(segments, decodeImage.cols, decodeImage.rows, decodeImage, *this, found, t, tick);

  removeDuplicates(found, detections);
  removeNested(detections);
  t.dedupe = elapsedMs(tick);
}

}  // namespace april::tag
