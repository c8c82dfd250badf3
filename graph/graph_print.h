// printf-style progress lines of the graph, written in one statement to
// standard output and flushed, so they keep their order with the klog lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <string>

#include "graph/cm_graph.h"

namespace cmg {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void
printLine(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&text[0], text.size(), format, copy);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(copy);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

// The line that follows every view the map grows by: its size after the
// addition, then `what` ("added view", "added delayed view") and the frame's
// number. Printed whatever the flags; callers test verbose and the level.
inline void printGrowthLine(const CMGraph& graph, const char* what, int frame) {
  const int edges = static_cast<int>(graph.edges.size());
  printLine(
      "#markers=%3d, #views=%3d, #edges=%4d | #parameters=%5d, #residuals=%6d "
      "--------------------%s %d\n",
      static_cast<int>(graph.markers.size()), static_cast<int>(graph.views.size()), edges,
      graph.parameterCount(), 8 * edges + 6, what, frame);
}

}  // namespace cmg
