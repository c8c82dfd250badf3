/*
 * Counts which tag families a run of images shows and lets the caller say so. FamilyProbe makes,
 * on its first look, one detector of all five families in the configured mode and passes each
 * image's detections to its FamilyTally. The tally keeps two counts per family: the images with at
 * least one exact decode, and the markers in them. mostSeen and describe both rank the families
 * through mostSeenFirst. familyIdOf and familyNames map between tagfamiliesID digits and family
 * names.
 */
#include "detector/family_probe.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "detector/tag_family.h"

namespace april::tag {

namespace {

// The families korvid knows, by tagfamiliesID digit.
constexpr const char* kFamilyNames[] = {"Tag16h5", "Tag25h7", "Tag25h9", "Tag36h9", "Tag36h11"};
constexpr int kFamilyCount = sizeof kFamilyNames / sizeof kFamilyNames[0];

}  // namespace

void FamilyTally::add(const std::vector<DetectedTag>& detections) {
  ++images_;
  // Per-image counts, so that a family adds at most one to its image count per call however many
  // of its markers the image holds.
  std::map<std::string, int> here;
  for (const DetectedTag& tag : detections) {
    if (tag.accepted && tag.hammingDist == 0) ++here[tag.familyName];
  }
  for (const auto& [family, markers] : here) {
    Seen& seen = seen_[family];
    ++seen.images;
    seen.markers += markers;
  }
}

namespace {

using Entry = std::pair<std::string, std::pair<int, int>>;  // family, (images, markers)

// Puts the families in order, most images first and then most markers, by comparing the (images,
// markers) pairs. Example: (8, 12) comes before (8, 3), which comes before (2, 20). stable_sort
// keeps the map's alphabetical order for full ties. Every key of images must also be a key of
// markers, or at throws.
std::vector<Entry> mostSeenFirst(const std::map<std::string, int>& images,
                                 const std::map<std::string, int>& markers) {
  std::vector<Entry> entries;
  for (const auto& [family, count] : images) {
    entries.push_back({family, {count, markers.at(family)}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.second > b.second; });
  return entries;
}

}  // namespace

std::string FamilyTally::mostSeen() const {
  std::map<std::string, int> images, markers;
  for (const auto& [family, seen] : seen_) {
    images[family] = seen.images;
    markers[family] = seen.markers;
  }
  const std::vector<Entry> entries = mostSeenFirst(images, markers);
  // An empty name when no family had an exact decode in any image.
  return entries.empty() ? std::string() : entries.front().first;
}

std::string FamilyTally::describe(const std::string& unit) const {
  std::map<std::string, int> images, markers;
  for (const auto& [family, seen] : seen_) {
    images[family] = seen.images;
    markers[family] = seen.markers;
  }
  std::ostringstream text;
  bool first = true;
  for (const Entry& entry : mostSeenFirst(images, markers)) {
    if (!first) text << ", ";
    first = false;
    // images_ counts every image passed to add, including those with no exact decode, so the "of"
    // figure is the whole run.
    text << entry.first << " markers in " << entry.second.first << " of " << images_ << ' ' << unit
         << " looked at (" << entry.second.second
         << (entry.second.second == 1 ? " marker)" : " markers)");
  }
  return text.str();
}

// An exact, case-sensitive match against the table; any other name gives -1.
int familyIdOf(const std::string& familyName) {
  for (int id = 0; id < kFamilyCount; ++id) {
    if (familyName == kFamilyNames[id]) return id;
  }
  return -1;
}

std::string familyNames(const std::string& ids) {
  std::string names;
  for (const char digit : ids) {
    // A character other than 0 to 4 is skipped, and so is a digit whose name is already in the
    // list. Example: "404" gives "Tag36h11 and Tag16h5".
    const int id = digit - '0';
    if (id < 0 || id >= kFamilyCount) continue;
    if (names.find(kFamilyNames[id]) != std::string::npos) continue;
    if (!names.empty()) names += " and ";
    names += kFamilyNames[id];
  }
  return names;
}

void FamilyProbe::look(const cv::Mat& image) {
  if (!detector_) {
    std::vector<TagFamilyPtr> families;
    std::string every;
    // Builds "01234", one digit per known family.
    for (int id = 0; id < kFamilyCount; ++id) every += static_cast<char>('0' + id);
    TagFamilyFactory::create(every, families);
    detector_ = std::make_shared<TagDetector>(families);
    // The mode is applied only when the detector is made; later looks reuse that detector.
    applyDetectorMode(mode_, *detector_);
  }
  std::vector<DetectedTag> detections;
  detector_->process(image, detections);
  tally_.add(detections);
}

}  // namespace april::tag
