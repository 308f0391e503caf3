// Writing 1,000,000 rows of 10 mixed columns as CSV, batch by batch, to a
// file: throughput in bytes of output per second.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/mixed_batches.h"
#include "columnar/builder.h"
#include "plugins/format-csv/writer.h"

namespace {

using columnar::RecordBatch;

// Feeds ready-made batches to the CSV writer through a callback and times the writing of a whole
// file, once for each encoding. The batches are a function-local static, so both encodings share
// one build. Every iteration writes to the same path, and the file left at the end supplies the
// size and the header and line checks.
constexpr int64_t kRows = 1000000;

void BM_WriteCsv(benchmark::State& state, const char* encoding) {
  static const auto batches = bench::mixed_batches(kRows);
  const auto path = (std::filesystem::temp_directory_path() /
                     ("csv_write_bench_" + std::to_string(::getpid()) + ".csv"))
                        .string();
  const auto options = qel_format_csv::Options::resolve({{"encoding", encoding}});
  for (auto _ : state) {
    std::size_t next = 0;
    auto done = qel_format_csv::write_file(
        path, options, *batches.front().schema(),
        [&]() -> result::Result<std::optional<RecordBatch>> {
          // An empty optional ends the input. The index restarts at 0 in each iteration, so every
          // pass writes all the rows.
          if (next == batches.size()) return std::nullopt;
          return batches[next++];
        });
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
  const auto bytes = std::filesystem::file_size(path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kRows);
  std::ifstream in(path, std::ios::binary);
  std::string header;
  std::getline(in, header);
  // Starts at 1 for the header, which has already been read.
  int64_t lines = 1;
  for (std::string line; std::getline(in, line);) ++lines;
  // Lines end in CR LF and getline strips only the LF, hence the `\r`. Counting lines counts rows
  // because no generated value contains a line break.
  if (header != "id,amount,name,active,day,created,seen,price,count,note\r" || lines != kRows + 1)
    state.SkipWithError("the file is not what was written");
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_WriteCsv, utf8, "utf-8")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteCsv, windows1252, "windows-1252")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
