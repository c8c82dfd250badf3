// The map as one HTML page that shows it in 3D in a browser: markers as
// squares at their size (the printed face and the back told apart), views
// as small camera frusta along their path, the world axes, the edges, the
// 95 % ellipsoids of the positions, the checks of the markers and the
// quality line. The page holds three.js and the map; it opens offline from
// a file and fetches nothing. See docs/mapping.md, "The viewer".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "graph/cm_graph.h"
#include "graph/marker_checks.h"

namespace cmg {

// The 95 % quantile of chi-square with three degrees of freedom: a 95 %
// ellipsoid of a 3D position has radii sqrt(kChiSquare3At95 * eigenvalue).
constexpr double kChiSquare3At95 = 7.814727903251178;

// The map's data as the page reads it: one JSON object (see map_html.cpp)
// in which no '<' stands, so that it can sit inside a <script> element.
// `checks`, when given, holds one check per marker (checkMarkers); a
// suspicious marker's reason is shown on it. `title` names the map (its
// file).
std::string mapViewerData(const CMGraph& graph,
                          const std::vector<MarkerCheck>* checks,
                          const std::string& title);

// The whole page.
void writeMapHtml(const CMGraph& graph,
                  std::ostream& out,
                  const std::vector<MarkerCheck>* checks,
                  const std::string& title);

// Writes the page atomically (see writeFileAtomically); false with `error`
// naming `what` (the key or option that asked for the file) and `path`.
bool writeMapHtml(const CMGraph& graph,
                  const std::string& path,
                  const std::string& what,
                  std::string& error,
                  const std::vector<MarkerCheck>* checks = nullptr,
                  const std::string& title = std::string());

}  // namespace cmg
