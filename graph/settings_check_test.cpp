// The check() of the graph's settings structs, called on settings built in
// code as the shell calls it on those read from the configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "graph/cm_graph.h"

namespace {

using cmg::CameraModel;
using cmg::GraphSettings;
using cmg::GrowthSettings;

// Every default-constructed struct passes, and so do the settings of a bare CMGraph. A passing
// check has empty text.
TEST(SettingsCheck, DefaultsAndABareGraphAreValid) {
  EXPECT_TRUE(CameraModel().check());
  EXPECT_TRUE(cmg::SolverSettings().check());
  EXPECT_TRUE(cmg::MarkerSizes().check());
  EXPECT_TRUE(GraphSettings().check());
  EXPECT_TRUE(GrowthSettings().check());
  EXPECT_TRUE(cmg::CMGraph().settings.check());
  EXPECT_EQ(GraphSettings().check().text(), "");
}

// Each struct names its first fault by the key it is read from; a struct
// that holds others reports theirs.
TEST(SettingsCheck, EachStructNamesItsFirstFaultByItsKey) {
  // spoil breaks one field of otherwise default settings, and text is the exact report expected
  // for it.
  struct Case {
    std::function<void(GraphSettings&, GrowthSettings&)> spoil;
    std::string text;
  };
  const Case cases[] = {
      {[](GraphSettings& g, GrowthSettings&) { g.camera.fy = 0; },
       "fy=0 is out of range; expected a finite number above 0 and at most 1e+07"},
      {[](GraphSettings& g, GrowthSettings&) { g.camera.k3 = INFINITY; },
       "k3=inf is out of range; expected a finite number"},
      {[](GraphSettings& g, GrowthSettings&) { g.camera.distortionCovariance(1, 1) = -4; },
       "sigma_k2=-4 is out of range; expected a finite number of at least 0"},
      {[](GraphSettings& g, GrowthSettings&) { g.camera.height = 480; },
       "calibration_file=0x480 is no image size; expected both sides above 0, or both 0"},
      {[](GraphSettings& g, GrowthSettings&) { g.marker_half_size = -0.1; },
       "marker_half_size=-0.1 is out of range; expected a finite number above 0"},
      {[](GraphSettings& g, GrowthSettings&) { g.marker_sizes.familyHalfSizes["Tag16h5"] = 0; },
       "marker_sizes=Tag16h5 0 names a side that is not a number above 0"},
      {[](GraphSettings& g, GrowthSettings&) {
         // 7 lies above the last enumerator, Sparse.
         g.solvers.linear_solver = static_cast<cmg::LinearSolverMode>(7);
       },
       "linear_solver=7 is not known; expected auto, dense or sparse"},
      {[](GraphSettings& g, GrowthSettings&) {
         // -1 lies below 0, the first enumerator.
         g.solvers.covariance_algorithm = static_cast<cmg::CovarianceMode>(-1);
       },
       "covariance_algorithm=-1 is not known; expected auto, dense_svd, sparse_qr or schur"},
      {[](GraphSettings&, GrowthSettings& w) { w.sigma_u = std::nan(""); },
       "sigma_u=nan is out of range; expected a finite number above 0"},
      {[](GraphSettings&, GrowthSettings& w) { w.max_iter_per_opt = -1; },
       "max_iter_per_opt=-1 is out of range; expected a whole number from 0 to 1000000"},
      {[](GraphSettings&, GrowthSettings& w) { w.local_window = 0; },
       "local_window=0 is out of range; expected a whole number from 1 to 2147483647"},
      {[](GraphSettings&, GrowthSettings& w) { w.global_growth_ratio = 0; },
       "global_growth_ratio=0 is out of range; expected a finite number above 0"},
  };
  // Fresh defaults for each case leave exactly one fault. The graph check comes first and the
  // growth check is merged into it, so faults of both structs are reported through one Check.
  for (const Case& c : cases) {
    GraphSettings graph;
    GrowthSettings growth;
    c.spoil(graph, growth);
    krange::Check check = graph.check();
    check.add(growth.check());
    // On failure the expected text is printed beside the assertion.
    EXPECT_FALSE(check) << c.text;
    EXPECT_EQ(check.text(), c.text);
  }
}

// The first fault wins, in the order of the keys within a struct.
TEST(SettingsCheck, TheFirstOfSeveralFaultsIsNamed) {
  // cx is spoiled before fx, yet fx is named. The order of the keys in check() decides, while
  // faults() still holds both.
  CameraModel camera;
  camera.cx = NAN;
  camera.fx = -1;
  EXPECT_EQ(camera.check().faults().size(), 2u);
  EXPECT_EQ(camera.check().text(),
            "fx=-1 is out of range; expected a finite number above 0 and at most 1e+07");
}

}  // namespace
