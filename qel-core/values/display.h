#pragma once
// Display texts of column values that have no native template form:
// dates, times, timestamps, durations, intervals, binary and half floats.
//
// Texts differ by purpose (a timestamp shown in a template reads
// 2024-01-31T10:00:00Z, a CSV cell spells it otherwise), so each purpose has
// its `DisplaySettings`; `kTemplateDisplay` is the template values' set.
//
//   auto zone = parse_display_zone("Europe/Berlin");
//   timestamp_text(1706695200, columnar::TimeUnit::Second, &*zone, kTemplateDisplay)
//   // "2024-01-31T11:00:00+01:00"
//
// A value that can't be shown (a date past year 262143, a time of day past
// midnight) is an error, never a placeholder text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <date/tz.h>

#include "columnar/type.h"
#include "result/result.h"

namespace qel_core::values {

/// How one purpose spells dates and instants.
struct DisplaySettings {
  char date_time_separator = 'T';
  bool zulu = true;  // "Z" in place of a zero offset
};

inline constexpr DisplaySettings kTemplateDisplay{};

/// The zone of a timestamp column: an IANA zone or a fixed offset.
using DisplayZone = std::variant<const date::time_zone*, std::chrono::seconds>;

/// Reads a column's zone: an IANA name, or an offset +HH:MM, +HHMM or +HH.
result::Result<DisplayZone> parse_display_zone(std::string_view text);

/// YYYY-MM-DD; years outside 0..9999 carry a sign and at least 4 digits.
result::Result<std::string> date_text(std::int64_t days_since_epoch);
/// Date and time of day; with `zone`, the wall-clock time there and its offset.
result::Result<std::string> timestamp_text(std::int64_t value, columnar::TimeUnit unit, const DisplayZone* zone,
                                           const DisplaySettings& settings);
/// HH:MM:SS with the fraction the value needs (none, 3, 6 or 9 digits).
result::Result<std::string> time_text(std::int64_t value, columnar::TimeUnit unit);
/// ISO 8601 in seconds: PT90S, -PT1.5S, P0D (trailing zeros of the
/// fraction dropped). Fails for seconds past the range of milliseconds.
result::Result<std::string> duration_text(std::int64_t value, columnar::TimeUnit unit);
/// Intervals as "1 years 2 mons", "3 days 4 hours 5 mins 6.007 secs" and
/// "1 mons 2 days 3.000000004 secs"; parts that are zero are left out.
std::string year_month_text(std::int32_t months);
std::string day_time_text(std::int32_t days, std::int32_t milliseconds);
std::string month_day_nano_text(std::int32_t months, std::int32_t days, std::int64_t nanoseconds);
/// Lowercase hexadecimal, two digits a byte.
std::string hex_text(std::span<const std::uint8_t> bytes);
/// The shortest decimal text that reads back as the same value, never with
/// an exponent: 1.5, 65504, 0.000000059604645, -0, inf, NaN.
std::string half_float_text(std::uint16_t bits);

}  // namespace qel_core::values
