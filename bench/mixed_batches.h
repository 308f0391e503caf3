#pragma once
// The rows the format write benchmarks share, so that their figures compare:
// 10 mixed columns (integers, a float, text, a boolean, a date, timestamps
// with and without a zone, a decimal, text with quotes and nulls) in batches
// of 8,192 rows.
//
//   static const auto batches = bench::mixed_batches(kRows);

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "columnar/batch.h"
#include "columnar/builder.h"

namespace bench {

/// `rows` rows; `created_step_us` microseconds lie between one row's
/// `created` timestamp and the next.
inline std::vector<columnar::RecordBatch> mixed_batches(int64_t rows, int64_t created_step_us = 1000123) {
  using columnar::TimeUnit;
  constexpr int64_t kBatchRows = 8192;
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
  std::vector<columnar::RecordBatch> batches;
  for (int64_t start = 0; start < rows; start += kBatchRows) {
    const int64_t size = std::min(kBatchRows, rows - start);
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
    for (int64_t r = start; r < start + size; ++r) {
      id.append(r);
      amount.append(static_cast<double>(r) * 1.25 + 0.1);
      name.append("customer " + std::to_string(r % 1000));
      active.append(r % 3 == 0);
      day.append(static_cast<int32_t>(19000 + r % 3000));
      created.append(1700000000000000 + r * created_step_us);
      seen.append(1700000000000000 + r * 60000000);
      price.append(r * 7 % 100000);
      count.append(static_cast<int32_t>(r % 500));
      if (r % 5 == 0) {
        note.append_null();
      } else {
        note.append(r % 7 == 0 ? "needs \"quotes\", and a comma" : "plain note");
      }
    }
    auto batch = columnar::RecordBatch::make(schema, size,
                                             {id.finish(), amount.finish(), name.finish(), active.finish(),
                                              day.finish(), created.finish(), seen.finish(), price.finish(),
                                              count.finish(), note.finish()});
    batches.push_back(std::move(*batch));
  }
  return batches;
}

}  // namespace bench
