/*
 * Breaks a day or a zoned instant into the parts a date pattern needs and has the shared display
 * code write them. Both pattern overloads go through write(), which parses the pattern anew on
 * each call; the plain format_day() skips patterns and can't fail.
 */
#include "qel-core/dates/strftime.h"

#include <fmt/format.h>

#include "display/date_pattern.h"

namespace qel_core::dates {

namespace {

result::Result<std::string> write(const display::DateParts& parts, std::string_view pattern) {
  auto parsed = display::DatePattern::parse(pattern);
  if (!parsed) return tl::unexpected(parsed.error());
  std::string out;
  if (!parsed->format(parts, out)) return result::fail("invalid date format string");
  return out;
}

}  // namespace

result::Result<std::string> format_day(Day d, std::string_view pattern) {
  // Only the day count is set, so a pattern that asks for a time or zone has nothing to print and
  // fails.
  return write({.days = d.time_since_epoch().count()}, pattern);
}

result::Result<std::string> format_instant(const ZonedInstant& t, std::string_view pattern) {
  const LocalTime local = t.local();
  // floor rounds down also before 1970: one second before the epoch is day -1, second 86399, never
  // a negative second of the day.
  const auto day = date::floor<std::chrono::days>(local.seconds);
  const std::string abbreviation = t.abbreviation();
  return write({.days = day.time_since_epoch().count(),
                .second_of_day = (local.seconds - day).count(),
                .nanos = static_cast<uint32_t>(local.nanos),
                .offset = t.offset().count(),
                .zone_name = abbreviation},
               pattern);
}

std::string format_day(Day d) {
  const date::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace qel_core::dates
