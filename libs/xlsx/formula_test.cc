/*
 * Compares whole result strings: a table of texts goes through one insertion of 2 rows at row 7 of
 * sheet Data, then single calls check translation and unquoting.
 */
#include "xlsx/formula.h"

#include <gtest/gtest.h>

namespace xlsx::formula {
namespace {

TEST(Formula, ShiftRowsMovesReferencesAtAndBelowTheInsertion) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> sheet;
    std::string_view want;
  };
  // B6:B6 ends above row 7 and stays; in B6:B7 only the end moves, 7 + 2 = 9. A1048575 would land
  // on 1048577, past the last row.
  const Case cases[] = {
      {"SUM(B6:B6)", "Data", "SUM(B6:B6)"},
      {"SUM(B6:B7)", "Data", "SUM(B6:B9)"},
      {"B7*$C$8+A1", "Data", "B9*$C$10+A1"},
      {"Data!B7+data!C7+Other!B7", "Other", "Data!B9+data!C9+Other!B7"},
      {"'Data'!B7", std::nullopt, "'Data'!B9"},
      {"B7", std::nullopt, "B7"},
      {"SUM(7:9)+SUM(B:B)", "Data", "SUM(9:11)+SUM(B:B)"},
      {"LOG10(B7)&\"B7\"&Table1[[#This Row],[B7]]", "Data", "LOG10(B9)&\"B7\"&Table1[[#This Row],[B7]]"},
      {"A1048575", "Data", "#REF!"},
      {"AB7C", "Data", "AB7C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shift_rows(c.text, c.sheet, "Data", 7, 2), c.want);
  }
}

TEST(Formula, TranslateMovesRelativePartsOnly) {
  EXPECT_EQ(translate("B5*2+$C$5+C$5+$C5", 3, 1), "C8*2+$C$5+D$5+$C8");
  EXPECT_EQ(translate("SUM('Raw Data'!A1:A2)", 2, 0), "SUM('Raw Data'!A3:A4)");
  EXPECT_EQ(unquote_sheet("'It''s'"), "It's");
}

}  // namespace
}  // namespace xlsx::formula
