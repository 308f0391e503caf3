/*
 * Sends columns of many types through `normalize` and `ColumnCells` and compares the kind and
 * payload of the cells, and often the warnings, with literal values. Most tests build an array,
 * pass it to `cells_of` and index the returned vector by row. The lossy tally is shared by the
 * whole process and a `ColumnCells` adds its counts only when destroyed, so a test must let the
 * reader go out of scope before it calls `take_warnings`. The fixture empties the tally around
 * each of its tests.
 */
#include "plugins/format-xlsx/cells.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "qel-protocol/numeric_text.h"

namespace qel_format_xlsx::cells {
namespace {

using Kind = ExcelValue::Kind;
using columnar::TimeUnit;

// The type and the length are read before `column` is moved into the batch, where the array is
// given up.
columnar::RecordBatch batch_of(std::string name, columnar::ArrayPtr column) {
  auto schema = columnar::schema({columnar::field(std::move(name), column->type())});
  const auto rows = column->length();
  return *columnar::RecordBatch::make(schema, rows, {std::move(column)});
}

/// The cells of a one-column batch after normalization.
std::vector<ExcelValue> cells_of(columnar::ArrayPtr column, std::string name = "c") {
  // `name` is copied here, not moved, because the reader below needs it for its warnings.
  auto normal = normalize(batch_of(name, std::move(column)), 0);
  EXPECT_TRUE(normal) << normal.error().message;
  // This constructor gets an array and a name but no field, so it can't see a mark of numbers
  // passed as text. The reader dies when this function returns, which is when its counts reach the
  // tally, so callers can take the warnings right after.
  ColumnCells cells(normal->column(0), name);
  std::vector<ExcelValue> out;
  for (int64_t r = 0; r < normal->num_rows(); ++r) {
    ExcelValue v;
    auto got = cells.value(r, v);
    EXPECT_TRUE(got) << got.error().message;
    // A null becomes the text "<null>" so that the result keeps one entry for each row and tests
    // can index it by row number.
    if (!*got) v.kind = Kind::Text, v.text = "<null>";
    out.push_back(v);
  }
  return out;
}

// The comparison allows a few units in the last place, as a serial such as 25570 + 1/24 may be
// reached by different arithmetic in the test and in the code.
void expect_number(const ExcelValue& v, Kind kind, double want) {
  EXPECT_EQ(v.kind, kind);
  EXPECT_DOUBLE_EQ(v.number, want);
}
void expect_text(const ExcelValue& v, std::string_view want) {
  EXPECT_EQ(v.kind, Kind::Text);
  EXPECT_EQ(v.text, want);
}

// Some tests leave counts they don't look at, such as the 20-digit integer in the unsigned test.
// Emptying the tally before and after each test keeps them out of the next one's exact comparison.
class Cells : public ::testing::Test {
 protected:
  void SetUp() override { take_warnings(); }
  void TearDown() override { take_warnings(); }
};

TEST_F(Cells, IntegersKeepFifteenSignificantDigits) {
  columnar::Int64Builder ints;
  // Around the limit of 15: 123456789012345 has exactly 15 digits and stays a number,
  // 1234567890123456 has 16 and becomes text. The minus sign isn't a digit, and the smallest
  // 64-bit integer has 19.
  for (int64_t v : {int64_t{123456789012345}, int64_t{1234567890123456}, int64_t{1000000000000000000},
                    int64_t{-999999999999999}, std::numeric_limits<int64_t>::min()}) {
    ints.append(v);
  }
  ints.append_null();
  const auto got = cells_of(ints.finish(), "id");
  expect_number(got[0], Kind::Number, 123456789012345.0);
  expect_text(got[1], "1234567890123456");
  expect_number(got[2], Kind::Number, 1e18);  // one significant digit
  expect_number(got[3], Kind::Number, -999999999999999.0);
  expect_text(got[4], "-9223372036854775808");
  expect_text(got[5], "<null>");
  EXPECT_EQ(take_warnings(), std::vector<std::string>{
      "column `id`: 2 value(s) have more than Excel's 15 significant digits and were written as text, "
      "keeping every digit"});
}

TEST_F(Cells, NarrowAndUnsignedIntegersAreNumbers) {
  columnar::Int32Builder small;
  small.append(-7);
  expect_number(cells_of(small.finish())[0], Kind::Number, -7);
  columnar::UInt64Builder big;
  // The largest unsigned value doesn't fit a signed 64-bit integer, so this also shows that
  // normalization keeps unsigned columns unsigned.
  big.append(std::numeric_limits<uint64_t>::max());
  big.append(42);
  const auto got = cells_of(big.finish());
  expect_text(got[0], "18446744073709551615");
  expect_number(got[1], Kind::Number, 42);
}

TEST_F(Cells, FloatsUpToExcelsLargestNumber) {
  columnar::DoubleBuilder floats;
  // The first value is the largest one accepted and 1e308 is just beyond it. NaN and infinity have
  // no number form in a cell, so they count as `Range` too, which makes three.
  for (double v : {9.99999999999999e307, 1e308, std::nan(""), -std::numeric_limits<double>::infinity(), 0.1,
                   12345678901234567.0}) {
    floats.append(v);
  }
  const auto got = cells_of(floats.finish(), "x");
  expect_number(got[0], Kind::Number, 9.99999999999999e307);
  expect_text(got[1], "1e308");
  expect_text(got[2], "NaN");
  expect_text(got[3], "-inf");
  expect_number(got[4], Kind::Number, 0.1);
  expect_number(got[5], Kind::Number, 12345678901234567.0);  // floats skip the digit test
  EXPECT_EQ(take_warnings(), std::vector<std::string>{
      "column `x`: 3 value(s) are beyond what Excel can store as a number and were written as text"});
}

TEST_F(Cells, DecimalsByTheirDisplayDigits) {
  // With scale 6 an appended integer stands for a millionth of itself. -150000 displays as
  // -0.150000, whose outer zeros don't count, leaving the two significant digits 15.
  auto type = columnar::decimal128(38, 6);
  columnar::Decimal128Builder decimals(type);
  decimals.append(123);                                     // 0.000123
  decimals.append(static_cast<__int128>(1234567890123456)); // 1234567890.123456: 16 digits
  decimals.append(static_cast<__int128>(-150000));          // -0.15
  const auto got = cells_of(decimals.finish(), "amount");
  expect_number(got[0], Kind::Number, 0.000123);
  expect_text(got[1], "1234567890.123456");
  expect_number(got[2], Kind::Number, -0.15);
  EXPECT_EQ(take_warnings().size(), 1u);
}

TEST_F(Cells, NumbersPassedAsTextAreNumbersWhenTheyKeepEveryDigit) {
  columnar::StringBuilder totals;
  // The third and fourth texts have 21 and 17 significant digits and count as `Digits`. The last
  // four aren't finite numbers, 1e999 because it overflows a double, and count as `Range`.
  // "123.4500" loses only trailing zeros, so it may become a number.
  for (const char* v : {"123.4500", "-0.000123", "12345678901234567890.5", "0.30000000000000004", "NaN",
                        "Infinity", "-Infinity", "1e999"}) {
    totals.append(v);
  }
  totals.append_null();
  const auto column = totals.finish();
  // The mark sits in the field's metadata, so it must survive `normalize` for the reader to find
  // it.
  const auto marked = *columnar::RecordBatch::make(
      columnar::schema({columnar::field("total", columnar::utf8(), true, qel_protocol::numeric_text::mark())}),
      column->length(), {column});
  auto normal = normalize(marked, 0);
  ASSERT_TRUE(normal) << normal.error().message;
  std::vector<ExcelValue> got;
  {
    // Built from the batch, not the array, because only the field carries the mark. The enclosing
    // block ends the reader's life before the warnings are taken; without it the tally would still
    // be empty.
    ColumnCells cells(*normal, 0);
    for (int64_t r = 0; r < normal->num_rows(); ++r) {
      ExcelValue v;
      auto value = cells.value(r, v);
      ASSERT_TRUE(value);
      if (!*value) v.kind = Kind::Text, v.text = "<null>";
      got.push_back(v);
    }
  }
  expect_number(got[0], Kind::Number, 123.45);
  expect_number(got[1], Kind::Number, -0.000123);
  expect_text(got[2], "12345678901234567890.5");
  expect_text(got[3], "0.30000000000000004");
  expect_text(got[4], "NaN");
  expect_text(got[5], "Infinity");
  expect_text(got[6], "-Infinity");
  expect_text(got[7], "1e999");
  expect_text(got[8], "<null>");
  EXPECT_EQ(take_warnings(),
            (std::vector<std::string>{
                "column `total`: 2 value(s) have more than Excel's 15 significant digits and were written as text, "
                "keeping every digit",
                "column `total`: 4 value(s) are beyond what Excel can store as a number and were written as text"}));
  // Unmarked, the same texts stay texts.
  const auto plain = cells_of(column, "total");
  // The trailing zeros show that the text was never parsed.
  expect_text(plain[0], "123.4500");
  EXPECT_TRUE(take_warnings().empty());
}

TEST_F(Cells, DatesInsideExcelsCalendarAreSerials) {
  columnar::Date32Builder days;
  // Serials are the days since 1970-01-01 plus 25569: -25508 gives 61 and 2932896 gives 2958465.
  // The day before would be 60, which Excel shows as 1900-02-29, a day that never existed, so the
  // accepted range starts at 61.
  for (int32_t d : {-25508 /* 1900-03-01 */, -25509 /* 1900-02-28 */, -25568 /* 1899-12-31 */, 0,
                    2932896 /* 9999-12-31 */, 2932897 /* 10000-01-01 */}) {
    days.append(d);
  }
  const auto got = cells_of(days.finish(), "day");
  expect_number(got[0], Kind::Date, 61);
  expect_text(got[1], "1900-02-28");
  expect_text(got[2], "1899-12-31");
  expect_number(got[3], Kind::Date, 25569);
  expect_number(got[4], Kind::Date, 2958465);
  expect_text(got[5], "+10000-01-01");
  EXPECT_EQ(take_warnings(), std::vector<std::string>{
      "column `day`: 3 date(s) before 1900-03-01 or after 9999-12-31, which Excel can't show as dates, "
      "were written as ISO text"});
}

TEST_F(Cells, TimestampsOfEveryUnitAndZoneBecomeUtcWallTime) {
  columnar::TimestampBuilder zoned(columnar::timestamp(TimeUnit::Second, "Europe/Paris"));
  // The stored instant is already UTC, so the zone must not shift it: 90000 seconds are one day
  // and one hour, giving 25570 + 1/24. Paris wall time would give 2/24.
  zoned.append(86400 + 3600);  // 1970-01-02 01:00:00 UTC
  expect_number(cells_of(zoned.finish())[0], Kind::DateTime, 25570 + 1.0 / 24);

  columnar::TimestampBuilder micros(columnar::timestamp(TimeUnit::Microsecond));
  micros.append(253402300799999999);  // 9999-12-31 23:59:59.999999
  micros.append(253402300800000000);  // 10000-01-01
  // One microsecond before the first accepted day, so the limit is tested on the instant and not
  // on a rounded serial.
  micros.append(-2203891200000001);   // 1900-02-28 23:59:59.999999
  const auto got = cells_of(micros.finish(), "at");
  EXPECT_EQ(got[0].kind, Kind::DateTime);
  // Doubles of this size are about 40 microseconds apart, so a serial rounded to nearest would
  // land on 2958466, the first day of year 10000. It must stay below that.
  EXPECT_LT(got[0].number, 2958466);
  expect_text(got[1], "+10000-01-01T00:00:00");
  expect_text(got[2], "1900-02-28T23:59:59.999999");

  columnar::TimestampBuilder nanos(columnar::timestamp(TimeUnit::Nanosecond, "+01:00"));
  // Cutting toward zero would give microsecond 0 and the serial 25569 exactly, so the comparison
  // below tells the two roundings apart.
  nanos.append(-1);  // rounds down, into the previous day
  const auto before_epoch = cells_of(nanos.finish())[0];
  EXPECT_EQ(before_epoch.kind, Kind::DateTime);
  EXPECT_LT(before_epoch.number, 25569);
}

TEST_F(Cells, TimesDatesInMillisecondsBooleansAndText) {
  columnar::Time32Builder seconds(columnar::time32(TimeUnit::Second));
  // A time is a fraction of a day: 43200 of 86400 seconds is 0.5, and the six hours in nanoseconds
  // below are 0.25.
  seconds.append(43200);
  expect_number(cells_of(seconds.finish())[0], Kind::Time, 0.5);
  columnar::Time64Builder nanos(columnar::time64(TimeUnit::Nanosecond));
  nanos.append(21600000000000);
  expect_number(cells_of(nanos.finish())[0], Kind::Time, 0.25);
  columnar::Date64Builder ms;
  // The 5 milliseconds past midnight are dropped, leaving day 1, serial 25570.
  ms.append(86400000 + 5);
  expect_number(cells_of(ms.finish())[0], Kind::Date, 25570);
  columnar::BooleanBuilder flags;
  flags.append(true);
  const auto flag = cells_of(flags.finish())[0];
  EXPECT_EQ(flag.kind, Kind::Bool);
  EXPECT_TRUE(flag.flag);
  columnar::LargeStringBuilder text;
  text.append("007");
  expect_text(cells_of(text.finish())[0], "007");  // digits in a text column stay text
  columnar::BinaryBuilder bytes;
  // Bytes are shown in hexadecimal, so even ones that aren't valid UTF-8 give a text cell.
  bytes.append("\x01\xff");
  expect_text(cells_of(bytes.finish())[0], "01ff");
}

TEST_F(Cells, NormalizationRefusesWhatDoesntFitInsteadOfDroppingIt) {
  columnar::TimestampBuilder seconds(columnar::timestamp(TimeUnit::Second));
  seconds.append(1);
  // This many seconds fit 64 bits, but a million times as many microseconds don't. The message
  // counts rows from 1 across batches: 41 earlier rows, then the second of this batch, is row 43.
  seconds.append(std::numeric_limits<int64_t>::max() / 1000);
  auto normal = normalize(batch_of("at", seconds.finish()), 41);
  ASSERT_FALSE(normal);
  EXPECT_EQ(normal.error().message,
            "row 43, column `at`: 9223372036854775 is out of range for Timestamp(Microsecond, None)");
}

// Converting a value never fails: dates and timestamps out to PostgreSQL's
// limits (and a 32-bit date's) are ISO text with the Date warning.
TEST_F(Cells, DatesToPostgresLimitsBeyondExcelsCalendarAreIsoText) {
  columnar::Date32Builder days;
  for (int32_t d : {2145042905, -2440588, std::numeric_limits<int32_t>::max()}) days.append(d);
  const auto got = cells_of(days.finish(), "day");
  expect_text(got[0], "+5874897-12-31");
  expect_text(got[1], "-4713-11-24");
  expect_text(got[2], "+5881580-07-11");
  columnar::TimestampBuilder stamps(columnar::timestamp(TimeUnit::Microsecond, "UTC"));
  stamps.append(std::numeric_limits<int64_t>::max());
  // Year 0 is 1 BC in ISO dates, so 4714 BC is displayed as -4713.
  stamps.append(-210866803200000000);  // 4714-11-24 00:00:00 BC
  const auto at = cells_of(stamps.finish(), "at");
  expect_text(at[0], "+294247-01-10T04:00:54.775807");
  expect_text(at[1], "-4713-11-24T00:00:00");
  // "day" was counted first, but "at" sorts before it.
  EXPECT_EQ(take_warnings(), (std::vector<std::string>{
      "column `at`: 2 date(s) before 1900-03-01 or after 9999-12-31, which Excel can't show as dates, "
      "were written as ISO text",
      "column `day`: 3 date(s) before 1900-03-01 or after 9999-12-31, which Excel can't show as dates, "
      "were written as ISO text"}));
}

TEST_F(Cells, WarningsAreSummedPerColumnAndOrderedByNameBytesThenKind) {
  // Counts with the same column and kind add up, so the two `Date` calls give 5. "B" is byte 0x42
  // and "b" 0x62, so the upper-case name comes first, and `Digits` precedes `Date` though it was
  // added later.
  lossy("b", Lossy::Date, 2);
  lossy("B", Lossy::Range);
  lossy("b", Lossy::Digits);
  lossy("b", Lossy::Date, 3);
  const auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "column `B`: 1 value(s) are beyond what Excel can store as a number and were written as text");
  EXPECT_TRUE(warnings[1].starts_with("column `b`: 1 value(s) have more than"));
  EXPECT_TRUE(warnings[2].starts_with("column `b`: 5 date(s) before 1900-03-01"));
  // Taking the warnings also cleared them, so one write's warnings can't show up in the next.
  EXPECT_TRUE(take_warnings().empty());
}

// A plain `TEST`, as the function doesn't touch the tally.
TEST(SignificantDigits, CountsDigitsBeforeTheExponentWithoutOuterZeros) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  // In "-120.50" the sign and the point are skipped and the last zero is dropped, leaving 1205, so
  // 4. The zero inside counts. "0" is all outer zeros and gives 0, and the 45 after the "E" isn't
  // counted.
  const Case cases[] = {{"0.000123", 3}, {"1000000000000000000", 1}, {"-120.50", 4}, {"1.5e-7", 2},
                        {"0", 0},        {"1234567890123456", 16}, {"1.23E+45", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(significant_digits(c.text), c.want);
  }
}

}  // namespace
}  // namespace qel_format_xlsx::cells
