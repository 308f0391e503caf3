/*
 * Checks how a column map becomes a laid-out column, in three stages and without running the
 * plugin or writing a file. column_errors turns one JSON element into a list of messages, columns
 * turns a whole list into resolved columns or a single error, and layout joins a resolved column
 * with a field type to settle alignment and padding or to refuse the pair. Messages are compared
 * as whole strings, so their wording and order are part of what is tested.
 */
#include "plugins/format-fixed_width/column.h"

#include <gtest/gtest.h>

namespace qel_format_fixed_width {
namespace {

using qel_protocol::Json;
using Texts = std::vector<std::string>;

// The 3 passed to column_errors is the column's position and shows up in the messages when there
// is no usable `name`; with a string `name`, the messages quote that instead. The lists are
// compared whole, so an extra, missing or reordered message fails the case.
TEST(ColumnErrors, ReportsEveryProblemInOrder) {
  struct Case {
    const char* element;
    // Empty means the element is accepted.
    Texts want;
  };
  // The raw strings need the `j` delimiter: a picture such as "X(3)" contains `)"`, which would
  // end a plain raw string early. One fault can lead to several messages: in {"name": 5, "Width":
  // 5} the name isn't a string and so counts as absent, `Width` is unknown because keys are
  // case-sensitive, and that leaves no `width`, which gives three messages in that order. A number
  // written 2.0 is refused for `width` and `decimals`, although its value is whole.
  const Case cases[] = {
      {R"j({"name": "id", "width": 6})j", {}},
      {R"j({"name": "amt", "picture": "S9(5)V99", "sign": "trailing", "header": "Amount"})j", {}},
      {R"j("id")j", {"column 3 must be a map with `name` and `width`"}},
      {R"j({"width": 5})j", {"column 3 has no `name`"}},
      {R"j({"name": 5, "Width": 5})j",
       {"column 3 has no `name`", "column 3 has unknown key `Width`",
        "column 3 needs a positive whole-number `width`, or a `picture`"}},
      {R"j({"name": "a", "Width": 5, "colour": 1})j",
       {"column `a` has unknown key `Width`", "column `a` has unknown key `colour`",
        "column `a` needs a positive whole-number `width`, or a `picture`"}},
      {R"j({"name": "a", "picture": "X(3)", "width": 3})j",
       {"column `a` has both `picture` and `width`; the picture sets it"}},
      {R"j({"name": "a", "picture": " x(0) ", "width": 3, "decimals": 2, "decimal_point": "."})j",
       {"column `a`: `picture` ` x(0) ` isn't a PIC clause like X(20), 9(7)V99 or S9(5)V99",
        "column `a` has both `picture` and `width`; the picture sets it",
        "column `a` has both `picture` and `decimals`; the picture sets it",
        "column `a` has both `picture` and `decimal_point`; the picture sets it"}},
      {R"j({"name": "a", "picture": 9})j", {"column `a` `picture` must be a string like 9(7)V99"}},
      {R"j({"name": "a", "width": 0})j", {"column `a` needs a positive whole-number `width`, or a `picture`"}},
      {R"j({"name": "a", "width": -3})j", {"column `a` needs a positive whole-number `width`, or a `picture`"}},
      {R"j({"name": "a", "width": 2.0})j", {"column `a` needs a positive whole-number `width`, or a `picture`"}},
      {R"j({"name": "a", "width": "5"})j", {"column `a` needs a positive whole-number `width`, or a `picture`"}},
      {R"j({"name": "a", "width": 1000000000000})j", {"column `a` `width` 1000000000000 is over the limit of 1000000 characters"}},
      {R"j({"name": "a", "picture": "9(999999999999)"})j",
       {"column `a`: `picture` `9(999999999999)` is wider than the limit of 1000000 characters"}},
      {R"j({"name": "a", "width": 3, "align": "Right", "pad": "", "null_fill": "ab", "truncate": "yes", "header": 1})j",
       {"column `a` `align` must be `left` or `right`", "column `a` `pad` must be a single character",
        "column `a` `null_fill` must be a single character", "column `a` `truncate` must be true or false",
        "column `a` `header` must be text: the column's label in the header record"}},
      {R"j({"name": "a", "width": 3, "pad": "\u00e9", "null_fill": "*"})j", {}},
      // Characters that would split or corrupt the records.
      {R"j({"name": "a", "width": 3, "pad": "\n", "null_fill": "\u0000", "header": "two\r\nlines"})j",
       {"column `a` `pad` can't be a carriage return, line feed or NUL: it would split or corrupt the records",
        "column `a` `null_fill` can't be a carriage return, line feed or NUL: it would split or corrupt the records",
        "column `a` `header` can't contain a line break: it would split the header record"}},
      {R"j({"name": "a", "picture": "X(3)", "type": "text", "sign": "always"})j",
       {"column `a` has `type: text` and a number option", "column `a` has a text `picture` (X) and a number option"}},
      {R"j({"name": "a", "picture": "9(3)", "type": "text"})j", {"column `a` has `type: text` and a number option"}},
      {R"j({"name": "a", "width": 3, "type": "Text"})j", {"column `a` `type` must be `text` or `number`"}},
      {R"j({"name": "a", "picture": "X(3)", "type": "number"})j", {"column `a` has `type: number` and a text `picture` (X)"}},
      {R"j({"name": "a", "width": 9, "decimals": 38})j", {}},
      {R"j({"name": "a", "width": 9, "decimals": 39})j", {"column `a` `decimals` must be a whole number from 0 to 38"}},
      {R"j({"name": "a", "width": 9, "decimals": 2.0})j", {"column `a` `decimals` must be a whole number from 0 to 38"}},
      {R"j({"name": "a", "width": 9, "decimal_point": ";"})j",
       {"column `a` `decimal_point` must be \".\", \",\" or `implied`"}},
      {R"j({"name": "a", "width": 9, "decimal_point": "implied"})j",
       {"column `a` has `decimal_point: implied` without `decimals`: say how many digits are decimals"}},
      {R"j({"name": "a", "width": 9, "sign": "plus"})j",
       {"column `a` `sign` must be `leading`, `always`, `trailing`, `overpunch` or `none`"}},
      {R"j({"name": "a", "width": 9, "date_format": "%Y%Q"})j",
       {"column `a` `date_format` must be a strftime pattern like \"%Y%m%d\""}},
      {R"j({"name": "a", "width": 9, "date_format": 8})j",
       {"column `a` `date_format` must be a strftime pattern like \"%Y%m%d\""}},
  };
  for (const auto& c : cases) {
    // The element is the one thing that tells the cases apart in a failure report.
    SCOPED_TRACE(c.element);
    EXPECT_EQ(column_errors(3, Json::parse(c.element)), c.want);
  }
}

// Covers what is filled in when a map leaves an option out, and which value wins when a picture
// and an option both have a say.
TEST(Columns, DeriveKindWidthSignAndFill) {
  // The checks below go by position: c[0] is `t` and c[5] is `x`, so a new column belongs at the
  // end.
  const auto list = Json::parse(R"j([
    {"name": "t", "width": 4},
    {"name": "p", "picture": "S9(5)V99"},
    {"name": "q", "picture": "9(5).99", "sign": "trailing"},
    {"name": "n", "width": 8, "decimals": 2, "sign": "trailing"},
    {"name": "m", "width": 8, "type": "number", "decimal_point": ",", "align": "right", "pad": "*"},
    {"name": "x", "picture": "X(3)", "header": "Ex", "truncate": true, "null_fill": "-"}
  ])j");
  auto got = columns(list);
  ASSERT_TRUE(got) << got.error().message;
  const auto& c = *got;
  // With neither a picture nor a number option, a column is text.
  EXPECT_EQ(c[0].kind, Kind::Text);
  EXPECT_EQ(c[0].width, 4u);
  EXPECT_EQ(c[1].kind, Kind::FixedDecimals);
  // Five digits before the V and two after it make 7; the V is implied and takes no place either.
  EXPECT_EQ(c[1].width, 7u);  // overpunch takes no place
  EXPECT_EQ(c[1].sign, Sign::Overpunch);
  // An implied point has no character to write, so there is none to store.
  EXPECT_EQ(c[1].point, std::nullopt);
  // 9(5).99 is 5 + 1 + 2 = 8 characters, and the sign adds one to make 9.
  EXPECT_EQ(c[2].width, 9u);  // a trailing sign widens the picture
  EXPECT_EQ(c[2].point, '.');
  // `decimals` alone is enough to make a column numeric with a fixed number of decimals, without a
  // `type`.
  EXPECT_EQ(c[3].kind, Kind::FixedDecimals);
  EXPECT_EQ(c[3].width, 8u);  // never widened without a picture
  // A number column without `decimals` or a picture has no fixed number of decimals, so it gets a
  // kind of its own.
  EXPECT_EQ(c[4].kind, Kind::Number);
  EXPECT_EQ(c[4].point, ',');
  // The map for `m` gives no `sign`, so this is the default for a number column without a picture.
  EXPECT_EQ(c[4].sign, Sign::Leading);
  EXPECT_EQ(c[5].header, "Ex");
  EXPECT_TRUE(c[5].truncate && c[5].text);
  EXPECT_EQ(c[5].null_fill, "-");

  // Alignment and padding are settled per field type, so a numeric type is needed to see the
  // number defaults.
  const auto type = columnar::float64();
  // `n` is numeric but has no picture, and is still laid out like text: to the left, filled with
  // spaces.
  const auto left_space = c[3].layout(*type);
  ASSERT_TRUE(left_space);
  EXPECT_FALSE(left_space->right);
  EXPECT_EQ(left_space->pad, " ");
  // A number picture alone brings right alignment and zeros, with no `align` or `pad` in the map.
  const auto right_zero = c[1].layout(*type);
  EXPECT_TRUE(right_zero->right);
  EXPECT_EQ(right_zero->pad, "0");
  // An explicit `pad` replaces the default fill.
  EXPECT_EQ(c[4].layout(*type)->pad, "*");

  // The first message of the first bad column, alone.
  auto bad = columns(Json::parse(R"j([{"name": "a", "width": 1}, {"name": "b", "width": 0, "pad": ""}, 5])j"));
  // Column `b` has two faults, its width and its empty pad, and the third element isn't a map at
  // all, yet one message comes back.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "column `b` needs a positive whole-number `width`, or a `picture`");
  // A value that isn't a list gets the same message as a write without any `columns`.
  EXPECT_EQ(columns(Json::object()).error().message, "fixed_width output needs a `columns:` list");
}

// Some options can be judged only once the result set's field type is known, so column_errors
// can't report them and layout does.
TEST(ColumnLayout, RefusesOptionsTheFieldTypeCantTake) {
  // The three maps are valid by themselves, so a refusal below can come only from pairing one with
  // a field type.
  const auto layout = *columns(Json::parse(R"j([
    {"name": "n", "picture": "9(4)"},
    {"name": "d", "width": 8, "date_format": "%Y%m%d"},
    {"name": "t", "width": 8}
  ])j"));
  struct Case {
    // Index into `layout`: 0 has a number picture, 1 a date format, 2 neither.
    std::size_t column;
    columnar::DataTypePtr type;
    std::string want;  // empty: accepted
  };
  // A text field is accepted for a number column because its values may still read as numbers;
  // that is decided value by value during the write. Boolean, date and binary fields are refused
  // up front.
  const Case cases[] = {
      {0, columnar::utf8(), ""},
      {0, columnar::decimal128(10, 2), ""},
      {0, columnar::boolean(),
       "column `n` is Boolean, so it can't take number options (`decimals`, `decimal_point`, `sign`, a 9 `picture`)"},
      {0, columnar::date32(),
       "column `n` is Date32, so it can't take number options (`decimals`, `decimal_point`, `sign`, a 9 `picture`)"},
      {0, columnar::binary(),
       "column `n` is Binary, so it can't take number options (`decimals`, `decimal_point`, `sign`, a 9 `picture`)"},
      {1, columnar::timestamp(columnar::TimeUnit::Microsecond, "UTC"), ""},
      {1, columnar::time64(columnar::TimeUnit::Nanosecond), ""},
      {1, columnar::int64(), "column `d` is Int64, not a date, time or timestamp, so `date_format` doesn't apply"},
      {1, columnar::duration(columnar::TimeUnit::Second),
       "column `d` is Duration(Second), not a date, time or timestamp, so `date_format` doesn't apply"},
      {2, columnar::boolean(), ""},  // text takes anything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->to_string());
    auto got = layout[c.column].layout(*c.type);
    // Success is mapped to the empty string, so one comparison covers both accepted and refused
    // pairs.
    EXPECT_EQ(got ? "" : got.error().message, c.want);
  }
}

}  // namespace
}  // namespace qel_format_fixed_width
