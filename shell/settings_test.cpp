// The settings of both modes as read from the configuration store: defaults,
// keys, the solver names, and what could not be used as written.
#include "shell/settings.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "testing/capture.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { iniMap().clear(); }
  void TearDown() override { iniMap().clear(); }
};

TEST_F(SettingsTest, DefaultsOfTheTwoModes) {
  const LiveSettings live = readLiveSettings();
  const BatchSettings batch = readBatchSettings();
  EXPECT_EQ(live.input, "camera://0");
  EXPECT_EQ(configuredInput(), "camera://0");
  EXPECT_EQ(live.output, "");
  EXPECT_FALSE(live.outputDir || live.loop || live.pause);
  EXPECT_EQ(live.processor.tagfamiliesID, "0");
  EXPECT_EQ(live.processor.growth.fixed_marker_name, "");
  EXPECT_EQ(live.processor.growth.max_iter_per_opt, 8);
  EXPECT_EQ(batch.input, "");
  EXPECT_EQ(batch.growth.fixed_marker_name, "Tag36h11.0");
  EXPECT_EQ(batch.growth.max_iter_per_opt, 20);
  for (const cmg::GraphSettings* graph : {&live.processor.graph, &batch.graph}) {
    EXPECT_EQ(graph->camera.fx, 500);
    EXPECT_EQ(graph->camera.cy, 240);
    EXPECT_EQ(graph->marker_half_size, 0.1);
    EXPECT_TRUE(graph->verbose);
    EXPECT_EQ(graph->solvers.linear_solver, cmg::LinearSolverMode::Auto);
    EXPECT_TRUE(
        graph->camera.intrinsicsCovariance.diagonal().isApprox(Eigen::Vector4d::Constant(0.01)));
  }
  for (const cmg::GrowthSettings* growth : {&live.processor.growth, &batch.growth}) {
    EXPECT_EQ(growth->p_ang, 0.0001);
    EXPECT_EQ(growth->p_pos, 0.01);
    EXPECT_EQ(growth->sigma_u, 0.2);
    EXPECT_TRUE(growth->do_covariance_estimation);
  }
}

TEST_F(SettingsTest, KeysSetTheFields) {
  iniMap() = {{"fx", "612.5"},
              {"cy", "7"},
              {"k2", "-0.25"},
              {"sigma_cx", "2"},
              {"marker_half_size", "0.05"},
              {"verbose", "FALSE"},
              {"fixed_marker_name", "Tag16h5.3"},
              {"max_iter_per_opt", "3"},
              {"ImageSource:loop", "false"},
              {"outputDir", ""},
              {"hammingThresh", "2"},
              {"Oz", "-1.5"}};
  const LiveSettings live = readLiveSettings();
  const cmg::CameraModel& camera = live.processor.graph.camera;
  EXPECT_EQ(camera.fx, 612.5);
  EXPECT_EQ(camera.fy, 500);
  EXPECT_EQ(camera.cy, 7);
  EXPECT_EQ(camera.k2, -0.25);
  EXPECT_TRUE(
      camera.intrinsicsCovariance.diagonal().isApprox(Eigen::Vector4d(0.01, 0.01, 4, 0.01)));
  EXPECT_EQ(camera.intrinsicsCovariance(0, 1), 0);
  EXPECT_TRUE(camera.distortionCovariance.diagonal().isApprox(Eigen::Vector2d(0.01, 0.01)));
  EXPECT_EQ(live.processor.graph.marker_half_size, 0.05);
  EXPECT_FALSE(live.processor.graph.verbose);
  EXPECT_EQ(live.processor.growth.fixed_marker_name, "Tag16h5.3");
  EXPECT_EQ(live.processor.growth.max_iter_per_opt, 3);
  EXPECT_EQ(live.loop, std::optional<bool>(false));
  EXPECT_EQ(live.outputDir, std::optional<std::string>(""));
  EXPECT_FALSE(live.pause);
  EXPECT_EQ(live.processor.hammingThresh, 2);
  EXPECT_EQ(live.processor.Oz, -1.5);
  EXPECT_EQ(readBatchSettings().growth.max_iter_per_opt, 3);
}

TEST_F(SettingsTest, UnknownSolverNamesAreReportedOnceAndReplacedByAuto) {
  iniMap() = {{"linear_solver", "sparse"}, {"covariance_algorithm", "qr"}};
  korvid_testing::OutputCapture capture;
  const BatchSettings batch = readBatchSettings();
  EXPECT_EQ(batch.graph.solvers.linear_solver, cmg::LinearSolverMode::Sparse);
  EXPECT_EQ(batch.graph.solvers.covariance_algorithm, cmg::CovarianceMode::Auto);
  EXPECT_EQ(capture.err(),
            "[cmg::CMGraph::globalBA error] covariance_algorithm must be auto, dense_svd or "
            "sparse_qr, not \"qr\"; using auto\n");
}

// Values that cannot be used as written are found where they are read; the
// run still takes what the typed getters make of them.
struct Case {
  const char* key;
  const char* value;
  const char* problem;  // empty: none
};

class SettingsProblems : public SettingsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SettingsProblems, AreFoundWhereTheyAreRead) {
  iniMap()[GetParam().key] = GetParam().value;
  std::vector<SettingsProblem> problems;
  const LiveSettings live = readLiveSettings(&problems);
  if (*GetParam().problem == '\0') {
    EXPECT_TRUE(problems.empty()) << problems.front().key << ": " << problems.front().problem;
    return;
  }
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].key, GetParam().key);
  EXPECT_EQ(problems[0].value, GetParam().value);
  EXPECT_EQ(problems[0].problem, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    SettingsProblems,
    ::testing::Values(Case{"fx", "612.5", ""},
                      Case{"fx", "abc", "is not a number; the default is used"},
                      Case{"fx", "nan", "is not a number; the default is used"},
                      Case{"fx", "", "is not a number; the default is used"},
                      Case{"fx", "500px", "has text after its value, which is ignored"},
                      Case{"fx", "0", "must be a finite number above 0"},
                      Case{"fy", "-500", "must be a finite number above 0"},
                      Case{"marker_half_size", "0", "must be a finite number above 0"},
                      Case{"sigma_u", "-0.2", "must be a finite number above 0"},
                      Case{"p_ang", "0", "must be a finite number above 0"},
                      Case{"max_iter_per_opt", "-1", "must be at least 0"},
                      Case{"hammingThresh", "-1", "must be at least 0"},
                      Case{"sigma_fx", "-1", "must be at least 0"},
                      Case{"verbose", "TRUE", ""},
                      Case{"verbose", "yes", "is not true, false, 1 or 0; the default is used"},
                      Case{"ImageSource:loop", "0", ""},
                      Case{"ImageSource:loop", "maybe",
                           "is not true, false, 1 or 0; the default is used"},
                      Case{"tagfamiliesID", "abc", ""}));

TEST_F(SettingsTest, AnUnreadableLoopLeavesTheSourcesChoice) {
  iniMap() = {{"ImageSource:loop", "maybe"}, {"ImageSource:pause", "1"}};
  const LiveSettings live = readLiveSettings();
  EXPECT_FALSE(live.loop);
  EXPECT_EQ(live.pause, std::optional<bool>(true));
}

}  // namespace
