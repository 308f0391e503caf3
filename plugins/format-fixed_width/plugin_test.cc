// Drives the real `qel-format-fixed_width` program through the main
// program's plugin host and checks the files it writes byte for byte.
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/format-fixed_width/tests/session.h"
#include "testsupport/temp_dir.h"

namespace qel_format_fixed_width {
namespace {

using qel_protocol::Json;
using testing::batch;
using testing::Outcome;
using testing::Row;
using testing::Session;
using testsupport::read_file;
using testsupport::TempDir;

// Timestamps here are in microseconds, so this is one second.
constexpr int64_t kSecond = 1000000;
// Midnight UTC on 1 January 2024: 19723 days of 86400 seconds since 1970.
constexpr int64_t k20240101 = 1704067200 * kSecond;

// The values follow the field order id, name, amount, balance, day, at. `day` counts days since
// 1970, so 19723 is 2024-01-01 and 19782 is 2024-02-29. The rows carry the edge cases: a null
// name, a half second that the default form can't show, a name with a two-byte character, and
// -0.004, which rounds to zero.
const std::vector<Row> kOrders = {
    {1, "Ann", 1250, -12.34, 19723, k20240101 + (10 * 3600 + 30 * 60) * kSecond},
    {2, std::nullopt, 0, 12.3, 19724, k20240101 + 86400 * kSecond + kSecond / 2},
    {3, "Zo\u00eb", 123456789, -0.004, 19782, k20240101 + (60 * 86400 - 1) * kSecond},
};

// `balance` is used twice, so one field can feed several columns with different forms. The widths
// are 5 + 6 + 9 + 7 + 8 + 19 + 9 = 63 characters per record.
const Json kLayout = Json::parse(R"j([
  {"name": "id", "picture": "9(5)"},
  {"name": "name", "width": 6, "null_fill": "*"},
  {"name": "amount", "picture": "9(7)V99"},
  {"name": "balance", "picture": "S9(5)V99"},
  {"name": "day", "width": 8, "date_format": "%Y%m%d"},
  {"name": "at", "width": 19},
  {"name": "balance", "header": "Bal", "width": 9, "decimals": 1, "sign": "trailing", "align": "right"}
])j");

TEST(Plugin, AnswersHelloAndDescribe) {
  Session session;
  // Has to match the name that serve passes to serve_format.
  EXPECT_EQ(session.plugin().info().name, "fixed_width");
  auto described = session.plugin().describe_all();
  ASSERT_TRUE(described) << described.error().to_string();
  Json fields = Json::array();
  for (const auto& f : described->option_fields) fields.push_back(f.to_json());
  // Compared as a whole array, so order, descriptions, defaults and choices all count. A change in
  // FixedWidth::options needs the same change here.
  EXPECT_EQ(fields, Json::parse(R"j([
    {"name":"columns","type":"list","description":"the record layout, in order: {name, width or picture, type, header, align, pad, truncate, decimals, decimal_point, sign, date_format, null_fill}","required":true},
    {"name":"header","type":"boolean","description":"write a first record of column labels","required":false,"default":false},
    {"name":"line_ending","type":"string","description":"ends each record","required":false,"default":"\r\n","choices":["\n","\r\n"]},
    {"name":"encoding","type":"string","description":"text encoding, e.g. utf-8, latin1","required":false,"default":"utf-8"},
    {"name":"line_breaks","type":"string","description":"a value with a line break: fail, or write a space","required":false,"default":"error","choices":["error","replace"]}
  ])j"));
}

TEST(Plugin, ValidatesEveryColumnAndTheEncoding) {
  Session session;
  struct Case {
    Json options;
    std::vector<std::string> want;
  };
  // Labels are matched without regard to case, hence "Latin1". The encoding message comes before
  // the column messages because validate looks at the encoding first. The messages for a missing
  // `columns` and for a wrong `line_breaks` don't come from FixedWidth::validate, which checks
  // neither, so these cases cover the option checks around it.
  const Case cases[] = {
      {{{"columns", kLayout}, {"encoding", "Latin1"}}, {}},
      {{{"columns", Json::array()}, {"encoding", "utf-16le"}},
       {"unknown or unsupported `encoding` \"utf-16le\"", "`columns` must not be empty"}},
      {{{"columns", Json::array()}, {"encoding", "replacement"}},
       {"unknown or unsupported `encoding` \"replacement\"", "`columns` must not be empty"}},
      {{{"columns", Json::parse(R"j(["id", {"name": "a", "width": 0}, {"name": "b", "picture": "X(2)", "sign": "none"}])j")}},
       {"column 1 must be a map with `name` and `width`",
        "column `a` needs a positive whole-number `width`, or a `picture`",
        "column `b` has a text `picture` (X) and a number option"}},
      {Json::object(), {"`columns` is required"}},
      {{{"columns", kLayout}, {"line_breaks", "skip"}}, {"`line_breaks` must be `error` or `replace`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    auto got = session.plugin().validate(c.options);
    // An invalid configuration is still a successful call: the problems are its result, and an
    // error here would mean that the call itself failed.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Plugin, WritesRecordsOfExactlyTheirWidths) {
  TempDir dir;
  Session session;
  const auto path = dir.file("orders.txt");
  // Two batches and an empty one: the records follow one another.
  const Outcome got = session.write(path, {{"columns", kLayout}, {"header", true}},
                                    {batch({kOrders[0]}), batch({}), batch({kOrders[1], kOrders[2]})});
  ASSERT_FALSE(got.error) << *got.error;
  // In the first record, -12.34 under S9(5)V99 has the digits 0001234, and the last one is
  // overpunched for minus: 4 becomes M. In the second, 12.3 gives 0001230 and a positive 0 becomes
  // {. In the third, -0.004 rounds to zero and loses its minus, so it shows { and +. The null name
  // is filled with its `null_fill` across the full width. Labels stay on the left even above the
  // right-aligned `Bal` column.
  EXPECT_EQ(read_file(path),
            "id   name  amount   balanceday     at                 Bal      \r\n"
            "00001Ann   000001250000123M202401012024-01-01 10:30:00    12.3-\r\n"
            "00002******000000000000123{202401022024-01-02 00:00:00    12.3+\r\n"
            "00003Zo\u00eb   123456789000000{202402292024-02-29 23:59:59     0.0+\r\n");
  // The default timestamp form keeps 19 characters and says once what it dropped.
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{"column `at`: fractions of a second were dropped, since the default timestamp "
                                     "form has whole seconds; give the column a `date_format` such as "
                                     "\"%Y-%m-%d %H:%M:%S%.6f\" to keep them"});

  // No rows: the header alone, or nothing.
  ASSERT_FALSE(session.write(path, {{"columns", kLayout}, {"header", true}, {"line_ending", "\n"}}, {batch({})}).error);
  // Writing to the same path again replaces the earlier content.
  EXPECT_EQ(read_file(path), "id   name  amount   balanceday     at                 Bal      \n");
  ASSERT_FALSE(session.write(path, {{"columns", kLayout}}, {batch({})}).error);
  // `header` is off by default, so without rows the file is created and stays empty.
  EXPECT_EQ(read_file(path), "");
}

TEST(Plugin, DatesTimesAndZonesTakeTheLayoutsForms) {
  TempDir dir;
  Session session;
  const auto path = dir.file("times.txt");
  // The values are instants in UTC, and the zone decides how they are shown: midnight on 1 January
  // comes out as 19:00 on 31 December, five hours behind.
  columnar::TimestampBuilder zoned(columnar::timestamp(columnar::TimeUnit::Second, "America/New_York"));
  zoned.append(1704067200);
  zoned.append_null();
  columnar::Time64Builder time(columnar::time64(columnar::TimeUnit::Microsecond));
  // 13:00:05 and a quarter of a second. The second value, zero, is midnight and has no fraction.
  time.append((13 * 3600 + 5) * kSecond + 250000);
  time.append(0);
  auto schema = columnar::schema({columnar::field("zoned", zoned.type()), columnar::field("time", time.type())});
  const auto rows = *columnar::RecordBatch::make(schema, 2, {zoned.finish(), time.finish()});
  // Each field appears twice, once in its default form and once with a `date_format`, so both
  // forms are checked on the same values. The pattern "%d%b%y %H%M" gives "31Dec23 1900", exactly
  // 12 characters.
  const Json layout = Json::parse(R"j([
    {"name": "zoned", "width": 25},
    {"name": "zoned", "width": 12, "date_format": "%d%b%y %H%M", "null_fill": "-"},
    {"name": "time", "width": 16},
    {"name": "time", "width": 6, "date_format": "%H%M%S"}
  ])j");
  ASSERT_FALSE(session.write(path, {{"columns", layout}, {"line_ending", "\n"}}, {rows}).error);
  // The default time form shows a fraction only where there is one: "13:00:05.250" but "00:00:00".
  // The null timestamp fills 25 places with spaces in the first column and 12 with "-" in the
  // second.
  EXPECT_EQ(read_file(path),
            "2023-12-31 19:00:00-05:0031Dec23 190013:00:05.250    130005\n"
            "                         ------------00:00:00        000000\n");

  // A conversion the value can't supply fails the write at that value.
  auto naive = batch({kOrders[0]});
  const Outcome got = session.write(
      path, {{"columns", Json::parse(R"j([{"name": "at", "width": 30, "date_format": "%F %z"}])j")}}, {naive});
  EXPECT_EQ(got.error, "row 1, column `at`: can't format the value");
}

// Everything the write can check before it starts is checked before the
// file is created: an existing file keeps its content.
TEST(Plugin, RefusesBadRequestsBeforeTouchingTheFile) {
  TempDir dir;
  Session session;
  const auto path = dir.file("kept.txt");
  const auto one = batch({kOrders[0]});
  struct Case {
    Json options;
    // How many result sets the request carries.
    int sets;
    std::string want;
  };
  // The cases fail at different stages: the set count at the start of write, bad widths in
  // validation before write is called, the encoding in settings, and a missing field or an
  // unsuitable type when the layout is bound to the schema.
  const Case cases[] = {
      {{{"columns", kLayout}}, 2, "fixed_width writes exactly one result set per file, got 2"},
      {{{"columns", Json::parse(R"j([{"name": "id", "width": 3}, {"name": "x", "width": 0}, {"name": "y"}])j")}},
       1,
       // The serve loop's check runs first and reports every column.
       "column `x` needs a positive whole-number `width`, or a `picture`; "
       "column `y` needs a positive whole-number `width`, or a `picture`"},
      // A template label passes the check and is refused once rendered.
      {{{"columns", kLayout}, {"encoding", "{{ var('enc') }}"}}, 1, "unsupported `encoding` `{{ var('enc') }}`"},
      {{{"columns", Json::parse(R"j([{"name": "id", "width": 3}, {"name": "missing", "width": 2}])j")}},
       1,
       "column `missing` isn't in the result set (it has: id, name, amount, balance, day, at)"},
      {{{"columns", Json::parse(R"j([{"name": "day", "picture": "9(8)"}])j")}},
       1,
       "column `day` is Date32, so it can't take number options (`decimals`, `decimal_point`, `sign`, a 9 `picture`)"},
      {{{"columns", Json::parse(R"j([{"name": "id", "width": 8, "date_format": "%Y"}])j")}},
       1,
       "column `id` is Int64, not a date, time or timestamp, so `date_format` doesn't apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    // Written anew for each case, so that one case can't affect the next. The temporary stream
    // closes at the end of the statement, which puts the content on disk before the plugin runs.
    std::ofstream(path) << "kept";
    EXPECT_EQ(session.write(path, c.options, {one}, c.sets).error, c.want);
    EXPECT_EQ(read_file(path), "kept");
  }
  // Creating the file is the step that fails here, so the message carries the path and the
  // system's own reason.
  EXPECT_EQ(session.write(dir.file("no/such/dir.txt"), {{"columns", kLayout}}, {one}).error,
            "can't create " + dir.file("no/such/dir.txt") + ": No such file or directory");
}

TEST(Plugin, AFailingRecordEndsTheWriteAndTheRecordsBeforeItStay) {
  TempDir dir;
  Session session;
  const auto path = dir.file("out.txt");
  std::vector<Row> hundred;
  // Only the id and the name are given, since the layout below uses no other field.
  for (int64_t i = 1; i <= 100; ++i) hundred.push_back({i, fmt::format("r{}", i)});
  // Three digits and five characters leave little room, so the cases below can overflow either
  // column with short values.
  const Json narrow = Json::parse(R"j([{"name": "id", "picture": "9(3)"}, {"name": "name", "width": 5}])j");
  std::string first_hundred;
  // Builds the expected records apart from the plugin: row 7 is "007r7   " and a line ending.
  for (int i = 1; i <= 100; ++i) first_hundred += fmt::format("{:03}{:<5}\r\n", i, fmt::format("r{}", i));

  // Row numbers go on across batches.
  EXPECT_EQ(session.write(path, {{"columns", narrow}}, {batch(hundred), batch({{101, "sixsix"}})}).error,
            "row 101, column `name`: `sixsix` is 6 characters, wider than its width of 5 (set `truncate: true` to "
            "cut it)");
  // The failing record leaves no partial line: the file ends after record 100.
  EXPECT_EQ(read_file(path), first_hundred);

  // Text can be cut on request, but a number without its leading digits would be a different
  // number, so the message offers no such option.
  EXPECT_EQ(session.write(path, {{"columns", narrow}}, {batch(hundred), batch({{1000, "x"}})}).error,
            "row 101, column `id`: `1000` needs 4 characters, wider than its width of 3; numbers are never cut");
  EXPECT_EQ(session.write(path, {{"columns", narrow}}, {batch({{-5, "x"}})}).error,
            "row 1, column `id`: `-5` is negative, but the column is unsigned (give it a `sign`, or an S picture)");
  EXPECT_EQ(session.write(path, {{"columns", narrow}}, {batch({{1, "a\nb"}})}).error,
            "row 1, column `name`: the value contains a line break, which would split the record (set "
            "`line_breaks: replace` to write a space instead)");
  // A text field is allowed in a number column, so the fault shows only when the value is read.
  // The comma isn't accepted as a thousands separator.
  EXPECT_EQ(session.write(path, {{"columns", Json::parse(R"j([{"name": "name", "width": 8, "type": "number"}])j")}},
                          {batch({{1, "1,234"}})})
                .error,
            "row 1, column `name`: `1,234` isn't a number");

  // Every date is shown, PostgreSQL's last ones and the last 32-bit one too.
  Row far = kOrders[0];
  // The largest 32-bit day count. Its year has more than four digits and is written with a plus
  // sign, giving 14 characters and one space of padding.
  far.day = 2147483647;
  EXPECT_FALSE(session.write(path, {{"columns", Json::parse(R"j([{"name": "day", "width": 15}])j")}},
                             {batch({kOrders[0], far})})
                   .error);
  EXPECT_EQ(read_file(path), "2024-01-01     \r\n+5881580-07-11 \r\n");

  // windows-1252 has é but no Chinese: the header and the rows before stay.
  const Json latin = Json::parse(R"j([{"name": "name", "width": 4, "header": "N\u00e9"}])j");
  // The label latin1 stands for windows-1252, as in the web's encoding standard, so the message
  // uses that name.
  EXPECT_EQ(session.write(path, {{"columns", latin}, {"encoding", "latin1"}, {"header", true}},
                          {batch({{1, "caf\u00e9"}, {2, "\u4e2d"}, {3, "x"}})})
                .error,
            "row 2 has characters that windows-1252 can't represent");
  // Widths count characters, not bytes, and each é is one byte in this encoding: the label is two
  // characters and two spaces. Nothing of row 2 is written, and row 3 is never reached.
  EXPECT_EQ(read_file(path), "N\xe9  \r\ncaf\xe9\r\n");
  // Here the label can't be encoded, so the write fails at the header, and the message names the
  // header instead of a row.
  EXPECT_EQ(session.write(path, {{"columns", Json::parse(R"j([{"name": "name", "width": 4, "header": "\u4e2d"}])j")},
                                 {"encoding", "latin1"}, {"header", true}},
                          {batch({{1, "x"}})})
                .error,
            "the header has characters that windows-1252 can't represent");

  // Still serving, and replace mode writes a space per line break.
  ASSERT_FALSE(session.write(path, {{"columns", narrow}, {"line_breaks", "replace"}}, {batch({{7, "a\r\nb\nc"}})}).error);
  // The pair "\r\n" counts as one break: "a b c" is exactly 5 characters, while a space for each
  // of the two would make 6 and exceed the width.
  EXPECT_EQ(read_file(path), "007a b c\r\n");
}

}  // namespace
}  // namespace qel_format_fixed_width
