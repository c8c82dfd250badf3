// The map viewer's page (graph/viewer/viewer.html with its style, its script
// and three.js inlined), built into the program by cmake/embed_viewer.cmake.
// The map's data goes between the two halves.
#pragma once

#include <string_view>

namespace cmg {

// Everything up to the map's data, which is the text of a
// <script type="application/json"> element.
std::string_view viewerPageHead();
// Everything after it.
std::string_view viewerPageTail();

}  // namespace cmg
