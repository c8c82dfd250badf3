// The graph state file: its text, the atomic file writer, and the reader
// that reads back what the writer wrote.
#include "graph/graph_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <locale>
#include <sstream>
#include <thread>

#include "graph/frame_file.h"
#include "graph/growth.h"
#include "scenes/synthetic_scene.h"
#include "testing/capture.h"
#include "testing/poses.h"
#include "testing/subprocess.h"

namespace cmg {
namespace {

using korvid_testing::pose6;

// --- writing ---------------------------------------------------------------

TEST(GraphState, FixedMarkerOnly) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.addFixedMarker("Tag36h11.0", 0.0001, 0.01);
  std::ostringstream os;
  // The expected text is the whole file: the count 1, the marker line with its zero pose, six
  // covariance rows whose diagonal holds the 0.0001 passed to addFixedMarker three times and then
  // the 0.01 three times, a tab line listing no edges, then the view count 0 and the edge count 0.
  graph.writeGraphState(os);
  EXPECT_EQ(os.str(),
            "1\n"
            "Tag36h11.0 0 0 0 0 0 0\n"
            "0.0001 0 0 0 0 0\n"
            "0 0.0001 0 0 0 0\n"
            "0 0 0.0001 0 0 0\n"
            "0 0 0 0.01 0 0\n"
            "0 0 0 0 0.01 0\n"
            "0 0 0 0 0 0.01\n"
            "\t0\n"
            "0\n"
            "0\n");
}

TEST(GraphState, NumbersEdgesAndLocaleIndependence) {
  CMGraph graph;
  graph.settings.verbose = false;
  // Each number tests a different case of the 16-digit notation: 1/3 fills all 16 digits, -2.5e-20
  // needs an exponent, and 1234567 must come out without trailing zeros.
  graph.newMarker("m", pose6(1.0, 0.1, 1.0 / 3, -2.5e-20, 1234567.0, 0), Matrix6::Zero());
  graph.newView("v0", Pose6::Zero(), Matrix6::Identity());
  graph.newView("v1", Pose6::Zero(), Matrix6::Identity());
  graph.newView("v2", Pose6::Zero(), Matrix6::Identity());
  graph.newEdge(0, 0, Corners::Zero());
  // Repeated edges between one view and one marker are all kept, so there are 1202 edges in all:
  // edge 0 from v0, edges 1 to 1200 from v1, and edge 1201 from v2.
  for (int i = 0; i < 1200; ++i) graph.newEdge(1, 0, Corners::Zero());
  graph.newEdge(2, 0, Corners::Zero());

  std::ostringstream os;
  os.imbue(korvid_testing::commaDecimalLocale());
  graph.writeGraphState(os);
  const std::string text = os.str();
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1");
  std::getline(in, line);
  EXPECT_EQ(line, "m 1 0.1 0.3333333333333333 -2.5e-20 1234567 0");
  EXPECT_EQ(text.find(','), std::string::npos);
  // The marker's edge list gives its count, 1202, and then the edges in the order they were
  // created.
  EXPECT_NE(text.find("\n\t1202 0 1 2 3 4 5"), std::string::npos);
  // The view count 3 follows the marker block, then v0 with its zero pose and the first row of its
  // identity covariance.
  EXPECT_NE(text.find("\n3\nv0 0 0 0 0 0 0\n1 0 0 0 0 0\n"), std::string::npos);
  // This is v2's list holding only edge 1201, then the edge count 1202, then edges 0 ("0 0") and 1
  // ("1 0") as view and marker.
  EXPECT_NE(text.find("\n\t1 1201\n1202\n0 0\n1 0\n"), std::string::npos);
  // The last edge, 1201, joins view 2 and marker 0, and the file ends in a newline.
  EXPECT_EQ(text.substr(text.size() - 4), "2 0\n");
}

// --- the atomic file -----------------------------------------------------------

CMGraph smallGraph() {
  // The same one-marker graph as in FixedMarkerOnly, built fresh on every call so that each test
  // writes an identical text.
  CMGraph graph;
  graph.settings.verbose = false;
  graph.addFixedMarker("Tag36h11.0", 0.0001, 0.01);
  return graph;
}

// Lists dot-files too, so leftover temporaries show up. The names are sorted so that comparisons
// do not depend on the order in which the directory lists them.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteGraphStateFile, ReplacesAnExistingFileAndLeavesNoTemporary) {
  korvid_testing::TempDir dir;
  // The old text is longer than the new one. If the file were overwritten in place without
  // truncation, its tail would survive, and the equality check below would catch it.
  dir.write("map.txt", "an older, much longer map that must disappear completely\n");
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), dir.file("map.txt"), error)) << error;
  std::ostringstream expected;
  smallGraph().writeGraphState(expected);
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("map.txt")), expected.str());
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"map.txt"});
}

TEST(WriteGraphStateFile, WritesThroughASymbolicLink) {
  korvid_testing::TempDir dir;
  std::filesystem::create_directory(dir.file("maps"));
  dir.write("maps/current.txt", "old\n");
  // The link is relative and resolves from dir to maps/current.txt.
  std::filesystem::create_symlink("maps/current.txt", dir.file("map.txt"));
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), dir.file("map.txt"), error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("map.txt")));
  // A result of 0 from rfind(prefix, 0) means the text starts with the prefix.
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("maps/current.txt")).rfind("1\nTag36h11.0 ", 0),
            0u);
  // No temporary is left beside the link's target.
  EXPECT_EQ(folderEntries(dir.file("maps")), std::vector<std::string>{"current.txt"});
}

// A pipe (or a device such as /dev/stdout) is written into, not replaced by
// a renamed regular file.
TEST(WriteGraphStateFile, WritesIntoAPipeWithoutReplacingIt) {
  korvid_testing::TempDir dir;
  const std::string fifo = dir.file("map.fifo");
  // Opening a FIFO for writing blocks until a reader opens it, so the reader thread has to start
  // before the write.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // readWholeFile returns once the writer closes its end, so the join below finishes only after
  // the whole text has gone through.
  std::thread reader([&] { received = korvid_testing::readWholeFile(fifo); });
  std::string error;
  EXPECT_TRUE(writeGraphStateFile(smallGraph(), fifo, error)) << error;
  reader.join();
  std::ostringstream expected;
  smallGraph().writeGraphState(expected);
  EXPECT_EQ(received, expected.str());
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"map.fifo"});
}

TEST(WriteGraphStateFile, FailuresReportAndLeaveNothingBehind) {
  korvid_testing::TempDir dir;
  std::filesystem::create_directory(dir.file("taken"));
  std::string error;
  // The three failures are a missing parent folder, a path that is a directory, and an empty path.
  // Each one overwrites `error` with the same prefix followed by the path.
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), dir.file("missing/map.txt"), error));
  EXPECT_EQ(error, "cannot open output file: " + dir.file("missing/map.txt"));
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), dir.file("taken"), error));
  EXPECT_EQ(error, "cannot open output file: " + dir.file("taken"));
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), "", error));
  EXPECT_EQ(error, "cannot open output file: ");
  // Only the folder made above remains, so none of the failed attempts left a temporary file in
  // dir.
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"taken"});
}

// A replaced map keeps the rights its owner gave it; one its owner made
// read-only is not replaced at all.
TEST(WriteGraphStateFile, KeepsTheModeAndRespectsReadOnlyMaps) {
  korvid_testing::TempDir dir;
  const std::string map = dir.file("map.txt");
  dir.write("map.txt", "old\n");
  // 0600 differs from what a newly created file would usually get, so keeping it shows that the
  // mode was copied over.
  ASSERT_EQ(chmod(map.c_str(), 0600), 0);
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), map, error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(map.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and leaves the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(korvid_testing::readWholeFile(map).rfind("1\nTag36h11.0 ", 0), 0u);

  dir.write("map.txt", "a map to keep\n");
  // The owner has no write permission now, so the writer must refuse even though it could rename
  // over the file.
  ASSERT_EQ(chmod(map.c_str(), 0444), 0);
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), map, error));
  EXPECT_EQ(error, "cannot write output file: " + map + " is read-only");
  EXPECT_EQ(korvid_testing::readWholeFile(map), "a map to keep\n");
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"map.txt"});
}

// Links relative to their own folder, chains of them, and a link whose
// target does not exist yet: the target is written, the links stay.
TEST(WriteGraphStateFile, FollowsRelativeChainedAndDanglingLinks) {
  korvid_testing::TempDir dir;
  std::filesystem::create_directories(dir.file("a/maps"));
  std::filesystem::create_symlink("maps/current.txt", dir.file("a/link1"));
  // This makes a chain: map.txt points to a/link1, which points to maps/current.txt relative to
  // a/, that is a/maps/current.txt. That file does not exist yet, so the chain dangles.
  std::filesystem::create_symlink("a/link1", dir.file("map.txt"));
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), dir.file("map.txt"), error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("map.txt")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("a/link1")));
  EXPECT_EQ(korvid_testing::readWholeFile(dir.file("a/maps/current.txt")).rfind("1\n", 0), 0u);

  // A link to itself never resolves, so the write must fail. Its message is not checked.
  std::filesystem::create_symlink("loop", dir.file("loop"));
  EXPECT_FALSE(writeGraphStateFile(smallGraph(), dir.file("loop"), error));
}

// A kill between writing and renaming leaves a temporary file that is no
// map by its name; the next write of the same map removes it, unless its
// process still runs.
TEST(WriteGraphStateFile, RemovesTemporariesOfKilledRuns) {
  korvid_testing::TempDir dir;
  // The test expects this file to be removed, so the process id it names must belong to no running
  // process.
  const std::string stale = ".map.txt.korvid-tmp-999999999-a1b2c3";
  // This temporary carries the test's own process id, which is still running, so the writer must
  // keep it.
  const std::string running = ".map.txt.korvid-tmp-" + std::to_string(getpid()) + "-d4e5f6";
  dir.write(stale, "half a map");
  dir.write(running, "being written");
  // This temporary belongs to another map's name, so it must also survive.
  dir.write(".other.txt.korvid-tmp-999999999-a1b2c3", "another map's");
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), dir.file("map.txt"), error)) << error;
  EXPECT_EQ(folderEntries(dir.path()),
            (std::vector<std::string>{".map.txt.korvid-tmp-" + std::to_string(getpid()) + "-d4e5f6",
                                      ".other.txt.korvid-tmp-999999999-a1b2c3", "map.txt"}));
}

// --- reading ---------------------------------------------------------------------

std::string textOf(const CMGraph& graph) {
  std::ostringstream os;
  graph.writeGraphState(os);
  return os.str();
}

bool parse(const std::string& text, CMGraph& graph, std::string& error) {
  std::istringstream in(text);
  return readGraphState(in, graph, error);
}

// A grown and adjusted map with covariances, written and read back in a
// comma-decimal locale: every number, name and index comes back exactly, and
// writing what was read gives the same bytes.
TEST(ReadGraphState, RoundTripsAnAdjustedMap) {
  // The map is grown from noisy synthetic frames so that its poses and covariances carry non-round
  // numbers.
  SceneOptions options = SceneOptions::wall(6, 8, 3).withNoise(0.3);
  SyntheticScene scene = makeSyntheticScene(options);
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.marker_half_size = options.marker_half_size;
  GrowthSettings settings;
  settings.fixed_marker_name = scene.markerNames[0];
  korvid_testing::OutputCapture quiet;
  cmg::BatchProcess(graph, options.camera, scene.frames, settings);
  ASSERT_EQ(graph.views.size(), 8u);

  const std::string text = textOf(graph);
  CMGraph back;
  std::string error;
  {
    // The comma-decimal global locale applies only inside this block. The reader must still take
    // '.' as the decimal point.
    korvid_testing::CommaDecimalGlobalLocale comma;
    ASSERT_TRUE(parse(text, back, error)) << error;
  }
  ASSERT_EQ(back.markers.size(), graph.markers.size());
  ASSERT_EQ(back.views.size(), graph.views.size());
  ASSERT_EQ(back.edges.size(), graph.edges.size());
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    EXPECT_EQ(back.markers[m].name, graph.markers[m].name);
    // markerIndex is rebuilt from the names read, so it maps each name back to its position.
    EXPECT_EQ(back.markerIndex.at(graph.markers[m].name), static_cast<int>(m));
    EXPECT_EQ(back.markers[m].edgeIds, graph.markers[m].edgeIds);
    // 16 significant digits: within one part in 1e15 of what was written.
    EXPECT_TRUE(back.markers[m].pose.isApprox(graph.markers[m].pose, 1e-15));
    EXPECT_TRUE(back.markers[m].covariance.isApprox(graph.markers[m].covariance, 1e-15));
  }
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    EXPECT_EQ(back.edges[e].view, graph.edges[e].view);
    EXPECT_EQ(back.edges[e].marker, graph.edges[e].marker);
  }
  // Numbers printed with 16 significant digits and read back print the same way again, so the
  // texts match byte for byte.
  EXPECT_EQ(textOf(back), text);
}

TEST(ReadGraphState, ReplacesWhatTheGraphHeldAndKeepsItsSettings) {
  CMGraph graph;
  graph.settings.verbose = false;
  graph.settings.marker_half_size = 0.05;
  // A marker and a half size that differs from the default let the test tell replaced state from
  // kept settings.
  graph.newMarker("old", Pose6::Zero(), Matrix6::Zero());
  std::string error;
  ASSERT_TRUE(parse(textOf(smallGraph()), graph, error)) << error;
  ASSERT_EQ(graph.markers.size(), 1u);
  EXPECT_EQ(graph.markers[0].name, "Tag36h11.0");
  // The old name must also be gone from markerIndex, not only from markers.
  EXPECT_EQ(graph.markerIndex.count("old"), 0u);
  EXPECT_EQ(graph.settings.marker_half_size, 0.05);
  EXPECT_FALSE(graph.settings.verbose);
}

// One malformed text and the exact message it must produce.
struct BadState {
  std::string text;
  const char* error;
};

class ReadGraphStateMalformed : public ::testing::TestWithParam<BadState> {};

// Every case must be refused with exactly its message; a prefix match would not be enough here.
TEST_P(ReadGraphStateMalformed, SaysWhatAndWhere) {
  CMGraph graph;
  std::string error;
  EXPECT_FALSE(parse(GetParam().text, graph, error));
  EXPECT_EQ(error, GetParam().error);
}

// A marker block with edge 0, one view with edge 0, and the edge itself.
const char kMarker[] =
    "m 0 0 0 0 0 0\n"
    "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n"
    "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n\t1 0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReadGraphStateMalformed,
    ::testing::Values(
        BadState{"", "line 1: the marker count: the file ends here"},
        BadState{"x", "line 1: the marker count is not a count: \"x\""},
        BadState{"-1", "line 1: the marker count is not a count: \"-1\""},
        BadState{"99999", "line 1: the marker count is larger than the file: \"99999\""},
        BadState{"1\nm 0 0 0 0 0", "line 2: marker 0: its pose: the file ends here"},
        BadState{"1\nm 0 0 0 0 0 O", "line 2: marker 0: its pose is not a number: \"O\""},
        BadState{"1\nm 0 0 0 0 0 0\n0 0 0 0 0 0,5",
                 "line 3: marker 0: its covariance is not a number: \"0,5\""},
        BadState{(std::string("1\n") + kMarker + "1\nv0 0 0 0 0 0 0\n" +
                  "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n"
                  "0 0 0 0 0 0\n\t1 0\n1\n0 1\n"),
                 "line 20: edge 0: its marker is out of range: \"1\""},
        BadState{std::string("1\n") + kMarker + "0\n1\n0 0\n",
                 "line 12: edge 0: its view is out of range: \"0\""},
        BadState{std::string("1\n") + kMarker + "0\n0\n",
                 "marker 0 lists edge 0, which does not join it"},
        // Numbers that are no numbers of a map, and rotations that are none.
        BadState{"1\nm 0 0 nan 0 0 0", "line 2: marker 0: its pose is not finite: \"nan\""},
        BadState{"1\nm 0 0 0 0 -inf 0", "line 2: marker 0: its pose is not finite: \"-inf\""},
        BadState{"1\nm 0 0 0 0 0 infinity",
                 "line 2: marker 0: its pose is not finite: \"infinity\""},
        BadState{"1\nm 0 0 0 0 0 0\n0 0 0 0 0 0\n0 NAN",
                 "line 4: marker 0: its covariance is not finite: \"NAN\""},
        BadState{"1\nm 1e300 0 0 0 0 0",
                 "line 2: marker 0: its rotation vector is no rotation: it turns by 1e+300 rad"},
        BadState{std::string("1\n") + kMarker + "1\nv0 0 0 0 0 0 1e999",
                 "line 11: view 0: its pose is not a number: \"1e999\""}));

// korvid-score, localise_map and continue_map read a map through the file
// reader: its errors name the file as well as the line.
TEST(ReadGraphStateFile, NamesTheFileOfAMalformedMap) {
  korvid_testing::TempDir dir;
  dir.write("map.txt", std::string("1\n") + kMarker + "1\nv0 0 0 0 0 nan 0\n");
  CMGraph graph;
  std::string error;
  EXPECT_FALSE(readGraphStateFile(dir.file("map.txt"), graph, error));
  EXPECT_EQ(error, dir.file("map.txt") + ": line 11: view 0: its pose is not finite: \"nan\"");
  GrowthSettings growth;
  // readMapToContinue goes through the same file reader, so it reports the same prefixed message
  // before it looks for any observations.
  EXPECT_FALSE(readMapToContinue(dir.file("map.txt"), growth, graph, error));
  EXPECT_EQ(error, dir.file("map.txt") + ": line 11: view 0: its pose is not finite: \"nan\"");
}

TEST(ReadGraphStateFile, SaysWhenItCannotOpen) {
  korvid_testing::TempDir dir;
  CMGraph graph;
  std::string error;
  EXPECT_FALSE(readGraphStateFile(dir.file("none.txt"), graph, error));
  EXPECT_EQ(error, "cannot open " + dir.file("none.txt"));
  // A directory cannot be read as a map either. Its message is not checked.
  EXPECT_FALSE(readGraphStateFile(dir.path(), graph, error));
  ASSERT_TRUE(writeGraphStateFile(smallGraph(), dir.file("map.txt"), error)) << error;
  // After the failed reads, a good file still fills the graph.
  ASSERT_TRUE(readGraphStateFile(dir.file("map.txt"), graph, error)) << error;
  EXPECT_EQ(graph.markers.size(), 1u);
}

// --- continuing a saved map ------------------------------------------------------

// A map grown from the first frames, written with its observations, read back
// and grown by the rest is the map of all frames at once: the last
// adjustments of both end at the same minimum.
TEST(ContinueMap, GrowsToTheMapOfAllFramesAtOnce) {
  SceneOptions options = SceneOptions::wall(12, 30, 4).noisy();
  SyntheticScene scene = makeSyntheticScene(options);
  GraphSettings graphSettings;
  graphSettings.verbose = false;
  graphSettings.marker_half_size = options.marker_half_size;
  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  korvid_testing::OutputCapture quiet;

  std::vector<FrameObservations> all = scene.frames;
  CMGraph whole(graphSettings);
  cmg::BatchProcess(whole, options.camera, all, growth);
  ASSERT_EQ(whole.views.size(), 30u);

  korvid_testing::TempDir dir;
  const std::string path = dir.file("map.txt");
  // The first 18 frames build the saved map, and the remaining 12 continue it.
  std::vector<FrameObservations> first(scene.frames.begin(), scene.frames.begin() + 18);
  std::vector<FrameObservations> rest(scene.frames.begin() + 18, scene.frames.end());
  {
    CMGraph part(graphSettings);
    cmg::BatchProcess(part, options.camera, first, growth);
    std::string error;
    ASSERT_TRUE(writeGraphStateFile(part, path, error)) << error;
    ASSERT_TRUE(writeViewObservationsFile(part, observationsPathOf(path), error)) << error;
  }
  CMGraph continued(graphSettings);
  std::string error;
  ASSERT_TRUE(readMapToContinue(path, growth, continued, error)) << error;
  // The first marker of the file is the fixed one, whatever name growth.fixed_marker_name gives.
  EXPECT_EQ(continued.fixedMarker, 0);
  // New views are numbered after the 18 that were read.
  EXPECT_EQ(continued.nextViewNumber(), 18);
  cmg::BatchProcess(continued, options.camera, rest, growth);

  ASSERT_EQ(continued.markers.size(), whole.markers.size());
  ASSERT_EQ(continued.views.size(), whole.views.size());
  for (const GraphNode& marker : whole.markers) {
    // Markers are matched by name through markerIndex, so the two maps need not list them in the
    // same order.
    const GraphNode& other = continued.markers[continued.markerIndex.at(marker.name)];
    // 1e-5 per coefficient is how close the two adjustments must land.
    EXPECT_LT((other.pose - marker.pose).cwiseAbs().maxCoeff(), 1e-5) << marker.name;
  }
  for (std::size_t v = 0; v < whole.views.size(); ++v) {
    EXPECT_EQ(continued.views[v].name, whole.views[v].name);
    EXPECT_LT((continued.views[v].pose - whole.views[v].pose).cwiseAbs().maxCoeff(), 1e-5);
  }
}

// What continuing refuses, each with a message that names the file.
TEST(ContinueMap, RefusesObservationsThatDoNotFitTheMap) {
  korvid_testing::TempDir dir;
  const std::string path = dir.file("map.txt");
  CMGraph graph;
  graph.settings.verbose = false;
  // A is held at the origin and B lies beside it, and both views see both markers. That makes four
  // edges, with corners of 100 for A and 110 for B.
  graph.addFixedMarker("A", 1e-4, 1e-2);
  graph.newMarker("B", pose6(0, 0, 0, 0.5, 0, 0), Matrix6::Identity());
  graph.newView("v0", pose6(0, 0, 0, 0.25, 0, -1), Matrix6::Identity());
  graph.newView("v1", pose6(0, 0, 0, 0.25, 0, -1), Matrix6::Identity());
  for (int v = 0; v < 2; ++v) {
    for (int m = 0; m < 2; ++m) graph.newEdge(v, m, Corners::Constant(100 + 10 * m));
  }
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(graph, path, error)) << error;
  const std::string frames = observationsPathOf(path);
  GrowthSettings growth;
  CMGraph back;

  // The map exists but its observations do not, and continuing needs both.
  EXPECT_FALSE(readMapToContinue(path, growth, back, error));
  EXPECT_EQ(error, "cannot open " + frames +
                       ": a map is continued from its state file and the observations written "
                       "beside it");

  // observationsPathOf(path) is map.txt.frames, the name the cases below overwrite.
  ASSERT_TRUE(writeViewObservationsFile(graph, frames, error)) << error;
  ASSERT_TRUE(readMapToContinue(path, growth, back, error)) << error;
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    // Each edge gets back exactly the corners that were written.
    EXPECT_EQ(back.edges[e].corners, graph.edges[e].corners);
  }

  struct Case {
    std::string frames;
    std::string error;
  };
  const std::string line = " 0 0 0 0 0 1 1 2 3 4 5 6 7 8\n";
  // These frame files are written by hand, so they carry no line naming the map. They must be
  // refused for their counts and names: too few frames, a marker the view does not see, one marker
  // too many, and a frame cut short.
  const Case cases[] = {
      {"1\n2\nA" + line + "B" + line, frames + " holds 1 frames for the 2 views of " + path},
      {"2\n2\nA" + line + "B" + line + "2\nA" + line + "C" + line,
       frames + ": frame 1 has no corners of B, which view v1 of " + path + " sees"},
      {"2\n2\nA" + line + "B" + line + "3\nA" + line + "B" + line + "C" + line,
       frames + ": frame 1 holds 3 markers, but view v1 of " + path + " sees 2"},
      {"2\n2\nA" + line, frames + ": frame 0, "},
  };
  for (const Case& c : cases) {
    dir.write("map.txt.frames", c.frames);
    EXPECT_FALSE(readMapToContinue(path, growth, back, error)) << c.frames;
    // Only the start of each message is fixed, so only that prefix is compared.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}

// --- a map and its observations as one pair ------------------------------------

// A wall mapped from a synthetic scene, as a batch run leaves it.
CMGraph mappedScene(int views, unsigned seed, SceneOptions* used = nullptr) {
  // The seed selects the scene, so different seeds give different maps of the same wall. `used`,
  // when given, receives the options so that later reads can use the same camera and marker size.
  SceneOptions options = SceneOptions::wall(8, views, 3).withNoise(0.3).withSeed(seed);
  SyntheticScene scene = makeSyntheticScene(options);
  GraphSettings settings;
  settings.verbose = false;
  settings.marker_half_size = options.marker_half_size;
  CMGraph graph(settings);
  GrowthSettings growth;
  growth.fixed_marker_name = scene.markerNames[0];
  cmg::BatchProcess(graph, options.camera, scene.frames, growth);
  if (used != nullptr) *used = options;
  return graph;
}

// The frames of an observations file and its last line, apart.
struct ObservationsText {
  std::vector<FrameObservations> frames;
  std::string trailer;
};

// readFrames stops after the last frame. The trailer is everything from the last "# map " on, and
// it stays empty when there is none.
ObservationsText splitObservations(const std::string& text) {
  ObservationsText parts;
  std::istringstream in(text);
  std::string error;
  EXPECT_TRUE(readFrames(in, parts.frames, error)) << error;
  const std::size_t at = text.rfind("# map ");
  if (at != std::string::npos) parts.trailer = text.substr(at);
  return parts;
}

// Writes the frames again and appends the trailer. With the trailer cleared, the result looks like
// a file from an earlier version.
std::string joinObservations(const ObservationsText& parts) {
  std::ostringstream out;
  writeFrames(out, parts.frames);
  return out.str() + parts.trailer;
}

class MapPair : public ::testing::Test {
 protected:
  void SetUp() override {
    korvid_testing::OutputCapture quiet;
    graph_ = mappedScene(16, 5, &options_);
    // At least 10 views, so that frame 3 and a pair of frames with the same markers can exist.
    ASSERT_GE(graph_.views.size(), 10u);
    std::string error, observations;
    ASSERT_TRUE(writeMapWithObservations(graph_, path_, true, observations, error)) << error;
    EXPECT_EQ(observations, path_ + ".frames");
    mapText_ = korvid_testing::readWholeFile(path_);
    framesText_ = korvid_testing::readWholeFile(path_ + ".frames");
  }

  // readMapToContinue with the settings the map was made with.
  bool read(std::string& error, std::string* out = nullptr) {
    korvid_testing::OutputCapture capture;
    GraphSettings settings;
    settings.verbose = false;
    settings.marker_half_size = options_.marker_half_size;
    CMGraph graph(settings);
    graph.settings.camera = options_.camera;
    GrowthSettings growth;
    const bool ok = readMapToContinue(path_, growth, graph, error);
    if (out != nullptr) *out = capture.out();
    return ok;
  }

  korvid_testing::TempDir dir_;
  // dir_ is declared before path_, and members are initialised in declaration order, so dir_
  // exists when path_ is built from it.
  const std::string path_ = dir_.file("map.txt");
  SceneOptions options_;
  CMGraph graph_;
  std::string mapText_, framesText_;
};

TEST_F(MapPair, TheObservationsNameTheirMap) {
  const std::string last = framesText_.substr(framesText_.rfind("# map "));
  // The trailer names the checksum of the exact bytes of the map beside it, followed by the worst
  // edge.
  EXPECT_EQ(last.rfind("# map fnv1a64:" + mapChecksum(mapText_) + " worst_edge_px:", 0), 0u)
      << last;
  EXPECT_EQ(last.back(), '\n');
  // Old readers stop at the last frame: the line is invisible to them.
  std::istringstream in(framesText_);
  std::vector<FrameObservations> frames;
  std::string error;
  ASSERT_TRUE(readFrames(in, frames, error)) << error;
  // readFrames reads one frame per view and stops before the trailer.
  EXPECT_EQ(frames.size(), graph_.views.size());
  CMGraph state;
  ASSERT_TRUE(readGraphStateFile(path_, state, error)) << error;
  std::string out;
  EXPECT_TRUE(read(error, &out)) << error;
  // A matching pair continues without any warning.
  EXPECT_EQ(out, "");
}

// Each way a map and observations that do not belong together meet, and
// each way corners come to disagree with the map, refused with a line that
// names the file (and the frame and marker where one is to blame).
TEST_F(MapPair, RefusesObservationsThatDoNotBelongToTheMap) {
  std::string otherFrames;
  {
    // Another run on the same map: its observations beside this map (a run
    // stopped between the two renames leaves the same).
    korvid_testing::OutputCapture quiet;
    // Seed 6 gives a different map, so the checksum in its observations names no map here.
    const CMGraph other = mappedScene(16, 6);
    korvid_testing::TempDir there;
    std::string error, written;
    ASSERT_TRUE(writeMapWithObservations(other, there.file("map.txt"), true, written, error));
    otherFrames = korvid_testing::readWholeFile(written);
  }
  const ObservationsText own = splitObservations(framesText_);
  // Two frames that see the same markers, swapped; and one frame whose
  // corners are all shifted by 50 px.
  std::size_t a = 0, b = 0;
  // Sorted marker names of frame f, so that two frames match whatever order they list their
  // markers in.
  const auto names = [&own](std::size_t f) {
    std::vector<std::string> n;
    for (const MarkerObservation& o : own.frames[f]) n.push_back(o.name);
    std::sort(n.begin(), n.end());
    return n;
  };
  // A frame index j is at least 1, so b stays 0 only when no pair is found, which the assertion
  // below relies on.
  for (std::size_t i = 0; i < own.frames.size() && b == 0; ++i) {
    for (std::size_t j = i + 1; j < own.frames.size() && b == 0; ++j) {
      if (names(i) == names(j)) a = i, b = j;
    }
  }
  ASSERT_NE(b, 0u) << "no two frames see the same markers";
  ObservationsText swapped = own;
  std::swap(swapped.frames[a], swapped.frames[b]);
  ObservationsText shifted = own;
  // Every corner coordinate of the second marker in frame 3 moves by 50 px.
  shifted.frames[3][1].corners.array() += 50;
  ObservationsText legacyShifted = shifted;
  legacyShifted.trailer.clear();
  // A trailer that claims a vast worst edge but names no map vouches for
  // nothing: the corners are checked as an earlier version's.
  ObservationsText craftedShifted = shifted;
  // The trailer has a worst edge but no checksum, so it is read as a file of an earlier version.
  craftedShifted.trailer = "# map worst_edge_px:1e300\n";
  ObservationsText nudged = own;  // within the tolerance: a rounding, no other map
  nudged.frames[3][1].corners.array() += 2;

  const std::string frames = path_ + ".frames";
  // The refusal of a shifted marker must name view 3 as the view whose pose disagrees with its
  // corners.
  const std::string tail =
      " from where view " + graph_.views[3].name + " of " + path_ + " sees the marker";
  const struct {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
    bool namesView3;
  } cases[] = {
      {"own", framesText_, "", false},
      {"nudged by 2 px", joinObservations(nudged), "", false},
      {"another run's", otherFrames,
       frames + " was not written with " + path_ +
           " (a run stopped between the two files, or two runs on one map)",
       false},
      // Whichever of their common markers comes first in the frame.
      {"swapped", joinObservations(swapped), frames + ": frame " + std::to_string(a) + ", marker ",
       false},
      {"shifted by 50 px", joinObservations(shifted),
       frames + ": frame 3, marker " + own.frames[3][1].name + ": its corners lie ", true},
      {"of an earlier version, shifted by 50 px", joinObservations(legacyShifted),
       frames + ": frame 3, marker " + own.frames[3][1].name + ": its corners lie ", true},
      {"with a worst edge but no checksum, shifted by 50 px", joinObservations(craftedShifted),
       frames + ": frame 3, marker " + own.frames[3][1].name + ": its corners lie ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("map.txt.frames", c.text);
    std::string error;
    // An empty expected error means the file must be accepted. Otherwise the refusal must begin
    // with the expected text, and an empty prefix matches any message.
    const bool accepted = read(error);
    EXPECT_EQ(accepted, c.error.empty()) << error;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    if (c.namesView3) {
      EXPECT_NE(error.find(tail), std::string::npos) << error;
    }
  }
}

TEST_F(MapPair, ObservationsOfAnEarlierVersionAreCheckedAndNamedInAWarning) {
  ObservationsText legacy = splitObservations(framesText_);
  // Without the trailer the file reads as one from an earlier version: it is still checked, but
  // only with a warning.
  legacy.trailer.clear();
  dir_.write("map.txt.frames", joinObservations(legacy));
  std::string error, out;
  EXPECT_TRUE(read(error, &out)) << error;
  EXPECT_EQ(out, "[continue_map warn] " + path_ +
                     ".frames does not name the map it was written with (an earlier version "
                     "wrote it); its corners are checked against " +
                     path_ + "\n");
}

// A failure while the pair is written (here the observations cannot be
// written; a full disk fails the same way, before any rename) leaves the old
// pair as it stood, and no temporary file.
TEST_F(MapPair, AFailedWriteLeavesTheOldPair) {
  CMGraph changed = graph_;
  // The map to be written now differs from the one on disk, so an unwanted replacement would show.
  changed.views[0].pose[3] += 0.5;
  std::filesystem::remove(path_ + ".frames");
  // The observations path becomes a link into a folder that does not exist, so the observations
  // cannot be written and the map must not be renamed either.
  std::filesystem::create_symlink(dir_.file("no/such/folder/x"), path_ + ".frames");
  std::string error, observations;
  EXPECT_FALSE(writeMapWithObservations(changed, path_, true, observations, error));
  EXPECT_EQ(error, "cannot open observations file: " + path_ + ".frames");
  EXPECT_EQ(korvid_testing::readWholeFile(path_), mapText_);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  // Only map.txt and the link remain, so no temporary survived the failure.
  EXPECT_EQ(files, 2u);

  // Without observations the map alone is written, as the option asks.
  ASSERT_TRUE(writeMapWithObservations(changed, path_, false, observations, error)) << error;
  EXPECT_EQ(observations, "");
  EXPECT_NE(korvid_testing::readWholeFile(path_), mapText_);
}

}  // namespace
}  // namespace cmg
