/*
 * Builds a deterministic batch: every value is computed from its row number, so two calls with the
 * same row count give equal contents. For each column a builder is filled by `each`, which decides
 * where nulls go, and then handed to `add`, which finishes it and records its field and array at
 * the same index. The order of the `add` calls is therefore the column order of the schema.
 * Formulas often treat the first rows specially to reach extremes, and many subtract 10 so that
 * the early rows are negative.
 */
#pragma once
// A record batch with one column of every supported type, nulls in every
// nullable column, and values that reach the edges of their types. Shared
// by the unit tests, the interoperability test and the benchmark.

#include <cstdint>
#include <limits>
#include <string>

#include "columnar/batch.h"
#include "columnar/builder.h"

namespace columnar::testing {

// Nulls fall on rows 3, 8, 13 and so on. Rows 0 and 1 are never null, so the extreme values placed
// there survive; a batch of three rows or fewer has nulls only in the "null" column.
inline bool sample_null(int64_t i) { return i % 5 == 3; }

inline RecordBatch sample_batch(int64_t rows) {
  using L = std::numeric_limits<int64_t>;
  std::vector<FieldPtr> fields;
  std::vector<ArrayPtr> columns;
  // Reads the type before finishing the builder. `nullable` must match what was passed to `each`,
  // or the field would declare something other than what the data holds.
  auto add = [&](std::string name, ArrayBuilder& b, bool nullable = true) {
    fields.push_back(field(std::move(name), b.type(), nullable));
    columns.push_back(b.finish());
  };
  // Adds exactly one entry per row, so every column ends up `rows` long. The callback captures the
  // concrete builder itself, since `b` is used here only for nulls.
  auto each = [&](ArrayBuilder& b, auto&& append, bool nullable = true) {
    for (int64_t i = 0; i < rows; ++i) {
      if (nullable && sample_null(i))
        b.append_null();
      else
        append(i);
    }
  };

  NullBuilder nulls;
  nulls.append_nulls(rows);
  add("null", nulls);
  BooleanBuilder flags;
  each(flags, [&](int64_t i) { flags.append(i % 3 == 0); });
  add("bool", flags);
  Int8Builder i8;
  // Starts at -128 and wraps within int8: row 36 gives 252 - 128 = 124, row 37 gives 3 - 128 =
  // -125.
  each(i8, [&](int64_t i) { i8.append(static_cast<int8_t>(i * 7 % 256 - 128)); });
  add("i8", i8);
  Int16Builder i16;
  each(i16, [&](int64_t i) { i16.append(static_cast<int16_t>(i * 1000 - 20000)); });
  add("i16", i16);
  Int32Builder i32;
  // The one non-nullable column, so `false` goes to both `each` and `add`.
  each(i32, [&](int64_t i) { i32.append(static_cast<int32_t>(i * 100000 - 1000000)); }, false);
  add("i32", i32, false);
  Int64Builder i64;
  each(i64, [&](int64_t i) {
    // Rows 0 and 1 hold the two limits; later rows cross zero at row 10.
    i64.append(i == 0 ? L::min() : i == 1 ? L::max() : (i - 10) * 1234567890123);
  });
  add("i64", i64);
  UInt8Builder u8;
  each(u8, [&](int64_t i) { u8.append(static_cast<uint8_t>(i * 5 % 256)); });
  add("u8", u8);
  UInt16Builder u16;
  each(u16, [&](int64_t i) { u16.append(static_cast<uint16_t>(i * 2000 % 65536)); });
  add("u16", u16);
  UInt32Builder u32;
  // The modulus is 2^32, so the cast loses nothing: row 44 gives 4400000000 - 4294967296 =
  // 105032704.
  each(u32, [&](int64_t i) { u32.append(i == 0 ? 4294967295u : static_cast<uint32_t>(i * 100000000 % 4294967296)); });
  add("u32", u32);
  UInt64Builder u64;
  each(u64, [&](int64_t i) {
    u64.append(i == 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(i) * 1000000000000000u);
  });
  add("u64", u64);
  FloatBuilder f32;
  // Steps of a quarter are exact in binary floating point, unlike the tenths in the next column,
  // which are rounded.
  each(f32, [&](int64_t i) { f32.append(static_cast<float>(i) * 0.25f - 3.0f); });
  add("f32", f32);
  DoubleBuilder f64;
  each(f64, [&](int64_t i) { f64.append(static_cast<double>(i) * 0.1 - 1.0); });
  add("f64", f64);
  // Row 0 is the empty string, and multiples of 4 carry non-ASCII characters, so byte length and
  // character count differ there.
  auto text = [](int64_t i) {
    return i == 0 ? std::string() : "row-" + std::to_string(i) + (i % 4 == 0 ? "-h\u00e9llo\u2713" : "");
  };
  StringBuilder s;
  each(s, [&](int64_t i) { s.append(text(i)); });
  add("utf8", s);
  LargeStringBuilder ls;
  each(ls, [&](int64_t i) { ls.append(text(i) + "L"); });
  add("large_utf8", ls);
  // The length cycles through 0 to 3, so rows divisible by 4 are empty. Row 7 gives bytes 7, 8, 9
  // with base 0 and 207, 208, 209 with base 200.
  auto bytes = [](int64_t i, int base) {
    std::string out;
    for (int64_t k = 0; k < i % 4; ++k) out += static_cast<char>((base + i + k) % 256);
    return out;
  };
  BinaryBuilder bin;
  each(bin, [&](int64_t i) { bin.append(bytes(i, 0)); });
  add("binary", bin);
  LargeBinaryBuilder lbin;
  each(lbin, [&](int64_t i) { lbin.append(bytes(i, 200)); });
  add("large_binary", lbin);
  Date32Builder d32;
  each(d32, [&](int64_t i) { d32.append(static_cast<int32_t>((i - 10) * 1000)); });
  add("date32", d32);
  Date64Builder d64;
  // Multiplying by the milliseconds in a day keeps each value on a whole day.
  each(d64, [&](int64_t i) { d64.append((i - 10) * 86400000LL * 100); });
  add("date64", d64);
  Time32Builder t32s(time32(TimeUnit::Second));
  // The remainder keeps the time below one day: row 24 wraps to 0. The other time columns do the
  // same in their own units.
  each(t32s, [&](int64_t i) { t32s.append(static_cast<int32_t>(i * 3600 % 86400)); });
  add("time32_s", t32s);
  Time32Builder t32ms(time32(TimeUnit::Millisecond));
  each(t32ms, [&](int64_t i) { t32ms.append(static_cast<int32_t>(i * 1234567 % 86400000)); });
  add("time32_ms", t32ms);
  Time64Builder t64us(time64(TimeUnit::Microsecond));
  each(t64us, [&](int64_t i) { t64us.append(i * 3000000123LL % 86400000000LL); });
  add("time64_us", t64us);
  Time64Builder t64ns(time64(TimeUnit::Nanosecond));
  each(t64ns, [&](int64_t i) { t64ns.append(i * 3000000123456LL % 86400000000000LL); });
  add("time64_ns", t64ns);
  const std::pair<const char*, DataTypePtr> stamps[] = {
      {"ts_s", timestamp(TimeUnit::Second)},
      {"ts_ms", timestamp(TimeUnit::Millisecond)},
      {"ts_us", timestamp(TimeUnit::Microsecond)},
      {"ts_ns", timestamp(TimeUnit::Nanosecond)},
      {"ts_us_utc", timestamp(TimeUnit::Microsecond, "UTC")},
  };
  for (const auto& [name, type] : stamps) {
    TimestampBuilder ts(type);
    // The same integers go into every unit, so equal numbers mean different instants from column
    // to column.
    each(ts, [&](int64_t i) { ts.append((i - 10) * 1700000003LL); });
    add(name, ts);
  }
  Decimal128Builder dec(decimal128(38, 10));
  each(dec, [&](int64_t i) {
    // C++ has no 128-bit literals, so 10^20 is built from two factors, the first widened before
    // multiplying.
    const __int128 e20 = static_cast<__int128>(10000000000) * 10000000000;
    const __int128 big = static_cast<__int128>(i - 10) * e20;
    if (i == 0) {
      __int128 max = 1;
      // Ends at 10^38; less one, that is 38 nines, the largest value of precision 38.
      for (int k = 0; k < 38; ++k) max *= 10;
      dec.append(max - 1);
    } else {
      // Row 11 stores 10^20 + 11, which needs more than 64 bits; row 9 stores -10^20 + 9.
      dec.append(big + i);
    }
  });
  add("decimal", dec);
  StringDictionaryBuilder dict;
  const char* colours[] = {"red", "green", "blue"};
  // Three values repeat over the rows, so the column has duplicates to encode.
  each(dict, [&](int64_t i) { dict.append(colours[i % 3]); });
  add("dict", dict);
  // Types qel's programs only read and carry.
  HalfFloatBuilder f16(float16());
  each(f16, [&](int64_t i) { f16.append(static_cast<uint16_t>(0x3C00 + i * 37)); });
  add("f16", f16);
  DurationBuilder dur(duration(TimeUnit::Microsecond));
  each(dur, [&](int64_t i) { dur.append((i - 10) * 86400000001LL); });
  add("duration_us", dur);
  NumericBuilder<int32_t> months(interval(IntervalUnit::YearMonth));
  each(months, [&](int64_t i) { months.append(static_cast<int32_t>(i * 13 - 100)); });
  add("interval_ym", months);
  // Byte k is (31i + 7k) mod 256. The width passed must match the column type's byte width.
  auto raw = [](int64_t i, std::size_t width) {
    std::string out(width, '\0');
    for (std::size_t k = 0; k < width; ++k) out[k] = static_cast<char>((i * 31 + static_cast<int64_t>(k) * 7) % 256);
    return out;
  };
  FixedSizeBinaryBuilder day_time(interval(IntervalUnit::DayTime));
  each(day_time, [&](int64_t i) { day_time.append(raw(i, 8)); });
  add("interval_dt", day_time);
  FixedSizeBinaryBuilder mdn(interval(IntervalUnit::MonthDayNano));
  each(mdn, [&](int64_t i) { mdn.append(raw(i + 1, 16)); });
  add("interval_mdn", mdn);
  FixedSizeBinaryBuilder fsb(fixed_size_binary(3));
  each(fsb, [&](int64_t i) { fsb.append(raw(i + 2, 3)); });
  add("fixed3", fsb);
  FixedSizeBinaryBuilder d256(decimal256(76, 20));
  each(d256, [&](int64_t i) {
    // (i - 10) * 2^200 + i in 256-bit two's complement: the high factor's
    // low 56 bits in the top 7 bytes, i in the bottom 8.
    std::string out(32, '\0');
    // Negative before row 10. Row 9 has high = -1, which fills bytes 25 to 31 with 0xFF and gives
    // -2^200 + 9.
    const int64_t high = i - 10;
    for (int k = 0; k < 8; ++k) out[k] = static_cast<char>((static_cast<uint64_t>(i) >> (8 * k)) & 0xFF);
    for (int k = 25; k < 32; ++k) out[k] = static_cast<char>((static_cast<uint64_t>(high) >> (8 * (k - 25))) & 0xFF);
    d256.append(out);
  });
  add("decimal256", d256);
  return *RecordBatch::make(schema(std::move(fields)), rows, std::move(columns));
}

}  // namespace columnar::testing
