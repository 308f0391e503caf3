/*
 * Pins how `batch_rows()` and `column()` turn each column type into template values. Test arrays
 * go through `cells()`, which wraps them as a one-column batch and passes every resulting value to
 * `describe()`, so an expectation checks both the kind and the content of a cell. The error cases
 * build a two-column batch instead and compare the whole message. The remaining tests cover
 * slices, batches without rows or columns, and direct use of an accessor.
 */
#include "qel-core/values/rows.h"

#include <gtest/gtest.h>

#include "columnar/builder.h"

namespace qel_core::values {
namespace {

using columnar::TimeUnit;

// Seconds since the epoch: 19,753 days of 86,400 seconds plus 36,000 seconds for 10:00. The date
// tests use the same 19,753 days.
constexpr std::int64_t k20240131T10 = 1706695200;  // 2024-01-31T10:00:00Z

// A value as a test reads it: "none", "true", "i:-1", "u:7", "f:0.5", "'text'".
std::string describe(const Value& v) {
  using Kind = Value::Kind;
  // The prefixes keep kinds apart that would print alike: a signed 7 is `i:7`, an unsigned one
  // `u:7`, and text is quoted so that the string `none` differs from a null.
  switch (v.kind()) {
    case Kind::None: return "none";
    case Kind::Bool: return v.as_bool() ? "true" : "false";
    case Kind::Int: return fmt::format("i:{}", v.as_int());
    case Kind::UInt: return fmt::format("u:{}", v.as_uint());
    case Kind::Float: return fmt::format("f:{}", v.as_float());
    case Kind::String: return "'" + *v.string() + "'";
    default: return "unexpected kind";
  }
}

// Every row of a one-column batch, described.
std::vector<std::string> cells(const columnar::ArrayPtr& array) {
  auto batch = columnar::RecordBatch::make(columnar::schema({columnar::field("c", array->type())}),
                                           array->length(), {array});
  EXPECT_TRUE(batch) << batch.error().message;
  auto rows = batch_rows(*batch);
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(describe(row.at(0)));
  return out;
}

// `T` has to be spelled out by the caller, because a braced list that mixes values and
// `std::nullopt` gives the compiler nothing to deduce it from. `Builder` is spelled out too, so
// that `{}` can stand for a default-made builder.
template <class Builder, class T>
columnar::ArrayPtr build(Builder builder, std::initializer_list<std::optional<T>> values) {
  for (const auto& v : values) {
    if (v) builder.append(*v);
    else builder.append_null();
  }
  return builder.finish();
}

// For types that the C++ value type alone doesn't settle: an `std::int64_t` may be a timestamp, a
// time of day or a duration, so the column type is passed in and carries the unit and the zone.
template <class T>
columnar::ArrayPtr fixed(columnar::DataTypePtr type, std::initializer_list<std::optional<T>> values) {
  return build<columnar::NumericBuilder<T>, T>(columnar::NumericBuilder<T>(std::move(type)), values);
}

using Cells = std::vector<std::string>;

TEST(BatchRows, NativeValues) {
  EXPECT_EQ(cells(build<columnar::BooleanBuilder, bool>({}, {true, std::nullopt, false})),
            (Cells{"true", "none", "false"}));
  EXPECT_EQ(cells(build<columnar::Int8Builder, std::int8_t>({}, {-1, std::nullopt, 127})),
            (Cells{"i:-1", "none", "i:127"}));
  EXPECT_EQ(cells(build<columnar::Int64Builder, std::int64_t>({}, {std::numeric_limits<std::int64_t>::min(), std::nullopt})),
            (Cells{"i:-9223372036854775808", "none"}));
  // A narrow unsigned column arrives as a signed integer, since 255 fits; the 64-bit maximum in
  // the next check doesn't, and stays unsigned.
  EXPECT_EQ(cells(build<columnar::UInt8Builder, std::uint8_t>({}, {255})), (Cells{"i:255"}));
  EXPECT_EQ(cells(build<columnar::UInt64Builder, std::uint64_t>({}, {std::numeric_limits<std::uint64_t>::max()})),
            (Cells{"u:18446744073709551615"}));
  // The 32-bit float is widened, not rounded to its short form: the nearest `float` to 0.1 shows
  // its extra digits once it is a double.
  EXPECT_EQ(cells(build<columnar::FloatBuilder, float>({}, {0.1f, std::nullopt})),
            (Cells{"f:0.10000000149011612", "none"}));
  // Negative zero keeps its sign.
  EXPECT_EQ(cells(build<columnar::DoubleBuilder, double>({}, {0.1, -0.0})), (Cells{"f:0.1", "f:-0"}));
}

TEST(BatchRows, TextValues) {
  // An empty string is a value of its own and must not turn into none.
  EXPECT_EQ(cells(build<columnar::StringBuilder, std::string_view>({}, {"héllo", std::nullopt, ""})),
            (Cells{"'héllo'", "none", "''"}));
  EXPECT_EQ(cells(build<columnar::LargeStringBuilder, std::string_view>({}, {"x"})), (Cells{"'x'"}));
  // Binary becomes two lowercase hex digits per byte. The explicit length of 2 fixes the size of
  // the view instead of relying on a terminator.
  EXPECT_EQ(cells(build<columnar::BinaryBuilder, std::string_view>({}, {std::string_view("\x0a\xff", 2), std::nullopt})),
            (Cells{"'0aff'", "none"}));
  EXPECT_EQ(cells(build<columnar::LargeBinaryBuilder, std::string_view>({}, {""})), (Cells{"''"}));
  EXPECT_EQ(cells(build<columnar::Date32Builder, std::int32_t>({}, {19'753, std::nullopt})),
            (Cells{"'2024-01-31'", "none"}));
  // Date64 counts milliseconds, so unlike Date32 it can carry a time. The text includes the time
  // even at midnight, and 5 ms over gives `.005`.
  EXPECT_EQ(cells(build<columnar::Date64Builder, std::int64_t>({}, {19'753LL * 86'400'000, k20240131T10 * 1000 + 5})),
            (Cells{"'2024-01-31T00:00:00'", "'2024-01-31T10:00:00.005'"}));
  EXPECT_EQ(cells(fixed<std::int32_t>(columnar::time32(TimeUnit::Second), {36'000, std::nullopt})),
            (Cells{"'10:00:00'", "none"}));
  // 36,000 seconds is 10:00, and the one microsecond left over needs six fraction digits.
  EXPECT_EQ(cells(fixed<std::int64_t>(columnar::time64(TimeUnit::Microsecond), {36'000'000'001})),
            (Cells{"'10:00:00.000001'"}));
  // Scale 2 puts the point before the last two digits: 12345 reads 123.45, and -5 is padded to
  // -0.05.
  columnar::Decimal128Builder decimals(columnar::decimal128(10, 2));
  decimals.append(12345);
  decimals.append(-5);
  decimals.append_null();
  EXPECT_EQ(cells(decimals.finish()), (Cells{"'123.45'", "'-0.05'", "none"}));
  // Repeated entries share one dictionary slot, yet each row must give the text itself and not its
  // index.
  columnar::StringDictionaryBuilder dictionary;
  dictionary.append("north");
  dictionary.append_null();
  dictionary.append("north");
  dictionary.append("south");
  EXPECT_EQ(cells(dictionary.finish()), (Cells{"'north'", "none", "'north'", "'south'"}));
}

// Fixed-width values from their little-endian bytes.
template <class... Parts>
std::string bytes_of(Parts... parts) {
  // The fold runs left to right, so the parts land in argument order. Each part is copied in the
  // host's own byte order, which makes the result little-endian on a little-endian host only.
  std::string out;
  ((out.append(reinterpret_cast<const char*>(&parts), sizeof parts)), ...);
  return out;
}

TEST(BatchRows, LessCommonTypes) {
  // Half floats are given as raw bits: 0x3e00 has exponent 15, the bias, and a fraction of
  // 512/1024, hence 1.5. Unlike the wider floats they become text, as the quotes show.
  EXPECT_EQ(cells(fixed<std::uint16_t>(columnar::float16(), {0x3e00, std::nullopt, 0x2e66})),
            (Cells{"'1.5'", "none", "'0.099975586'"}));
  // 1,500 ms is 1.5 seconds; a zero duration still needs one component and reads `P0D`.
  EXPECT_EQ(cells(fixed<std::int64_t>(columnar::duration(TimeUnit::Millisecond), {1'500, std::nullopt, 0})),
            (Cells{"'PT1.5S'", "none", "'P0D'"}));
  // The single number counts months: 14 is one year and two months.
  EXPECT_EQ(cells(fixed<std::int32_t>(columnar::interval(columnar::IntervalUnit::YearMonth), {14})),
            (Cells{"'1 years 2 mons'"}));
  columnar::FixedSizeBinaryBuilder day_time(columnar::interval(columnar::IntervalUnit::DayTime));
  // Two 32-bit fields, days and then milliseconds: 6,007 ms reads 6.007 seconds.
  day_time.append(bytes_of(std::int32_t{3}, std::int32_t{6'007}));
  day_time.append_null();
  EXPECT_EQ(cells(day_time.finish()), (Cells{"'3 days 6.007 secs'", "none"}));
  columnar::FixedSizeBinaryBuilder month_day_nano(columnar::interval(columnar::IntervalUnit::MonthDayNano));
  // Months, days and then 64-bit nanoseconds: 3,000,000,004 ns keeps all nine fraction digits.
  month_day_nano.append(bytes_of(std::int32_t{1}, std::int32_t{2}, std::int64_t{3'000'000'004}));
  EXPECT_EQ(cells(month_day_nano.finish()), (Cells{"'1 mons 2 days 3.000000004 secs'"}));
  columnar::FixedSizeBinaryBuilder fixed_binary(columnar::fixed_size_binary(2));
  fixed_binary.append(std::string_view("\x0a\xff", 2));
  fixed_binary.append_null();
  EXPECT_EQ(cells(fixed_binary.finish()), (Cells{"'0aff'", "none"}));
  columnar::FixedSizeBinaryBuilder wide(columnar::decimal256(40, 2));
  // Thirty-two 0xff bytes are -1 in two's complement; lowering the least significant byte, which
  // comes first, to 0xfb makes it -5, or -0.05 at scale 2.
  std::string minus_five(32, '\xff');
  minus_five[0] = static_cast<char>(0xfb);
  wide.append(minus_five);
  EXPECT_EQ(cells(wide.finish()), (Cells{"'-0.05'"}));
}

TEST(BatchRows, Timestamps) {
  const std::int64_t us = k20240131T10 * 1'000'000;
  // A timestamp without a zone has no suffix. The fraction is left out when zero, and half a
  // second prints as three digits, not six.
  EXPECT_EQ(cells(fixed<std::int64_t>(columnar::timestamp(TimeUnit::Microsecond), {us, us + 500'000, std::nullopt})),
            (Cells{"'2024-01-31T10:00:00'", "'2024-01-31T10:00:00.500'", "none"}));
  EXPECT_EQ(cells(fixed<std::int64_t>(columnar::timestamp(TimeUnit::Microsecond, "UTC"), {us})),
            (Cells{"'2024-01-31T10:00:00Z'"}));
  // The stored instant stays the same; the zone only moves the shown clock, from 10:00 UTC to
  // 12:00 with its offset.
  EXPECT_EQ(cells(fixed<std::int64_t>(columnar::timestamp(TimeUnit::Microsecond, "+02:00"), {us})),
            (Cells{"'2024-01-31T12:00:00+02:00'"}));
  // A named zone is resolved to the offset in force on that date, five hours behind UTC in
  // January.
  EXPECT_EQ(cells(fixed<std::int64_t>(columnar::timestamp(TimeUnit::Second, "America/New_York"), {k20240131T10})),
            (Cells{"'2024-01-31T05:00:00-05:00'"}));
}

TEST(BatchRows, NullTypedColumnIsNoneInEveryRow) {
  columnar::NullBuilder nulls;
  nulls.append_nulls(3);
  EXPECT_EQ(cells(nulls.finish()), (Cells{"none", "none", "none"}));
}

TEST(BatchRows, UnshowableColumnsAndValuesNameTheColumn) {
  // The sound `id` column comes first, so a message that names `at` shows that the failing column
  // was picked and not just the first. Its two values mean that `array` must have two rows as
  // well.
  auto fail = [](const columnar::ArrayPtr& array) {
    auto batch = columnar::RecordBatch::make(
        columnar::schema({columnar::field("id", columnar::int64()), columnar::field("at", array->type())}),
        array->length(), {build<columnar::Int64Builder, std::int64_t>({}, {1, 2}), array});
    auto rows = batch_rows(*batch);
    return rows ? std::string("no error") : rows.error().message;
  };
  // The message has no row number: the zone belongs to the column type, so the failure comes
  // before any value is looked at.
  EXPECT_EQ(fail(fixed<std::int64_t>(columnar::timestamp(TimeUnit::Second, "Mars/Base"), {0, 1})),
            "column `at`: unknown time zone `Mars/Base`");
  // Rows in messages count from 1, so the bad value at index 1 is reported as row 2.
  EXPECT_EQ(fail(fixed<std::int64_t>(columnar::timestamp(TimeUnit::Second), {0, std::numeric_limits<std::int64_t>::max()})),
            "column `at`, row 2: timestamp 9223372036854775807s is out of range");
  // The null in the first row is no error. 86,400,000 ms is exactly 24 hours, which is already
  // outside a day.
  EXPECT_EQ(fail(fixed<std::int32_t>(columnar::time32(TimeUnit::Millisecond), {std::nullopt, 86'400'000})),
            "column `at`, row 2: time of day 86400000ms is out of range");
  EXPECT_EQ(fail(fixed<std::int64_t>(columnar::duration(TimeUnit::Second), {std::numeric_limits<std::int64_t>::min(), 0})),
            "column `at`, row 1: duration -9223372036854775808s is out of range");
}

TEST(BatchRows, ShapesAndSlices) {
  auto ids = build<columnar::Int64Builder, std::int64_t>({}, {1, std::nullopt, 3, 4});
  auto names = build<columnar::StringBuilder, std::string_view>({}, {"a", "b", std::nullopt, "d"});
  auto schema = columnar::schema({columnar::field("id", columnar::int64()), columnar::field("name", columnar::utf8())});
  auto batch = *columnar::RecordBatch::make(schema, 4, {ids, names});

  // No rows is a success with an empty list, not an error.
  auto empty = batch_rows(batch.slice(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Slices keep their offsets into the shared buffers.
  auto rows = batch_rows(batch.slice(1, 3));
  ASSERT_TRUE(rows);
  std::vector<Cells> seen;
  for (const auto& row : *rows) seen.push_back({describe(row[0]), describe(row[1])});
  // The slice starts at the second row: its null id goes with `b`, and the null name stays with id
  // 3. Reading from the start of the buffers would give `i:1` and `'a'` first.
  EXPECT_EQ(seen, (std::vector<Cells>{{"none", "'b'"}, {"i:3", "none"}, {"i:4", "'d'"}}));

  // With no columns to measure, the row count can only come from the batch's own length, giving
  // two empty rows.
  auto no_columns = columnar::RecordBatch::make(columnar::schema({}), 2, {});
  ASSERT_TRUE(no_columns);
  auto bare = batch_rows(*no_columns);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 2u);
  EXPECT_TRUE(bare->at(0).empty());
}

TEST(Column, AccessorReadsAnyRow) {
  auto values = build<columnar::UInt32Builder, std::uint32_t>({}, {7, 8, 9});
  auto get = column(*values, "n");
  ASSERT_TRUE(get);
  // The later row is read first: the accessor keeps no position. `values` must stay alive through
  // both calls because the accessor borrows it.
  EXPECT_EQ(describe(*(*get)(2)), "i:9");
  EXPECT_EQ(describe(*(*get)(0)), "i:7");
}

}  // namespace
}  // namespace qel_core::values
