// The AprilTag detector: turns one camera image into a list of decoded tags.
//
// process() runs nine stages: grey conversion; smoothing into a decode image
// and a segmentation image (optionally at half resolution); gradients of the
// segmentation image; a graph of edges between neighbouring pixels of similar
// gradient direction, merged into clusters; a line segment fitted to each
// cluster; linking of segments whose end meets another's start with a turn in
// the required sense; the search for closed loops of four segments; sampling
// and decoding of each loop against the families; removal of duplicates.
// The refined pipeline segments a reduced image, joins the pieces of broken
// edges after stage 5 and fits the outline of every decoded tag on the
// full-resolution image after stage 8; with contourQuads it takes its
// candidates from the outlines of the dark regions of the image thresholded
// per tile instead of stages 2 to 7.
// The stages themselves are declared in detector/detector_stages.h.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detector/detected_tag.h"
#include "detector/tag_family.h"

namespace april::tag {

struct EdgeSegment;

// Processor time of the calling thread in each stage of one process() call,
// in milliseconds.
struct StageTimes {
  double prepare = 0;   // grey conversion and smoothing (stages 1, 2)
  double gradient = 0;  // stage 3
  double cluster = 0;   // edge graph, sort, merge and clusters (stage 4)
  double segment = 0;   // segment fitting (stage 5), and joining (refined)
  double link = 0;      // stage 6
  double quad = 0;      // loop search (stage 7)
  double decode = 0;    // homography, sampling and decoding (stage 8)
  double refine = 0;    // the refined pipeline's fit of each tag's outline
  double dedupe = 0;    // stage 9
  double focus = 0;     // the full-resolution search of small tags (Focus mode)
  int clusters = 0;
  int segments = 0;
  int quads = 0;
};

class TagDetector {
 public:
  // The stages after the first. Classic: those of earlier versions, which
  // segment the smoothed full-resolution image (half with segDecimate) and
  // put the corners where the fitted segments meet. Refined: segments the
  // image reduced by segReduce (by at least 2 with segDecimate), joins
  // the pieces of an edge that the clustering broke up, and fits the four
  // edges of every decoded tag on the full-resolution image, whose corners
  // are where those lines meet. Its recall does not fall with the size of
  // the image, and its corners hardly depend on segReduce.
  enum class Pipeline { Classic, Refined };

  // Copies the handles; the families are tried on every quadrilateral in
  // list order: in the classic pipeline the first that accepts wins, in the
  // refined one the best read stays (see decodeQuad in detector_stages.h).
  explicit TagDetector(std::vector<TagFamilyPtr> families_);

  std::vector<TagFamilyPtr> families;
  // Families to read the candidates with where `families` read none of an
  // image's (see process); empty: none.
  std::vector<TagFamilyPtr> probeFamilies;
  double blurSigma = 0;       // classic: Gaussian sigma of the decode image; <= 0: none
  double segBlurSigma = 0.8;  // classic: Gaussian sigma of the segmentation image; <= 0: none
  bool segDecimate = false;   // segment at half resolution (or less)
  double minGradMag = 0.004;  // smallest squared gradient magnitude of an edge pixel
  double maxEdgeAngle = 0.5235987755982988;  // largest direction difference of an edge
  double angleMergeSlack = 100;              // numerator of the direction-span tolerance
  double magMergeSlack = 1200;               // numerator of the magnitude-span tolerance
  double minSegLength = 4;                   // shortest segment, segmentation pixels
  double minClusterSize = 4;                 // fewest pixels of a cluster that is fitted
  double minQuadSide = 6;                    // shortest side or diagonal, pixels
  double maxQuadAspect = 32;                 // largest longest/shortest side ratio
  int edgeCostScale = 100;                   // scale of the integer edge cost (< 65535)
  // Images up to this many pixels leave their working memory to the
  // thread's next call, a larger one hands it back. A caller that goes
  // through a set of large photos keeps it: allocating and touching the
  // memory again for every photo costs a third of the time at 12 megapixels.
  double keptWorkspacePixels = 1 << 23;
  Pipeline pipeline = Pipeline::Classic;
  // Refined: pixels per side of a segmentation pixel (1 to 16); 0: 1 for
  // images of at most autoFullPixels pixels, 2 for bigger ones.
  int segReduce = 2;
  double autoFullPixels = 1e6;
  double reducedBlurSigma = 0.8;  // Refined: Gaussian sigma of the reduced image, its pixels
  // Refined with a reduction: also searches at full resolution, but only
  // where the reduced image holds several short edges that no decoded tag
  // explains, as a tag too small for the reduced image shows.
  bool focusSmallTags = false;
  double focusShortestSegment = 2;  // full-resolution pixels
  double focusLongestSegment = 36;  // longer edges are no small tag's
  int focusEdgesPerCell = 2;        // short edges in a cell of 16 x 16 pixels and its neighbours
  // Refined: candidates from the outlines of the dark regions of the
  // full-resolution image thresholded per tile (see findContourQuads) in
  // place of the segments (unless segDecimate asks for segments at half
  // resolution); segReduce and focusSmallTags are then unused, and a tag
  // whose outline fit fails or does not settle is dropped.
  bool contourQuads = false;
  int contourTile = 4;                // pixels per side of a threshold tile
  double contourMinContrast = 0.1;    // least level span round a tile that is thresholded
  double contourMinSquareness = 0.3;  // least area over that of a square of the same perimeter
  double contourMaxSpread = 1.0;      // farthest pixel off a side's line, plus 5 % of its length
  bool contourPartialQuads = true;    // also quads of outlines that follow three corners of one
  double contourMaxSettle = 3.0;      // farthest a corner may move in the outline's second fit
  bool contourFillFlat = true;        // tiles of too little contrast take a neighbour's threshold
  // Share of neighbouring pixels of a block of 16 x 16 that differ in the
  // thresholded image at and above which the block is texture and left out
  // (above 1: none is): noise and checkerboards of 1 or 2 pixel cells differ
  // half the time or more, a tag's cells of 1.5 pixels a third of the time.
  double contourMaxTexture = 0.45;

  // Detects the tags of image (8-bit, 1 to 4 channels; the green channel of a
  // colour image) and appends them to detections, dropping a new detection
  // that overlaps an entry of the same family and id (the better of the two
  // stays, in the place of the first). Every appended record is accepted.
  // Keeps no state between calls. Images of other depths yield nothing. When
  // times is given, it receives the time of each stage. When `probed` is
  // given and no candidate of the image reads as a tag of `families`, it
  // receives the reads of the same candidates with probeFamilies (unrefined,
  // one per tag): what a wrong family setting hides, without a second
  // search of the image.
  void process(const cv::Mat& image,
               std::vector<DetectedTag>& detections,
               StageTimes* times = nullptr,
               std::vector<DetectedTag>* probed = nullptr) const;

  // The refined pipeline on the part `area` of image alone (clipped to the
  // image), with segments of that part reduced by `factor` (1 to 16), outlines
  // fitted on the image itself: appends the tags found, in image pixels,
  // without removing duplicates. A tag whose corners come within a pixel of
  // an edge of the area that is not the image's is left out: the image holds
  // more of it. The classic pipeline appends nothing.
  void processArea(const cv::Mat& image,
                   const cv::Rect& area,
                   int factor,
                   std::vector<DetectedTag>& detections) const;

  // Full-resolution pixels per side of a pixel of the refined pipeline's
  // segmentation image, for an image of cols x rows.
  int reductionFactor(int cols, int rows) const;

 private:
  // Appends the tags found with segments of the image reduced by factor;
  // segments, when given, receives those segments in image pixels.
  void processRefined(const cv::Mat& image,
                      int factor,
                      std::vector<DetectedTag>& detections,
                      StageTimes& times,
                      int64_t& tick,
                      std::vector<EdgeSegment>* segments = nullptr,
                      std::vector<DetectedTag>* probed = nullptr) const;
  // The full-resolution search of focusSmallTags around the short segments
  // that no tag of detections explains.
  void focusOnSmallTags(const cv::Mat& image,
                        const std::vector<EdgeSegment>& segments,
                        std::vector<DetectedTag>& detections) const;
};

// The detectors of the configuration key detector_mode and of korvid-detect:
// Contour, the refined pipeline with the outlines of the dark regions of the
// locally thresholded image as candidates (no segments);
// Focus, the refined pipeline on the image reduced by 2 and at full
// resolution where short edges that no decoded tag explains gather;
// Fast, the refined pipeline on the image reduced by 2; Full, the refined
// pipeline at full resolution (slower; finds tags half as small); Auto, Full
// for images of up to a megapixel, where small tags are common and the
// full resolution is quick, and Fast for bigger ones; Classic, the detector
// of earlier versions.
enum class DetectorMode { Auto, Fast, Full, Classic, Focus, Contour };

// "auto", "fast", "full", "classic" or "contour" (Focus has no name yet: an
// experiment of the benchmark); false for any other text, leaving
// mode alone.
bool parseDetectorMode(const std::string& text, DetectorMode& mode);

// Sets the pipeline and segReduce of detector for mode.
void applyDetectorMode(DetectorMode mode, TagDetector& detector);

// True when the centres of a and b are closer than 1/16 of the summed
// perimeters of their corner quadrilaterals.
bool overlapsTooMuch(const DetectedTag& a, const DetectedTag& b);

// The homography of one quadrilateral from point correspondences, by the
// direct linear transform on normalised points.
struct QuadHomography {
  double normal[9][9] = {};  // the 9 x 9 normal matrix of the last compute()
  cv::Matx33d H = cv::Matx33d::zeros();
  bool computed = false;
  std::vector<cv::Vec4d> correspondences;  // tag X, tag Y, image x, image y
  double tagSumX = 0, tagSumY = 0, tagSumXX = 0, tagSumYY = 0;
  double imageSumX = 0, imageSumY = 0, imageSumXX = 0, imageSumYY = 0;
  int count = 0;

  void addCorrespondence(double X, double Y, double x, double y);
  // Solves H (tag to image) when not yet computed: the right singular vector
  // of the smallest singular value of the normal matrix (cv::SVD::solveZ).
  void compute();
  // The image point of tag point (X, Y); computes H first if needed.
  cv::Point2d project(double X, double Y);
};

// A grey level that varies bilinearly over the unit square of a tag, fitted by
// least squares: X0*x + X1*y + X2*x*y + X3.
struct IntensityModel {
  double A[4][4] = {};  // normal matrix, upper triangle accumulated
  double b[4] = {};
  double X[4] = {};
  bool computed = false;
  int count = 0;

  void addObservation(double x, double y, double g);
  // Fewer than 6 observations or a singular system give the flat model of
  // the mean grey level.
  void compute();
  double interpolate(double x, double y);
};

}  // namespace april::tag
