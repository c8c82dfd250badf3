// The reader of the graph state file on arbitrary text: it either refuses the
// text with a message or gives a graph whose indices all hold and whose
// numbers are all finite, and what it read writes back to text that reads to
// the same graph.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/log.h"
#include "graph/graph_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gLogLevel = 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  cmg::CMGraph graph;
  graph.settings.verbose = false;
  std::string error;
  if (!cmg::readGraphState(in, graph, error)) {
    if (error.empty() || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  // No number of an accepted map is NaN or infinite.
  for (const auto* nodes : {&graph.markers, &graph.views}) {
    for (const cmg::GraphNode& node : *nodes) {
      if (!node.pose.allFinite() || !node.covariance.allFinite()) std::abort();
    }
  }
  for (const cmg::GraphEdge& edge : graph.edges) {
    if (edge.view >= graph.views.size() || edge.marker < 0 ||
        static_cast<std::size_t>(edge.marker) >= graph.markers.size()) {
      std::abort();
    }
  }
  std::ostringstream first;
  graph.writeGraphState(first);
  std::istringstream again(first.str());
  cmg::CMGraph back;
  if (!cmg::readGraphState(again, back, error)) std::abort();
  std::ostringstream second;
  back.writeGraphState(second);
  if (second.str() != first.str()) std::abort();
  return 0;
}
