#include "graph/map_html.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <sstream>

#include "graph/frame_images.h"
#include "graph/growth.h"
#include "graph/map_export.h"
#include "graph/marker_checks.h"
#include "graph/planar_pose.h"
#include "scenes/synthetic_scene.h"
#include "testing/subprocess.h"

namespace cmg {
namespace {

using korvid_testing::readWholeFile;
using korvid_testing::TempDir;

class MapHtml : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { graph_ = new CMGraph(mappedNoisyWall(5)); }
  static void TearDownTestSuite() { delete graph_; }
  static CMGraph* graph_;
};
CMGraph* MapHtml::graph_ = nullptr;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The text of the data element, as a browser's parser would cut it out: up
// to the first "</script" after its start tag.
std::string dataElement(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"korvid-map\">";
  const std::size_t start = page.find(open);
  if (start == std::string::npos) return std::string();
  const std::size_t from = start + open.size();
  return page.substr(from, page.find("</script", from) - from);
}

std::string pageOf(const CMGraph& graph, const std::vector<MarkerCheck>* checks = nullptr) {
  std::ostringstream out;
  writeMapHtml(graph, out, checks, "map.txt");
  return out.str();
}

// The page's numbers say what the map says: positions, rotations (the
// quaternion the rotation vector's), sides, sigmas, and the ellipsoid's axes
// and radii give back the position's covariance at the 95 % level.
TEST_F(MapHtml, DataAgreesWithTheMap) {
  CMGraph graph = *graph_;
  graph.settings.marker_sizes.halfSizes[graph.markers[1].name] = 0.25;
  setViewImage(graph, graph.views[0].name, FrameImage{"shots/a.png", -1});
  setViewImage(graph, graph.views[1].name, FrameImage{"walk.avi", 41});
  const std::string page = pageOf(graph);
  const nlohmann::json j = nlohmann::json::parse(dataElement(page));

  const ReprojectionSummary rms = reprojectionSummary(graph);
  EXPECT_EQ(j["title"], "map.txt");
  EXPECT_EQ(j["world"], graph.fixedMarker);
  EXPECT_EQ(j["quality"]["markers"], graph.markers.size());
  EXPECT_EQ(j["quality"]["views"], graph.views.size());
  EXPECT_NEAR(j["quality"]["rms"].get<double>(), rms.overall, 1e-3 * rms.overall);
  EXPECT_NEAR(j["quality"]["sigma0"].get<double>(), rms.sigma0, 1e-3 * rms.sigma0);
  EXPECT_DOUBLE_EQ(j["markers"]["side"][1].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["markers"]["side"][0].get<double>(), 2 * graph.settings.marker_half_size);
  EXPECT_EQ(j["views"]["image"][0], "shots/a.png");
  EXPECT_EQ(j["views"]["image"][1], "walk.avi#41");
  EXPECT_TRUE(j["views"]["image"][2].is_null());

  // Each edge once, as view and marker.
  ASSERT_EQ(j["edges"].size(), 2 * graph.edges.size());
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    EXPECT_EQ(j["edges"][2 * e], graph.edges[e].view);
    EXPECT_EQ(j["edges"][2 * e + 1], graph.edges[e].marker);
  }

  for (const char* kind : {"markers", "views"}) {
    const auto& nodes = std::string(kind) == "markers" ? graph.markers : graph.views;
    const nlohmann::json& column = j[kind];
    ASSERT_EQ(column["name"].size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(std::string(kind) + " " + nodes[i].name);
      EXPECT_EQ(column["name"][i], nodes[i].name);
      const nlohmann::json& p = column["pose"];
      const Eigen::Vector3d position(p[7 * i], p[7 * i + 1], p[7 * i + 2]);
      EXPECT_LT((position - nodes[i].pose.tail<3>()).norm(), 1e-6 * (1 + position.norm()));
      const Eigen::Quaterniond q(p[7 * i + 6].get<double>(), p[7 * i + 3].get<double>(),
                                 p[7 * i + 4].get<double>(), p[7 * i + 5].get<double>());
      const Eigen::Matrix3d R = rotationFromVector(nodes[i].pose.head<3>());
      EXPECT_LT((q.toRotationMatrix() - R).norm(), 1e-5);

      const Matrix6& c = nodes[i].covariance;
      EXPECT_NEAR(column["sigmaPosition"][3 * i + 2].get<double>(), std::sqrt(c(5, 5)),
                  1e-2 * std::sqrt(c(5, 5)));
      EXPECT_NEAR(column["sigmaAngleDeg"][3 * i].get<double>(), std::sqrt(c(0, 0)) * 180 / M_PI,
                  1e-2 * std::sqrt(c(0, 0)) * 180 / M_PI);
      const nlohmann::json& e = column["ellipsoid"];
      const Eigen::Quaterniond axes(e[7 * i + 3].get<double>(), e[7 * i].get<double>(),
                                    e[7 * i + 1].get<double>(), e[7 * i + 2].get<double>());
      const Eigen::Vector3d radii(e[7 * i + 4], e[7 * i + 5], e[7 * i + 6]);
      const Eigen::Matrix3d A = axes.normalized().toRotationMatrix();
      const Eigen::Matrix3d rebuilt =
          A * (radii.cwiseProduct(radii) / kChiSquare3At95).asDiagonal() * A.transpose();
      const Eigen::Matrix3d covariance = c.bottomRightCorner<3, 3>();
      // Three digits of each radius.
      EXPECT_LT((rebuilt - covariance).norm(), 5e-3 * covariance.norm() + 1e-15);
    }
  }
}

// The page is one file with everything inlined: three.js and its licence,
// the controls, no reference to anything outside.
TEST_F(MapHtml, PageHoldsTheLibraryAndFetchesNothing) {
  const std::string page = pageOf(*graph_);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("Copyright 2010-2024 Three.js Authors"), std::string::npos);
  EXPECT_NE(page.find("The MIT License"), std::string::npos);
  EXPECT_NE(page.find("class OrbitControls"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<script src"), 0u);
  EXPECT_EQ(occurrences(page, "<link"), 0u);
  EXPECT_EQ(occurrences(page, "<img"), 0u);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

// A name is the map's text, not the page's: one that spells a closing
// script tag, a comment or bytes that are no UTF-8 stays inside the data,
// and reads back as the JSON export reads it.
TEST_F(MapHtml, NoNameCanBreakOutOfTheData) {
  CMGraph graph = *graph_;
  const std::string clean = pageOf(graph);
  const std::vector<std::string> names = {"</script><script>alert(1)</script>", "<!--",
                                          "a\xff\xfe<b>", "\"quoted\\\""};
  for (std::size_t k = 0; k < names.size(); ++k) graph.markers[k + 1].name = names[k];
  setViewImage(graph, graph.views[0].name, FrameImage{"</SCRIPT>.png", -1});
  const std::string page = pageOf(graph);
  EXPECT_EQ(occurrences(page, "</script"), occurrences(clean, "</script"));
  EXPECT_EQ(occurrences(page, "<!--"), occurrences(clean, "<!--"));
  const std::string data = dataElement(page);
  EXPECT_EQ(data.find('<'), std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(data);
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(j["markers"]["name"][k + 1], nlohmann::json::parse(jsonString(names[k])));
  }
  EXPECT_EQ(j["views"]["image"][0], "</SCRIPT>.png");
}

// A node without a finite pose or edges is written with nulls, which the
// page leaves out of the scene; the checks of the markers give the reason
// of a suspicious one and nothing for the others.
TEST_F(MapHtml, NonFinitePosesAndChecks) {
  CMGraph graph = *graph_;
  graph.views[2].pose[4] = std::numeric_limits<double>::quiet_NaN();
  std::vector<MarkerCheck> checks = checkMarkers(graph);
  ASSERT_EQ(checks.size(), graph.markers.size());
  checks[3].oneView = true;
  const nlohmann::json j = nlohmann::json::parse(dataElement(pageOf(graph, &checks)));
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(j["views"]["pose"][7 * 2 + k].is_null()) << k;
  EXPECT_EQ(j["markers"]["check"][3], "seen from one view only");
  for (std::size_t m = 0; m < graph.markers.size(); ++m) {
    if (m != 3 && !checks[m].suspicious()) {
      EXPECT_EQ(j["markers"]["check"][m], "") << m;
    }
  }
  // Without checks no marker is suspicious.
  const nlohmann::json unchecked = nlohmann::json::parse(dataElement(pageOf(graph)));
  for (const auto& reason : unchecked["markers"]["check"]) EXPECT_EQ(reason, "");
}

TEST_F(MapHtml, AFileThatCannotBeWrittenIsAnErrorNamingIt) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(writeMapHtml(*graph_, dir.file("none/map.html"), "export_html file", error));
  EXPECT_NE(error.find("export_html file"), std::string::npos) << error;
  EXPECT_NE(error.find("none/map.html"), std::string::npos) << error;
  ASSERT_TRUE(
      writeMapHtml(*graph_, dir.file("map.html"), "export_html file", error, nullptr, "map.txt"))
      << error;
  EXPECT_TRUE(readWholeFile(dir.file("map.html")) == pageOf(*graph_));
}

}  // namespace
}  // namespace cmg
