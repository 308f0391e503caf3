#include "qel-core/dates/strftime.h"

#include <array>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace qel_core::dates {

namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// What a pattern can draw on; a bare day has neither time nor zone.
struct Parts {
  Day day;
  std::optional<std::int64_t> second_of_day;
  std::int32_t nanos = 0;
  const ZonedInstant* zoned = nullptr;
};

enum class Pad { Default, None, Space, Zero };

class Writer {
 public:
  explicit Writer(const Parts& parts) : p_(parts), ymd_(parts.day) {}

  bool run(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size();) {
      const char c = pattern[i++];
      if (c != '%') {
        out_ += c;
        continue;
      }
      if (i >= pattern.size()) return false;
      Pad pad = Pad::Default;
      if (pattern[i] == '-' || pattern[i] == '_' || pattern[i] == '0') {
        pad = pattern[i] == '-' ? Pad::None : pattern[i] == '_' ? Pad::Space : Pad::Zero;
        if (++i >= pattern.size()) return false;
      }
      // Multi-character specifiers: %.f %.3f %3f %:z %::z %:::z.
      std::size_t len = 1;
      if (pattern[i] == '.' || pattern[i] == '3' || pattern[i] == '6' || pattern[i] == '9') {
        while (i + len < pattern.size() && pattern[i + len] != 'f' && len < 3) ++len;
        ++len;
      } else if (pattern[i] == ':') {
        while (i + len < pattern.size() && pattern[i + len] == ':') ++len;
        ++len;
      }
      if (i + len > pattern.size()) return false;
      if (!directive(pattern.substr(i, len), pad)) return false;
      i += len;
    }
    return true;
  }

  std::string take() { return std::move(out_); }

 private:
  void number(std::int64_t value, int width, Pad pad, char default_fill = '0') {
    const char fill = pad == Pad::Space ? ' ' : pad == Pad::Zero ? '0' : default_fill;
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out_ += '-';
    if (pad != Pad::None) {
      for (int k = static_cast<int>(digits.size()); k < width; ++k) out_ += fill;
    }
    out_ += digits;
  }

  bool nested(std::string_view pattern) { return run(pattern); }

  bool directive(std::string_view s, Pad pad) {
    const int year = static_cast<int>(ymd_.year());
    const int month = static_cast<int>(static_cast<unsigned>(ymd_.month()));
    const int weekday = static_cast<int>(date::weekday(p_.day).c_encoding());  // Sunday 0
    const int yday = static_cast<int>((p_.day - Day(ymd_.year() / 1 / 1)).count());  // 0-based
    if (s.size() == 1) {
      switch (s[0]) {
        case 'Y': number(year, 4, pad); return true;
        case 'C': number(year / 100, 2, pad); return true;
        case 'y': number(year % 100, 2, pad); return true;
        case 'm': number(month, 2, pad); return true;
        case 'b':
        case 'h': out_ += kMonths[month - 1].substr(0, 3); return true;
        case 'B': out_ += kMonths[month - 1]; return true;
        case 'd': number(static_cast<unsigned>(ymd_.day()), 2, pad); return true;
        case 'e': number(static_cast<unsigned>(ymd_.day()), 2, pad, ' '); return true;
        case 'a': out_ += kWeekdays[weekday].substr(0, 3); return true;
        case 'A': out_ += kWeekdays[weekday]; return true;
        case 'w': number(weekday, 1, pad); return true;
        case 'u': number(weekday == 0 ? 7 : weekday, 1, pad); return true;
        case 'U': number((yday + 7 - weekday) / 7, 2, pad); return true;
        case 'W': number((yday + 7 - (weekday + 6) % 7) / 7, 2, pad); return true;
        case 'G':
        case 'g':
        case 'V': {
          const auto [iso_year, iso_week] = *Calendar{}.week_number(p_.day);
          if (s[0] == 'G') number(iso_year, 4, pad);
          else if (s[0] == 'g') number(iso_year % 100, 2, pad);
          else number(iso_week, 2, pad);
          return true;
        }
        case 'j': number(yday + 1, 3, pad); return true;
        case 'D':
        case 'x': return nested("%m/%d/%y");
        case 'F': return nested("%Y-%m-%d");
        case 'v': return nested("%e-%b-%Y");
        case 't': out_ += '\t'; return true;
        case 'n': out_ += '\n'; return true;
        case '%': out_ += '%'; return true;
        default: break;
      }
    }
    if (!p_.second_of_day) return false;
    const std::int64_t sod = *p_.second_of_day;
    const int hour = static_cast<int>(sod / 3600);
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    if (s.size() == 1) {
      switch (s[0]) {
        case 'H': number(hour, 2, pad); return true;
        case 'k': number(hour, 2, pad, ' '); return true;
        case 'I': number(hour12, 2, pad); return true;
        case 'l': number(hour12, 2, pad, ' '); return true;
        case 'P': out_ += hour < 12 ? "am" : "pm"; return true;
        case 'p': out_ += hour < 12 ? "AM" : "PM"; return true;
        case 'M': number(sod / 60 % 60, 2, pad); return true;
        case 'S': number(sod % 60, 2, pad); return true;
        case 'f': out_ += fmt::format("{:09}", p_.nanos); return true;
        case 'R': return nested("%H:%M");
        case 'T':
        case 'X': return nested("%H:%M:%S");
        case 'r': return nested("%I:%M:%S %p");
        default: break;
      }
    }
    if (s == ".f") {
      // As many digits as the fraction needs: none, 3, 6 or 9.
      if (p_.nanos == 0) return true;
      if (p_.nanos % 1'000'000 == 0) out_ += fmt::format(".{:03}", p_.nanos / 1'000'000);
      else if (p_.nanos % 1'000 == 0) out_ += fmt::format(".{:06}", p_.nanos / 1'000);
      else out_ += fmt::format(".{:09}", p_.nanos);
      return true;
    }
    if (s == ".3f" || s == "3f") return fraction(s.front() == '.', 3);
    if (s == ".6f" || s == "6f") return fraction(s.front() == '.', 6);
    if (s == ".9f" || s == "9f") return fraction(s.front() == '.', 9);
    if (!p_.zoned) return false;
    const std::int64_t offset = p_.zoned->offset().count();
    const char sign = offset < 0 ? '-' : '+';
    const std::int64_t abs = std::llabs(offset);
    if (s == "Z") out_ += p_.zoned->abbreviation();
    else if (s == "z") out_ += fmt::format("{}{:02}{:02}", sign, abs / 3600, abs / 60 % 60);
    else if (s == ":z") out_ += fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
    else if (s == "::z") out_ += fmt::format("{}{:02}:{:02}:{:02}", sign, abs / 3600, abs / 60 % 60, abs % 60);
    else if (s == ":::z") out_ += fmt::format("{}{:02}", sign, abs / 3600);
    else if (s == "s") out_ += std::to_string(p_.zoned->at.seconds.time_since_epoch().count());
    else if (s == "c") return nested("%a %b %e %H:%M:%S %Y");
    else if (s == "+") return nested("%Y-%m-%dT%H:%M:%S%.f%:z");
    else return false;
    return true;
  }

  bool fraction(bool dot, int digits) {
    if (dot) out_ += '.';
    const std::int32_t scaled = p_.nanos / (digits == 3 ? 1'000'000 : digits == 6 ? 1'000 : 1);
    out_ += fmt::format("{:0{}}", scaled, digits);
    return true;
  }

  const Parts& p_;
  date::year_month_day ymd_;
  std::string out_;
};

result::Result<std::string> write(const Parts& parts, std::string_view pattern) {
  Writer w(parts);
  if (!w.run(pattern)) return result::fail("invalid date format string");
  return w.take();
}

}  // namespace

result::Result<std::string> format_day(Day d, std::string_view pattern) { return write(Parts{d, std::nullopt}, pattern); }

result::Result<std::string> format_instant(const ZonedInstant& t, std::string_view pattern) {
  const LocalTime local = t.local();
  const auto day = date::floor<days>(local.seconds);
  Parts parts{Day(day.time_since_epoch()), (local.seconds - day).count(), local.nanos, &t};
  return write(parts, pattern);
}

std::string format_day(Day d) {
  const date::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace qel_core::dates
