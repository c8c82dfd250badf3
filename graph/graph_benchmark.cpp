// Cost of the bundle adjustment and of the covariance step as the graph
// grows: synthetic graphs of N views, about five edges per view, and a marker
// count that grows with N (a quarter of the views, at least ten). The second
// argument picks the solvers: 0 dense (normal Cholesky, SVD covariance),
// 1 auto (sparse Schur and sparse QR above 120 parameters).
//
//   graph_benchmark --benchmark_filter=GlobalBA
#include <benchmark/benchmark.h>

#include <algorithm>

#include "graph/adjustment.h"
#include "graph/cm_graph.h"
#include "scenes/synthetic_scene.h"

namespace {

// The graph as the batch mode grows it, before any optimisation: initial
// poses come from observation poses with a few percent of error.
cmg::CMGraph makeGraph(int views) {
  cmg::SceneOptions options = cmg::SceneOptions::wall(std::max(10, views / 4), views, 5)
                                  .withNoise(0.2, 0.02, 0.02)
                                  .withSeed(42);
  cmg::SyntheticScene scene = cmg::makeSyntheticScene(options);
  return cmg::placedGraph(scene, options);
}

cmg::SolverSettings solvers(const benchmark::State& state) {
  cmg::SolverSettings s;
  if (state.range(1) == 0) {
    s.linear_solver = cmg::LinearSolverMode::Dense;
    s.covariance_algorithm = cmg::CovarianceMode::DenseSvd;
  }
  return s;
}

void setCounters(benchmark::State& state, const cmg::CMGraph& graph) {
  state.counters["markers"] = static_cast<double>(graph.markers.size());
  state.counters["edges"] = static_cast<double>(graph.edges.size());
  state.counters["parameters"] = graph.parameterCount();
}

// Times globalBA on a fresh copy of `start` per iteration.
void timeGlobalBA(benchmark::State& state,
                  const cmg::CMGraph& start,
                  int iterations,
                  bool covariance) {
  for (auto _ : state) {
    state.PauseTiming();
    cmg::CMGraph graph = start;
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        cmg::globalBA(graph, 0.2, iterations, 10, 0.01, covariance, solvers(state)));
  }
  setCounters(state, start);
}

cmg::CMGraph convergedGraph(benchmark::State& state) {
  cmg::CMGraph graph = makeGraph(static_cast<int>(state.range(0)));
  cmg::globalBA(graph, 0.2, 50, 10, 0.01, false, solvers(state));
  return graph;
}

// One bundle adjustment with the live setting: 8 iterations, no covariance.
void BM_GlobalBA(benchmark::State& state) {
  timeGlobalBA(state, makeGraph(static_cast<int>(state.range(0))), 8, false);
}

// The final call of the batch mode on a converged graph: one iteration and
// the covariance of every pose.
void BM_Covariance(benchmark::State& state) { timeGlobalBA(state, convergedGraph(state), 1, true); }

// The same single iteration without covariance, to separate the two.
void BM_OneIteration(benchmark::State& state) {
  timeGlobalBA(state, convergedGraph(state), 1, false);
}

// Dense up to 200 views (seconds per call beyond), auto up to 2000.
void sizes(benchmark::internal::Benchmark* b) {
  for (const int views : {10, 50, 100, 200}) b->Args({views, 0});
  for (const int views : {10, 50, 100, 200, 400, 1000, 2000}) b->Args({views, 1});
  b->ArgNames({"views", "auto"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_GlobalBA)->Apply(sizes);
BENCHMARK(BM_OneIteration)->Apply(sizes);
BENCHMARK(BM_Covariance)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
