// TagDetector: the order of the nine stages and the timing of each, in the
// classic pipeline and the refined one. The stages themselves live in a file
// per stage group: prepare.cpp (1, 2), segments.cpp (3 to 5),
// segment_join.cpp (5b), quad_search.cpp (6, 7), contour_search.cpp (the
// contour pipeline's candidates, in place of 3 to 7), quad_decode.cpp (8),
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
  } else if (text == "contour") {
    mode = DetectorMode::Contour;
  } else {
    return false;
  }
  return true;
}

void applyDetectorMode(DetectorMode mode, TagDetector& detector) {
  detector.pipeline = mode == DetectorMode::Classic ? TagDetector::Pipeline::Classic
                                                    : TagDetector::Pipeline::Refined;
  detector.segReduce = mode == DetectorMode::Auto                                    ? 0
                       : mode == DetectorMode::Full || mode == DetectorMode::Contour ? 1
                                                                                     : 2;
  detector.focusSmallTags = mode == DetectorMode::Focus;
  detector.contourQuads = mode == DetectorMode::Contour;
}

namespace {

// The stages both pipelines share once the segments are found: the links
// between segments, the loops of four, and the decode of every loop on
// `decodeImage` (width x height pixels; the pipelines decode from images of
// different types).
// Where the configured families read none of the candidates, their reads
// with the probe's families.
template <typename Image>
void probeQuads(const std::vector<QuadCandidate>& quads,
                const Image& decodeImage,
                const TagDetector& detector,
                const std::vector<DetectedTag>& found,
                std::vector<DetectedTag>* probed) {
  if (probed == nullptr || !found.empty() || detector.probeFamilies.empty()) return;
  std::vector<DetectedTag> reads;
  for (const QuadCandidate& quad : quads)
    decodeQuad(quad, decodeImage, detector.probeFamilies, reads);
  removeDuplicates(reads, *probed);
}

template <typename Image>
void decodeSegments(std::vector<EdgeSegment>& segments,
                    int width,
                    int height,
                    const Image& decodeImage,
                    const TagDetector& detector,
                    std::vector<DetectedTag>& found,
                    StageTimes& t,
                    int64_t& tick,
                    std::vector<DetectedTag>* probed) {
  linkSegments(segments, width, height);
  t.link = elapsedMs(tick);

  std::vector<QuadCandidate> quads;
  searchQuads(segments, detector, quads);
  t.quads = static_cast<int>(quads.size());
  t.quad = elapsedMs(tick);

  for (const QuadCandidate& quad : quads) decodeQuad(quad, decodeImage, detector.families, found);
  probeQuads(quads, decodeImage, detector, found, probed);
  t.decode = elapsedMs(tick);
}

}  // namespace

int TagDetector::reductionFactor(int cols, int rows) const {
  const bool small = static_cast<double>(cols) * rows <= autoFullPixels;
  const int factor = segReduce == 0 ? (small ? 1 : 2) : std::min(std::max(segReduce, 1), 16);
  return segDecimate ? std::max(factor, 2) : factor;
}

void TagDetector::processRefined(const cv::Mat& image,
                                 int factor,
                                 std::vector<DetectedTag>& detections,
                                 StageTimes& t,
                                 int64_t& tick,
                                 std::vector<EdgeSegment>* segmentsOut,
                                 std::vector<DetectedTag>* probed) const {
  GreyView grey;
  if (!viewGrey(image, grey)) return;
  std::vector<DetectedTag> found;
  // segDecimate asks for segments at half resolution, as in Fast.
  const bool contour = contourQuads && !segDecimate;
  if (contour) {
    if (static_cast<double>(image.cols) * image.rows > INT_MAX) return;
    std::vector<QuadCandidate> quads;
    findContourQuads(grey, *this, quads, &t);
    tick = stageClock();
    for (const QuadCandidate& quad : quads) decodeQuad(quad, grey, families, found);
    probeQuads(quads, grey, *this, found, probed);
    t.decode = elapsedMs(tick);
  } else {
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

    decodeSegments(segments, image.cols, image.rows, grey, *this, found, t, tick, probed);
    if (segmentsOut) *segmentsOut = std::move(segments);
  }

  // The loops of one outline that decode to the same tag are one tag before
  // the outline is fitted, which then happens once per tag.
  std::vector<DetectedTag> tags;
  removeDuplicates(found, tags);
  t.dedupe = elapsedMs(tick);
  size_t kept = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    DetectedTag& tag = tags[i];
    bool fitted = false;
    for (const TagFamilyPtr& family : families) {
      if (family->familyName() == tag.familyName) {
        double settle = 0;
        fitted = refineTag(grey, *family, tag, &settle);
        fitted = fitted && settle <= contourMaxSettle;
        break;
      }
    }
    // A contour's corners are good to a pixel or so where its outline runs,
    // and worse where it left the tag: without a fit that settles on the
    // tag's own edges they are not kept.
    if (!fitted && contour) continue;
    if (kept != i) tags[kept] = std::move(tag);
    ++kept;
  }
  tags.resize(kept);
  t.refine = elapsedMs(tick);

  removeDuplicates(tags, detections);
  removeNested(detections);
  t.dedupe += elapsedMs(tick);
}

void TagDetector::processArea(const cv::Mat& image,
                              const cv::Rect& area,
                              int factor,
                              std::vector<DetectedTag>& detections) const {
  if (pipeline != Pipeline::Refined) return;
  const cv::Rect part = area & cv::Rect(0, 0, image.cols, image.rows);
  if (part.width < 16 || part.height < 16) return;
  std::vector<DetectedTag> inArea;
  StageTimes ignored;
  int64_t tick = stageClock();
  processRefined(image(part), std::min(std::max(factor, 1), 16), inArea, ignored, tick);
  const cv::Matx33d shift(1, 0, part.x, 0, 1, part.y, 0, 0, 1);
  for (DetectedTag& tag : inArea) {
    bool cut = false;
    for (cv::Point2d& c : tag.corners) {
      cut = cut || (part.x > 0 && c.x < 1) || (part.y > 0 && c.y < 1) ||
            (part.br().x < image.cols && c.x > part.width - 2) ||
            (part.br().y < image.rows && c.y > part.height - 2);
      c += cv::Point2d(part.x, part.y);
    }
    if (cut) continue;
    tag.center += cv::Point2d(part.x, part.y);
    tag.homography = shift * tag.homography;
    detections.push_back(std::move(tag));
  }
}

void TagDetector::focusOnSmallTags(const cv::Mat& image,
                                   const std::vector<EdgeSegment>& segments,
                                   std::vector<DetectedTag>& detections) const {
  // Cells of the image that hold the middle of a short edge outside every
  // decoded tag; each group of marked cells is searched at full resolution
  // with a margin that holds a small tag whose edge it is.
  constexpr int kCell = 16;
  const int gridCols = (image.cols + kCell - 1) / kCell;
  const int gridRows = (image.rows + kCell - 1) / kCell;
  std::vector<uint8_t> marked(static_cast<size_t>(gridCols) * gridRows, 0);
  bool any = false;
  for (const EdgeSegment& s : segments) {
    if (s.length > focusLongestSegment || s.length < focusShortestSegment) continue;
    const cv::Point2d mid((s.x0 + s.x1) / 2, (s.y0 + s.y1) / 2);
    bool explained = false;
    for (const DetectedTag& tag : detections) {
      double left = tag.corners[0].x, right = left, top = tag.corners[0].y, bottom = top;
      for (const cv::Point2d& c : tag.corners) {
        left = std::min(left, c.x);
        right = std::max(right, c.x);
        top = std::min(top, c.y);
        bottom = std::max(bottom, c.y);
      }
      if (mid.x > left - 3 && mid.x < right + 3 && mid.y > top - 3 && mid.y < bottom + 3) {
        explained = true;
        break;
      }
    }
    if (explained) continue;
    const int cx = std::min(std::max(static_cast<int>(mid.x) / kCell, 0), gridCols - 1);
    const int cy = std::min(std::max(static_cast<int>(mid.y) / kCell, 0), gridRows - 1);
    uint8_t& count = marked[static_cast<size_t>(cy) * gridCols + cx];
    if (count < 255) ++count;
  }
  // A small tag shows its four sides and some of its cells' edges, in the
  // cells round one; fewer short edges there are clutter.
  std::vector<uint8_t> counts = marked;
  for (int cy = 0; cy < gridRows; ++cy) {
    for (int cx = 0; cx < gridCols; ++cx) {
      int around = 0;
      for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, gridRows - 1); ++y) {
        for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, gridCols - 1); ++x) {
          around += counts[static_cast<size_t>(y) * gridCols + x];
        }
      }
      uint8_t& cell = marked[static_cast<size_t>(cy) * gridCols + cx];
      cell = cell > 0 && around >= focusEdgesPerCell ? 1 : 0;
      any = any || cell;
    }
  }
  if (!any) return;
  // Runs of marked cells along each row of cells, grown to rectangles over
  // the rows below while the same run is marked there.
  constexpr int kMargin = 16;
  const cv::Rect bounds(0, 0, image.cols, image.rows);
  std::vector<cv::Rect> areas;
  for (int cy = 0; cy < gridRows; ++cy) {
    for (int cx = 0; cx < gridCols; ++cx) {
      if (!marked[static_cast<size_t>(cy) * gridCols + cx]) continue;
      int cx1 = cx;
      while (cx1 + 1 < gridCols && marked[static_cast<size_t>(cy) * gridCols + cx1 + 1]) ++cx1;
      int cy1 = cy;
      for (;;) {
        if (cy1 + 1 >= gridRows) break;
        bool all = true;
        for (int x = cx; x <= cx1 && all; ++x)
          all = marked[static_cast<size_t>(cy1 + 1) * gridCols + x];
        if (!all) break;
        ++cy1;
      }
      for (int y = cy; y <= cy1; ++y) {
        for (int x = cx; x <= cx1; ++x) marked[static_cast<size_t>(y) * gridCols + x] = 0;
      }
      const cv::Rect area =
          cv::Rect(cx * kCell - kMargin, cy * kCell - kMargin, (cx1 - cx + 1) * kCell + 2 * kMargin,
                   (cy1 - cy + 1) * kCell + 2 * kMargin) &
          bounds;
      if (area.width >= 16 && area.height >= 16) areas.push_back(area);
    }
  }
  // The margins of neighbouring rectangles overlap: two whose bounding box
  // holds no more pixels than both together are searched as that box, so
  // that no pixel is searched twice for nothing.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < areas.size(); ++i) {
      for (size_t j = i + 1; j < areas.size(); ++j) {
        const cv::Rect both = areas[i] | areas[j];
        if ((areas[i] & areas[j]).empty() || both.area() > areas[i].area() + areas[j].area()) {
          continue;
        }
        areas[i] = both;
        areas[j] = areas.back();
        areas.pop_back();
        merged = true;
        --j;
      }
    }
  }
  std::vector<DetectedTag> found;
  for (const cv::Rect& area : areas) processArea(image, area, 1, found);
  if (found.empty()) return;
  removeDuplicates(found, detections);
  removeNested(detections);
}

void TagDetector::process(const cv::Mat& image,
                          std::vector<DetectedTag>& detections,
                          StageTimes* times,
                          std::vector<DetectedTag>* probed) const {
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
    if (!focusSmallTags || contourQuads || factor < 2) {
      processRefined(image, factor, detections, t, tick, nullptr, probed);
      return;
    }
    std::vector<EdgeSegment> segments;
    processRefined(image, factor, detections, t, tick, &segments, probed);
    tick = stageClock();
    focusOnSmallTags(image, segments, detections);
    t.focus = elapsedMs(tick);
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
  decodeSegments(segments, decodeImage.cols, decodeImage.rows, decodeImage, *this, found, t, tick,
                 probed);

  removeDuplicates(found, detections);
  removeNested(detections);
  t.dedupe = elapsedMs(tick);
}

}  // namespace april::tag
