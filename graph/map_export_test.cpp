#include "graph/map_export.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "graph/graph_state.h"
#include "graph/growth.h"
#include "scenes/synthetic_scene.h"
#include "testing/subprocess.h"

namespace cmg {
namespace {

using korvid_testing::readWholeFile;
using korvid_testing::TempDir;

class MapExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { graph_ = new CMGraph(mappedNoisyWall(3)); }
  static void TearDownTestSuite() { delete graph_; }
  static CMGraph* graph_;
};
CMGraph* MapExport::graph_ = nullptr;

Eigen::Matrix3d quaternionMatrix(const nlohmann::json& q) {
  return Eigen::Quaterniond(q[0].get<double>(), q[1].get<double>(), q[2].get<double>(),
                            q[3].get<double>())
      .toRotationMatrix();
}

// Every pose of the JSON is the state file's, and its quaternion, matrix and
// corners say the same as the rotation vector.
TEST_F(MapExport, JsonParsesAndAgreesWithTheStateFile) {
  CMGraph graph = *graph_;
  ASSERT_GE(graph.fixedMarker, 0);
  graph.markers[2].name = "Odd\"name\\.x";
  graph.viewImages[graph.views[0].name] = "shots/a \"b\".png";
  ASSERT_GE(graph.views.size(), 3u);
  graph.viewImages[graph.views[2].name] = "walk.avi";
  graph.viewFrames[graph.views[2].name] = 41;

  TempDir dir;
  std::string error;
  ASSERT_TRUE(writeGraphStateFile(graph, dir.file("map.txt"), error)) << error;
  // A covariance that failed must not make the file unreadable (a state
  // file that holds one is refused when read back).
  graph.views[1].covariance(2, 3) = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(writeMapJson(graph, dir.file("map.json"), "export_json file", error)) << error;
  CMGraph state;
  ASSERT_TRUE(readGraphStateFile(dir.file("map.txt"), state, error)) << error;

  const nlohmann::json j = nlohmann::json::parse(readWholeFile(dir.file("map.json")));
  EXPECT_EQ(j["fixed_marker"], graph.markers[graph.fixedMarker].name);
  EXPECT_EQ(j["families"], nlohmann::json::array({"Odd\"name\\.x", "Tag36h11"}));
  EXPECT_EQ(j["camera"]["fx"].get<double>(), graph.settings.camera.fx);
  EXPECT_TRUE(j["views"][1]["covariance"][2][3].is_null());
  EXPECT_EQ(j["views"][0]["image"], "shots/a \"b\".png");
  EXPECT_FALSE(j["views"][0].contains("frame"));
  // A view whose image the run did not know says so.
  EXPECT_TRUE(j["views"][1]["image"].is_null());
  EXPECT_FALSE(j["views"][1].contains("frame"));
  EXPECT_EQ(j["views"][2]["image"], "walk.avi");
  EXPECT_EQ(j["views"][2]["frame"], 41);
  EXPECT_EQ(j["markers"][2]["name"], graph.markers[2].name);
  EXPECT_TRUE(j["markers"][2]["id"].is_null());
  EXPECT_EQ(j["markers"][3]["family"], "Tag36h11");
  const std::string& name3 = graph.markers[3].name;
  EXPECT_EQ(j["markers"][3]["id"], std::stoi(name3.substr(name3.rfind('.') + 1)));
  EXPECT_DOUBLE_EQ(j["markers"][3]["side"].get<double>(), 2 * graph.settings.marker_half_size);
  const double overall = j["reprojection_rms_px"].get<double>();
  EXPECT_GT(overall, 0.05);
  EXPECT_LT(overall, 1.0);

  struct Kind {
    const char* list;
    const char* matrix;
    const char* count;
    const std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>>& nodes;
    const std::vector<GraphNode, Eigen::aligned_allocator<GraphNode>>& read;
  };
  const Kind kinds[] = {{"markers", "world_from_marker", "views", graph.markers, state.markers},
                        {"views", "world_from_camera", "markers", graph.views, state.views}};
  for (const Kind& kind : kinds) {
    const nlohmann::json& list = j[kind.list];
    ASSERT_EQ(list.size(), kind.nodes.size()) << kind.list;
    for (std::size_t i = 0; i < kind.nodes.size(); ++i) {
      const nlohmann::json& node = list[i];
      SCOPED_TRACE(std::string(kind.list) + " " + kind.nodes[i].name);
      EXPECT_EQ(node["name"], kind.read[i].name);
      Pose6 pose;
      for (int k = 0; k < 3; ++k) {
        pose[k] = node["rotation_vector"][k].get<double>();
        pose[3 + k] = node["translation"][k].get<double>();
      }
      EXPECT_EQ(pose, kind.nodes[i].pose);  // 17 digits: bit for bit
      EXPECT_LT((pose - kind.read[i].pose).cwiseAbs().maxCoeff(), 1e-14);
      for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
          const double expected = kind.nodes[i].covariance(r, c);
          if (std::isfinite(expected)) {
            EXPECT_EQ(node["covariance"][r][c].get<double>(), expected);
          }
        }
      }
      const Eigen::Matrix3d R = rotationFromVector(pose.head<3>());
      EXPECT_GE(node["quaternion_wxyz"][0].get<double>(), 0);
      EXPECT_LT((quaternionMatrix(node["quaternion_wxyz"]) - R).cwiseAbs().maxCoeff(), 1e-12);
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
          const double expected = r == 3 ? (c == 3 ? 1 : 0) : c == 3 ? pose[3 + r] : R(r, c);
          EXPECT_NEAR(node[kind.matrix][r][c].get<double>(), expected, 1e-12) << r << c;
        }
      }
      EXPECT_EQ(node[kind.count].get<std::size_t>(), kind.nodes[i].edgeIds.size());
      EXPECT_LT(node["reprojection_rms_px"].get<double>(), 2.0);
    }
  }
  // Corner 2 of the detector's order is (s, s, 0) in the marker frame.
  const double s = graph.settings.marker_half_size;
  const GraphNode& m = graph.markers[4];
  const Eigen::Vector3d corner2 =
      rotationFromVector(m.pose.head<3>()) * Eigen::Vector3d(s, s, 0) + m.pose.tail<3>();
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(j["markers"][4]["corners_world"][2][k].get<double>(), corner2[k], 1e-12);
  }
}

// A marker of another size (a marker sizes file) has its own side and
// corners; the others keep marker_half_size's.
TEST_F(MapExport, JsonGivesEachMarkerItsOwnSize) {
  CMGraph graph = *graph_;
  graph.settings.marker_sizes.halfSizes[graph.markers[4].name] = 0.03;
  TempDir dir;
  std::string error;
  ASSERT_TRUE(writeMapJson(graph, dir.file("map.json"), "export_json file", error)) << error;
  const nlohmann::json j = nlohmann::json::parse(readWholeFile(dir.file("map.json")));
  EXPECT_EQ(j["markers"][4]["side"].get<double>(), 0.06);
  EXPECT_EQ(j["markers"][3]["side"].get<double>(), 2 * graph.settings.marker_half_size);
  EXPECT_EQ(j["marker_half_size"].get<double>(), graph.settings.marker_half_size);
  const GraphNode& m = graph.markers[4];
  const Eigen::Vector3d corner2 =
      rotationFromVector(m.pose.head<3>()) * Eigen::Vector3d(0.03, 0.03, 0) + m.pose.tail<3>();
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(j["markers"][4]["corners_world"][2][k].get<double>(), corner2[k], 1e-12);
  }
  // The corners of the map were seen at the marker's own size: told it is
  // smaller than it is, it no longer explains them.
  EXPECT_GT(j["markers"][4]["reprojection_rms_px"].get<double>(), 5.0);
}

TEST_F(MapExport, PlyHasItsHeaderAndCounts) {
  const CMGraph& graph = *graph_;
  TempDir dir;
  std::string error;
  ASSERT_TRUE(writeMapPly(graph, dir.file("map.ply"), "export_ply file", error)) << error;
  std::istringstream in(readWholeFile(dir.file("map.ply")));
  const std::size_t markers = graph.markers.size(), views = graph.views.size();
  std::string line, header;
  while (std::getline(in, line) && line != "end_header") {
    if (line.rfind("comment", 0) != 0) header += line + "\n";
  }
  EXPECT_EQ(header, "ply\nformat ascii 1.0\nelement vertex " + std::to_string(4 * markers + views) +
                        "\nproperty double x\nproperty double y\nproperty double z\n"
                        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                        "element face " +
                        std::to_string(markers) + "\nproperty list uchar int vertex_indices\n");
  std::vector<std::string> body;
  while (std::getline(in, line)) body.push_back(line);
  ASSERT_EQ(body.size(), 5 * markers + views);
  for (std::size_t v = 0; v < 4 * markers + views; ++v) {
    std::istringstream fields(body[v]);
    double x, y, z;
    int r, g, b;
    EXPECT_TRUE(fields >> x >> y >> z >> r >> g >> b && (fields >> std::ws).eof()) << body[v];
  }
  EXPECT_EQ(body[4 * markers + views], "4 0 1 2 3");
  EXPECT_EQ(body.back(),
            "4 " + std::to_string(4 * markers - 4) + " " + std::to_string(4 * markers - 3) + " " +
                std::to_string(4 * markers - 2) + " " + std::to_string(4 * markers - 1));
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One ellipse per marker but the fixed one, and none for a covariance that
// says nothing.
TEST_F(MapExport, SvgDrawsAnEllipsePerUncertainMarker) {
  CMGraph graph = *graph_;
  graph.markers[1].covariance.setZero();
  TempDir dir;
  std::string error;
  ASSERT_TRUE(writeMapSvg(graph, dir.file("map.svg"), "export_svg file", error)) << error;
  const std::string svg = readWholeFile(dir.file("map.svg"));
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_EQ(count(svg, "<ellipse"), graph.markers.size() - 2);
  EXPECT_EQ(count(svg, "<g>"), count(svg, "</g>"));
  EXPECT_EQ(count(svg, "<polygon"), 2 * graph.markers.size());
  // The markers stand on the wall z = 0: the top view shows x and y.
  EXPECT_NE(svg.find("top view: x to the right, y up"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

// Whether `text` is well-formed UTF-8 holding only characters XML 1.0 allows.
bool validXmlText(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    if (length == 0 || at + length > text.size()) return false;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned char b = static_cast<unsigned char>(text[at + i]);
      if ((b & 0xc0) != 0x80) return false;
      c = (c << 6) | (b & 0x3f);
    }
    const bool allowed = c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
                         (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
    if (!allowed) return false;
    at += length;
  }
  return true;
}

// Marker and view names are bytes: whatever they hold, the JSON parses and
// gives every valid character back, and the SVG stays well-formed XML.
TEST_F(MapExport, EveryNameGivesValidJsonAndSvg) {
  const struct {
    std::string name;
    std::string json;  // the name as the JSON gives it back, in UTF-8
  } cases[] = {
      {"Tag\xff.1", "Tag\xc3\xbf.1"},          // a byte that is no UTF-8: read as Latin-1
      {"Tag\x01.2", "Tag\x01.2"},              // a control byte
      {"T\xc3\xa9g.3", "T\xc3\xa9g.3"},        // valid UTF-8 stays as it is
      {"T\xe2\x82.4", "T\xc3\xa2\xc2\x82.4"},  // a sequence cut short
      {"T\xc0\xaf.5", "T\xc3\x80\xc2\xaf.5"},  // an overlong '/'
      {"T\xed\xa0\x80.6", "T\xc3\xad\xc2\xa0\xc2\x80.6"},  // a surrogate
      {"T\xef\xbf\xbe.7", "T\xef\xbf\xbe.7"},              // U+FFFE: JSON may hold it, XML may not
      {"<&\"\x7f\t.8", "<&\"\x7f\t.8"},
  };
  CMGraph graph = *graph_;
  ASSERT_GE(graph.markers.size(), std::size(cases) / 2);
  for (std::size_t start = 0; start < std::size(cases); start += graph.markers.size() - 1) {
    std::vector<std::string> expected;
    // The fixed marker keeps its name; the others take the names of the table.
    for (std::size_t m = 1; m < graph.markers.size() && start + m - 1 < std::size(cases); ++m) {
      graph.markers[m].name = cases[start + m - 1].name;
      expected.push_back(cases[start + m - 1].json);
    }
    graph.views[0].name = cases[start].name;
    TempDir dir;
    std::string error;
    ASSERT_TRUE(writeMapJson(graph, dir.file("map.json"), "export_json file", error)) << error;
    ASSERT_TRUE(writeMapSvg(graph, dir.file("map.svg"), "export_svg file", error)) << error;
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(readWholeFile(dir.file("map.json"))));
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(j["markers"][k + 1]["name"].get<std::string>(), expected[k]) << k;
    }
    EXPECT_EQ(j["views"][0]["name"].get<std::string>(), cases[start].json);
    EXPECT_TRUE(validXmlText(readWholeFile(dir.file("map.svg"))));
  }
}

using Writer = bool (*)(const CMGraph&, const std::string&, const std::string&, std::string&);

TEST_F(MapExport, AFileThatCannotBeWrittenIsAnErrorNamingIt) {
  const struct {
    Writer write;
    const char* what;
  } cases[] = {{[](const CMGraph& g, const std::string& p, const std::string& w, std::string& e) {
                  return writeMapJson(g, p, w, e);
                },
                "export_json file"},
               {&writeMapPly, "export_ply file"},
               {&writeMapSvg, "export_svg file"}};
  TempDir dir;
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(c.write(*graph_, dir.file("no/such/map.out"), c.what, error));
    EXPECT_EQ(error, std::string("cannot open ") + c.what + ": " + dir.file("no/such/map.out"));
  }
}

// A rotation vector beyond pi is written as the same turn with an angle of
// at most pi, and its covariance follows: sampled stored vectors, folded
// one by one, scatter as the written covariance says.
TEST(ExportedPose, FoldsTheAngleAndCarriesTheCovariance) {
  GraphNode node;
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
  node.pose << 4.0 * axis, Eigen::Vector3d(1, 2, 3);
  Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Random() * 0.01;
  node.covariance = A * A.transpose() + 1e-6 * Matrix6::Identity();

  for (const bool openCV : {false, true}) {
    const ExportedPose out = exportedPose(node, openCV);
    EXPECT_LE(out.pose.head<3>().norm(), M_PI);
    const Eigen::Matrix3d turn = openCV ? Eigen::Matrix3d(Eigen::Vector3d(-1, -1, 1).asDiagonal())
                                        : Eigen::Matrix3d::Identity();
    EXPECT_TRUE(rotationFromVector(out.pose.head<3>())
                    .isApprox(rotationFromVector(node.pose.head<3>()) * turn, 1e-12));
    EXPECT_EQ(out.pose.tail<3>(), node.pose.tail<3>());

    // Monte Carlo: the stored pose perturbed by its covariance, each sample
    // exported on its own.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    const Eigen::Matrix<double, 6, 6> L = node.covariance.llt().matrixL();
    constexpr int kSamples = 20000;
    Eigen::Matrix<double, 6, 6> scatter = Eigen::Matrix<double, 6, 6>::Zero();
    for (int k = 0; k < kSamples; ++k) {
      Eigen::Matrix<double, 6, 1> z;
      for (int i = 0; i < 6; ++i) z(i) = normal(random);
      GraphNode sample = node;
      sample.pose += L * z;
      sample.covariance.setZero();
      const Eigen::Matrix<double, 6, 1> d = exportedPose(sample, openCV).pose - out.pose;
      scatter += d * d.transpose();
    }
    scatter /= kSamples;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        const double scale = std::sqrt(out.covariance(i, i) * out.covariance(j, j));
        EXPECT_NEAR(scatter(i, j), out.covariance(i, j), 0.05 * scale) << i << "," << j;
      }
    }
  }
  // A turn below pi in korvid's axes is written as stored, to the bit.
  GraphNode small = node;
  small.pose.head<3>() = 2.0 * axis;
  const ExportedPose same = exportedPose(small, false);
  EXPECT_EQ(same.pose, small.pose);
  EXPECT_EQ(same.covariance, small.covariance);
}

// With OpenCV's marker axes the JSON states them, and each marker's corners
// are its OpenCV object corners (top-left first, clockwise) placed by its
// written pose.
TEST_F(MapExport, JsonInOpenCVMarkerAxes) {
  std::string error;
  TempDir dir;
  ASSERT_TRUE(
      writeMapJson(*graph_, dir.file("cv.json"), "export_json file", error, MarkerAxes::OpenCV))
      << error;
  const nlohmann::json json = nlohmann::json::parse(readWholeFile(dir.file("cv.json")));
  EXPECT_NE(json["conventions"]["marker_frame"].get<std::string>().find("OpenCV aruco's"),
            std::string::npos);
  for (const nlohmann::json& marker : json["markers"]) {
    const double s = marker["side"].get<double>() / 2;
    const Eigen::Matrix<double, 3, 4> object =
        (Eigen::Matrix<double, 3, 4>() << -s, s, s, -s, s, s, -s, -s, 0, 0, 0, 0).finished();
    Pose6 pose;
    for (int i = 0; i < 3; ++i) {
      pose(i) = marker["rotation_vector"][i].get<double>();
      pose(3 + i) = marker["translation"][i].get<double>();
    }
    const Eigen::Matrix4d T = poseToMatrix(pose);
    for (int k = 0; k < 4; ++k) {
      const Eigen::Vector3d expected = T.topLeftCorner<3, 3>() * object.col(k) + T.col(3).head<3>();
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(marker["corners_world"][k][i].get<double>(), expected(i), 1e-9)
            << marker["name"] << " corner " << k;
      }
    }
  }
}

TEST(MarkerName, SplitsIntoFamilyAndId) {
  const struct {
    const char* name;
    bool split;
    const char* family;
    int id;
  } cases[] = {{"Tag36h11.3", true, "Tag36h11", 3},
               {"Tag16h5.29", true, "Tag16h5", 29},
               {"Tag36h11", false, "Tag36h11", -1},
               {"Tag36h11.", false, "Tag36h11.", -1},
               {"a.b.12", true, "a.b", 12},
               {"T.1x", false, "T.1x", -1},
               {"T.12345678901", false, "T.12345678901", -1}};
  for (const auto& c : cases) {
    std::string family;
    int id = -1;
    EXPECT_EQ(splitMarkerName(c.name, family, id), c.split) << c.name;
    EXPECT_EQ(family, c.family) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

}  // namespace
}  // namespace cmg
