// batch_rows over a batch of typical result columns: an id, a name, an
// amount, a zoned timestamp and a date, swept over row counts.
#include <benchmark/benchmark.h>

#include "columnar/builder.h"
#include "qel-core/values/rows.h"

namespace {

// Converts a generated five-column batch into rows and reports the rate in cells. The batch is
// built before the timed loop, once for each run of the benchmark. Afterwards one more conversion
// is compared with values that follow from the generator: the timestamp text of the first row and
// the id of the last. A change to the start time or the zone must change the expected text too.
columnar::RecordBatch make_batch(std::int64_t rows) {
  columnar::Int64Builder ids;
  columnar::StringBuilder names;
  columnar::DoubleBuilder amounts;
  columnar::TimestampBuilder at(columnar::timestamp(columnar::TimeUnit::Microsecond, "Europe/Berlin"));
  columnar::Date32Builder days;
  for (std::int64_t i = 0; i < rows; ++i) {
    ids.append(i);
    names.append(i % 7 == 0 ? "a somewhat longer customer name" : "short");
    amounts.append(static_cast<double>(i) * 0.25);
    // Row 0 is 10:00 UTC on 2024-01-31, hence 11:00+01:00 in Berlin. The odd 123 microseconds give
    // the later rows a fraction of a second.
    at.append(1'706'695'200'000'000 + i * 1'000'123);
    days.append(static_cast<std::int32_t>(19'000 + i % 1000));
  }
  auto schema = columnar::schema({columnar::field("id", columnar::int64()), columnar::field("name", columnar::utf8()),
                                  columnar::field("amount", columnar::float64()),
                                  columnar::field("at", at.type()), columnar::field("day", columnar::date32())});
  return *columnar::RecordBatch::make(schema, rows,
                                      {ids.finish(), names.finish(), amounts.finish(), at.finish(), days.finish()});
}

void BM_BatchRows(benchmark::State& state) {
  const auto batch = make_batch(state.range(0));
  for (auto _ : state) {
    auto rows = qel_core::values::batch_rows(batch);
    benchmark::DoNotOptimize(rows);
  }
  // Five columns, so 256 rows count as 1,280 items per iteration.
  state.SetItemsProcessed(state.iterations() * batch.num_rows() * batch.num_columns());
  auto rows = qel_core::values::batch_rows(batch);
  if (!rows || *rows->front()[3].string() != "2024-01-31T11:00:00+01:00" ||
      rows->back()[0].as_int() != batch.num_rows() - 1)
    state.SkipWithError("unexpected rows");
}
// The default multiplier of 8 yields 256, 512, 4096, 32768 and 65536 rows.
BENCHMARK(BM_BatchRows)->Range(1 << 8, 1 << 16);

}  // namespace
