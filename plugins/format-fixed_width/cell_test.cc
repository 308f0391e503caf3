/*
 * Checks decimal parsing and the three cell writers with tables of inputs and exact outputs.
 * Number and text cases start from a JSON column map that is read by `columns` and resolved by
 * `Column::layout`, so they cover the path from options to finished cell, not just the writers.
 * Success and failure share one expected string, because the `cell` helper returns either the cell
 * or the error message.
 */
#include "plugins/format-fixed_width/cell.h"

#include <gtest/gtest.h>

#include "plugins/format-fixed_width/decimal.h"

namespace qel_format_fixed_width {
namespace {

using qel_protocol::Json;

// Fixes how the parts of a number are split: digits are kept as written, including trailing zeros
// and an empty integer or fraction part, because trimming is left to `number_cell`.
TEST(ParseDecimal, ReadsPlainAndExponentTexts) {
  struct Case {
    std::string_view text;
    std::optional<Decimal> want;
  };
  // An exponent is applied by moving the point: -1.5E-3 becomes integer "0" and fraction "0015".
  // An exponent as large as 999 is refused, as are grouping commas, a lone sign or a lone point.
  const Case cases[] = {
      {" 12.5 ", Decimal{false, "12", "5"}},
      {"-0.40", Decimal{true, "0", "40"}},
      {"+7", Decimal{false, "7", ""}},
      {".5", Decimal{false, "", "5"}},
      {"12.", Decimal{false, "12", ""}},
      {"1e20", Decimal{false, "100000000000000000000", ""}},
      {"-1.5E-3", Decimal{true, "0", "0015"}},
      {"1,234", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"1e999", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1.2.3", std::nullopt},
      {"+-1e5", std::nullopt},
      {"ERROR: x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.want);
  }
}

// Wraps a single map in a list and dereferences the result unchecked, so the map must be one that
// `columns` accepts.
Column column_of(const char* map) { return (*columns(Json::array({Json::parse(map)})))[0]; }

// The cell of `text` in the column of `map` (resolved against a Float64
// field), or the inner failure message.
std::string cell(const char* map, std::string_view text, LineBreaks breaks = LineBreaks::Error) {
  const Column column = column_of(map);
  // Also dereferenced unchecked. Float64 is accepted for number options, but a map with
  // `date_format` would fail here, so such maps can't be used with this helper.
  const Layout layout = *column.layout(*columnar::float64());
  // The record starts non-empty so that a writer that overwrites instead of appending would lose
  // the bar and give a different result.
  std::string record = "|";
  std::string scratch;
  auto done = layout.kind == Kind::Text ? text_cell(text, column, layout, breaks, record, scratch)
                                        : number_cell(text, column.width, layout, record);
  // The starting bar is dropped and a closing one added, which makes trailing spaces visible in
  // the expected strings. Error messages come back without a bar.
  return done ? record.substr(1) + "|" : done.error().message;
}

// Covers rounding, sign placement, point style and padding together, since these steps affect one
// another's result and the final width.
TEST(NumberCell, RoundsSignsAndPads) {
  struct Case {
    const char* map;
    std::string_view text;
    std::string want;
  };
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. A carry can add a digit, so 99.995
  // becomes 100.00, and 999.95 in `9(3)V9` becomes 1000.0, which needs five places where the
  // picture has four. `truncate: true` doesn't change the refusal of a number that is too wide.
  const Case cases[] = {
      {R"j({"name": "a", "picture": "9(7)V99"})j", "12.5", "000001250|"},
      {R"j({"name": "a", "picture": "S9(5)V99"})j", "-12.34", "000123M|"},
      {R"j({"name": "a", "picture": "S9(5)V99"})j", "12.30", "000123{|"},
      {R"j({"name": "a", "picture": "S9(5)V99", "sign": "leading"})j", "-12.34", "-0001234|"},
      {R"j({"name": "a", "width": 8, "decimals": 2, "sign": "trailing"})j", "-3.456", "3.46-   |"},
      {R"j({"name": "a", "width": 4, "decimals": 0})j", "2.5", "3   |"},
      {R"j({"name": "a", "width": 4, "decimals": 0})j", "-2.5", "-3  |"},
      {R"j({"name": "a", "width": 4, "decimals": 0})j", "9.5", "10  |"},
      {R"j({"name": "a", "width": 4, "decimals": 0})j", "-0.4", "0   |"},
      {R"j({"name": "a", "width": 4, "decimals": 0, "sign": "always"})j", "-0.4", "+0  |"},
      {R"j({"name": "a", "width": 7, "decimals": 2})j", "99.995", "100.00 |"},
      {R"j({"name": "a", "width": 4, "decimals": 2, "decimal_point": "implied"})j", "0.05", "05  |"},
      {R"j({"name": "a", "width": 6, "decimals": 2})j", "7", "7.00  |"},
      {R"j({"name": "a", "width": 6, "decimals": 2, "decimal_point": "implied"})j", "7", "700   |"},
      {R"j({"name": "a", "width": 8, "decimals": 2, "decimal_point": ","})j", "1234.5", "1234,50 |"},
      {R"j({"name": "a", "width": 6, "decimal_point": ","})j", "1.500", "1,500 |"},
      {R"j({"name": "a", "width": 6, "type": "number"})j", "-0012.50", "-12.50|"},
      {R"j({"name": "a", "width": 22, "type": "number"})j", "1e20", "100000000000000000000 |"},
      {R"j({"name": "a", "width": 6, "type": "number", "align": "right"})j", "-42", "   -42|"},
      {R"j({"name": "a", "width": 6, "type": "number", "align": "right", "pad": "0"})j", "-42", "-00042|"},
      {R"j({"name": "a", "width": 6, "type": "number", "sign": "trailing", "align": "right", "pad": "0"})j", "-42",
       "00042-|"},
      {R"j({"name": "a", "picture": "9(3)"})j", "-0.0", "000|"},
      {R"j({"name": "a", "picture": "9(2)"})j", "-1", "`-1` is negative, but the column is unsigned (give it a `sign`, or an S picture)"},
      {R"j({"name": "a", "picture": "S9(2)", "sign": "none"})j", "-1",
       "`-1` is negative, but the column is unsigned (give it a `sign`, or an S picture)"},
      {R"j({"name": "a", "width": 3, "type": "number", "truncate": true})j", "-100",
       "`-100` needs 4 characters, wider than its width of 3; numbers are never cut"},
      {R"j({"name": "a", "picture": "9(3)V9"})j", "999.95", "`999.95` needs 5 characters, wider than its width of 4; numbers are never cut"},
      {R"j({"name": "a", "width": 3, "type": "number"})j", "1,234", "`1,234` isn't a number"},
      {R"j({"name": "a", "width": 3, "type": "number"})j", "NaN", "`NaN` isn't a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.map) + " " + std::string(c.text));
    EXPECT_EQ(cell(c.map, c.text), c.want);
  }
}

// Widths are counted in characters here, so the accented letters, two bytes each in UTF-8, must
// take one place each both when padding and when cutting.
TEST(TextCell, FitsCutsAndRefuses) {
  struct Case {
    const char* map;
    std::string_view text;
    LineBreaks breaks;
    std::string want;
  };
  const Case cases[] = {
      {R"j({"name": "a", "width": 5})j", "ab", LineBreaks::Error, "ab   |"},
      {R"j({"name": "a", "width": 5, "align": "right", "pad": "."})j", "ab", LineBreaks::Error, "...ab|"},
      {R"j({"name": "a", "width": 6, "align": "right", "pad": "0"})j", "-42", LineBreaks::Error, "-00042|"},
      {R"j({"name": "a", "width": 5, "pad": "\u00b7"})j", "\u00e9\u00e9", LineBreaks::Error,
       "\u00e9\u00e9\u00b7\u00b7\u00b7|"},
      {R"j({"name": "a", "width": 5})j", "\u00e9\u00e9\u00e9\u00e9\u00e9", LineBreaks::Error,
       "\u00e9\u00e9\u00e9\u00e9\u00e9|"},
      {R"j({"name": "a", "width": 3, "truncate": true})j", "\u00e9bcdef", LineBreaks::Error, "\u00e9bc|"},
      {R"j({"name": "a", "width": 3})j", "abcd", LineBreaks::Error,
       "`abcd` is 4 characters, wider than its width of 3 (set `truncate: true` to cut it)"},
      {R"j({"name": "a", "width": 7})j", "a\r\nb\rc\nd", LineBreaks::Replace, "a b c d|"},
      {R"j({"name": "a", "width": 7})j", "a\nb", LineBreaks::Error,
       "the value contains a line break, which would split the record (set `line_breaks: replace` to write a space "
       "instead)"},
      {R"j({"name": "a", "width": 2})j", "a\r\n\nb", LineBreaks::Replace,
       "`a  b` is 4 characters, wider than its width of 2 (set `truncate: true` to cut it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.map) + " " + std::string(c.text));
    EXPECT_EQ(cell(c.map, c.text, c.breaks), c.want);
  }
}

// Appends three labels to one record to show that each takes exactly its width with nothing
// between them: one cut, one filled with spaces, and one cut after an accented letter.
TEST(HeaderCell, CutsOrFillsOnTheRight) {
  std::string record;
  header_cell("Amount", 4, record);
  header_cell("Id", 4, record);
  header_cell("\u00e9t\u00e9", 2, record);
  EXPECT_EQ(record, "AmouId  \u00e9t");
}

}  // namespace
}  // namespace qel_format_fixed_width
