/*
 * Supplies both sides of a comparison: `every_type` makes the rows to be written,
 * `canonical_columns` and `schema_json` turn rows and schema into JSON, and `run_oracle` fetches
 * the JSON that the script prints. The two sides match only if `canonical` formats each type just
 * as the script does, so a change to one needs the same change in the other.
 */
#pragma once
// Test helpers shared by the Parquet writer's tests and the format plugin's:
// the npm readers (tests/parquet_js_oracle.mjs), the canonical form of
// values they print, and a sample batch of every type the writer takes.

#include <sys/wait.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "columnar/array.h"
#include "columnar/batch.h"
#include "columnar/builder.h"
#include "testsupport/command.h"

namespace parquet::testing {

using Json = nlohmann::json;

/// Runs the oracle with `args`; its JSON output, or a failed test.
inline Json run_oracle(const std::string& args) {
  // The script's path is quoted but `args` goes in as it is, so the caller quotes any argument
  // that needs it.
  const std::string command =
      fmt::format("node '{}/libs/parquet/tests/parquet_js_oracle.mjs' {}", QEL_SOURCE_DIR, args);
  const auto run = testsupport::run_command(command);
  if (!run.started) return {};
  const int status = run.status;
  // `WEXITSTATUS` means something only after a normal exit, so a process ended by a signal fails
  // here too. `EXPECT` and not `ASSERT`, which returns no value and so can't stand in a function
  // with a result.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << command << " failed; run scripts/setup to install the npm readers";
  // Output that isn't JSON gives a discarded value instead of an exception.
  return Json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

/// Value `i` as the oracle prints it (see parquet_js_oracle.mjs).
inline Json canonical(const columnar::Array& array, int64_t i) {
  using columnar::TypeId;
  if (array.is_null(i)) return nullptr;
  switch (array.type_id()) {
    case TypeId::Boolean: return static_cast<const columnar::BooleanArray&>(array).value(i);
    case TypeId::Int16: return std::to_string(static_cast<const columnar::Int16Array&>(array).value(i));
    case TypeId::Int32:
    case TypeId::Date32: return std::to_string(static_cast<const columnar::Int32Array&>(array).value(i));
    // Text, because a JavaScript number is exact only up to 2^53, far short of INT64_MAX.
    case TypeId::Int64:
    case TypeId::Time64:
    case TypeId::Timestamp: return std::to_string(static_cast<const columnar::Int64Array&>(array).value(i));
    case TypeId::Float32: {
      // The bits, not a decimal, so the comparison is exact and -0.0 (80000000) differs from 0.0
      // (00000000). NaN has many bit patterns and gets one name.
      const float v = static_cast<const columnar::FloatArray&>(array).value(i);
      return std::isnan(v) ? std::string("NaN") : fmt::format("{:08x}", std::bit_cast<uint32_t>(v));
    }
    case TypeId::Float64: {
      const double v = static_cast<const columnar::DoubleArray&>(array).value(i);
      return std::isnan(v) ? std::string("NaN") : fmt::format("{:016x}", std::bit_cast<uint64_t>(v));
    }
    case TypeId::Utf8: return std::string(static_cast<const columnar::StringArray&>(array).value(i));
    // Hex, as these bytes need not be UTF-8, which a JSON string has to be.
    case TypeId::Binary: return hex(static_cast<const columnar::BinaryArray&>(array).value(i));
    case TypeId::Decimal128:
      return static_cast<const columnar::Decimal128Array&>(array).value(i).to_string();
    default: return "unexpected type";
  }
}

/// Every column of `batches` in canonical form, rows of all batches in order.
inline Json canonical_columns(const std::vector<columnar::RecordBatch>& batches, int num_columns) {
  Json columns = Json::array();
  // Batches run inside the column loop, so the same rows split into other batches give the same
  // JSON.
  for (int c = 0; c < num_columns; ++c) {
    Json values = Json::array();
    for (const auto& b : batches)
      for (int64_t r = 0; r < b.num_rows(); ++r) values.push_back(canonical(*b.column(c), r));
    columns.push_back(std::move(values));
  }
  return columns;
}

/// The schema as parquet-wasm's Arrow table shows it.
inline Json schema_json(const columnar::Schema& schema) {
  Json out = Json::array();
  for (const auto& f : schema.fields())
    out.push_back({{"name", f->name()}, {"type", f->type()->to_string()}, {"nullable", f->nullable()}});
  return out;
}

/// A batch of every type the writer takes, `rows` rows from row `first`:
/// nulls in every nullable column, extremes, NaN and -0.0, non-ASCII text,
/// empty strings and binaries, negative decimals of every stored width.
inline columnar::RecordBatch every_type(int64_t first, int64_t rows) {
  using namespace columnar;
  // The field order is a contract: the builders below fetch their types by index, and the finished
  // arrays must line up with it.
  auto schema = columnar::schema({
      field("bool", boolean()),
      field("i16", int16()),
      field("i32", int32(), /*nullable=*/false),
      field("i64", int64()),
      field("f32", float32()),
      field("f64", float64()),
      field("text", utf8()),
      field("bytes", binary()),
      field("day", date32()),
      field("time", time64(TimeUnit::Microsecond)),
      field("at", timestamp(TimeUnit::Microsecond)),
      field("at_utc", timestamp(TimeUnit::Microsecond, "UTC")),
      field("dec9", decimal128(9, 2)),
      field("dec18", decimal128(18, 4)),
      field("dec38", decimal128(38, 10)),
      field("dec20", decimal128(20, 0)),
  });
  BooleanBuilder b;
  Int16Builder i16;
  Int32Builder i32;
  Int64Builder i64;
  FloatBuilder f32;
  DoubleBuilder f64;
  StringBuilder text;
  BinaryBuilder bytes;
  Date32Builder day;
  Time64Builder time(schema->field(9)->type());
  TimestampBuilder at(schema->field(10)->type());
  TimestampBuilder at_utc(schema->field(11)->type());
  Decimal128Builder dec9(schema->field(12)->type()), dec18(schema->field(13)->type()),
      dec38(schema->field(14)->type()), dec20(schema->field(15)->type());
  std::vector<ArrayBuilder*> nullable = {&b, &i16, &i64, &f32, &f64, &text, &bytes, &day, &time,
                                         &at, &at_utc, &dec9, &dec18, &dec38, &dec20};
  // Values depend on the absolute row alone, so rows 0-99 and 100-149 made separately equal rows
  // 0-149 made at once.
  for (int64_t r = first; r < first + rows; ++r) {
    // The one required column gets its value before the null rows branch off, so every builder
    // grows by one each row.
    i32.append(static_cast<int32_t>(r * 7919 - 1000000));
    if (r % 7 == 3) {
      for (auto* n : nullable) n->append_null();
      continue;
    }
    const bool edge = r % 11 == 0;
    b.append(r % 3 == 0);
    i16.append(edge ? INT16_MIN : static_cast<int16_t>(r * 37 % 65536 - 32768));
    i64.append(edge ? INT64_MIN : r % 11 == 1 ? INT64_MAX : (r - 50) * 1234567890123LL);
    f32.append(r % 13 == 0 ? std::nanf("") : r % 13 == 1 ? -0.0f : static_cast<float>(r) * 0.1f - 5);
    f64.append(r % 17 == 0 ? -INFINITY : static_cast<double>(r) / 3 - 7);
    text.append(r % 5 == 0 ? std::string() : fmt::format("row {} h\u00e9llo \u2713 {}", r, r % 4));
    // Row 5 is one byte F5 and row 6 two bytes F6, none of them valid UTF-8.
    bytes.append(std::string(static_cast<std::size_t>(r % 4), static_cast<char>(0xF0 + r % 16)));
    day.append(static_cast<int32_t>((r - 30) * 400));
    // Wraps within a day of 86,400,000,000 microseconds: row 28 gives 84,000,003,444 and row 29,
    // past midnight, 600,003,567.
    time.append((r * 3000000123LL) % 86400000000LL);
    // Has the least headroom of the 64-bit products: it overflows somewhat past row 5.4 million.
    at.append((r - 40) * 1700000000003LL);
    at_utc.append(edge ? -1 : r * 1000001);
    dec9.append(edge ? Decimal128(-999999999) : Decimal128((r % 10000 - 20) * 12345));
    dec18.append(edge ? Decimal128(999999999999999999LL) : Decimal128((r - 20) * 123456789012LL));
    // C++ has no 128-bit literals, so the value is a product; row 21 gives 1000000007 followed by
    // 18 zeros, past 64 bits.
    const __int128 big = static_cast<__int128>(r - 20) * static_cast<__int128>(1000000000000000000LL) * 1000000007;
    dec38.append(edge ? Decimal128(-static_cast<__int128>(1)) : Decimal128(big));
    // Reaches 979 * 10^16, beyond int64_t but within 20 digits, hence the cast before multiplying.
    dec20.append(Decimal128(static_cast<__int128>(r % 1000 - 20) * 10000000000000000LL));
  }
  std::vector<ArrayPtr> columns = {b.finish(),    i16.finish(),  i32.finish(),    i64.finish(),
                                   f32.finish(),  f64.finish(),  text.finish(),   bytes.finish(),
                                   day.finish(),  time.finish(), at.finish(),     at_utc.finish(),
                                   dec9.finish(), dec18.finish(), dec38.finish(), dec20.finish()};
  return *RecordBatch::make(schema, rows, std::move(columns));
}

}  // namespace parquet::testing
