/*
 * Checks that settings come out of JSON with defaults for whatever is absent, mistyped or unknown,
 * and that fields are quoted as the settings ask. The tests of `resolve` go in through JSON
 * objects; those of `field` set the members of a default `Options` directly and so don't depend on
 * `resolve`. Refusals are compared by their full message.
 */
#include "plugins/format-csv/options.h"

#include <string>

#include <gtest/gtest.h>

namespace qel_format_csv {
namespace {

using nlohmann::ordered_json;
using encoding::Encoding;

TEST(Options, ResolvesEachKeyOrKeepsItsDefault) {
  const auto defaults = Options::resolve(ordered_json::object());
  EXPECT_EQ(defaults.delimiter, ",");
  EXPECT_EQ(defaults.quote, "\"");
  EXPECT_EQ(defaults.line_ending, "\r\n");
  EXPECT_EQ(defaults.null, "");
  EXPECT_EQ(defaults.encoding, Encoding::Utf8);
  EXPECT_TRUE(defaults.header);
  EXPECT_FALSE(defaults.byte_order_mark);
  EXPECT_EQ(defaults.quoting, Quoting::Minimal);

  // Each value here differs from its default, so a key that `resolve` failed to read would show.
  const auto set = Options::resolve(ordered_json::parse(R"({
      "delimiter": ";", "quote": "'", "line_ending": "\n", "null": "NULL",
      "encoding": " Latin1 ", "header": false, "byte_order_mark": true, "quoting": "strings"})"));
  EXPECT_EQ(set.delimiter, ";");
  EXPECT_EQ(set.quote, "'");
  EXPECT_EQ(set.line_ending, "\n");
  EXPECT_EQ(set.null, "NULL");
  // The label is matched without its spaces and case, and latin1 means windows-1252, as in the
  // Encoding Standard.
  EXPECT_EQ(set.encoding, Encoding::Windows1252);
  EXPECT_FALSE(set.header);
  EXPECT_TRUE(set.byte_order_mark);
  EXPECT_EQ(set.quoting, Quoting::Strings);

  // Values of another JSON type are ignored, not converted.
  const auto wrong = Options::resolve(ordered_json::parse(R"({
      "delimiter": 9, "null": null, "header": "false", "byte_order_mark": 1, "quoting": ["all"]})"));
  EXPECT_EQ(wrong.delimiter, ",");
  EXPECT_EQ(wrong.null, "");
  // The text "false" is no boolean, so the header stays on.
  EXPECT_TRUE(wrong.header);
  EXPECT_FALSE(wrong.byte_order_mark);
  EXPECT_EQ(wrong.quoting, Quoting::Minimal);
}

TEST(Options, MapsQuotingWordsAndEncodingLabels) {
  struct Case {
    std::string_view quoting;
    Quoting want;
  };
  // "ALL" and the empty word fall back to `Minimal`, as the words are case-sensitive.
  for (const Case& c : {Case{"all", Quoting::All}, Case{"strings", Quoting::Strings},
                        Case{"none", Quoting::None}, Case{"minimal", Quoting::Minimal},
                        Case{"ALL", Quoting::Minimal}, Case{"", Quoting::Minimal}}) {
    SCOPED_TRACE(c.quoting);
    EXPECT_EQ(Options::resolve({{"quoting", c.quoting}}).quoting, c.want);
  }
  struct Label {
    std::string_view label;
    Encoding want;
  };
  // The last four labels fall back to UTF-8, whether they name a real encoding or, like "klingon",
  // none.
  for (const Label& c : {Label{"windows-1252", Encoding::Windows1252}, Label{"sjis", Encoding::ShiftJis},
                         Label{"utf-16le", Encoding::Utf8}, Label{"utf-16be", Encoding::Utf8},
                         Label{"iso-2022-kr", Encoding::Utf8}, Label{"klingon", Encoding::Utf8}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Options::resolve({{"encoding", c.label}}).encoding, c.want);
  }
}

TEST(Options, FieldQuotesByMode) {
  struct Case {
    std::string_view what;
    Quoting mode;
    std::string_view value;
    bool text_column;
    std::string_view want;
  };
  // `text_column` matters only under `Strings`: the plain "abc" of a text column is quoted there
  // and left bare under `Minimal`. In the doubled case the 8 bytes of `say "hi"` become 12, two
  // for the doubling and two for the wrapping.
  const Case cases[] = {
      {"plain", Quoting::Minimal, "abc", true, "abc"},
      {"delimiter", Quoting::Minimal, "a,b", false, "\"a,b\""},
      {"quote doubled", Quoting::Minimal, "say \"hi\"", false, "\"say \"\"hi\"\"\""},
      {"line feed", Quoting::Minimal, "a\nb", false, "\"a\nb\""},
      {"carriage return alone", Quoting::Minimal, "\r", false, "\"\r\""},
      {"empty under minimal", Quoting::Minimal, "", true, ""},
      {"all quotes numbers", Quoting::All, "12", false, "\"12\""},
      {"empty under all", Quoting::All, "", false, "\"\""},
      {"strings quotes text columns", Quoting::Strings, "abc", true, "\"abc\""},
      {"strings leaves numbers", Quoting::Strings, "12", false, "12"},
      {"strings quotes numbers that need it", Quoting::Strings, "1,5", false, "\"1,5\""},
      {"none writes plain values", Quoting::None, "abc", true, "abc"},
      {"none writes empty values", Quoting::None, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options options;
    options.quoting = c.mode;
    // Text already in `out` shows that `field` appends and doesn't overwrite.
    std::string out = "<";
    ASSERT_TRUE(options.field(c.value, c.text_column, 1, "col", out));
    EXPECT_EQ(out, std::string("<").append(c.want));
  }
}

TEST(Options, FieldUsesTheConfiguredTexts) {
  Options options;
  options.delimiter = ";";
  options.quote = "'";
  std::string out;
  // With ";" as the delimiter a comma is an ordinary character, and so is the double quote once
  // "'" is the quote.
  ASSERT_TRUE(options.field("a,b", false, 1, "c", out));
  ASSERT_TRUE(options.field("a;b", false, 1, "c", out));
  ASSERT_TRUE(options.field("it's", false, 1, "c", out));
  ASSERT_TRUE(options.field("\"", false, 1, "c", out));
  // The four fields run together: `a,b`, `'a;b'`, `'it''s'` and `"`. The first pair of quotes is
  // one field's end and the next one's start; the pair inside `it''s` is a doubled quote.
  EXPECT_EQ(out, "a,b'a;b''it''s'\"");
}

TEST(Options, NoneRefusesValuesThatNeedQuotes) {
  Options options;
  options.quoting = Quoting::None;
  // One value for each cause: delimiter, quote, line feed and carriage return.
  for (std::string_view value : {"a,b", "a\"b", "a\nb", "\r"}) {
    SCOPED_TRACE(value);
    std::string out;
    // Row 0 stands for the header line, and the column name goes into the message with its space.
    auto done = options.field(value, true, 0, "first name", out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "row 0, column `first name`: the value contains the delimiter, quote or a line "
              "break, which `quoting: none` can't represent");
  }
}

}  // namespace
}  // namespace qel_format_csv
