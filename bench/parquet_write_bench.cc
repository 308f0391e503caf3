// Writing 1,000,000 rows of 10 mixed columns as Parquet (SNAPPY, with
// dictionaries), batch by batch, to a file: the same rows as
// csv_write_bench.cc, on one thread, four and eight; throughput in rows per
// second and file bytes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/mixed_batches.h"
#include "columnar/builder.h"
#include "columnar/io.h"
#include "parquet/writer.h"

namespace {

using columnar::RecordBatch;

constexpr int64_t kRows = 1000000;

void BM_WriteParquet(benchmark::State& state) {
  static const auto batches = bench::mixed_batches(kRows);
  const auto path = (std::filesystem::temp_directory_path() /
                     ("parquet_write_bench_" + std::to_string(::getpid()) + ".parquet"))
                        .string();
  int64_t rows = 0;
  for (auto _ : state) {
    auto file = columnar::io::FileOutputStream::open(path);
    parquet::WriterOptions options;
    options.workers = static_cast<unsigned>(state.range(0));
    auto writer = file ? parquet::FileWriter::open(**file, batches.front().schema(), options)
                       : tl::unexpected(file.error());
    for (std::size_t i = 0; writer && i < batches.size(); ++i) {
      if (auto ok = writer->write(batches[i]); !ok) writer = tl::unexpected(ok.error());
    }
    if (writer) rows = writer->num_rows();
    auto closed = writer ? writer->close().and_then([&] { return (*file)->close(); })
                         : tl::unexpected(writer.error());
    if (!closed) {
      state.SkipWithError(closed.error().message.c_str());
      break;
    }
  }
  const auto bytes = std::filesystem::file_size(path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kRows);
  std::ifstream in(path, std::ios::binary);
  std::string head(4, '\0'), tail(4, '\0');
  in.read(head.data(), 4);
  in.seekg(-4, std::ios::end);
  in.read(tail.data(), 4);
  if (rows != kRows || head != "PAR1" || tail != "PAR1") state.SkipWithError("the file is not what was written");
  std::filesystem::remove(path);
}
// The argument: threads that encode the columns.
BENCHMARK(BM_WriteParquet)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
