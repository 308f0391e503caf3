// The ref() cycle search on a ladder of diamonds: 2^rungs paths from top to
// bottom, one cycle at the bottom and one half-way down.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qel-core/project/cycles.h"

namespace {

using qel_core::project::RefGraph;

RefGraph ladder(int rungs) {
  RefGraph g;
  for (int i = 0; i < rungs; ++i) {
    std::string top = fmt::format("d{:04}", i), next = fmt::format("d{:04}", i + 1);
    g[top] = {{"l" + top, 1}, {"r" + top, 2}};
    g["l" + top] = {{next, 1}};
    g["r" + top] = {{next, 1}};
  }
  std::string bottom = fmt::format("d{:04}", rungs);
  g[bottom] = {{"z", 1}};
  g["z"] = {{bottom, 2}};
  g[fmt::format("ld{:04}", rungs / 2)].push_back({fmt::format("d{:04}", rungs / 2), 3});
  return g;
}

void BM_LadderOfDiamonds(benchmark::State& state) {
  const RefGraph g = ladder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cycles = qel_core::project::find_cycles(g);
    if (cycles.size() != 2) state.SkipWithError("expected two cycles");
    benchmark::DoNotOptimize(cycles);
  }
  state.counters["files"] = static_cast<double>(g.size());
}
BENCHMARK(BM_LadderOfDiamonds)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
