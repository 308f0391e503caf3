// Writing 1,000,000 rows of 10 mixed columns as CSV, batch by batch, to a
// file: throughput in bytes of output per second.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "columnar/builder.h"
#include "plugins/format-csv/writer.h"

namespace {

using columnar::RecordBatch;
using columnar::TimeUnit;

constexpr int64_t kRows = 1000000;
constexpr int64_t kBatchRows = 8192;

std::vector<RecordBatch> make_batches() {
  auto schema = columnar::schema({
      columnar::field("id", columnar::int64()),
      columnar::field("amount", columnar::float64()),
      columnar::field("name", columnar::utf8()),
      columnar::field("active", columnar::boolean()),
      columnar::field("day", columnar::date32()),
      columnar::field("created", columnar::timestamp(TimeUnit::Microsecond)),
      columnar::field("seen", columnar::timestamp(TimeUnit::Microsecond, "Europe/Berlin")),
      columnar::field("price", columnar::decimal128(12, 2)),
      columnar::field("count", columnar::int32()),
      columnar::field("note", columnar::utf8()),
  });
  std::vector<RecordBatch> batches;
  for (int64_t start = 0; start < kRows; start += kBatchRows) {
    const int64_t rows = std::min(kBatchRows, kRows - start);
    columnar::Int64Builder id;
    columnar::DoubleBuilder amount;
    columnar::StringBuilder name;
    columnar::BooleanBuilder active;
    columnar::Date32Builder day;
    columnar::TimestampBuilder created(schema->field(5)->type());
    columnar::TimestampBuilder seen(schema->field(6)->type());
    columnar::Decimal128Builder price(schema->field(7)->type());
    columnar::Int32Builder count;
    columnar::StringBuilder note;
    for (int64_t r = start; r < start + rows; ++r) {
      id.append(r);
      amount.append(static_cast<double>(r) * 1.25 + 0.1);
      name.append("customer " + std::to_string(r % 1000));
      active.append(r % 3 == 0);
      day.append(static_cast<int32_t>(19000 + r % 3000));
      created.append(1700000000000000 + r * 1000123);
      seen.append(1700000000000000 + r * 60000000);
      price.append(r * 7 % 100000);
      count.append(static_cast<int32_t>(r % 500));
      if (r % 5 == 0) {
        note.append_null();
      } else {
        note.append(r % 7 == 0 ? "needs \"quotes\", and a comma" : "plain note");
      }
    }
    auto batch = RecordBatch::make(schema, rows,
                                   {id.finish(), amount.finish(), name.finish(), active.finish(), day.finish(),
                                    created.finish(), seen.finish(), price.finish(), count.finish(),
                                    note.finish()});
    batches.push_back(std::move(*batch));
  }
  return batches;
}

void BM_WriteCsv(benchmark::State& state, const char* encoding) {
  static const auto batches = make_batches();
  const auto path = (std::filesystem::temp_directory_path() /
                     ("csv_write_bench_" + std::to_string(::getpid()) + ".csv"))
                        .string();
  const auto options = qel_format_csv::Options::resolve({{"encoding", encoding}});
  for (auto _ : state) {
    std::size_t next = 0;
    auto done = qel_format_csv::write_file(
        path, options, *batches.front().schema(),
        [&]() -> result::Result<std::optional<RecordBatch>> {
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
  int64_t lines = 1;
  for (std::string line; std::getline(in, line);) ++lines;
  if (header != "id,amount,name,active,day,created,seen,price,count,note\r" || lines != kRows + 1)
    state.SkipWithError("the file is not what was written");
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_WriteCsv, utf8, "utf-8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteCsv, windows1252, "windows-1252")->Unit(benchmark::kMillisecond);

}  // namespace
