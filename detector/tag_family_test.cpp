/*
 * Tests the family code books, decoding, rotation, distance, factory and naming. A parameterised
 * suite checks each family against a table of sizes and first codes. It also checks the minimum
 * distance over rotations, exact, turned and damaged decodes, and agreement of decode with
 * decodeExhaustive on random input. A second suite draws OpenCV AprilTag markers, reads their
 * cells back and requires one grid symmetry to map every id onto the code book. The remaining
 * tests cover factory selection strings and logging, quarter turns, nibble counting, marker names
 * and unknown ids.
 */
#include "detector/tag_family.h"

#include <gtest/gtest.h>

#include <opencv2/aruco.hpp>
#include <random>
#include <sstream>

#include "base/log.h"
#include "testing/decode_reference.h"

namespace april::tag {
namespace {

using korvid_testing::decodeExhaustive;

// One row per family, holding the values the tests expect for name, grid side, name distance, code
// book size and codes[0].
struct FamilyRow {
  int familyId;
  const char* name;
  int gridSize;
  int minHamming;
  size_t count;
  uint64_t firstCode;
};

const FamilyRow kFamilies[] = {
    {0, "Tag16h5", 4, 5, 30, 8987ull},           {1, "Tag25h7", 5, 7, 242, 4945677ull},
    {2, "Tag25h9", 5, 9, 35, 22399985ull},       {3, "Tag36h9", 6, 9, 5329, 5128756954ull},
    {4, "Tag36h11", 6, 11, 587, 57401312644ull},
};

class FamilyTest : public ::testing::TestWithParam<FamilyRow> {
 protected:
  void SetUp() override {
    family = makeFamily(GetParam().familyId);
    // An ASSERT failure in SetUp skips the test body, so the tests may dereference family without
    // checking it.
    ASSERT_TRUE(family);
  }
  TagFamilyPtr family;
};

TEST_P(FamilyTest, HasThePublishedGeometryAndFirstCode) {
  const FamilyRow& row = GetParam();
  EXPECT_EQ(family->familyName(), row.name);
  EXPECT_EQ(family->gridSize, row.gridSize);
  EXPECT_EQ(family->bitCount, row.gridSize * row.gridSize);
  EXPECT_EQ(family->borderWidth, 1);
  EXPECT_EQ(family->maxErrorBits, 1);
  ASSERT_EQ(family->codes.size(), row.count);
  EXPECT_EQ(family->codes[0], row.firstCode);
  // No entry may carry bits at or above bitCount, since decode compares all 64 bits.
  for (uint64_t c : family->codes) EXPECT_EQ(c >> family->bitCount, 0u);
}

// The name's h is the smallest distance between any two entries in any
// rotation, and between an entry and its own turns, so no entry reads as
// another or as itself turned.
TEST_P(FamilyTest, MinimumDistanceOverPairsAndRotationsIsTheNamedOne) {
  const int d = family->gridSize;
  const std::vector<uint64_t>& codes = family->codes;
  // 64 is the largest possible distance, so any pair or turn lowers it.
  int smallest = 64;
  for (size_t i = 0; i < codes.size(); ++i) {
    uint64_t turned = codes[i];
    for (int r = 0; r < 4; ++r) {
      // For r > 0, turned is entry i turned r quarters, and its distance to the unturned entry is
      // the self-rotation distance.
      if (r > 0) smallest = std::min(smallest, hammingDistance(turned, codes[i]));
      // Only j > i is needed: turning both codes of a pair equally keeps their distance, so the
      // four turns of i against unturned j cover every relative turn.
      for (size_t j = i + 1; j < codes.size(); ++j) {
        smallest = std::min(smallest, __builtin_popcountll(turned ^ codes[j]));
      }
      turned = TagFamily::rotateCode90(turned, d);
    }
  }
  EXPECT_EQ(smallest, GetParam().minHamming);
}

TEST_P(FamilyTest, DecodesExactTurnedAndDamagedCodes) {
  const int d = family->gridSize;
  std::mt19937 rng(7);
  // Samples about 40 entries per family; for the 5329 entries of Tag36h9 the step is 134.
  for (size_t k = 0; k < family->codes.size(); k += 1 + family->codes.size() / 40) {
    const uint64_t code = family->codes[k];
    uint64_t observed = code;
    // The code seen after the tag turned by r quarters decodes with rotation r.
    for (int r = 0; r < 4; ++r) {
      DetectedTag det;
      family->decode(observed, det);
      EXPECT_EQ(det.id, static_cast<int>(k));
      EXPECT_EQ(det.hammingDist, 0);
      EXPECT_EQ(det.rotation, r);
      EXPECT_TRUE(det.accepted);
      EXPECT_EQ(det.observedCode, observed);
      EXPECT_EQ(det.matchedCode, code);
      observed = TagFamily::rotateCode90(observed, d);
      // Three quarter turns make one turn back. On pass r, observed is therefore the code turned
      // back r quarters, and decode's own r turns restore it.
      observed = TagFamily::rotateCode90(observed, d);
      observed = TagFamily::rotateCode90(observed, d);
    }
    const int bit1 = rng() % family->bitCount;
    int bit2 = rng() % family->bitCount;
    // Forces two distinct bits, so the second flip cannot undo the first.
    if (bit2 == bit1) bit2 = (bit1 + 1) % family->bitCount;
    DetectedTag one;
    family->decode(code ^ (1ull << bit1), one);
    // A single flip stays nearest to entry k: entries lie at least 5 apart in every rotation, so
    // every other entry is 4 or more away.
    EXPECT_EQ(one.id, static_cast<int>(k));
    EXPECT_EQ(one.hammingDist, 1);
    EXPECT_TRUE(one.accepted);
    DetectedTag two;
    family->decode(code ^ (1ull << bit1) ^ (1ull << bit2), two);
    // The distance of 2 from entry k already exceeds maxErrorBits of 1.
    EXPECT_FALSE(two.accepted);
    EXPECT_GE(two.hammingDist, 2);
  }
}

// The fast scan must agree with the plain one everywhere, ties included:
// random codes, codes near an entry, and codes far from everything.
TEST_P(FamilyTest, DecodeMatchesTheExhaustiveScan) {
  std::mt19937_64 rng(11);
  // bitCount is at most 36 here, so the shift stays below 64.
  const uint64_t mask = (1ull << family->bitCount) - 1;
  for (int n = 0; n < 3000; ++n) {
    // Every third case keeps this masked random code; the other two cases overwrite it.
    uint64_t code = rng() & mask;
    if (n % 3 == 1) {
      code = family->codes[rng() % family->codes.size()];
      // Makes zero to four flips. A bit flipped twice cancels, so the distance may be below the
      // flip count.
      for (int flips = static_cast<int>(rng() % 5); flips > 0; --flips) {
        code ^= 1ull << (rng() % family->bitCount);
      }
    }
    if (n % 3 == 2) code = rng();  // bits above bitCount count as errors too
    DetectedTag fast;
    DetectedTag plain;
    family->decode(code, fast);
    decodeExhaustive(*family, code, plain);
    // The streamed code names the failing input, and ASSERT stops at the first mismatch.
    ASSERT_EQ(fast.id, plain.id) << code;
    ASSERT_EQ(fast.hammingDist, plain.hammingDist) << code;
    ASSERT_EQ(fast.rotation, plain.rotation) << code;
    ASSERT_EQ(fast.accepted, plain.accepted) << code;
    ASSERT_EQ(fast.matchedCode, plain.matchedCode) << code;
    ASSERT_EQ(fast.observedCode, plain.observedCode) << code;
  }
}

// The name lambda labels each instance with the family name instead of an index.
INSTANTIATE_TEST_SUITE_P(AllFamilies,
                         FamilyTest,
                         ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads the data cells of a marker drawn by OpenCV: cell (row, col) from the
// top left, 1 for white.
std::vector<int> drawnCells(int dictionary, int id, int d) {
  // With cells of 10 pixels and a one-cell border, the image is a (d+2)*10 pixel square. Sampling
  // the centre of cell (r+1, c+1) keeps clear of cell edges.
  const int cell = 10;
  cv::Mat img;
  cv::aruco::drawMarker(cv::aruco::getPredefinedDictionary(dictionary), id, (d + 2) * cell, img, 1);
  std::vector<int> cells(d * d);
  for (int r = 0; r < d; ++r) {
    for (int c = 0; c < d; ++c) {
      // at takes the pixel row first, then the column; a value above 128 counts as white.
      cells[r * d + c] =
          img.at<uint8_t>((r + 1) * cell + cell / 2, (c + 1) * cell + cell / 2) > 128;
    }
  }
  return cells;
}

// Drawn cell (r, c) under one of the eight symmetries of the square, as the
// bit index r' * d + c' it lands on.
int symmetricIndex(int symmetry, int r, int c, int d) {
  // Bit 4 transposes, bit 1 flips rows and bit 2 flips columns, applied in that order; the eight
  // values give the eight symmetries of the square.
  if (symmetry & 4) std::swap(r, c);
  if (symmetry & 1) r = d - 1 - r;
  if (symmetry & 2) c = d - 1 - c;
  return r * d + c;
}

// Each white cell sets the bit that symmetricIndex gives; black cells leave it 0.
uint64_t codeFromCells(const std::vector<int>& cells, int symmetry, int d) {
  uint64_t code = 0;
  for (int r = 0; r < d; ++r) {
    for (int c = 0; c < d; ++c) {
      if (cells[r * d + c]) code |= 1ull << symmetricIndex(symmetry, r, c, d);
    }
  }
  return code;
}

struct OpenCvRow {
  int familyId;
  int dictionary;
};

class OpenCvDictionaryTest : public ::testing::TestWithParam<OpenCvRow> {};

// OpenCV's AprilTag dictionaries hold the same published lists as bit
// matrices: one grid symmetry, found on id 0, must map every drawn marker
// onto our code of the same id.
TEST_P(OpenCvDictionaryTest, EveryIdMatchesUnderOneSymmetry) {
  const TagFamilyPtr family = makeFamily(GetParam().familyId);
  const int d = family->gridSize;
  const int dictionary = GetParam().dictionary;
  // bytesList has one row per marker, so the dictionary must hold as many ids as the code book.
  ASSERT_EQ(static_cast<size_t>(cv::aruco::getPredefinedDictionary(dictionary)->bytesList.rows),
            family->codes.size());

  const std::vector<int> first = drawnCells(dictionary, 0, d);
  std::vector<int> symmetries;
  for (int s = 0; s < 8; ++s) {
    if (codeFromCells(first, s, d) == family->codes[0]) symmetries.push_back(s);
  }
  // A second matching symmetry would leave the mapping open, so exactly one is required.
  ASSERT_EQ(symmetries.size(), 1u);
  // The drawn marker is our layout mirrored left to right: drawn (r, c) is
  // bit r * d + c, while our column j sits at bit d - 1 - j.
  EXPECT_EQ(symmetries[0], 0);

  // Every id is drawn and read back, 587 markers for Tag36h11.
  for (size_t id = 0; id < family->codes.size(); ++id) {
    ASSERT_EQ(codeFromCells(drawnCells(dictionary, static_cast<int>(id), d), symmetries[0], d),
              family->codes[id])
        << "id " << id;
  }
}

// Families 1 and 3 are not covered by this suite.
INSTANTIATE_TEST_SUITE_P(Published,
                         OpenCvDictionaryTest,
                         ::testing::Values(OpenCvRow{0, cv::aruco::DICT_APRILTAG_16h5},
                                           OpenCvRow{2, cv::aruco::DICT_APRILTAG_25h9},
                                           OpenCvRow{4, cv::aruco::DICT_APRILTAG_36h11}));

struct FactoryRow {
  const char* ids;
  std::vector<std::string> names;
};

class FactoryTest : public ::testing::TestWithParam<FactoryRow> {};

TEST_P(FactoryTest, BuildsOneFamilyPerKnownCharacter) {
  // Starting with two entries checks that create empties the list before filling it.
  std::vector<TagFamilyPtr> families{makeFamily(3), makeFamily(3)};
  // Some rows hit unknown ids; capturing both streams keeps those messages out of the test log,
  // and the captured text is discarded.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int count = TagFamilyFactory::create(GetParam().ids, families);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(count, static_cast<int>(GetParam().names.size()));
  ASSERT_EQ(families.size(), GetParam().names.size());
  for (size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(families[i]->familyName(), GetParam().names[i]);
  }
}

// Rows follow the atoi rule. In "4,1" the comma gives Tag16h5. In "a5 4", 'a' and the space both
// give Tag16h5, while 5 is unknown and skipped.
INSTANTIATE_TEST_SUITE_P(
    Selections,
    FactoryTest,
    ::testing::Values(FactoryRow{"0", {"Tag16h5"}},
                      FactoryRow{"4", {"Tag36h11"}},
                      FactoryRow{"", {}},
                      FactoryRow{"9", {}},
                      FactoryRow{"4,1", {"Tag36h11", "Tag16h5", "Tag25h7"}},
                      FactoryRow{"01234", {"Tag16h5", "Tag25h7", "Tag25h9", "Tag36h9", "Tag36h11"}},
                      FactoryRow{"a5 4", {"Tag16h5", "Tag16h5", "Tag36h11"}}));

TEST(FactoryTest, DuplicatesAreSeparateFamilies) {
  std::vector<TagFamilyPtr> families;
  ASSERT_EQ(TagFamilyFactory::create("44", families), 2);
  // Each character builds a new family, so two 4s give two distinct objects rather than one shared
  // handle.
  EXPECT_NE(families[0].get(), families[1].get());
}

TEST(FactoryTest, UnknownIdReportsOnBothStreams) {
  // gLogLevel is global; it is saved and restored after the loop so later tests see the old level.
  const int level = gLogLevel;
  for (int verbosity : {0, 1}) {
    gLogLevel = verbosity;
    std::vector<TagFamilyPtr> families;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(TagFamilyFactory::create("9", families), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // makeFamily writes to standard output at either level, while the klog::error line reaches
    // standard error only when verbosity is 1.
    EXPECT_EQ(out, "[TagFamily error] Unknown type!\n");
    EXPECT_EQ(err, verbosity >= 1
                       ? "[april::tag::TagFamilyFactory::create error] create TagFamily 9 fail, "
                         "skip!\n"
                       : "");
  }
  gLogLevel = level;
}

TEST(RotateTest, QuarterTurnsOfTheGrid) {
  // Row 0, column 3 turns onto row 0, column 0.
  EXPECT_EQ(TagFamily::rotateCode90(1ull, 4), 1ull << 3);
  std::mt19937_64 rng(3);
  for (int d : {4, 5, 6}) {
    const uint64_t mask = (1ull << (d * d)) - 1;
    for (int n = 0; n < 200; ++n) {
      const uint64_t code = rng() & mask;
      uint64_t turned = code;
      for (int r = 0; r < 4; ++r) {
        turned = TagFamily::rotateCode90(turned, d);
        // Each turn must keep the code inside the low d*d bits and keep its number of set bits.
        EXPECT_EQ(turned & ~mask, 0u);
        EXPECT_EQ(__builtin_popcountll(turned), __builtin_popcountll(code));
      }
      EXPECT_EQ(turned, code);
    }
  }
}

TEST(HammingTest, CountsAllSixtyFourBits) {
  EXPECT_EQ(hammingDistance(0, 0), 0);
  EXPECT_EQ(hammingDistance(0, ~0ull), 64);
  // The inputs differ only in bit 63, so this checks that the sixteenth nibble is counted.
  EXPECT_EQ(hammingDistance(0x8000000000000001ull, 1), 1);
  // 0xf0f0 ^ 0x0ff0 is 0xff00, which has eight set bits.
  EXPECT_EQ(hammingDistance(0xf0f0ull, 0x0ff0ull), 8);
}

TEST(NamesTest, MarkerNameAndLabel) {
  const TagFamilyPtr family = makeFamily(4);
  DetectedTag tag;
  tag.familyName = family->familyName();
  tag.id = 0;
  EXPECT_EQ(markerName(tag), "Tag36h11.0");
  EXPECT_EQ(markerLabel(tag), "Tag36h11_0");
  EXPECT_EQ(markerName("Tag16h5", 29), "Tag16h5.29");
  EXPECT_EQ(markerLabel("Tag25h9", 12), "Tag25h9_12");
}

TEST(MakeFamilyTest, UnknownIdsGiveNull) {
  // makeFamily prints its error on standard output; capturing keeps it out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(makeFamily(-1));
  EXPECT_FALSE(makeFamily(5));
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace april::tag
