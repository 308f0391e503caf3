/*
 * Runs tables of inputs and expected outputs through the entity pass and the spreadsheet pass.
 * Each row is traced by its input text, so a failure names the case that broke.
 */
#include "xml/escape.h"

#include <gtest/gtest.h>

namespace xml {
namespace {

TEST(Escape, EntitiesForMarkupCharacters) {
  struct Case {
    std::string_view text;
    bool attribute;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", false, "plain"},
      {"a & b < c > d", false, "a &amp; b &lt; c &gt; d"},
      {"say \"hi\"", false, "say \"hi\""},
      {"say \"hi\"", true, "say &quot;hi&quot;"},
      {"&amp;", false, "&amp;amp;"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting with a non-empty string makes the test fail if `escape` overwrites the output
    // instead of appending to it.
    std::string out = "x";
    escape(c.text, out, c.attribute);
    EXPECT_EQ(out, std::string("x").append(c.want));  // not "x" + ...: g++ 12 warns falsely (-Wrestrict)
  }
}

TEST(OoxmlText, EscapesWhatXmlCantHoldAndLiteralEscapes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The NUL row gives its length because a view built from a bare literal ends at the first NUL.
  // `_x12_` and `_xGGGG_` stay as they are: one is too short, the other isn't hex.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"bell\x07", "bell_x0007_"},
      {std::string_view("nul\0!", 5), "nul_x0000_!"},
      {"cr\r\n", "cr_x000D_\n"},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", "_xFFFE_|_xFFFF_"},
      {"\xEF\xBF\xBD ok", "\xEF\xBF\xBD ok"},  // U+FFFD is a character
      {"_x0041_", "_x005F_x0041_"},
      {"_x00e9_ and _x12_", "_x005F_x00e9_ and _x12_"},
      {"_x005F_", "_x005F_x005F_"},
      {"__x0041__", "__x005F_x0041__"},
      {"_xGGGG_ _x0041", "_xGGGG_ _x0041"},
      {"d\xC3\xA9j\xC3\xA0 vu", "d\xC3\xA9j\xC3\xA0 vu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ooxml_text(c.text), c.want);
    // Ties the check to the rewrite: it must be true exactly when the expected text differs from
    // the input.
    EXPECT_EQ(needs_ooxml_escape(c.text), c.text != c.want);
  }
}

}  // namespace
}  // namespace xml
