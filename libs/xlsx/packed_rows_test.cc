/*
 * Checks that rows held apart as text are merged into a sheet's XML at the place their numbers
 * call for, and that the result reaches the writer in bounded pieces. The first test fills rows,
 * moves some of them and compares the whole spliced document with an expected string. The second
 * adds up what arrives, then has the writer refuse.
 */
#include "xlsx/internal/packed_rows.h"

#include <string>

#include <gtest/gtest.h>

namespace xlsx::detail {
namespace {

std::string spliced(const PackedRows& rows, std::string_view xml, const std::string& prefix) {
  std::string out;
  EXPECT_TRUE(rows.splice(xml, prefix, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }));
  return out;
}

TEST(PackedRows, SplicedAmongTheSheetsOwnRowsInRowOrder) {
  PackedRows rows;
  PackedRow& second = rows.row(2, R"( ht="20")");
  second.set_style(3, 7);
  // Content follows the style attribute directly, so it must bring the bracket that closes the
  // start tag; a type attribute, as in the next cell, has to come before that bracket.
  second.set_content(3, "><x:v>1.5</x:v></x:c>");
  second.set_content(1, R"( t="b"><x:v>1</x:v></x:c>)");  // a cell before the first, unstyled
  second.set_style(1, 4);
  EXPECT_EQ(second.style(1), 4u);
  EXPECT_EQ(second.style(2), std::nullopt);
  EXPECT_EQ(second.columns(), (std::pair<std::uint32_t, std::uint32_t>{1, 3}));
  rows.row(5);
  // Column 28 comes out as AB (26 + 2), and a cell with a style but no content is written
  // self-closed.
  rows.row(9).set_style(28, 1);
  rows.shift(5, 2);  // 5 and 9 move to 7 and 11; 2 stays
  // Row 4 of the sheet has no r: it follows row 3.
  const std::string xml =
      R"(<x:worksheet><x:sheetData><x:row r="1"><x:c r="A1"><x:v>0</x:v></x:c></x:row><x:row r="3"/><x:row/>)"
      R"(<x:row r="8" spans="1:2"><x:c r="A8"/></x:row></x:sheetData><x:mergeCells/></x:worksheet>)";
  EXPECT_EQ(spliced(rows, xml, "x:"),
            R"(<x:worksheet><x:sheetData><x:row r="1"><x:c r="A1"><x:v>0</x:v></x:c></x:row>)"
            R"(<x:row r="2" ht="20"><x:c r="A2" s="4" t="b"><x:v>1</x:v></x:c><x:c r="C2" s="7"><x:v>1.5</x:v></x:c></x:row>)"
            R"(<x:row r="3"/><x:row/><x:row r="7"/><x:row r="8" spans="1:2"><x:c r="A8"/></x:row>)"
            R"(<x:row r="11"><x:c r="AB11" s="1"/></x:row></x:sheetData><x:mergeCells/></x:worksheet>)");
  // A sheet without rows of its own.
  EXPECT_EQ(spliced(rows, "<worksheet><x:sheetData/></worksheet>", "x:").substr(0, 40),
            R"(<worksheet><x:sheetData><x:row r="2" ht=)");
}

TEST(PackedRows, LargeSheetsAreHandedOnInPieces) {
  PackedRows rows;
  const std::string value(1000, 'a');
  for (std::uint32_t r = 1; r <= 5000; ++r) rows.row(r).set_content(1, "><v>" + value + "</v></c>");
  std::size_t pieces = 0;
  std::size_t bytes = 0;
  EXPECT_TRUE(rows.splice("<worksheet><sheetData></sheetData></worksheet>", "", [&](std::string_view piece) {
    ++pieces;
    bytes += piece.size();
    EXPECT_LE(piece.size(), std::size_t{1} << 20);
    return true;
  }));
  // Over 5,000,000 bytes in pieces of at most 1,048,576 take five or more, so this bound leaves
  // some room.
  EXPECT_GT(pieces, 3u);
  EXPECT_GT(bytes, 5000u * 1000);
  // A failing writer stops the splice.
  EXPECT_FALSE(rows.splice("<sheetData></sheetData>", "", [](std::string_view) { return false; }));
}

}  // namespace
}  // namespace xlsx::detail
