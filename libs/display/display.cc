#include "display/display.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <date/tz.h>
#include <fmt/format.h>

#include "codec/hex.h"
#include "display/internal/civil.h"

namespace display {
namespace {

using detail::civil_from_days;
using detail::Civil;
using detail::days_from_civil;
using detail::floor_div;

// Every day that a 64-bit count of seconds, milliseconds or smaller units
// since 1970 reaches: PostgreSQL's dates (to 5874897) and timestamps and
// all of Arrow's date and timestamp values. The calendar arithmetic is in
// 64 bits and exact far beyond this.
constexpr int64_t kMaxDays = INT64_MAX / 86400 + 1;

void two_digits(unsigned v, std::string& out) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "%Y": four digits for years 0 to 9999, otherwise a sign and at least four.
void year(int64_t y, std::string& out) {
  if (y < 0 || y > 9999) {
    out.push_back(y < 0 ? '-' : '+');
    const int64_t magnitude = y < 0 ? -y : y;
    for (int64_t scale = 1000; scale > magnitude && scale > 1; scale /= 10) out.push_back('0');
    integer(magnitude, out);
    return;
  }
  two_digits(static_cast<unsigned>(y / 100), out);
  two_digits(static_cast<unsigned>(y % 100), out);
}

// "%.f": nothing for a whole second, else 3, 6 or 9 digits, as few as exact.
void fraction(uint32_t nanos, std::string& out) {
  if (nanos == 0) return;
  int digits = 9;
  if (nanos % 1000000 == 0) {
    nanos /= 1000000, digits = 3;
  } else if (nanos % 1000 == 0) {
    nanos /= 1000, digits = 6;
  }
  char buf[10];
  for (int i = digits - 1; i >= 0; --i, nanos /= 10) buf[i] = static_cast<char>('0' + nanos % 10);
  out.push_back('.');
  out.append(buf, digits);
}

// Two digits at `at`: texts of many values are put together in a local
// buffer and appended once.
void put_two(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

void clock(int64_t seconds_of_day, uint32_t nanos, std::string& out) {
  char buf[8] = {0, 0, ':', 0, 0, ':', 0, 0};
  put_two(buf, static_cast<unsigned>(seconds_of_day / 3600));
  put_two(buf + 3, static_cast<unsigned>(seconds_of_day / 60 % 60));
  put_two(buf + 6, static_cast<unsigned>(seconds_of_day % 60));
  out.append(buf, sizeof buf);
  fraction(nanos, out);
}

// Shortest round-trip digits of a finite non-zero magnitude, and p with
// value = 0.digits x 10^p.
// At most 17 significant digits, on the stack: a display of many values
// allocates nothing per value.
struct Digits {
  char data[32];
  int size = 0;
  std::string_view view() const { return {data, static_cast<std::size_t>(size)}; }
};

template <class Float>
void shortest(Float magnitude, Digits& digits, int& p) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr;
  std::string_view text(buf, end - buf);
  const auto e = text.find('e');
  digits.size = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.data[digits.size++] = c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  p = exponent + 1;
}

// The placement rules of Arrow's float display: plain notation for
// exponents in (min_p, max_p], scientific beyond.
template <class Float>
void float_text(Float value, int max_p, int min_p, std::string& out) {
  if (std::isnan(value)) return out.append("NaN"), void();
  if (std::signbit(value)) out.push_back('-');
  const Float magnitude = std::abs(value);
  if (std::isinf(magnitude)) return out.append("inf"), void();
  if (magnitude == 0) return out.append("0.0"), void();
  Digits shown;
  int p = 0;
  shortest(magnitude, shown, p);
  const std::string_view digits = shown.view();
  const int n = shown.size;
  if (p >= n && p <= max_p) {
    out.append(digits).append(p - n, '0').append(".0");
  } else if (p > 0 && p <= max_p) {
    out.append(digits.substr(0, p)).append(".").append(digits.substr(p));
  } else if (p > min_p && p <= 0) {
    out.append("0.").append(-p, '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) out.append(".").append(digits.substr(1));
    out.push_back('e');
    integer(p - 1, out);
  }
}

}  // namespace

result::Result<Zone> Zone::parse(std::string_view name) {
  Zone zone;
  const auto invalid = [&] { return result::fail("Parser error: Invalid timezone \"{}\"", name); };
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    // "+HH:MM", "+HHMM" or "+HH".
    std::string_view rest = name.substr(1);
    const auto number = [&](std::string_view two) -> std::optional<int> {
      if (two.size() != 2 || !std::isdigit(static_cast<unsigned char>(two[0])) ||
          !std::isdigit(static_cast<unsigned char>(two[1])))
        return std::nullopt;
      return (two[0] - '0') * 10 + (two[1] - '0');
    };
    std::optional<int> hours = number(rest.substr(0, 2));
    std::optional<int> minutes = 0;
    if (rest.size() == 5 && rest[2] == ':') {
      minutes = number(rest.substr(3));
    } else if (rest.size() == 4) {
      minutes = number(rest.substr(2));
    } else if (rest.size() != 2) {
      return invalid();
    }
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return invalid();
    zone.fixed_offset_ = (name[0] == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
    return zone;
  }
  try {
    zone.zone_ = date::locate_zone(name);
  } catch (const std::exception&) {
    return invalid();
  }
  return zone;
}

int64_t Zone::offset_at(int64_t seconds) {
  if (!zone_) return fixed_offset_;
  if (seconds >= begin_ && seconds < end_) return offset_;
  // The zone database's calendar holds years -32767 to 32767; beyond them
  // the offset of its edge applies.
  constexpr int64_t kEdge = 32000LL * 31556952;
  const int64_t at = std::clamp(seconds, -kEdge, kEdge);
  const auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds{at}});
  offset_ = info.offset.count();
  abbreviation_ = info.abbrev;
  begin_ = info.begin.time_since_epoch().count();
  end_ = info.end.time_since_epoch().count();
  if (at != seconds) begin_ = 1, end_ = 0;  // don't cache the clamped edge
  return offset_;
}

std::string_view Zone::abbreviation_at(int64_t seconds) {
  offset_at(seconds);
  return abbreviation_;
}

void float64(double value, std::string& out) { float_text(value, 16, -5, out); }

void round_trip(double value, std::string& out) {
  char buf[32];
  const char* end = fmt::format_to(buf, "{}", value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void float_plain(float value, std::string& out) {
  if (std::isnan(value)) return out.append("NaN"), void();
  if (std::signbit(value)) out.push_back('-');
  const float magnitude = std::abs(value);
  if (std::isinf(magnitude)) return out.append("inf"), void();
  if (magnitude == 0) return out.push_back('0');
  Digits shown;
  int p = 0;
  shortest(magnitude, shown, p);
  const std::string_view digits = shown.view();
  const int n = shown.size;
  if (p >= n) {
    out.append(digits).append(p - n, '0');
  } else if (p > 0) {
    out.append(digits.substr(0, p)).append(".").append(digits.substr(p));
  } else {
    out.append("0.").append(-p, '0').append(digits);
  }
}

void duration(Instant length, std::string& out) {
  // `length` is floored: seconds may be negative with positive nanos.
  bool negative = length.seconds < 0;
  uint64_t seconds = negative ? static_cast<uint64_t>(-(length.seconds + (length.nanos != 0))) : length.seconds;
  uint32_t nanos = negative && length.nanos != 0 ? 1000000000 - length.nanos : length.nanos;
  if (negative) out.push_back('-');
  out.push_back('P');
  if (seconds == 0 && nanos == 0) return out.append("0D"), void();
  out.push_back('T');
  integer(seconds, out);
  if (nanos != 0) {
    int digits = 9;
    while (nanos % 10 == 0) nanos /= 10, --digits;
    char frac[10];
    for (int i = digits - 1; i >= 0; --i, nanos /= 10) frac[i] = static_cast<char>('0' + nanos % 10);
    out.push_back('.');
    out.append(frac, digits);
  }
  out.push_back('S');
}
void float32(float value, std::string& out) { float_text(value, 13, -6, out); }

void decimal(__int128 unscaled, int32_t scale, std::string& out) {
  if (unscaled < 0) out.push_back('-');
  unsigned __int128 magnitude =
      unscaled < 0 ? -static_cast<unsigned __int128>(unscaled) : static_cast<unsigned __int128>(unscaled);
  char buf[40];
  int n = 0;
  // 128-bit division is slow; most values fit 64 bits.
  while (magnitude > UINT64_MAX) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  for (auto small = static_cast<uint64_t>(magnitude);;) {
    buf[n++] = static_cast<char>('0' + small % 10);
    small /= 10;
    if (small == 0) break;
  }
  std::reverse(buf, buf + n);
  const std::string_view digits(buf, static_cast<std::size_t>(n));
  if (scale <= 0) {
    out.append(digits).append(static_cast<std::size_t>(-static_cast<int64_t>(scale)) * (digits != "0"), '0');
    return;
  }
  const auto s = static_cast<std::size_t>(scale);
  if (digits.size() <= s) {
    out.append("0.").append(s - digits.size(), '0').append(digits);
  } else {
    out.append(digits, 0, digits.size() - s).append(".").append(digits, digits.size() - s);
  }
}

void binary_hex(std::string_view bytes, std::string& out) { codec::append_hex(out, bytes); }

bool in_calendar(int64_t days) { return days >= -kMaxDays && days <= kMaxDays; }

bool date(int64_t days, std::string& out) {
  if (!in_calendar(days)) return false;
  // Timestamps of a column often share their day, and a row may show
  // several columns of dates: a few recent four-digit dates are kept per
  // thread, each in the slot its day picks.
  struct Recent {
    int64_t days = INT64_MIN;
    char text[10];
  };
  thread_local Recent recent[8];
  Recent& slot = recent[static_cast<uint64_t>(days) % 8];
  if (slot.days == days) {
    out.append(slot.text, sizeof slot.text);
    return true;
  }
  const Civil c = civil_from_days(days);
  if (c.year >= 0 && c.year <= 9999) {
    char* buf = slot.text;
    put_two(buf, static_cast<unsigned>(c.year / 100));
    put_two(buf + 2, static_cast<unsigned>(c.year % 100));
    buf[4] = '-';
    put_two(buf + 5, c.month);
    buf[7] = '-';
    put_two(buf + 8, c.day);
    slot.days = days;
    out.append(buf, sizeof slot.text);
    return true;
  }
  year(c.year, out);
  out.push_back('-');
  two_digits(c.month, out);
  out.push_back('-');
  two_digits(c.day, out);
  return true;
}

bool time_of_day(int64_t nanos_since_midnight, std::string& out) {
  constexpr int64_t kDay = 86400LL * 1000000000;
  // PostgreSQL's time type holds 24:00:00, the end of the day, too.
  if (nanos_since_midnight < 0 || nanos_since_midnight > kDay) return false;
  clock(nanos_since_midnight / 1000000000, static_cast<uint32_t>(nanos_since_midnight % 1000000000), out);
  return true;
}

bool date_time(Instant at, std::string& out, char separator) {
  const int64_t days = floor_div(at.seconds, 86400);
  if (!date(days, out)) return false;
  out.push_back(separator);
  clock(at.seconds - days * 86400, at.nanos, out);
  return true;
}

bool zoned_date_time(Instant at, Zone& zone, std::string& out) {
  const int64_t offset = zone.offset_at(at.seconds);
  const std::size_t mark = out.size();
  if (at.seconds > INT64_MAX - 86400 || at.seconds < INT64_MIN + 86400 ||
      !date_time({at.seconds + offset, at.nanos}, out)) {
    out.resize(mark);
    return false;
  }
  // "%:z" shows hours and minutes; a zone's seconds (old local mean times)
  // are dropped.
  out.push_back(offset < 0 ? '-' : '+');
  const int64_t magnitude = offset < 0 ? -offset : offset;
  two_digits(static_cast<unsigned>(magnitude / 3600), out);
  out.push_back(':');
  two_digits(static_cast<unsigned>(magnitude / 60 % 60), out);
  return true;
}

float half_float(uint16_t bits) {
  const int sign = bits >> 15;
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  float magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    magnitude = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  }
  return sign ? -magnitude : magnitude;
}

}  // namespace display
