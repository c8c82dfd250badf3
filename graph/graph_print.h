// What the drivers print about the map: its configuration, and the line
// after every view it grows by.
#pragma once

#include "base/log.h"
#include "graph/cm_graph.h"

namespace cmg {

// Prints the camera, marker_half_size and verbose (eight lines, any level;
// one more that counts the entries of settings.marker_sizes when it has any).
void printConfig(const CMGraph& graph);

// The line that follows every view the map grows by: its size after the
// addition, then `what` ("added view", "added delayed view") and the frame's
// number. Printed whatever the flags; callers test verbose and the level.
inline void printGrowthLine(const CMGraph& graph, const char* what, int frame) {
  const int edges = static_cast<int>(graph.edges.size());
  klog::printLine(
      "#markers=%3d, #views=%3d, #edges=%4d | #parameters=%5d, #residuals=%6d "
      "--------------------%s %d\n",
      static_cast<int>(graph.markers.size()), static_cast<int>(graph.views.size()), edges,
      graph.parameterCount(), 8 * edges + 6, what, frame);
}

}  // namespace cmg
