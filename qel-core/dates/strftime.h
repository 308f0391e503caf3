#pragma once
// Formats days and zoned instants with strftime-style patterns.
//
//   format_day(d, "%Y/%m/%d")            // "2024/03/05"
//   format_instant(t, "%H:%M %Z")        // "10:30 CET"
//   format_instant(t, "%Y-%m-%dT%H:%M:%S%.6f%:z")
//
// Specifiers: %Y %C %y %m %b %h %B %d %e %a %A %w %u %U %W %G %g %V %j
// %D %x %F %v | %H %k %I %l %P %p %M %S %f %.f %.3f %.6f %.9f %3f %6f %9f
// %R %T %X %r | %Z %z %:z %::z %:::z | %c %+ %s | %t %n %%. Numeric
// specifiers take a padding flag: %-d (none), %_d (spaces), %0e (zeros).
// Names are English. A pattern that uses an unknown specifier, or a time or
// zone specifier on a bare day, gives "invalid date format string".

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
