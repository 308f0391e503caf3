/*
 * Runs complete writes into a temporary directory and compares the file byte for byte with literal
 * text, along with the error message where a write must fail. Small helpers turn plain vectors
 * into arrays, `batch_of` joins arrays into a batch, and `write` feeds batches one at a time to
 * `write_file` and reads the file back even after a failure. The tests cover how types are shown,
 * quoting, row and line numbers in errors, and what remains of a failed write. The last test gives
 * the file to Python's csv reader and compares the parsed rows instead of the bytes.
 */
#include "plugins/format-csv/writer.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "testsupport/temp_dir.h"

namespace qel_format_csv {
namespace {

using columnar::RecordBatch;
using columnar::TimeUnit;
using nlohmann::ordered_json;
using testsupport::read_file;
using testsupport::TempDir;

/// A batch of one column per (name, array) pair.
RecordBatch batch_of(std::vector<std::pair<std::string, columnar::ArrayPtr>> columns) {
  std::vector<columnar::FieldPtr> fields;
  std::vector<columnar::ArrayPtr> arrays;
  int64_t rows = 0;
  for (auto& [name, array] : columns) {
    fields.push_back(columnar::field(name, array->type()));
    // The row count is taken from the last column, so the arrays must have equal lengths. Without
    // columns it stays 0.
    rows = array->length();
    arrays.push_back(array);
  }
  auto batch = RecordBatch::make(columnar::schema(fields), rows, arrays);
  EXPECT_TRUE(batch) << batch.error().message;
  return *batch;
}

// An empty optional becomes a null and an empty string stays a value, a difference that some
// quoting modes make visible in the file.
columnar::ArrayPtr strings(std::vector<std::optional<std::string>> values) {
  columnar::StringBuilder b;
  for (auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

columnar::ArrayPtr int64s(std::vector<std::optional<int64_t>> values) {
  columnar::Int64Builder b;
  for (auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

// Values are days from 1970-01-01: 19723 is 2024-01-01 and -1 is 1969-12-31.
columnar::ArrayPtr dates(std::vector<int32_t> values) {
  columnar::Date32Builder b;
  for (auto v : values) b.append(v);
  return b.finish();
}

/// Writes `batches` with `options` and returns the result and the file's bytes.
struct Written {
  // The outcome and the bytes are kept side by side, so a test can check what a failed write left
  // in the file.
  result::Result<void> done;
  std::string bytes;
};
// `schema` may be left out only when there is a batch to take it from; a test with no batches must
// pass one, because `front()` needs an element.
Written write(const ordered_json& options, const std::vector<RecordBatch>& batches,
              columnar::SchemaPtr schema = nullptr) {
  TempDir dir;
  const auto path = dir.file("out.csv");
  if (!schema) schema = batches.front().schema();
  std::size_t next = 0;
  auto done = write_file(path, Options::resolve(options), *schema,
                         [&]() -> result::Result<std::optional<RecordBatch>> {
                           if (next == batches.size()) return std::nullopt;
                           return batches[next++];
                         });
  // The file is read before `dir` goes out of scope, and its contents are returned by value.
  return {done, read_file(path)};
}

// Each builder gets two values, the first for the first data line and the second for the next, so
// a column's input can be matched with the expected text by position.
TEST(WriteFile, ShowsEveryTypeTheSourceProduces) {
  columnar::BooleanBuilder flags;
  flags.append(true);
  flags.append(false);
  columnar::Int16Builder small;
  small.append(-7);
  small.append(32767);
  columnar::DoubleBuilder doubles;
  // These two show both notations: the large value is written with an exponent, as `1e16`, and the
  // other as `0.1`.
  doubles.append(1e16);
  doubles.append(0.1);
  columnar::FloatBuilder floats;
  floats.append(1.5f);
  // Negative zero must keep its sign and is expected as `-0.0`.
  floats.append(-0.0f);
  columnar::Decimal128Builder decimals(columnar::decimal128(10, 2));
  // Decimals are appended unscaled: at scale 2, 5 is shown as 0.05 and -12345 as -123.45.
  decimals.append(5);
  decimals.append(-12345);
  columnar::Time64Builder times(columnar::time64(TimeUnit::Microsecond));
  // 45296789000 microseconds are 45296.789 seconds, or 12:34:56.789. The fraction has three digits
  // here because the rest are zero, and midnight has none.
  times.append(45296789000);
  times.append(0);
  columnar::TimestampBuilder naive(columnar::timestamp(TimeUnit::Microsecond));
  // The trailing 5 microseconds force a six-digit fraction, and -1 falls just before 1970, where
  // the fraction must still count upwards: 23:59:59.999999.
  naive.append(1700000000000005);
  naive.append(-1);
  columnar::TimestampBuilder utc(columnar::timestamp(TimeUnit::Microsecond, "UTC"));
  utc.append(1700000000000000);
  utc.append(0);
  columnar::TimestampBuilder paris(columnar::timestamp(TimeUnit::Microsecond, "Europe/Paris"));
  // Both instants are noon in UTC, one in July and one in January, so the same zone must give
  // +02:00 and 14:00 for the first but +01:00 and 13:00 for the second.
  paris.append(1688212800000000);
  paris.append(1704110400123000);
  columnar::BinaryBuilder bytes;
  // The length is given because the first byte is zero, where a plain C string would end. Binary
  // is shown as hex digits, here `00ff`.
  bytes.append(std::string_view("\x00\xff", 2));
  bytes.append("");
  const auto batch = batch_of({
      {"b", flags.finish()},
      {"i16", small.finish()},
      {"f64", doubles.finish()},
      {"f32", floats.finish()},
      {"dec", decimals.finish()},
      {"day", dates({19723, -1})},
      {"t", times.finish()},
      {"ts", naive.finish()},
      {"utc", utc.finish()},
      {"paris", paris.finish()},
      {"bin", bytes.finish()},
      {"txt", strings({"plain", std::nullopt})},
  });
  // Empty options mean the defaults: a header, commas, quotes only where needed and CRLF after
  // each line.
  const auto got = write(ordered_json::object(), {batch});
  ASSERT_TRUE(got.done) << got.done.error().message;
  // The last line ends in two commas because the empty binary value and the null text both leave
  // an empty field.
  EXPECT_EQ(got.bytes,
            "b,i16,f64,f32,dec,day,t,ts,utc,paris,bin,txt\r\n"
            "true,-7,1e16,1.5,0.05,2024-01-01,12:34:56.789,2023-11-14 22:13:20.000005,"
            "2023-11-14 22:13:20+00:00,2023-07-01 14:00:00+02:00,00ff,plain\r\n"
            "false,32767,0.1,-0.0,-123.45,1969-12-31,00:00:00,1969-12-31 23:59:59.999999,"
            "1970-01-01 00:00:00+00:00,2024-01-01 13:00:00.123+01:00,,\r\n");
}

// Types the PostgreSQL source never produces still get Arrow's texts.
TEST(WriteFile, ShowsTheOtherArrowTypes) {
  columnar::HalfFloatBuilder half(columnar::float16());
  // The builder takes raw half-precision bits. 0x3C00 has exponent 15, equal to the bias, so it is
  // 1; 0xB800 has the sign bit and exponent 14, so it is -0.5.
  half.append(0x3C00);  // 1
  half.append(0xB800);  // -0.5
  columnar::FixedSizeBinaryBuilder wide(columnar::decimal256(40, 2));
  // The 256-bit integer is given as 32 bytes, lowest first, so 0x39 comes before 0x30. With scale
  // 2, 12345 is shown as 123.45, and the two's complement -1 as -0.01.
  std::string bytes(32, '\0');
  bytes[0] = '\x39';  // 12345 = 0x3039
  bytes[1] = '\x30';
  wide.append(bytes);
  wide.append(std::string(32, '\xff'));  // -1
  columnar::FixedSizeBinaryBuilder fixed(columnar::fixed_size_binary(2));
  fixed.append("\x01\xab");
  fixed.append("zz");
  columnar::DurationBuilder lengths(columnar::duration(TimeUnit::Millisecond));
  lengths.append(90500);
  lengths.append(0);
  columnar::NumericBuilder<int32_t> months(columnar::interval(columnar::IntervalUnit::YearMonth));
  // Months are split into years and a remainder that isn't negative: 14 is 1 year 2 months, and -1
  // is -1 years plus 11 months.
  months.append(14);
  months.append(-1);
  columnar::FixedSizeBinaryBuilder spans(columnar::interval(columnar::IntervalUnit::MonthDayNano));
  // The 16 bytes hold months in the first four, days in the next four and nanoseconds in the last
  // eight, lowest byte first. An interval of zero still shows its seconds.
  std::string span(16, '\0');
  span[0] = 1;  // 1 month
  span[4] = 2;  // 2 days
  span[8] = 3;  // 3 nanoseconds
  spans.append(span);
  spans.append(std::string(16, '\0'));
  columnar::Date64Builder instants;
  instants.append(1700000000123);
  instants.append(0);
  columnar::Time32Builder clock(columnar::time32(TimeUnit::Millisecond));
  // 3723004 milliseconds are 1 hour, 2 minutes and 3.004 seconds; the next value is the last
  // millisecond of the day.
  clock.append(3723004);
  clock.append(86399999);
  // A fixed offset moves the shown clock: 1 nanosecond after the epoch reads 05:30:00.000000001,
  // and one second before it reads 05:29:59.
  columnar::TimestampBuilder nanos(columnar::timestamp(TimeUnit::Nanosecond, "+05:30"));
  nanos.append(1);
  nanos.append(-1000000000);
  const auto batch = batch_of({{"date64", instants.finish()},
                               {"time32", clock.finish()},
                               {"ns", nanos.finish()},
                               {"half", half.finish()},
                               {"wide", wide.finish()},
                               {"fixed", fixed.finish()},
                               {"length", lengths.finish()},
                               {"months", months.finish()},
                               {"span", spans.finish()}});
  // Under `strings` the half float and the decimal stay bare, while dates, times, hex bytes,
  // durations and intervals are quoted like text.
  const auto got = write({{"quoting", "strings"}, {"header", false}}, {batch});
  ASSERT_TRUE(got.done) << got.done.error().message;
  EXPECT_EQ(got.bytes,
            "\"2023-11-14T22:13:20.123\",\"01:02:03.004\",\"1970-01-01 05:30:00.000000001+05:30\","
            "1,123.45,\"01ab\",\"PT90.5S\",\"1 years 2 mons\",\"1 mons 2 days 0.000000003 secs\"\r\n"
            "\"1970-01-01T00:00:00\",\"23:59:59.999\",\"1970-01-01 05:29:59+05:30\","
            "-0.5,-0.01,\"7a7a\",\"P0D\",\"-1 years 11 mons\",\"0.000000000 secs\"\r\n");
}

TEST(WriteFile, QuotingModesAndNulls) {
  // The rows pair a value that needs quoting, an empty text and a null text, with a null number in
  // the second row, so empty and null can be told apart in the output.
  const auto batch = batch_of({{"id", int64s({1, std::nullopt, 3})},
                               {"name", strings({"a,b", "", std::nullopt})}});
  struct Case {
    std::string_view what;
    ordered_json options;
    std::string_view want;
  };
  // Row 3 always holds a null name and row 2 an empty one. `minimal` writes both as nothing,
  // `strings` writes `""` for the empty one only, and `all` leaves the null text `NULL` unquoted.
  // With `|` as delimiter, `a,b` needs no quotes.
  const Case cases[] = {
      {"minimal", ordered_json::object(), "id,name\r\n1,\"a,b\"\r\n,\r\n3,\r\n"},
      {"strings quotes the header and text columns", {{"quoting", "strings"}},
       "\"id\",\"name\"\r\n1,\"a,b\"\r\n,\"\"\r\n3,\r\n"},
      {"all keeps empty and null apart", {{"quoting", "all"}, {"null", "NULL"}},
       "\"id\",\"name\"\r\n\"1\",\"a,b\"\r\nNULL,\"\"\r\n\"3\",NULL\r\n"},
      {"delimiter, quote, line feed, no header",
       {{"delimiter", "|"}, {"quote", "'"}, {"line_ending", "\n"}, {"header", false}},
       "1|a,b\n|\n3|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = write(c.options, {batch});
    ASSERT_TRUE(got.done) << got.done.error().message;
    EXPECT_EQ(got.bytes, c.want);
  }
}

TEST(WriteFile, QuotingNoneRefusesWhatItCantWrite) {
  // A null text holding the delimiter is written as it stands.
  const auto nulls = batch_of({{"a", int64s({std::nullopt})}});
  auto got = write({{"quoting", "none"}, {"null", "n,a"}}, {nulls});
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.bytes, "a\r\nn,a\r\n");

  // The header is refused by the same rule as a value and counts as row 0, since data rows start
  // at 1.
  const auto header = batch_of({{"a,b", int64s({1})}});
  got = write({{"quoting", "none"}}, {header});
  ASSERT_FALSE(got.done);
  EXPECT_EQ(got.done.error().message,
            "row 0, column `a,b`: the value contains the delimiter, quote or a line break, which "
            "`quoting: none` can't represent");

  // Row numbers run on across batches: `ok` is row 1, `fine` is row 2 and the text with the line
  // break is row 3.
  const auto first = batch_of({{"v", strings({"ok"})}});
  const auto second = batch_of({{"v", strings({"fine", "line\nbreak"})}});
  got = write({{"quoting", "none"}}, {first, second});
  ASSERT_FALSE(got.done);
  EXPECT_EQ(got.done.error().message,
            "row 3, column `v`: the value contains the delimiter, quote or a line break, which "
            "`quoting: none` can't represent");
  // The good row of the second batch is kept although the next row of that batch fails.
  EXPECT_EQ(got.bytes, "v\r\nok\r\nfine\r\n");
}

TEST(WriteFile, EmptyResults) {
  // With no batches the column names can come only from the schema, so a header is still written
  // when it is on.
  auto schema = columnar::schema({columnar::field("a", columnar::int64())});
  auto got = write({{"header", false}}, {}, schema);
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.bytes, "");
  got = write(ordered_json::object(), {}, schema);
  EXPECT_EQ(got.bytes, "a\r\n");
  // A header without columns is just its line ending, not an empty file.
  got = write(ordered_json::object(), {}, columnar::schema({}));
  EXPECT_EQ(got.bytes, "\r\n");
}

TEST(WriteFile, CountsLinesFromTheHeaderForEncodingFailures) {
  // `é` is the single byte 0xE9 in windows-1252, while the second text has no form in it.
  const auto batch = batch_of({{"name", strings({"caf\u00e9", "\u4e2d"})}});
  auto got = write({{"encoding", "windows-1252"}}, {batch});
  ASSERT_FALSE(got.done);
  EXPECT_EQ(got.done.error().message, "line 3 has characters that windows-1252 can't represent");
  EXPECT_EQ(got.bytes, "name\r\ncaf\xe9\r\n");
  got = write({{"encoding", "windows-1252"}, {"header", false}}, {batch});
  EXPECT_EQ(got.done.error().message, "line 2 has characters that windows-1252 can't represent");
}

// A value the display can't show (a time past the end of the day) fails the
// write, naming its row and column; it is never written into the file as
// text while the write succeeds.
TEST(WriteFile, ValueThatCantBeShownFailsTheWrite) {
  columnar::Time64Builder past(columnar::time64(TimeUnit::Microsecond));
  past.append(0);
  // This is one microsecond past 24:00:00, the last time of day that can be shown, so it sits
  // right at the limit.
  past.append(86400000001);
  const auto got = write(ordered_json::object(), {batch_of({{"id", int64s({1, 2})}, {"t", past.finish()}})});
  ASSERT_FALSE(got.done);
  EXPECT_EQ(got.done.error().message,
            "row 2, column `t`: Cast error: Failed to convert 86400000001 to temporal for Time64(Microsecond)");
  // The failing row's `id` could be written, yet it is missing: a row goes into the file whole or
  // not at all.
  EXPECT_EQ(got.bytes, "id,t\r\n1,00:00:00\r\n");

  columnar::TimestampBuilder far(columnar::timestamp(TimeUnit::Second, "UTC"));
  // A timestamp with a zone must fail in the same way when its seconds lie beyond the calendar.
  far.append(INT64_MAX);
  const auto zoned = write(ordered_json::object(), {batch_of({{"at", far.finish()}})});
  ASSERT_FALSE(zoned.done);
  EXPECT_EQ(zoned.done.error().message,
            "row 1, column `at`: Cast error: Failed to convert 9223372036854775807 to temporal "
            "for Timestamp(Second, Some(\"UTC\"))");
}

// Every value PostgreSQL's date, time and timestamp types hold is written:
// its first and last dates, years past 9999 and 262143, 24:00:00.
TEST(WriteFile, ShowsTheWholeRangeOfPostgresDatesAndTimes) {
  columnar::Time64Builder times(columnar::time64(TimeUnit::Microsecond));
  columnar::TimestampBuilder stamps(columnar::timestamp(TimeUnit::Microsecond));
  columnar::TimestampBuilder instants(columnar::timestamp(TimeUnit::Microsecond, "UTC"));
  // 86400000000 microseconds are a full day and are shown as 24:00:00, not wrapped to midnight;
  // the zero beside it shows that the two stay distinct.
  for (int64_t t : {int64_t{86400000000}, int64_t{0}}) times.append(t);
  // Both timestamp columns get the same values, so their texts may differ only in the `+00:00` at
  // the end.
  for (int64_t s : {INT64_MAX, int64_t{-210866803200000000}}) stamps.append(s), instants.append(s);
  // The expected texts show the form for unusual years: a plus sign before years past 9999 and a
  // minus sign before years below zero.
  const auto batch = batch_of({{"day", dates({2145042905, -2440588})},
                               {"t", times.finish()},
                               {"ts", stamps.finish()},
                               {"tz", instants.finish()}});
  const auto got = write(ordered_json::object(), {batch});
  ASSERT_TRUE(got.done) << got.done.error().message;
  EXPECT_EQ(got.bytes,
            "day,t,ts,tz\r\n"
            "+5874897-12-31,24:00:00,+294247-01-10 04:00:54.775807,+294247-01-10 04:00:54.775807+00:00\r\n"
            "-4713-11-24,00:00:00,-4713-11-24 00:00:00,-4713-11-24 00:00:00+00:00\r\n");
}

TEST(WriteFile, UnknownTimeZoneIsTheWritesError) {
  columnar::TimestampBuilder at(columnar::timestamp(TimeUnit::Microsecond, "Mars/Olympus"));
  at.append(0);
  const auto got = write(ordered_json::object(), {batch_of({{"at", at.finish()}})});
  ASSERT_FALSE(got.done);
  // The zone belongs to the column and not to a value, so the message names no row.
  EXPECT_EQ(got.done.error().message, "Parser error: Invalid timezone \"Mars/Olympus\"");
}

TEST(WriteFile, StreamErrorsEndTheWrite) {
  TempDir dir;
  auto schema = columnar::schema({columnar::field("a", columnar::int64())});
  // Calls `write_file` directly because the `write` helper can only yield batches, never an error.
  // The stream's message must come back unchanged.
  auto done = write_file(dir.file("x.csv"), Options{}, *schema,
                         []() -> result::Result<std::optional<RecordBatch>> {
                           return result::fail("core closed the connection");
                         });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "core closed the connection");
}

TEST(WriteFile, DictionaryColumnsShowTheirValues) {
  columnar::StringDictionaryBuilder b;
  b.append("x");
  b.append_null();
  b.append("y,z");
  // `x` is repeated to show that each row gets the text of its dictionary entry. The column counts
  // as text, so `strings` quotes it, and its null leaves a blank line.
  b.append("x");
  const auto got = write({{"quoting", "strings"}}, {batch_of({{"d", b.finish()}})});
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.bytes, "\"d\"\r\n\"x\"\r\n\r\n\"y,z\"\r\n\"x\"\r\n");
}

// Python's csv module, a reader users will point at these files, reads
// back the exact values.
TEST(WriteFile, PythonsCsvModuleReadsItBack) {
  // Every entry must hold a value, since the expected rows below dereference each one. A null
  // would also read back as an empty string.
  const std::vector<std::optional<std::string>> values = {
      "plain", "a,b", "say \"hi\"", "two\nlines", "cr\ronly", "", " lead", "\u00e9\u4e2d"};
  // A second column: a one-column line holding an empty value is a blank line.
  const auto batch = batch_of({{"v", strings(values)}, {"n", int64s({1, 2, 3, 4, 5, 6, 7, 8})}});
  for (const char* quoting : {"minimal", "all", "strings"}) {
    SCOPED_TRACE(quoting);
    TempDir dir;
    const auto path = dir.file("out.csv");
    std::size_t next = 0;
    // The byte order mark is asked for here, and the script opens the file as `utf-8-sig` to drop
    // it; otherwise it would become part of the first column's name.
    auto done = write_file(path, Options::resolve({{"quoting", quoting}, {"byte_order_mark", true}}),
                           *batch.schema(), [&]() -> result::Result<std::optional<RecordBatch>> {
                             // The first call yields the batch, and calls after it end the stream.
                             if (next++) return std::nullopt;
                             return batch;
                           });
    ASSERT_TRUE(done);
    // `newline=''` stops Python from translating line breaks, which would turn the lone carriage
    // return inside a value into a line feed. `json.dumps` writes plain ASCII, so the pipe's
    // encoding doesn't matter.
    const std::string script =
        "import csv,json,sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
        "    print(json.dumps([r for r in csv.reader(f)]))\n";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before Python starts.
    std::ofstream(dir.file("read.py")) << script;
    const std::string command = "/usr/bin/python3 " + dir.file("read.py") + " " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // `pclose` waits for Python and returns its exit status, so an exception in the script fails
    // here, before its output is parsed.
    ASSERT_EQ(::pclose(pipe), 0);
    // The outer `array` call is needed: a bare list holding one pair of strings would be taken as
    // a JSON object. The reader returns text only, so the numbers are expected as strings.
    ordered_json want = ordered_json::array({ordered_json::array({"v", "n"})});
    for (std::size_t i = 0; i < values.size(); ++i) want.push_back({*values[i], std::to_string(i + 1)});
    EXPECT_EQ(ordered_json::parse(out), want);
  }
}

}  // namespace
}  // namespace qel_format_csv
