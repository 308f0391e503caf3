#pragma once
// Formats days and zoned instants with strftime-style patterns, through
// the patterns of the shared value display (display/date_pattern.h, which
// lists the specifiers).
//
//   format_day(d, "%Y/%m/%d")            // "2024/03/05"
//   format_instant(t, "%H:%M %Z")        // "10:30 CET"
//   format_instant(t, "%Y-%m-%dT%H:%M:%S%.6f%:z")
//
// A pattern that uses an unknown specifier, or a time or zone specifier on
// a bare day, gives "invalid date format string".

#include <string>
#include <string_view>

#include "qel-core/dates/calendar.h"
#include "result/result.h"

namespace qel_core::dates {

result::Result<std::string> format_day(Day d, std::string_view pattern);
result::Result<std::string> format_instant(const ZonedInstant& t, std::string_view pattern);

/// YYYY-MM-DD.
std::string format_day(Day d);

}  // namespace qel_core::dates
