// Writing 1,000,000 rows of 10 mixed columns as fixed-width records, batch
// by batch, to a file: throughput in bytes of output per second. The rows of
// bench/mixed_batches.h, as csv_write_bench writes them (with whole seconds
// in `created`, which its layout holds), so the two figures compare.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/mixed_batches.h"
#include "columnar/builder.h"
#include "plugins/format-fixed_width/column.h"
#include "plugins/format-fixed_width/writer.h"

namespace {

using columnar::RecordBatch;

// Binds a ten-column layout to the schema of the shared batches, then times the writing of a whole
// file for each of two encodings. Layout and binding are prepared ahead of the loop, in which the
// writer pulls batches from a callback until it gets an empty optional. All records are equally
// long, so the file size alone serves as the check on the output.
constexpr int64_t kRows = 1000000;
// One term per column in layout order, 138 in total. Price takes 10: seven digits, two decimals
// and a trailing sign, as the V takes up no position. A change to the layout below must be
// repeated here.
constexpr std::size_t kRecordChars = 10 + 14 + 12 + 5 + 10 + 19 + 25 + 10 + 3 + 30;

void BM_WriteFixedWidth(benchmark::State& state, const char* encoding) {
  using namespace qel_format_fixed_width;
  // A step of exactly one second keeps fractions out of `created`, whose 19 characters hold a date
  // and time such as 2023-11-14T22:13:20.
  static const auto batches = bench::mixed_batches(kRows, 1000000);
  const auto path = (std::filesystem::temp_directory_path() /
                     ("fixed_width_write_bench_" + std::to_string(::getpid()) + ".txt"))
                        .string();
  auto layout = columns(qel_protocol::Json::parse(R"j([
    {"name": "id", "picture": "9(10)"},
    {"name": "amount", "width": 14, "decimals": 2, "align": "right"},
    {"name": "name", "picture": "X(12)"},
    {"name": "active", "width": 5},
    {"name": "day", "width": 10},
    {"name": "created", "width": 19},
    {"name": "seen", "width": 25},
    {"name": "price", "picture": "S9(7)V99", "sign": "trailing"},
    {"name": "count", "picture": "9(3)"},
    {"name": "note", "picture": "X(30)"}
  ])j"));
  // Matches the layout to the schema once; on failure the benchmark ends before any file is
  // written.
  auto bound = bind(std::move(*layout), *batches.front().schema());
  if (!bound) {
    state.SkipWithError(bound.error().message.c_str());
    return;
  }
  Settings settings;
  settings.encoding = *encoding::for_label(encoding);
  std::vector<std::string> warnings;
  for (auto _ : state) {
    std::size_t next = 0;
    auto done = write_file(path, settings, *bound,
                           [&]() -> result::Result<std::optional<RecordBatch>> {
                             if (next == batches.size()) return std::nullopt;
                             return batches[next++];
                           },
                           warnings);
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
  const auto bytes = std::filesystem::file_size(path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kRows);
  // The 2 is the line ending: 140 bytes per record, 140,000,000 in all. Characters can be counted
  // as bytes because the generated text is ASCII, which takes one byte each in both encodings.
  if (bytes != kRows * (kRecordChars + 2)) state.SkipWithError("the file is not what was written");
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_WriteFixedWidth, utf8, "utf-8")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteFixedWidth, windows1252, "windows-1252")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
