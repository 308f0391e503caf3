#pragma once
// Whether a number format shows its number as a date or a time.

#include <cstdint>
#include <string_view>

namespace xlsx {

/// The built-in formats (ids 14-22, 27-36, 45-47, 50-58) that are dates or times.
bool builtin_date_format(std::uint32_t id);

/// A format code with a date or time part (y, m, d, h, s outside quoted
/// text, escapes and colour or condition brackets; [h], [mm], [ss] count).
bool date_format_code(std::string_view code);

}  // namespace xlsx
