/*
 * Turns raw column numbers and bytes into display text and reads the zone of a timestamp column. A
 * timestamp is split into whole seconds and nanoseconds, moved by the zone's offset at that
 * instant, then cut into a day and a second of that day, which small helpers append to one string.
 * Rounding down instead of towards zero keeps the clock part non-negative before 1970. Dates,
 * times, timestamps and durations out of range come back as failures, while the interval, hex and
 * half-float functions return plain strings.
 */
#include "qel-core/values/display.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qel-core/dates/calendar.h"
#include "qel-core/dates/zone_rules.h"

namespace qel_core::values {

namespace {

using columnar::TimeUnit;

// The widest range of years that dates are shown for, as the Arrow
// formatters of other languages do.
constexpr std::int64_t kMaxYear = 262'143;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, for any 64-bit count
// that stays within `kMaxYear` (H. Hinnant's civil_from_days).
Civil civil_from_days(std::int64_t z) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. For 19,753: z is 739,221, era 5, doe 8,736, yoe 23, doy 336 and mp
  // 10, which gives 2024-01-31.
  z += 719'468;
  // Subtracting 146,096 first makes the truncating division round down for negative days, so `doe`
  // stays within 0..146,096.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year:
  // 2023 becomes 2024 in the example above.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// C++ division truncates towards zero, so one is taken off when there is a remainder and the signs
// differ: -1 over 86,400 gives -1, not 0. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string_view unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    case TimeUnit::Microsecond: return "us";
    case TimeUnit::Nanosecond: return "ns";
  }
  return {};
}

// Whole seconds (rounded down) and the nanoseconds after them.
std::pair<std::int64_t, std::int64_t> split(std::int64_t value, TimeUnit unit) {
  const std::int64_t n = columnar::per_second(unit);
  // Quotient and remainder separately: `secs * n` would overflow near the
  // ends of the 64-bit range.
  std::int64_t secs = value / n, rest = value % n;
  // A negative remainder is borrowed from the seconds, so the fraction always counts forward. For
  // -1 ms, 0 and -1 become -1 and 999, that is second -1 plus 999,000,000 ns.
  if (rest < 0) {
    secs -= 1;
    rest += n;
  }
  return {secs, rest * (1'000'000'000 / n)};
}

// The helpers below append to one string, so a cell costs one allocation.
void append_fraction(std::string& out, std::int64_t nanos) {
  // Picks the shortest of 3, 6 or 9 digits that loses nothing, padded with zeros: 20,000,000 ns
  // gives `.020` and 1,000 ns gives `.000001`. Expects 0 to 999,999,999.
  auto to = std::back_inserter(out);
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) fmt::format_to(to, ".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0) fmt::format_to(to, ".{:06}", nanos / 1'000);
  else fmt::format_to(to, ".{:09}", nanos);
}

// Returns false before anything is appended, so the caller's string is unchanged on failure.
bool append_day(std::string& out, std::int64_t days) {
  // Bounded before the civil conversion so its arithmetic can't overflow.
  if (days > kMaxYear * 366 || days < -kMaxYear * 366) return false;
  const Civil c = civil_from_days(days);
  // The day bound above is coarser than the year limit: at 366 days a year it lets late dates
  // through up to about year 264,656, so the exact year is tested as well.
  if (c.year > kMaxYear || c.year < -kMaxYear) return false;
  // The width of five in the other branch includes the sign, so year -1 becomes `-0001` and 10000
  // becomes `+10000`.
  if (c.year >= 0 && c.year <= 9999) fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", c.year, c.month, c.day);
  else fmt::format_to(std::back_inserter(out), "{:+05}-{:02}-{:02}", c.year, c.month, c.day);
  return true;
}

// Expects a second within 0..86,399. Hours are not wrapped, so callers must have removed the day
// or checked the range first.
void append_clock(std::string& out, std::int64_t second_of_day, std::int64_t nanos) {
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", second_of_day / 3600, second_of_day / 60 % 60,
                 second_of_day % 60);
  append_fraction(out, nanos);
}

void append_offset(std::string& out, std::int64_t offset, const DisplaySettings& settings) {
  if (offset == 0 && settings.zulu) {
    out += 'Z';
    return;
  }
  // The sign is written apart from the digits because an offset of less than an hour has zero
  // hours, which could not carry a minus. -12,600 gives `-03:30`.
  const std::int64_t abs = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

// Takes the UTC instant, since a named zone's offset depends on it: Berlin has 3,600 s in January
// and 7,200 s in July. A fixed offset ignores the instant.
std::int64_t zone_offset(const DisplayZone& zone, std::int64_t utc_seconds) {
  if (const auto* fixed = std::get_if<std::chrono::seconds>(&zone)) return fixed->count();
  const auto* tz = std::get<const date::time_zone*>(zone);
  return dates::zone_info(tz, date::sys_seconds(std::chrono::seconds(utc_seconds))).offset.count();
}

}  // namespace

// Tries the text as a signed offset first and as a zone name second. A malformed offset such as
// `+25:00` is not rejected at once; it falls through to the name lookup, whose failure reports the
// text as given.
result::Result<DisplayZone> parse_display_zone(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    std::string digits;
    for (char c : text.substr(1)) {
      if (c != ':') digits += c;
    }
    // Colons were dropped from `digits`, so their place is checked here. `+0200:` has four digits
    // and six characters, but index 3 holds a digit.
    const bool colon_ok = text.size() != 6 || text[3] == ':';
    if ((digits.size() == 2 || digits.size() == 4) && colon_ok &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // `stoi` can't throw here, since the checks above leave two or four ASCII digits.
      const int hours = std::stoi(digits.substr(0, 2));
      const int minutes = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
      if (hours < 24 && minutes < 60) {
        const int sign = text[0] == '-' ? -1 : 1;
        return DisplayZone(std::chrono::seconds(sign * (hours * 3600 + minutes * 60)));
      }
    }
  }
  auto tz = dates::parse_tz(text);
  if (!tz) return result::fail("unknown time zone `{}`", text);
  return DisplayZone(*tz);
}

result::Result<std::string> date_text(std::int64_t days_since_epoch) {
  std::string out;
  if (!append_day(out, days_since_epoch)) return result::fail("date out of range");
  return out;
}

result::Result<std::string> timestamp_text(std::int64_t value, columnar::TimeUnit unit, const DisplayZone* zone,
                                           const DisplaySettings& settings) {
  const auto [utc_seconds, nanos] = split(value, unit);
  const std::int64_t offset = zone ? zone_offset(*zone, utc_seconds) : 0;
  const std::int64_t local = utc_seconds + offset;
  const std::int64_t days = floor_div(local, 86'400);
  std::string out;
  // 40 covers the longest text, 38 characters: a signed six-digit year with month and day (13),
  // separator (1), clock (8), nine fraction digits with their point (10) and offset (6).
  out.reserve(40);
  if (!append_day(out, days)) return result::fail("timestamp {}{} is out of range", value, unit_name(unit));
  out += settings.date_time_separator;
  // `days` was rounded down, so the difference lies within 0..86,399. Local second -1 is day -1
  // and second 86,399, shown as 23:59:59.
  append_clock(out, local - days * 86'400, nanos);
  if (zone) append_offset(out, offset, settings);
  return out;
}

result::Result<std::string> time_text(std::int64_t value, columnar::TimeUnit unit) {
  const auto [secs, nanos] = split(value, unit);
  // Checking the seconds is enough for negative input too, because `split` rounds down: -1 us has
  // second -1.
  if (secs < 0 || secs >= 86'400) return result::fail("time of day {}{} is out of range", value, unit_name(unit));
  std::string out;
  append_clock(out, secs, nanos);
  return out;
}

result::Result<std::string> duration_text(std::int64_t value, columnar::TimeUnit unit) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  if (unit == TimeUnit::Second && (value > kMaxSeconds || value < -kMaxSeconds)) {
    return result::fail("duration {}s is out of range", value);
  }
  // Magnitude in 128 bits: the most negative count has no 64-bit opposite.
  const __int128 magnitude = value < 0 ? -static_cast<__int128>(value) : value;
  const __int128 n = columnar::per_second(unit);
  const auto secs = static_cast<std::int64_t>(magnitude / n);
  auto nanos = static_cast<std::int64_t>(magnitude % n * (1'000'000'000 / n));
  std::string out = value < 0 ? "-P" : "P";
  // ISO 8601 wants at least one part after the P. A negative value has a non-zero magnitude, so
  // `-P0D` can't arise.
  if (secs == 0 && nanos == 0) return out + "0D";
  fmt::format_to(std::back_inserter(out), "T{}", secs);
  if (nanos != 0) {
    // `digits` shrinks with each zero stripped, so the padding restores leading zeros: 50,000,000
    // becomes 5 with two digits, `.05`. The loop ends because `nanos` isn't zero.
    int digits = 9;
    while (nanos % 10 == 0) nanos /= 10, --digits;
    fmt::format_to(std::back_inserter(out), ".{:0{}}", nanos, digits);
  }
  out += 'S';
  return out;
}

namespace {

// Hours, minutes and seconds of a signed span, `digits` fraction digits a second.
void append_clock_parts(std::string& out, std::int64_t units, std::int64_t per_second, int digits) {
  // Truncating division gives the parts the sign of the span, or zero. 14,706,007 ms is 14,706 s
  // and 7 left over, then 245 minutes, so 4 hours, 5 mins and 6.007 secs.
  const std::int64_t total_secs = units / per_second;
  const std::int64_t fraction = units % per_second;
  const std::int64_t mins_total = total_secs / 60;
  const std::int64_t hours = mins_total / 60;
  const std::int64_t mins = mins_total - hours * 60;
  const std::int64_t secs = total_secs - mins_total * 60;
  auto space = [&out] {
    if (!out.empty()) out += ' ';
  };
  if (hours != 0) space(), fmt::format_to(std::back_inserter(out), "{} hours", hours);
  if (mins != 0) space(), fmt::format_to(std::back_inserter(out), "{} mins", mins);
  if (secs != 0 || fraction != 0) {
    space();
    // One minus is written for seconds and fraction together. At -500 ms the seconds are zero and
    // would lose the sign, so the fraction is tested as well.
    fmt::format_to(std::back_inserter(out), "{}{}.{:0{}} secs", secs < 0 || fraction < 0 ? "-" : "",
                   secs < 0 ? -secs : secs, fraction < 0 ? -fraction : fraction, digits);
  }
}

}  // namespace

std::string year_month_text(std::int32_t months) {
  // Rounding down keeps the months within 0..11 and puts the sign on the years: -1 gives `-1 years
  // 11 mons`. Both parts are written even when zero.
  const std::int64_t years = floor_div(months, 12);
  return fmt::format("{} years {} mons", years, months - years * 12);
}

std::string day_time_text(std::int32_t days, std::int32_t milliseconds) {
  // Days and milliseconds keep their own signs and aren't carried into one another. If both are
  // zero the text is empty.
  std::string out;
  if (days != 0) fmt::format_to(std::back_inserter(out), "{} days", days);
  append_clock_parts(out, milliseconds, 1'000, 3);
  return out;
}

std::string month_day_nano_text(std::int32_t months, std::int32_t days, std::int64_t nanoseconds) {
  std::string out;
  if (months != 0) fmt::format_to(std::back_inserter(out), "{} mons", months);
  if (days != 0) fmt::format_to(std::back_inserter(out), "{}{} days", out.empty() ? "" : " ", days);
  append_clock_parts(out, nanoseconds, 1'000'000'000, 9);
  return out;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Normal values get the implied bit 0x400 and are scaled by the exponent less 25: 0x3e00 has
// exponent 15 and mantissa 0x200, so 1536 / 1024 is 1.5. Exponent zero has no implied bit and a
// fixed scale of 2^-24.
std::string half_float_text(std::uint16_t bits) {
  const std::uint32_t sign = (bits >> 15) & 1;
  const std::uint32_t exponent = (bits >> 10) & 0x1f;
  const std::uint32_t mantissa = bits & 0x3ff;
  if (exponent == 0x1f) return mantissa != 0 ? "NaN" : sign ? "-inf" : "inf";
  // Every half float is exactly a float; the shortest text that reads back
  // as the same float is the one shown.
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                        : std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
  const float value = sign ? -magnitude : magnitude;
  std::string text = fmt::format("{}", value);
  // Written out in full, never with an exponent.
  if (const auto e = text.find('e'); e != std::string::npos) {
    const int exp10 = std::stoi(text.substr(e + 1));
    std::string mantissa_digits = text.substr(0, e);
    const bool minus = mantissa_digits.front() == '-';
    if (minus) mantissa_digits.erase(0, 1);
    const auto point = mantissa_digits.find('.');
    std::string digits = mantissa_digits;
    // Counts the digits before the decimal point; adding the exponent moves the point. For 0x0001,
    // `5.9604645e-08` has 1 - 8 = -7, so seven zeros follow `0.` ahead of the digits.
    int int_len = static_cast<int>(point == std::string::npos ? digits.size() : point);
    if (point != std::string::npos) digits.erase(point, 1);
    int_len += exp10;
    if (int_len <= 0) {
      digits = "0." + std::string(static_cast<std::size_t>(-int_len), '0') + digits;
    } else if (int_len >= static_cast<int>(digits.size())) {
      digits += std::string(static_cast<std::size_t>(int_len) - digits.size(), '0');
    } else {
      digits.insert(static_cast<std::size_t>(int_len), 1, '.');
    }
    text = (minus ? "-" : "") + digits;
  }
  return text;
}

}  // namespace qel_core::values
