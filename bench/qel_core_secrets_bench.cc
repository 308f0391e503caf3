#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qel-core/secrets.h"

namespace {

// Masking a console line against `range(0)` secrets, with and without one
// present: a clean line must cost one search per secret and no copy.
void BM_MaskLine(benchmark::State& state, bool holds_secret) {
  std::vector<std::string> secrets;
  for (int i = 0; i < state.range(0); ++i) secrets.push_back("secret-value-" + std::to_string(i));
  const std::string line = "      done  report `finance/revenue` wrote 12345 rows to out/revenue.csv in 1.2s" +
                           std::string(holds_secret ? " secret-value-0" : "");
  std::string out;
  for (auto _ : state) {
    out = qel_core::secrets::mask_with(secrets, line);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  if ((out.find("*****") != std::string::npos) != holds_secret) state.SkipWithError("wrong masking");
}
BENCHMARK_CAPTURE(BM_MaskLine, clean, false)->Range(1, 64);
BENCHMARK_CAPTURE(BM_MaskLine, with_secret, true)->Range(1, 64);

}  // namespace
