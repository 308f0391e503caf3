/*
 * Compiles strftime-style patterns into a list of items and writes dates and times through them.
 * Parsing merges plain text into literals, expands composites such as %F in place and rejects
 * anything it doesn't know, so formatting meets only known conversions. Formatting walks the items
 * in order and takes what it needs from the day, time of day and offset it is given. If a needed
 * part is absent, it restores the output and reports false. Two common patterns have a shortcut
 * through the standard display functions.
 */
#include "display/date_pattern.h"

#include <array>

#include "display/display.h"
#include "display/internal/civil.h"

namespace display {

// The order carries meaning: format sorts conversions into groups by comparing with DayOfYear and
// Frac9. A new conversion must go inside its own group, or it will be checked against the wrong
// parts.
enum class DatePattern::Conv : uint8_t {
  Literal,
  // date
  Year, Century, YearOfCentury, Month, MonthAbbrev, MonthName, Day, DaySpace, WeekdayAbbrev, WeekdayName,
  WeekdayFromSunday, WeekdayFromMonday, WeekOfYearSunday, WeekOfYearMonday, IsoYear, IsoYearOfCentury, IsoWeek,
  DayOfYear,
  // time
  Hour, HourSpace, Hour12, Hour12Space, AmPmLower, AmPmUpper, Minute, Second, Nanos, DotFraction, Dot3, Dot6,
  Dot9, Frac3, Frac6, Frac9,
  // zone
  ZoneName, Offset, OffsetColon, OffsetSeconds, OffsetHours,
  // date and time
  EpochSeconds,
};

namespace {

using Conv = DatePattern::Conv;

// Indexed by month minus 1. Abbreviations are the first three letters, so they need no table of
// their own.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};
// Sunday comes first to match DayFacts::weekday.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// The composites, read as the patterns they stand for.
std::string_view composite(std::string_view s) {
  // An empty result means "not a composite". The expansions hold only plain conversions, so
  // parse_into goes just one level deeper.
  if (s.size() != 1) return {};
  switch (s[0]) {
    case 'D':
    case 'x': return "%m/%d/%y";
    case 'F': return "%Y-%m-%d";
    case 'v': return "%e-%b-%Y";
    case 'R': return "%H:%M";
    case 'T':
    case 'X': return "%H:%M:%S";
    case 'r': return "%I:%M:%S %p";
    case 'c': return "%a %b %e %H:%M:%S %Y";
    case '+': return "%Y-%m-%dT%H:%M:%S%.f%:z";
    default: return {};
  }
}

// Case matters, and multi-character forms must match exactly: ".4f" is cut out by the scanner but
// finds no entry here, which makes the whole pattern invalid.
std::optional<Conv> conversion(std::string_view s) {
  if (s.size() == 1) {
    switch (s[0]) {
      case 'Y': return Conv::Year;
      case 'C': return Conv::Century;
      case 'y': return Conv::YearOfCentury;
      case 'm': return Conv::Month;
      case 'b':
      case 'h': return Conv::MonthAbbrev;
      case 'B': return Conv::MonthName;
      case 'd': return Conv::Day;
      case 'e': return Conv::DaySpace;
      case 'a': return Conv::WeekdayAbbrev;
      case 'A': return Conv::WeekdayName;
      case 'w': return Conv::WeekdayFromSunday;
      case 'u': return Conv::WeekdayFromMonday;
      case 'U': return Conv::WeekOfYearSunday;
      case 'W': return Conv::WeekOfYearMonday;
      case 'G': return Conv::IsoYear;
      case 'g': return Conv::IsoYearOfCentury;
      case 'V': return Conv::IsoWeek;
      case 'j': return Conv::DayOfYear;
      case 'H': return Conv::Hour;
      case 'k': return Conv::HourSpace;
      case 'I': return Conv::Hour12;
      case 'l': return Conv::Hour12Space;
      case 'P': return Conv::AmPmLower;
      case 'p': return Conv::AmPmUpper;
      case 'M': return Conv::Minute;
      case 'S': return Conv::Second;
      case 'f': return Conv::Nanos;
      case 'Z': return Conv::ZoneName;
      case 'z': return Conv::Offset;
      case 's': return Conv::EpochSeconds;
      default: return std::nullopt;
    }
  }
  if (s == ".f") return Conv::DotFraction;
  if (s == ".3f") return Conv::Dot3;
  if (s == ".6f") return Conv::Dot6;
  if (s == ".9f") return Conv::Dot9;
  if (s == "3f") return Conv::Frac3;
  if (s == "6f") return Conv::Frac6;
  if (s == "9f") return Conv::Frac9;
  if (s == ":z") return Conv::OffsetColon;
  if (s == "::z") return Conv::OffsetSeconds;
  if (s == ":::z") return Conv::OffsetHours;
  return std::nullopt;
}

// The value as decimal digits, padded to `width` unless the flag says none.
void number(int64_t value, int width, DatePattern::Pad pad, std::string& out, char default_fill = '0') {
  using Pad = DatePattern::Pad;
  // The flag in the pattern wins over the conversion's own fill, which is a space for %e, %k and
  // %l and a zero elsewhere.
  const char fill = pad == Pad::Space ? ' ' : pad == Pad::Zero ? '0' : default_fill;
  // Built right to left in a local buffer and appended once.
  char buf[48];
  char* at = buf + sizeof buf;
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  uint64_t magnitude = value < 0 ? -static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const auto digits = buf + sizeof buf - at;
  // The width counts digits only, and the sign goes before the padding: -5 at width 4 becomes
  // "-0005".
  if (pad != Pad::None) {
    for (auto n = digits; n < width; ++n) *--at = fill;
  }
  if (value < 0) out.push_back('-');
  out.append(at, static_cast<std::size_t>(buf + sizeof buf - at));
}

// Writes exactly the given number of digits with leading zeros, so 5 at three digits is "005".
// Higher digits are dropped, and digits must not exceed the 9 that buf holds.
void fraction_digits(uint32_t value, int digits, std::string& out) {
  char buf[9];
  for (int i = digits - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  out.append(buf, static_cast<std::size_t>(digits));
}

// The parts are 1 for hours, 2 to add minutes and 3 to add seconds; what is left over is cut off,
// not rounded. An offset of 561 seconds gives "+00:09" with two parts and "+00:09:21" with three.
void offset_text(int64_t offset, int parts, bool colons, std::string& out) {
  const int64_t magnitude = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  fraction_digits(static_cast<uint32_t>(magnitude / 3600), 2, out);
  if (parts > 1) {
    if (colons) out.push_back(':');
    fraction_digits(static_cast<uint32_t>(magnitude / 60 % 60), 2, out);
  }
  if (parts > 2) {
    if (colons) out.push_back(':');
    fraction_digits(static_cast<uint32_t>(magnitude % 60), 2, out);
  }
}

// The calendar facts of one day, worked out only when a date conversion
// asks for them.
struct DayFacts {
  detail::Civil civil;
  int weekday;  // Sunday 0
  int yday;     // 0-based
};

DayFacts facts_of(int64_t days) {
  const auto civil = detail::civil_from_days(days);
  // The remainder of a negative day is negative, so 7 is added before the shift by 4. Day 0 gives
  // 11 % 7 = 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  const int yday = static_cast<int>(days - detail::days_from_civil(civil.year, 1, 1));
  return {civil, weekday, yday};
}

// ISO 8601 week-numbering year and week: the week belongs to the year of its
// Thursday.
std::pair<int64_t, int> iso_week(int64_t days, int weekday) {
  // (weekday + 6) % 7 counts from Monday as 0, so this steps back to Monday and on to Thursday.
  // Friday 2021-01-01 leads to Thursday 2020-12-31, which is 365 days after 2020-01-01: 365 / 7 +
  // 1 = week 53 of 2020.
  const int64_t thursday = days - (weekday + 6) % 7 + 3;
  const int64_t year = detail::civil_from_days(thursday).year;
  return {year, static_cast<int>((thursday - detail::days_from_civil(year, 1, 1)) / 7 + 1)};
}

}  // namespace

// Appends to items, so a composite's parts land where the composite stood. After a false return
// the list may be partly filled, and the caller must discard it.
bool DatePattern::parse_into(std::string_view pattern, std::vector<Item>& items) {
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i++];
    if (c != '%') {
      // Neighbouring characters share one literal item, even across the edge of a composite.
      if (items.empty() || items.back().conv != Conv::Literal) items.push_back({Conv::Literal, Pad::Default, {}});
      items.back().literal.push_back(c);
      continue;
    }
    // A pattern can't end in a bare %, nor, below, in a padding flag.
    if (i >= pattern.size()) return false;
    Pad pad = Pad::Default;
    if (pattern[i] == '-' || pattern[i] == '_' || pattern[i] == '0') {
      pad = pattern[i] == '-' ? Pad::None : pattern[i] == '_' ? Pad::Space : Pad::Zero;
      if (++i >= pattern.size()) return false;
    }
    // Several characters: %.f %.3f %3f %:z %::z %:::z.
    std::size_t len = 1;
    // Scans up to the closing f but stops after three characters. For ".3f" len grows from 1 to 2
    // over the 3, stops at f, and the increment takes in the f.
    if (pattern[i] == '.' || pattern[i] == '3' || pattern[i] == '6' || pattern[i] == '9') {
      while (i + len < pattern.size() && pattern[i + len] != 'f' && len < 3) ++len;
      ++len;
    } else if (pattern[i] == ':') {
      while (i + len < pattern.size() && pattern[i + len] == ':') ++len;
      // Takes the letter after the colons, which conversion then checks.
      ++len;
    }
    // The increments above may step past the end, as with "%.", so this has to come before substr.
    if (i + len > pattern.size()) return false;
    const std::string_view directive = pattern.substr(i, len);
    i += len;
    const char single = directive.size() == 1 ? directive[0] : '\0';
    // These stand for one fixed character, so they join the literal text and need no conversion at
    // format time.
    if (single == 't' || single == 'n' || single == '%') {
      const char text = single == 't' ? '\t' : single == 'n' ? '\n' : '%';
      if (items.empty() || items.back().conv != Conv::Literal) items.push_back({Conv::Literal, Pad::Default, {}});
      items.back().literal.push_back(text);
    } else if (auto expanded = composite(directive); !expanded.empty()) {
      if (!parse_into(expanded, items)) return false;
    } else if (auto conv = conversion(directive)) {
      items.push_back({*conv, pad, {}});
    } else {
      return false;
    }
  }
  return true;
}

result::Result<DatePattern> DatePattern::parse(std::string_view pattern) {
  DatePattern parsed;
  if (!parse_into(pattern, parsed.items_)) return result::fail("invalid date format string");
  parsed.text_ = pattern;
  // Compares the pattern's text, not its items: "%F %T" gives the same output but takes the
  // general path.
  if (pattern == "%Y-%m-%d %H:%M:%S") parsed.shortcut_ = Shortcut::Seconds;
  if (pattern == "%Y-%m-%d %H:%M:%S%:z") parsed.shortcut_ = Shortcut::SecondsOffset;
  return parsed;
}

bool DatePattern::format(const DateParts& parts, std::string& out) const {
  // Four-digit years only: the display signs the others, %Y doesn't.
  constexpr int64_t kYear0 = -719528;   // 0000-01-01
  constexpr int64_t kYear9999 = 2932896;  // 9999-12-31
  // The shortcut needs the same parts as the pattern itself. If a part is absent or the year is
  // out of range, the general loop below takes over and either formats the value or fails in the
  // usual way.
  if (shortcut_ != Shortcut::None && parts.days && parts.second_of_day && *parts.days >= kYear0 &&
      *parts.days <= kYear9999 && (shortcut_ == Shortcut::Seconds || parts.offset)) {
    (void)display::date(*parts.days, out);
    out.push_back(' ');
    (void)display::time_of_day(*parts.second_of_day * 1000000000, out);
    if (shortcut_ == Shortcut::SecondsOffset) offset_text(*parts.offset, 2, true, out);
    return true;
  }
  // Remembers where this value's text begins, so that a failure removes only that and keeps what
  // the caller had already written.
  const std::size_t mark = out.size();
  const auto fail = [&] {
    out.resize(mark);
    return false;
  };
  std::optional<DayFacts> day;
  for (const Item& item : items_) {
    const Conv conv = item.conv;
    if (conv == Conv::Literal) {
      out.append(item.literal);
      continue;
    }
    if (conv <= Conv::DayOfYear) {
      if (!parts.days) return fail();
      // Worked out at the first date conversion and reused by later ones, so time-only patterns
      // skip the calendar arithmetic.
      if (!day) day = facts_of(*parts.days);
      const auto& [civil, weekday, yday] = *day;
      switch (conv) {
        case Conv::Year: number(civil.year, 4, item.pad, out); break;
        case Conv::Century: number(civil.year / 100, 2, item.pad, out); break;
        case Conv::YearOfCentury: number(civil.year % 100, 2, item.pad, out); break;
        case Conv::Month: number(civil.month, 2, item.pad, out); break;
        case Conv::MonthAbbrev: out.append(kMonths[civil.month - 1].substr(0, 3)); break;
        case Conv::MonthName: out.append(kMonths[civil.month - 1]); break;
        case Conv::Day: number(civil.day, 2, item.pad, out); break;
        case Conv::DaySpace: number(civil.day, 2, item.pad, out, ' '); break;
        case Conv::WeekdayAbbrev: out.append(kWeekdays[weekday].substr(0, 3)); break;
        case Conv::WeekdayName: out.append(kWeekdays[weekday]); break;
        case Conv::WeekdayFromSunday: number(weekday, 1, item.pad, out); break;
        case Conv::WeekdayFromMonday: number(weekday == 0 ? 7 : weekday, 1, item.pad, out); break;
        // Days before the year's first Sunday are in week 0. If January 1 is a Friday, (0 + 7 - 5)
        // / 7 = 0, and Sunday January 3 gives (2 + 7 - 0) / 7 = 1. The next case does the same
        // with Monday as the first day.
        case Conv::WeekOfYearSunday: number((yday + 7 - weekday) / 7, 2, item.pad, out); break;
        case Conv::WeekOfYearMonday: number((yday + 7 - (weekday + 6) % 7) / 7, 2, item.pad, out); break;
        case Conv::IsoYear: number(iso_week(*parts.days, weekday).first, 4, item.pad, out); break;
        case Conv::IsoYearOfCentury: number(iso_week(*parts.days, weekday).first % 100, 2, item.pad, out); break;
        case Conv::IsoWeek: number(iso_week(*parts.days, weekday).second, 2, item.pad, out); break;
        case Conv::DayOfYear: number(yday + 1, 3, item.pad, out); break;
        default: break;
      }
      continue;
    }
    if (conv <= Conv::Frac9) {
      if (!parts.second_of_day) return fail();
      const int64_t sod = *parts.second_of_day;
      const int64_t hour = sod / 3600;
      // Hours 0 and 12 both read as 12, and 13 reads as 1.
      const int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
      const uint32_t nanos = parts.nanos;
      switch (conv) {
        case Conv::Hour: number(hour, 2, item.pad, out); break;
        case Conv::HourSpace: number(hour, 2, item.pad, out, ' '); break;
        case Conv::Hour12: number(hour12, 2, item.pad, out); break;
        case Conv::Hour12Space: number(hour12, 2, item.pad, out, ' '); break;
        case Conv::AmPmLower: out.append(hour < 12 ? "am" : "pm"); break;
        case Conv::AmPmUpper: out.append(hour < 12 ? "AM" : "PM"); break;
        case Conv::Minute: number(sod / 60 % 60, 2, item.pad, out); break;
        case Conv::Second: number(sod % 60, 2, item.pad, out); break;
        case Conv::Nanos: fraction_digits(nanos, 9, out); break;
        case Conv::DotFraction:
          // As many digits as the fraction needs: none, 3, 6 or 9.
          if (nanos == 0) break;
          out.push_back('.');
          // The shortest form that loses nothing: 500000000 becomes ".500" and 5000 becomes
          // ".000005".
          if (nanos % 1000000 == 0) fraction_digits(nanos / 1000000, 3, out);
          else if (nanos % 1000 == 0) fraction_digits(nanos / 1000, 6, out);
          else fraction_digits(nanos, 9, out);
          break;
        // The dotted forms add the point and fall through to the plain ones. Their digit count is
        // fixed, so a zero fraction still prints ".000", and extra precision is cut off.
        case Conv::Dot3: out.push_back('.'); [[fallthrough]];
        case Conv::Frac3: fraction_digits(nanos / 1000000, 3, out); break;
        case Conv::Dot6: out.push_back('.'); [[fallthrough]];
        case Conv::Frac6: fraction_digits(nanos / 1000, 6, out); break;
        case Conv::Dot9: out.push_back('.'); [[fallthrough]];
        case Conv::Frac9: fraction_digits(nanos, 9, out); break;
        default: break;
      }
      continue;
    }
    if (conv == Conv::EpochSeconds) {
      if (!parts.days || !parts.second_of_day) return fail();
      // Day and time are local, so the offset is subtracted to reach UTC; without an offset they
      // count as UTC already. 01:00:00 on day 0 at offset 3600 gives 0. Padding flags have no
      // effect here.
      number(*parts.days * 86400 + *parts.second_of_day - parts.offset.value_or(0), 1, Pad::None, out);
      continue;
    }
    // Only zone conversions get this far, and a value without an offset fails on them.
    if (!parts.offset) return fail();
    switch (conv) {
      case Conv::ZoneName:
        // A zone without an abbreviation shows its offset instead, such as "+01:00".
        if (parts.zone_name.empty()) offset_text(*parts.offset, 2, true, out);
        else out.append(parts.zone_name);
        break;
      case Conv::Offset: offset_text(*parts.offset, 2, false, out); break;
      case Conv::OffsetColon: offset_text(*parts.offset, 2, true, out); break;
      case Conv::OffsetSeconds: offset_text(*parts.offset, 3, true, out); break;
      case Conv::OffsetHours: offset_text(*parts.offset, 1, true, out); break;
      default: break;
    }
  }
  return true;
}

}  // namespace display
