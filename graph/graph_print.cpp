// Printing of the map: its configuration.
#include "graph/graph_print.h"

#include <Eigen/Core>
#include <string>

#include "base/log.h"

namespace cmg {

void printConfig(const CMGraph& graph) {
  // Eigen's default matrix format: stream precision, one blank between
  // values, every value right-aligned to the widest.
  const Eigen::RowVector4d k(graph.camera.fx, graph.camera.fy, graph.camera.cx, graph.camera.cy);
  klog::always("-------------------");
  klog::always("calib:");
  klog::always("k=", k);
  // The three terms of real lenses are shown when a camera has them.
  if (graph.camera.p1 != 0 || graph.camera.p2 != 0 || graph.camera.k3 != 0) {
    Eigen::Matrix<double, 1, 5> d;
    d << graph.camera.k1, graph.camera.k2, graph.camera.p1, graph.camera.p2, graph.camera.k3;
    klog::always("d=", d);
  } else {
    klog::always("d=", Eigen::RowVector2d(graph.camera.k1, graph.camera.k2));
  }
  klog::always("");
  klog::always("marker_half_size=", graph.marker_half_size);
  if (!graph.markerSizes.empty()) {
    const auto count = [](std::size_t n, const char* one, const char* more) {
      return std::to_string(n) + " " + (n == 1 ? one : more);
    };
    klog::always("marker_sizes=", count(graph.markerSizes.halfSizes.size(), "marker", "markers"),
                 ", ", count(graph.markerSizes.familyHalfSizes.size(), "family", "families"));
  }
  klog::always("verbose=", graph.verbose ? 1 : 0);
  klog::always("-------------------");
}

}  // namespace cmg
