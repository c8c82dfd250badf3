// Printing of the map: its configuration.
#include "graph/graph_print.h"

#include <Eigen/Core>
#include <string>

#include "base/log.h"

namespace cmg {

void printConfig(const CMGraph& graph) {
  // Eigen's default matrix format: stream precision, one blank between
  // values, every value right-aligned to the widest.
  const Eigen::RowVector4d k(graph.settings.camera.fx, graph.settings.camera.fy,
                             graph.settings.camera.cx, graph.settings.camera.cy);
  klog::always("-------------------");
  klog::always("calib:");
  klog::always("k=", k);
  // The three terms of real lenses are shown when a camera has them.
  if (graph.settings.camera.p1 != 0 || graph.settings.camera.p2 != 0 ||
      graph.settings.camera.k3 != 0) {
    Eigen::Matrix<double, 1, 5> d;
    d << graph.settings.camera.k1, graph.settings.camera.k2, graph.settings.camera.p1,
        graph.settings.camera.p2, graph.settings.camera.k3;
    klog::always("d=", d);
  } else {
    klog::always("d=", Eigen::RowVector2d(graph.settings.camera.k1, graph.settings.camera.k2));
  }
  klog::always("");
  klog::always("marker_half_size=", graph.settings.marker_half_size);
  if (!graph.settings.marker_sizes.empty()) {
    const auto count = [](std::size_t n, const char* one, const char* more) {
      return std::to_string(n) + " " + (n == 1 ? one : more);
    };
    klog::always(
        "marker_sizes=", count(graph.settings.marker_sizes.halfSizes.size(), "marker", "markers"),
        ", ", count(graph.settings.marker_sizes.familyHalfSizes.size(), "family", "families"));
  }
  klog::always("verbose=", graph.settings.verbose ? 1 : 0);
  klog::always("-------------------");
}

}  // namespace cmg
