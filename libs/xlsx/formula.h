#pragma once
// Cell references inside formula texts: found by a small scanner that skips
// string literals and bracketed parts (structured and external references)
// and tells references from function and defined names by what surrounds
// them. Used to move references when rows are inserted and to spell out the
// formula of each cell of a shared formula.
//
//   formula::shift_rows("SUM(B6:B9)*Data!C12", "Data", "Data", 7, 2)  // "SUM(B6:B11)*Data!C14"
//   formula::translate("B5*2", 3, 0)                                   // "B8*2"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xlsx::formula {

/// The formula text with every reference to sheet `target` at or below row
/// `at` (from 1) moved down by `count` rows; a range over `at` grows. An
/// unqualified reference means `formula_sheet` (none: a defined name or a
/// chart, whose unqualified references stay). Sheet names compare without
/// regard to ASCII case, as Excel compares them. A reference pushed past
/// row 1048576 becomes #REF!.
std::string shift_rows(std::string_view text, std::optional<std::string_view> formula_sheet,
                       std::string_view target, std::uint32_t at, std::uint32_t count);

/// The formula text as it applies `rows` and `columns` away from where it
/// is written: relative row and column parts move, absolute ("$") ones stay.
std::string translate(std::string_view text, std::int64_t rows, std::int64_t columns);

/// The sheet name of a qualifier as written ("'Raw ''A'''" → "Raw 'A'").
std::string unquote_sheet(std::string_view qualifier);

}  // namespace xlsx::formula
