// Writing 1,000,000 rows of 10 mixed columns as Parquet (SNAPPY, with
// dictionaries), batch by batch, to a file: the same rows as
// csv_write_bench.cc; throughput in rows per second and file bytes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "columnar/builder.h"
#include "columnar/io.h"
#include "parquet/writer.h"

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

void BM_WriteParquet(benchmark::State& state) {
  static const auto batches = make_batches();
  const auto path = (std::filesystem::temp_directory_path() /
                     ("parquet_write_bench_" + std::to_string(::getpid()) + ".parquet"))
                        .string();
  int64_t rows = 0;
  for (auto _ : state) {
    auto file = columnar::io::FileOutputStream::open(path);
    auto writer = file ? parquet::FileWriter::open(**file, batches.front().schema())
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
BENCHMARK(BM_WriteParquet)->Unit(benchmark::kMillisecond);

}  // namespace
