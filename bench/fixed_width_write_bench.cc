// Writing 1,000,000 rows of 10 mixed columns as fixed-width records, batch
// by batch, to a file: throughput in bytes of output per second. The same
// batches as csv_write_bench, so the two figures compare.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "columnar/builder.h"
#include "plugins/format-fixed_width/column.h"
#include "plugins/format-fixed_width/writer.h"

namespace {

using columnar::RecordBatch;
using columnar::TimeUnit;

constexpr int64_t kRows = 1000000;
constexpr int64_t kBatchRows = 8192;
constexpr std::size_t kRecordChars = 10 + 14 + 12 + 5 + 10 + 19 + 25 + 10 + 3 + 30;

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
      created.append(1700000000000000 + r * 1000000);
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

void BM_WriteFixedWidth(benchmark::State& state, const char* encoding) {
  using namespace qel_format_fixed_width;
  static const auto batches = make_batches();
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
  if (bytes != kRows * (kRecordChars + 2)) state.SkipWithError("the file is not what was written");
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_WriteFixedWidth, utf8, "utf-8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFixedWidth, windows1252, "windows-1252")->Unit(benchmark::kMillisecond);

}  // namespace
