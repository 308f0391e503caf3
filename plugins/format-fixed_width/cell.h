#pragma once
// One cell of a record: a value's display text turned into exactly its
// column's width of characters. Text is cut only when the column says so;
// numbers are never cut. Failures carry the inner message; the writer puts
// the row and column in front.
//
//   std::string record;
//   if (auto done = number_cell("-12.34", 7, layout, record); !done) ...   // "000123M" (S9(5)V99)

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/format-fixed_width/column.h"
#include "result/result.h"

namespace qel_format_fixed_width {

enum class LineBreaks { Error, Replace };

/// Appends `count` copies of the character `fill` (UTF-8, one character).
void fill(std::string& record, const std::string& fill, uint64_t count);

/// Appends the text cell of `text`. `scratch` is reused between calls.
[[nodiscard]] result::Result<void> text_cell(std::string_view text, const Column& column, const Layout& layout,
                                             LineBreaks line_breaks, std::string& record, std::string& scratch);

/// Appends the number cell of `text`, read as a decimal number.
[[nodiscard]] result::Result<void> number_cell(std::string_view text, uint64_t width, const Layout& layout,
                                               std::string& record);

/// Appends the header label: cut to `width` characters, or filled with
/// spaces on the right.
void header_cell(std::string_view label, uint64_t width, std::string& record);

}  // namespace qel_format_fixed_width
