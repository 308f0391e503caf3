#pragma once
// COBOL PIC clauses, the short way to give a fixed-width column its width
// and number form: X(20) is 20 characters of text, 9(7)V99 nine digits of
// which the last two are implied decimals, S9(5)V99 the same signed (an
// overpunched last digit), 9(5).99 eight characters with a written point.
//
//   auto pic = picture("S9(5)V99");   // number, width 7, 2 decimals, implied point, signed
//   auto bad = picture("X(0)");       // "`picture` `X(0)` isn't a PIC clause like ..."

#include <cstdint>
#include <string_view>

#include "result/result.h"

namespace qel_format_fixed_width {

/// The widest column, and the widest picture, a layout may declare. Widths
/// are used as counts, never expanded, but a record is held in memory
/// whole, so a width far beyond any record is refused before it is used.
inline constexpr uint64_t kMaxWidth = 1'000'000;

/// One PIC clause read: a text picture (X) or a number picture (9).
struct Picture {
  bool text = false;
  uint64_t width = 0;      // characters: the X or 9 count, plus 1 for a written "."
  uint64_t decimals = 0;   // number pictures: the 9s after the marker
  bool implied_point = true;  // number pictures: V or no marker; false for "."
  bool is_signed = false;     // number pictures: began with S
  friend bool operator==(const Picture&, const Picture&) = default;
};

/// Reads a PIC clause, ignoring surrounding white space and letter case.
/// Fails with "`picture` `{}` isn't a PIC clause like X(20), 9(7)V99 or
/// S9(5)V99", or with "`picture` `{}` is wider than the limit of 1000000
/// characters", quoting the clause exactly as written.
[[nodiscard]] result::Result<Picture> picture(std::string_view clause);

}  // namespace qel_format_fixed_width
