/*
 * Pins down how sheet names are judged, shortened and compared. check gives nullopt for a name it
 * accepts and otherwise the full refusal text. continuation_name adds a number in parentheses and
 * cuts the base until the result passes check. NameSet folds case, so a second spelling of a used
 * name is refused. Lengths are counted in UTF-16 units throughout, neither in bytes nor in code
 * points.
 */
#include "plugins/format-xlsx/sheet_names.h"

#include <gtest/gtest.h>

namespace qel_format_xlsx::sheet_names {
namespace {

TEST(SheetNames, ExcelsRefusalsInItsWords) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"Orders", std::nullopt},
      {"", "Worksheet name '' cannot be blank."},
      {"abcdefghijklmnopqrstuvwxyz12345", std::nullopt},
      {"abcdefghijklmnopqrstuvwxyz123456",
       "Worksheet name 'abcdefghijklmnopqrstuvwxyz123456' exceeds Excel's limit of 31 characters."},
      // 31 characters in 62 bytes is still a valid name.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       std::nullopt},
      {"a/b", "Worksheet name 'a/b' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {"a\\b", "Worksheet name 'a\\b' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {"[x]", "Worksheet name '[x]' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {"'quoted", "Worksheet name ''quoted' cannot start or end with an apostrophe."},
      {"it's", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wanted text is copied into an optional string so that both sides have the same type;
    // nullopt stands for an accepted name.
    EXPECT_EQ(check(c.name), c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

TEST(SheetNames, ContinuationNamesFitInThirtyOneCharacters) {
  const std::string forty(40, 'x');
  EXPECT_EQ(continuation_name("Orders", 2), "Orders (2)");
  // The suffix " (2)" takes 4 of the 31 characters and leaves 27; " (10)" takes 5 and leaves 26.
  EXPECT_EQ(continuation_name(forty, 2), std::string(27, 'x') + " (2)");
  EXPECT_EQ(continuation_name(forty, 10), std::string(26, 'x') + " (10)");
  // Cut between characters, never inside one.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xC3\xA9";
  std::string want;
  for (int i = 0; i < 27; ++i) want += "\xC3\xA9";
  EXPECT_EQ(continuation_name(accents, 3), want + " (3)");
  EXPECT_FALSE(check(continuation_name(accents, 3)));
  // A character beyond U+FFFF is two of Excel's characters.
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string kept;
  for (int i = 0; i < 13; ++i) kept += "\xF0\x9F\x98\x80";
  // 13 emoji are 26 units and the suffix adds 4, giving 30. A fourteenth would make 32, so one
  // unit stays unused rather than splitting a pair.
  EXPECT_EQ(continuation_name(emoji, 2), kept + " (2)");
  EXPECT_FALSE(check(continuation_name(emoji, 2)));
  EXPECT_TRUE(check(emoji.substr(0, 16 * 4)));  // 16 emoji are 32 characters
  EXPECT_FALSE(check(emoji.substr(0, 15 * 4) + "x"));
}

TEST(SheetNames, NamesCompareWithoutCase) {
  NameSet names;
  EXPECT_TRUE(names.insert("Sales"));
  EXPECT_FALSE(names.insert("SALES"));
  EXPECT_TRUE(names.insert("\xC3\x89t\xC3\xA9"));        // "Été"
  EXPECT_TRUE(names.contains("\xC3\xA9T\xC3\x89"));       // "éTÉ"
  // The message quotes the folded name, not the spelling passed in.
  EXPECT_EQ(NameSet::duplicate_text("SALES"), "Worksheet name 'sales' has already been used in this workbook.");
}

}  // namespace
}  // namespace qel_format_xlsx::sheet_names
