#pragma once
// Shorthands for the date tests: days and calendars by name.

#include <string_view>

#include "qel-core/dates/calendar.h"

namespace qel_core::dates::testing {

inline Day day(int y, int m, int d) { return *make_day(y, m, d); }

inline Calendar calendar(std::string_view zone = "UTC", WeekStart start = WeekStart::Monday,
                         WeekNumbering numbering = WeekNumbering::Iso) {
  return Calendar{*parse_tz(zone), start, numbering};
}

}  // namespace qel_core::dates::testing
