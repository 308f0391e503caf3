#pragma once
// The text of one value as CSV files show it: Arrow's standard display of
// numbers, dates, times and timestamps, independent of how the value is
// stored. Each function appends to `out`; those that can fail return false
// for a time outside 00:00:00 to 24:00:00 (or a date beyond what 64-bit
// seconds reach) and leave `out` as it was. Years beyond 9999 carry a "+",
// years before 1 a "-" (1 BC is year 0, 2 BC is -1).
//
//   std::string s;
//   display::float64(0.1, s);                   // "0.1"
//   display::date_time({1700000000, 5000}, s);  // "2023-11-14 22:13:20.000005"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.h"

namespace date {
class time_zone;
}

namespace display {

/// An instant, or a wall-clock reading: whole seconds since 1970-01-01
/// 00:00:00 and the nanoseconds past them (0 to 999999999).
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
};

/// A timestamp column's zone: an IANA name or a fixed offset ("+05:30").
/// Remembers the last offset period it looked up, so a column of nearby
/// instants costs one lookup. Thread-compatible.
class Zone {
 public:
  /// "UTC", "Europe/Paris", "+05:30", "-0800", "+09"; an unknown name fails
  /// with "Parser error: Invalid timezone \"{}\"".
  [[nodiscard]] static result::Result<Zone> parse(std::string_view name);
  /// The offset from UTC in seconds at `seconds` since the epoch.
  int64_t offset_at(int64_t seconds);
  /// The zone's abbreviation at `seconds` ("CET", "EST"); empty for a fixed
  /// offset. Valid until the next call.
  std::string_view abbreviation_at(int64_t seconds);

 private:
  const date::time_zone* zone_ = nullptr;  // none for a fixed offset
  int64_t fixed_offset_ = 0;
  // The last looked-up period [begin, end) and its offset.
  int64_t begin_ = 1;
  int64_t end_ = 0;
  int64_t offset_ = 0;
  std::string abbreviation_;
};

/// The digits of a whole number, with a minus sign when negative.
template <class Int>
void integer(Int value, std::string& out) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  // A length, not an end pointer: the pointer pair is the iterator overload,
  // which goes the slow road through replace().
  out.append(buf, static_cast<std::size_t>(end - buf));
}
void float64(double value, std::string& out);
/// The shortest text that reads back as the same 64-bit float, as
/// spreadsheets store numbers: no ".0" on whole values, plain digits below
/// 1e16 and from 1e-4 on, an exponent beyond ("2", "0.30000000000000004",
/// "2958465.9999999995", "1e+16", "1.5e-07"). `value` is finite.
void round_trip(double value, std::string& out);
void float32(float value, std::string& out);
/// The shortest digits in plain notation, without ".0" for whole values
/// (1, 0.5, 65504): how Arrow shows half floats.
void float_plain(float value, std::string& out);
/// The value of an IEEE half float given as its 16 bits.
float half_float(uint16_t bits);
/// ISO 8601 of a length of time: "P0D", "PT90S", "-PT1.5S".
void duration(Instant length, std::string& out);
/// The unscaled integer's digits with a point before the last `scale` ones;
/// a negative scale appends zeros.
void decimal(__int128 unscaled, int32_t scale, std::string& out);
/// Two lower-case hexadecimal digits per byte, as binary values show.
void binary_hex(std::string_view bytes, std::string& out);

/// Whether the day `days` after 1970-01-01 is one that a 64-bit count of
/// seconds since then reaches (about 292 billion years either way).
bool in_calendar(int64_t days);
/// "%Y-%m-%d" of the day `days` after 1970-01-01.
[[nodiscard]] bool date(int64_t days, std::string& out);
/// "%H:%M:%S%.f" of a time of day; false unless 0 <= nanos <= 86400e9
/// (24:00:00, which PostgreSQL's time type holds, is the last).
[[nodiscard]] bool time_of_day(int64_t nanos_since_midnight, std::string& out);
/// "%Y-%m-%d %H:%M:%S%.f" of a wall-clock reading (`separator` between date and time).
[[nodiscard]] bool date_time(Instant at, std::string& out, char separator = ' ');
/// The instant in `zone`, then "%Y-%m-%d %H:%M:%S%.f%:z".
[[nodiscard]] bool zoned_date_time(Instant at, Zone& zone, std::string& out);

}  // namespace display
