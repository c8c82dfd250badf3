// What export_html adds to a run: the seconds of writing the viewer page of
// a saved map (the state file with its observations, read as korvid-view
// reads it), the page's size and its data's.
//
//   html_benchmark MAP [--repeat N] [--fx F --fy F --cx C --cy C --half S]
//
// The camera defaults are those of korvid-make-hall's halls. Prints
// "key value" lines; shell/viewer_benchmark.py runs it beside the batch run
// of the same hall.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "graph/graph_state.h"
#include "graph/map_html.h"
#include "graph/marker_checks.h"
#include "graph/viewer_page.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: html_benchmark MAP [--repeat N] [--fx F] [--fy F] [--cx C] [--cy C] "
                 "[--half S]\n";
    return 2;
  }
  cmg::GraphSettings settings;
  settings.verbose = false;
  int repeat = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (option == "--repeat") repeat = std::max(1, static_cast<int>(value));
    if (option == "--fx") settings.camera.fx = value;
    if (option == "--fy") settings.camera.fy = value;
    if (option == "--cx") settings.camera.cx = value;
    if (option == "--cy") settings.camera.cy = value;
    if (option == "--half") settings.marker_half_size = value;
  }
  gLogLevel = 1;
  cmg::CMGraph graph(settings);
  std::string error;
  if (!cmg::readMapToContinue(argv[1], cmg::GrowthSettings(), graph, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  const std::vector<cmg::MarkerCheck> checks = cmg::checkMarkers(graph);

  using Clock = std::chrono::steady_clock;
  std::vector<double> seconds;
  std::size_t pageBytes = 0;
  for (int r = 0; r < repeat; ++r) {
    const Clock::time_point start = Clock::now();
    std::ostringstream page;
    cmg::writeMapHtml(graph, page, &checks, argv[1]);
    pageBytes = page.str().size();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const std::size_t libraryBytes = cmg::viewerPageHead().size() + cmg::viewerPageTail().size();
  std::cout << "markers " << graph.markers.size() << "\nviews " << graph.views.size() << "\nedges "
            << graph.edges.size() << "\nwrite_seconds_median " << seconds[seconds.size() / 2]
            << "\nwrite_seconds_min " << seconds.front() << "\npage_bytes " << pageBytes
            << "\nlibrary_bytes " << libraryBytes << "\ndata_bytes " << pageBytes - libraryBytes
            << "\n";
  return 0;
}
