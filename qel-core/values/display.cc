#include "qel-core/values/display.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "qel-core/dates/calendar.h"

namespace qel_core::values {

namespace {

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
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Milli: return 1'000;
    case TimeUnit::Micro: return 1'000'000;
    case TimeUnit::Nano: return 1'000'000'000;
  }
  return 1;
}

std::string_view unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    case TimeUnit::Micro: return "us";
    case TimeUnit::Nano: return "ns";
  }
  return {};
}

// Whole seconds (rounded down) and the nanoseconds after them.
std::pair<std::int64_t, std::int64_t> split(std::int64_t value, TimeUnit unit) {
  const std::int64_t n = per_second(unit);
  const std::int64_t secs = floor_div(value, n);
  return {secs, (value - secs * n) * (1'000'000'000 / n)};
}

std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

result::Result<std::string> day_text(std::int64_t days) {
  // Bounded before the civil conversion so its arithmetic can't overflow.
  if (days > kMaxYear * 366 || days < -kMaxYear * 366) return result::fail("date out of range");
  const Civil c = civil_from_days(days);
  if (c.year > kMaxYear || c.year < -kMaxYear) return result::fail("date out of range");
  if (c.year >= 0 && c.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  return fmt::format("{:+05}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string clock_text(std::int64_t second_of_day, std::int64_t nanos) {
  return fmt::format("{:02}:{:02}:{:02}{}", second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60,
                     fraction(nanos));
}

std::string offset_text(std::int64_t offset, const DisplaySettings& settings) {
  if (offset == 0 && settings.zulu) return "Z";
  const std::int64_t abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

std::int64_t zone_offset(const DisplayZone& zone, std::int64_t utc_seconds) {
  if (const auto* fixed = std::get_if<std::chrono::seconds>(&zone)) return fixed->count();
  const auto* tz = std::get<const date::time_zone*>(zone);
  return tz->get_info(date::sys_seconds(std::chrono::seconds(utc_seconds))).offset.count();
}

}  // namespace

result::Result<DisplayZone> parse_display_zone(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    std::string digits;
    for (char c : text.substr(1)) {
      if (c != ':') digits += c;
    }
    const bool colon_ok = text.size() != 6 || text[3] == ':';
    if ((digits.size() == 2 || digits.size() == 4) && colon_ok &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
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

result::Result<std::string> date_text(std::int64_t days_since_epoch) { return day_text(days_since_epoch); }

result::Result<std::string> timestamp_text(std::int64_t value, TimeUnit unit, const DisplayZone* zone,
                                           const DisplaySettings& settings) {
  const auto [utc_seconds, nanos] = split(value, unit);
  const std::int64_t offset = zone ? zone_offset(*zone, utc_seconds) : 0;
  const std::int64_t local = utc_seconds + offset;
  const std::int64_t days = floor_div(local, 86'400);
  auto day = day_text(days);
  if (!day) return tl::unexpected(result::Error{fmt::format("timestamp {}{} is out of range", value, unit_name(unit))});
  std::string out = *day;
  out += settings.date_time_separator;
  out += clock_text(local - days * 86'400, nanos);
  if (zone) out += offset_text(offset, settings);
  return out;
}

result::Result<std::string> time_text(std::int64_t value, TimeUnit unit) {
  const auto [secs, nanos] = split(value, unit);
  if (secs < 0 || secs >= 86'400) return result::fail("time of day {}{} is out of range", value, unit_name(unit));
  return clock_text(secs, nanos);
}

std::string duration_text(std::int64_t value, TimeUnit unit) {
  // Magnitude in 128 bits: the most negative count has no 64-bit opposite.
  const __int128 magnitude = value < 0 ? -static_cast<__int128>(value) : value;
  const __int128 n = per_second(unit);
  const std::int64_t secs_total = static_cast<std::int64_t>(magnitude / n);
  const std::int64_t nanos = static_cast<std::int64_t>(magnitude % n * (1'000'000'000 / n));
  const std::int64_t days = secs_total / 86'400;
  const std::int64_t secs = secs_total % 86'400;
  std::string out = value < 0 ? "-P" : "P";
  if (days != 0) out += fmt::format("{}D", days);
  if (secs != 0 || nanos != 0 || days == 0) out += fmt::format("T{}{}S", secs, fraction(nanos));
  return out;
}

std::string decimal_text(std::span<const std::uint8_t> unscaled_le, std::int32_t scale) {
  // Magnitude as 32-bit limbs, least significant first.
  const bool negative = !unscaled_le.empty() && (unscaled_le.back() & 0x80) != 0;
  std::vector<std::uint32_t> limbs((unscaled_le.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < unscaled_le.size(); ++i) {
    limbs[i / 4] |= std::uint32_t{unscaled_le[i]} << (8 * (i % 4));
  }
  if (unscaled_le.size() % 4 != 0 && negative) {
    for (std::size_t i = unscaled_le.size(); i % 4 != 0; ++i) limbs[i / 4] |= std::uint32_t{0xff} << (8 * (i % 4));
  }
  if (negative) {  // two's complement: invert and add one
    std::uint64_t carry = 1;
    for (auto& limb : limbs) {
      const std::uint64_t sum = std::uint64_t{static_cast<std::uint32_t>(~limb)} + carry;
      limb = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
  }
  std::string digits;
  while (std::any_of(limbs.begin(), limbs.end(), [](std::uint32_t l) { return l != 0; })) {
    std::uint64_t rest = 0;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
      const std::uint64_t cur = (rest << 32) | *it;
      *it = static_cast<std::uint32_t>(cur / 10);
      rest = cur % 10;
    }
    digits += static_cast<char>('0' + rest);
  }
  if (digits.empty()) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  if (scale < 0) {
    if (digits != "0") digits.append(static_cast<std::size_t>(-static_cast<std::int64_t>(scale)), '0');
  } else if (scale > 0) {
    const std::size_t s = static_cast<std::size_t>(scale);
    if (digits.size() <= s) digits.insert(0, s - digits.size() + 1, '0');
    digits.insert(digits.size() - s, 1, '.');
  }
  if (negative) digits.insert(0, 1, '-');
  return digits;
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
