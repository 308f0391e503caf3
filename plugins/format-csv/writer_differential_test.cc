// The writer's fast paths (values straight into the line, unscanned, for
// columns that can't hold a delimiter or quote), on one thread and on
// several with batches cut into small pieces, against the plain road: every
// value shown by the display, then quoted by `Options::field`, row after
// row. Random batches of every type, with nulls and extremes, under every
// quoting mode and delimiters and quotes that numbers, dates and booleans do
// contain.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "display/column_text.h"
#include "plugins/format-csv/writer.h"
#include "testsupport/temp_dir.h"

namespace qel_format_csv {
namespace {

using columnar::ArrayPtr;
using columnar::RecordBatch;
using columnar::TimeUnit;

/// The plain road: every row's line into `out`, up to the first failure.
result::Result<void> plain(const RecordBatch& batch, const Options& options, uint64_t& row, std::string& out) {
  // The reference `row` runs on from batch to batch and is raised before anything in the row can
  // fail, so an error names the failing row itself, counted from 1.
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    ++row;
    // A row is built apart and joined to `out` only when whole. A failure in its last column
    // therefore leaves nothing of that row in `out`.
    std::string line;
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c > 0) line.append(options.delimiter);
      const auto& array = batch.column(c);
      if (array->is_null(r)) {
        // The null text bypasses `Options::field`, so it is neither quoted nor checked, even if it
        // holds the delimiter.
        line.append(options.null);
        continue;
      }
      // The display is made anew for each cell, which is slow but carries no state from one value
      // to the next. An error from `make` goes back as it is, without row and column.
      auto text = display::ColumnText::make(array);
      if (!text) return tl::unexpected(text.error());
      std::string value;
      // A value that can't be shown gets the row and column put before the display's reason, the
      // form that `format_rows` promises.
      if (auto done = text->append(r, value); !done) {
        return result::fail("row {}, column `{}`: {}", row, batch.column_name(c), done.error().message);
      }
      // `field` is given the row and column name, so its error is passed on without a further
      // prefix.
      if (auto field = options.field(value, display::is_text_type(*array->type()), row, batch.column_name(c), line);
          !field) {
        return tl::unexpected(field.error());
      }
    }
    out.append(line).append(options.line_ending);
  }
  return {};
}

// Draws come from one seeded engine, so the data depends on the order of the calls: adding or
// dropping one draw changes the values that follow it.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  template <class T>
  T pick(std::initializer_list<T> values) {
    // The list must hold at least one value, since `below` needs a count above zero.
    return *(values.begin() + below(values.size()));
  }
  // The distribution includes both of its ends, hence `n - 1`. With `n` zero the subtraction would
  // wrap to the largest `std::size_t`.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_); }
  // `below(100)` gives 0 to 99, so 10 percent means the draws 0 to 9; 0 is never true and 100 is
  // always true.
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  uint64_t bits() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

// Random values of `T`: any bit pattern, or with `span` one from `low` to
// `low + span` (dates and times inside the calendar; `low` -span/2 unless
// given), mixed with `extremes`.
template <class Builder, class T>
ArrayPtr numbers(Random& rnd, int64_t rows, columnar::DataTypePtr type, std::initializer_list<T> extremes,
                 int64_t span = 0, std::optional<int64_t> low = std::nullopt) {
  Builder b(type);
  for (int64_t r = 0; r < rows; ++r) {
    if (rnd.chance(10)) {
      b.append_null();
    } else if (rnd.chance(30)) {
      b.append(rnd.pick(extremes));
    } else {
      T value;
      // A full 64 bits are drawn whatever the width of `T`, and `memcpy` takes as many bytes as
      // `T` has. For floats this also yields NaNs and subnormal numbers.
      uint64_t bits = rnd.bits();
      std::memcpy(&value, &bits, sizeof value);
      if constexpr (std::is_floating_point_v<T>) {
        // Half of the random floats become short decimals from -10000 to 9999.99. A remainder of
        // 1234567, for example, gives 234567 / 100, about 2345.67.
        if (rnd.chance(50)) value = static_cast<T>(static_cast<int64_t>(bits % 2000000) - 1000000) / 100;
      } else {
        if (span > 0) {
          // The remainder is 0 to `span - 1`. With a span of 86400000 and `low` 0 the values are 0
          // to 86399999; a span of 150000000 without `low` gives -75000000 to 74999999.
          value = static_cast<T>(static_cast<int64_t>(bits % static_cast<uint64_t>(span)) + low.value_or(-span / 2));
        }
      }
      b.append(value);
    }
  }
  return b.finish();
}

// Joins zero to five pieces per value, so empty texts occur beside nulls, and line breaks, quotes
// and delimiters can stand next to each other or at either end.
ArrayPtr texts(Random& rnd, int64_t rows, bool large) {
  static const char* pieces[] = {"a", "b", ",", ";", "\"", "'", "\r", "\n", "\r\n", " ", "1", "-", ".", "e",
                                 "N", "\t", "\u00e9", "\u4e2d", "true", "0", ":"};
  // Nulls and `finish` go through the base pointer, but values need the concrete builder. The
  // casts below rely on `large` still naming the type made here.
  std::unique_ptr<columnar::ArrayBuilder> b;
  if (large) b = std::make_unique<columnar::LargeStringBuilder>();
  else b = std::make_unique<columnar::StringBuilder>();
  for (int64_t r = 0; r < rows; ++r) {
    if (rnd.chance(10)) {
      b->append_null();
      continue;
    }
    std::string value;
    for (std::size_t n = rnd.below(6); n > 0; --n) value += pieces[rnd.below(std::size(pieces))];
    if (large) static_cast<columnar::LargeStringBuilder&>(*b).append(value);
    else static_cast<columnar::StringBuilder&>(*b).append(value);
  }
  return b->finish();
}

// Longer texts, mostly plain, some with one character that may need quoting
// anywhere in them: the scan reads eight bytes at a time and then the rest.
ArrayPtr long_texts(Random& rnd, int64_t rows) {
  static const char* specials[] = {",", "\"", "\r", "\n", "\t", "'", "0", "5", "n", "1", "-", ".", "e", "a", "t",
                                   ":", " ", "+", "N", "T", "\u00e9"};
  columnar::StringBuilder b;
  for (int64_t r = 0; r < rows; ++r) {
    // Lengths run from 0 to 40, which covers up to five whole steps of eight bytes and each
    // possible remainder of 0 to 7.
    std::string value(rnd.below(41), 'x');
    // The filler is `b`, `c` or `d`, none of which the test uses as a delimiter or quote. Only the
    // inserted character can call for quoting, so a scan that misses it shows up.
    for (auto& c : value) c = static_cast<char>('b' + rnd.below(3));
    // The position may equal the length, so the special character can also land after the last
    // filler byte, in the tail of the scan.
    if (rnd.chance(40)) value.insert(rnd.below(value.size() + 1), specials[rnd.below(std::size(specials))]);
    b.append(value);
  }
  return b.finish();
}

// Makes one array per column, all of `rows` values, and takes each field's type from its array.
// Column positions matter: index 11 is replaced below, and the test replaces index 14.
RecordBatch random_batch(Random& rnd, int64_t rows) {
  // Braced lists are evaluated from left to right, so the columns draw from `rnd` in a fixed
  // order. The `bool` entry only holds the place for the real booleans built further down.
  std::vector<std::pair<std::string, ArrayPtr>> columns = {
      {"i8", numbers<columnar::NumericBuilder<int8_t>, int8_t>(rnd, rows, columnar::int8(), {-128, 127, 0, -1})},
      {"i16", numbers<columnar::NumericBuilder<int16_t>, int16_t>(rnd, rows, columnar::int16(), {-32768, 32767})},
      {"i32", numbers<columnar::NumericBuilder<int32_t>, int32_t>(rnd, rows, columnar::int32(),
                                                                  {INT32_MIN, INT32_MAX, 0})},
      {"i64", numbers<columnar::NumericBuilder<int64_t>, int64_t>(rnd, rows, columnar::int64(),
                                                                  {INT64_MIN, INT64_MAX, -1})},
      {"u8", numbers<columnar::NumericBuilder<uint8_t>, uint8_t>(rnd, rows, columnar::uint8(), {0, 255})},
      {"u16", numbers<columnar::NumericBuilder<uint16_t>, uint16_t>(rnd, rows, columnar::uint16(), {0, 65535})},
      {"u32", numbers<columnar::NumericBuilder<uint32_t>, uint32_t>(rnd, rows, columnar::uint32(), {0, UINT32_MAX})},
      {"u64", numbers<columnar::NumericBuilder<uint64_t>, uint64_t>(rnd, rows, columnar::uint64(), {0, UINT64_MAX})},
      {"f32", numbers<columnar::NumericBuilder<float>, float>(
                  rnd, rows, columnar::float32(),
                  {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                   std::numeric_limits<float>::quiet_NaN(), 1e-7f, 3.4e38f, 1.0f})},
      {"f64", numbers<columnar::NumericBuilder<double>, double>(
                  rnd, rows, columnar::float64(),
                  {0.0, -0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                   5e-324, 1.7976931348623157e308, 1e16, 1e-5, 1e-6, 0.1})},
      {"f16", numbers<columnar::NumericBuilder<uint16_t>, uint16_t>(rnd, rows, columnar::float16(),
                                                                    {0x7c00, 0xfc00, 0x7e00, 0x8000, 0x3c00})},
      {"bool", numbers<columnar::NumericBuilder<uint8_t>, uint8_t>(rnd, rows, columnar::uint8(), {0, 1})},
      {"text", texts(rnd, rows, false)},
      {"large", texts(rnd, rows, true)},
      {"day", numbers<columnar::NumericBuilder<int32_t>, int32_t>(rnd, rows, columnar::date32(),
                                                                  {0, -1, 2932896, -719528, 19723}, 150000000)},
      {"day64", numbers<columnar::NumericBuilder<int64_t>, int64_t>(rnd, rows, columnar::date64(),
                                                                    {0, -1, 1700000000123}, 1LL << 52)},
      {"t32", numbers<columnar::NumericBuilder<int32_t>, int32_t>(rnd, rows, columnar::time32(TimeUnit::Millisecond),
                                                                  {0, 86399999, 45296789}, 86400000, 0)},
      {"t64", numbers<columnar::NumericBuilder<int64_t>, int64_t>(rnd, rows, columnar::time64(TimeUnit::Nanosecond),
                                                                  {0, 86399999999999, 1}, 86400000000000, 0)},
      {"ts", numbers<columnar::NumericBuilder<int64_t>, int64_t>(
                 rnd, rows, columnar::timestamp(TimeUnit::Microsecond),
                 {0, -1, 1700000000000000, 253402300799999999, -62135596800000000}, 1LL << 62)},
      {"ts_s", numbers<columnar::NumericBuilder<int64_t>, int64_t>(rnd, rows, columnar::timestamp(TimeUnit::Second),
                                                                   {0, 1700000000, -1}, 1LL << 42)},
      {"ts_zone", numbers<columnar::NumericBuilder<int64_t>, int64_t>(
                      rnd, rows, columnar::timestamp(TimeUnit::Nanosecond, "Europe/Berlin"), {0, 1700000000000000000},
                      1LL << 62)},
      {"ts_fixed", numbers<columnar::NumericBuilder<int64_t>, int64_t>(
                       rnd, rows, columnar::timestamp(TimeUnit::Millisecond, "-05:30"), {0, 1700000000000}, 1LL << 50)},
      {"dur", numbers<columnar::NumericBuilder<int64_t>, int64_t>(rnd, rows, columnar::duration(TimeUnit::Millisecond),
                                                                  {0, -1500, 90000})},
  };
  // Booleans need their own builder.
  columnar::BooleanBuilder flags;
  columnar::Decimal128Builder cents(columnar::decimal128(12, 2));
  columnar::Decimal128Builder wide(columnar::decimal128(38, 10));
  columnar::Decimal128Builder whole(columnar::decimal128(5, 0));
  columnar::BinaryBuilder bytes;
  columnar::StringDictionaryBuilder words;
  // The value is built digit by digit because C++ has no literal for 128-bit integers. It still
  // fits, as the type reaches about 1.7e38.
  __int128 max38 = 0;  // 38 nines
  for (int i = 0; i < 38; ++i) max38 = max38 * 10 + 9;
  for (int64_t r = 0; r < rows; ++r) {
    // One draw decides the null for all six builders, so these columns are null in the same rows,
    // unlike the ones above, which draw their own.
    const bool null = rnd.chance(10);
    null ? flags.append_null() : flags.append(rnd.chance(50));
    // The unscaled values are -1000000000 to 999999999. At scale 2 that is -10000000.00 to
    // 9999999.99, within the 12 digits of the type.
    null ? cents.append_null() : cents.append(static_cast<int64_t>(rnd.bits() % 2000000000) - 1000000000);
    // A fifth of the values sit at the positive or negative limit of 38 digits. The others are a
    // 64-bit number times 1000003, at most about 9.2e24, too large for 64 bits but well inside the
    // precision.
    null ? wide.append_null()
         : wide.append(rnd.chance(20) ? (rnd.chance(50) ? max38 : -max38)
                                      : static_cast<__int128>(static_cast<int64_t>(rnd.bits())) * 1000003);
    // A remainder of 0 to 199998 less 99999 gives -99999 to 99999, exactly what five digits can
    // hold.
    null ? whole.append_null() : whole.append(static_cast<int64_t>(rnd.bits() % 199999) - 99999);
    null ? bytes.append_null() : bytes.append(std::to_string(rnd.bits()));
    null ? words.append_null() : words.append(rnd.pick<const char*>({"x", "y,z", "\"q\"", "1.5"}));
  }
  // The index counts the entries of the list above. A column put in before `bool` would have to
  // move this number, and the 14 in the test as well.
  columns[11] = {"bool", flags.finish()};
  columns.push_back({"cents", cents.finish()});
  columns.push_back({"wide", wide.finish()});
  columns.push_back({"whole", whole.finish()});
  columns.push_back({"bytes", bytes.finish()});
  columns.push_back({"words", words.finish()});
  columns.push_back({"long", long_texts(rnd, rows)});

  std::vector<columnar::FieldPtr> fields;
  std::vector<ArrayPtr> arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(columnar::field(name, array->type()));
    arrays.push_back(array);
  }
  return *RecordBatch::make(columnar::schema(fields), rows, arrays);
}

// The expected bytes and error are worked out once per set of options by `plain`, then both ways
// of sharing the work must reproduce them exactly.
TEST(WriterDifferential, FastPathsWriteWhatThePlainRoadWrites) {
  testsupport::TempDir dir;
  Random rnd(20260101);
  std::vector<RecordBatch> batches;
  for (int i = 0; i < 6; ++i) batches.push_back(random_batch(rnd, 1 + static_cast<int64_t>(rnd.below(300))));
  // Last, a date outside the calendar: both roads fail alike on it.
  auto far = random_batch(rnd, 3);
  {
    // Row 1 of this batch can be shown and row 2 can't, so the plain road stops in the middle of
    // the batch with one good line already written.
    columnar::Date32Builder day;
    day.append(1);
    day.append(INT32_MAX);
    day.append(2);
    auto arrays = far.columns();
    arrays[14] = day.finish();
    // The old schema still fits, because the new array has the same date type as the one it
    // replaces.
    far = *RecordBatch::make(far.schema(), 3, arrays);
  }
  batches.push_back(far);
  for (const char* quoting : {"minimal", "all", "strings", "none"}) {
    for (const char* delimiter : {",", "\t", "1", "-", ".", "e", "a", "t", ":", " ", "+", "N", "T"}) {
      for (const char* quote : {"\"", "0", "'", "n", "5"}) {
        if (std::string_view(delimiter) == quote) continue;
        // The header is off because `plain` produces rows only. The null text is drawn per set of
        // options, so it is sometimes empty and sometimes `NULL`.
        const auto options =
            Options::resolve({{"quoting", quoting}, {"delimiter", delimiter}, {"quote", quote}, {"header", false},
                              {"null", rnd.chance(50) ? "" : "NULL"}, {"line_ending", "\n"}});
        SCOPED_TRACE(fmt::format("quoting {} delimiter {} quote {}", quoting, delimiter, quote));
        // The count starts again for each set of options but is shared by its batches, as row
        // numbers run through the whole result set.
        uint64_t row = 0;
        std::string want;
        std::optional<std::string> want_error;
        for (std::size_t i = 0; i < batches.size() && !want_error; ++i) {
          if (auto lines = plain(batches[i], options, row, want); !lines) {
            want_error = lines.error().message;
            // Only `quoting: none` refuses values of the random batches.
            if (std::string_view(quoting) != "none") {
              EXPECT_EQ(i, batches.size() - 1) << *want_error;
            }
          }
        }
        // A failing row leaves the lines before it.
        for (const in_order::Sharing sharing : {in_order::Sharing{1, std::size_t{1} << 20}, in_order::Sharing{4, 300}}) {
          // One run has a single worker, the other has four with a limit of 300, so a wrong order
          // of pieces would show as different bytes.
          SCOPED_TRACE(fmt::format("{} workers", sharing.workers));
          // The same path is written again in each run, so the comparison also fails if bytes of
          // an earlier, longer file were left behind.
          const auto path = dir.file("out.csv");
          std::size_t next = 0;
          // The batches are handed out one per call and an empty optional ends the stream. `next`
          // starts at zero for each run, so both see the same rows.
          auto written = write_file(
              path, options, *batches.front().schema(),
              [&]() -> result::Result<std::optional<RecordBatch>> {
                if (next == batches.size()) return std::nullopt;
                return batches[next++];
              },
              sharing);
          if (want_error) {
            ASSERT_FALSE(written);
            // The whole message is compared, row number included. With several threads, a later
            // piece that fails sooner must not replace the first failure in row order.
            EXPECT_EQ(written.error().message, *want_error);
          } else {
            ASSERT_TRUE(written) << written.error().message;
          }
          // This holds after a failure too: the file must have the lines before the failing row
          // and nothing of that row or later ones.
          EXPECT_EQ(testsupport::read_file(path), want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel_format_csv
