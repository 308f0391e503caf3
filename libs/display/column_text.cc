/*
 * Turns the values of one column into text, appended to a string the caller owns. The factory does
 * the per-column work once: it resolves a timestamp's zone and builds a nested formatter for
 * dictionary values. After that, append picks a branch by type id for the requested row. Raw date
 * and time counts are split into seconds and nanoseconds, then into day and time of day, before
 * they reach a pattern or the standard display. Callers must check is_null first, because append
 * reads the value without looking at validity.
 */
#include "display/column_text.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace display {
namespace {

using columnar::TimeUnit;
using columnar::TypeId;

// Splits a count of ticks into whole seconds and nanoseconds that are never negative. C++ division
// rounds toward zero, so a negative remainder borrows one second: -1 at 1000 ticks per second
// first gives 0 and -1, then -1 seconds and 999000000 nanoseconds.
Instant instant(int64_t value, TimeUnit unit) {
  const int64_t ticks = columnar::per_second(unit);
  int64_t seconds = value / ticks;
  int64_t rest = value % ticks;
  if (rest < 0) --seconds, rest += ticks;
  return {seconds, static_cast<uint32_t>(rest * (1000000000 / ticks))};
}

// A wall-clock reading split into the day and the time of day.
DateParts wall_clock(Instant at) {
  // Rounds down, so that instants before 1970 land on the earlier day. For -1 seconds the quotient
  // is 0 and the remainder is negative, giving day -1 and second_of_day 86399.
  const int64_t days = at.seconds / 86400 - (at.seconds % 86400 < 0);
  return {.days = days, .second_of_day = at.seconds - days * 86400, .nanos = at.nanos};
}

// An unchecked downcast: the caller must already have matched the type id to ArrayType, or the
// behaviour is undefined.
template <class ArrayType>
const ArrayType& as(const columnar::Array& array) {
  return static_cast<const ArrayType&>(array);
}

// Copies the bytes instead of casting the pointer, since a position inside a string_view has no
// guaranteed alignment. The caller must keep at plus the size of Int within bytes.
template <class Int>
Int little_endian(std::string_view bytes, std::size_t at) {
  Int value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Intervals as Arrow spells them: "1 years 2 mons", "3 days 1.500 secs",
// "1 mons 2 days 0.000000003 secs".
void interval(const columnar::Array& a, int64_t row, std::string& out) {
  const auto unit = a.type()->interval_unit();
  if (unit == columnar::IntervalUnit::YearMonth) {
    const int32_t months = as<columnar::MonthIntervalArray>(a).value(row);
    // Rounds the years down so the remaining months stay within 0 to 11. For -1 months this is
    // -((1 + 11) / 12) = -1 years, and -1 + 12 leaves 11, shown as "-1 years 11 mons".
    const int32_t years = months >= 0 ? months / 12 : -((-months + 11) / 12);
    out.append(fmt::format("{} years {} mons", years, months - years * 12));
    return;
  }
  // The other two units are packed fields. DayTime is 4 bytes of days and 4 of milliseconds; the
  // remaining unit is 4 bytes of months, 4 of days and 8 of nanoseconds.
  const auto bytes = as<columnar::FixedSizeBinaryArray>(a).value(row);
  int32_t months = 0;
  int32_t days = 0;
  int64_t nanos = 0;
  if (unit == columnar::IntervalUnit::DayTime) {
    days = little_endian<int32_t>(bytes, 0);
    // Widened before the multiplication, because milliseconds times 1000000 would overflow 32
    // bits.
    nanos = static_cast<int64_t>(little_endian<int32_t>(bytes, 4)) * 1000000;
  } else {
    months = little_endian<int32_t>(bytes, 0);
    days = little_endian<int32_t>(bytes, 4);
    nanos = little_endian<int64_t>(bytes, 8);
  }
  std::vector<std::string> parts;
  if (months != 0) parts.push_back(fmt::format("{} mons", months));
  if (days != 0) parts.push_back(fmt::format("{} days", days));
  // An interval of zero still needs some text, so the seconds part is added when nothing else was:
  // "0.000 secs" for DayTime.
  if (nanos != 0 || parts.empty()) {
    const int digits = unit == columnar::IntervalUnit::DayTime ? 3 : 9;
    const int64_t scale = unit == columnar::IntervalUnit::DayTime ? 1000000 : 1;
    // Negated as unsigned, so the smallest int64_t also has a magnitude. The sign is written
    // separately, which keeps it when the whole seconds are 0, as in "-0.500 secs".
    const uint64_t magnitude = nanos < 0 ? -static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
    // For 1500 ms, nanos is 1500000000: the whole part is 1, the rest 500000000 / 1000000 = 500,
    // padded to three digits as "1.500 secs".
    parts.push_back(fmt::format("{}{}.{:0{}} secs", nanos < 0 ? "-" : "", magnitude / 1000000000,
                                magnitude % 1000000000 / scale, digits));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) out.append(i ? " " : "").append(parts[i]);
}

}  // namespace

// Lists the types that are not text. A type id added later counts as text until it is listed here.
bool is_text_type(const columnar::DataType& type) {
  switch (type.id()) {
    case TypeId::Null:
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return false;
    default:
      return true;
  }
}

result::Result<ColumnText> ColumnText::make(columnar::ArrayPtr array, Style style) {
  // The array handle is copied, not moved, because the code below still reads the type and the
  // dictionary through it.
  ColumnText text(array, std::move(style));
  const auto& type = *array->type();
  // Only a timestamp that names a zone gets zone_ set. In append, its presence decides between the
  // zoned and the plain forms, so an unknown zone has to fail here.
  if (type.id() == TypeId::Timestamp && type.timezone()) {
    auto zone = Zone::parse(*type.timezone());
    if (!zone) return tl::unexpected(zone.error());
    text.zone_ = *zone;
  }
  if (type.id() == TypeId::Dictionary) {
    // Dictionary values get a formatter of their own with the same style, taken from text because
    // the parameter has been moved from. The recursion also resolves a zone of the value type.
    auto values = make(as<columnar::DictionaryArray>(*array).dictionary(), text.style_);
    if (!values) return tl::unexpected(values.error());
    text.dictionary_ = std::make_shared<ColumnText>(std::move(*values));
  }
  return text;
}

tl::unexpected<result::Error> ColumnText::not_temporal(int64_t raw) const {
  return result::fail("Cast error: Failed to convert {} to temporal for {}", raw,
                      array_->type()->to_string());
}

// Adds the raw value, the type and the pattern to a failure. DatePattern::format restores out when
// it fails, so nothing needs undoing here.
result::Result<void> ColumnText::pattern(const DatePattern& pattern, int64_t raw, const DateParts& parts,
                                         std::string& out) const {
  if (pattern.format(parts, out)) return {};
  return result::fail("can't format {} of {} with \"{}\"", raw, array_->type()->to_string(), pattern.text());
}

result::Result<void> ColumnText::append(int64_t row, std::string& out) {
  const columnar::Array& a = *array_;
  const auto& type = *a.type();
  // Branches that break reach the success return at the end; those that can fail return their own
  // result. The casts rely on the type id that selected the branch.
  switch (type.id()) {
    case TypeId::Null: break;
    case TypeId::Boolean: out.append(as<columnar::BooleanArray>(a).value(row) ? "true" : "false"); break;
    case TypeId::Int8: integer(as<columnar::Int8Array>(a).value(row), out); break;
    case TypeId::Int16: integer(as<columnar::Int16Array>(a).value(row), out); break;
    case TypeId::Int32: integer(as<columnar::Int32Array>(a).value(row), out); break;
    case TypeId::Int64: integer(as<columnar::Int64Array>(a).value(row), out); break;
    case TypeId::UInt8: integer(as<columnar::UInt8Array>(a).value(row), out); break;
    case TypeId::UInt16: integer(as<columnar::UInt16Array>(a).value(row), out); break;
    case TypeId::UInt32: integer(as<columnar::UInt32Array>(a).value(row), out); break;
    case TypeId::UInt64: integer(as<columnar::UInt64Array>(a).value(row), out); break;
    case TypeId::Float32: float32(as<columnar::FloatArray>(a).value(row), out); break;
    case TypeId::Float64: float64(as<columnar::DoubleArray>(a).value(row), out); break;
    case TypeId::Utf8: out.append(as<columnar::StringArray>(a).value(row)); break;
    case TypeId::LargeUtf8: out.append(as<columnar::LargeStringArray>(a).value(row)); break;
    case TypeId::Binary: binary_hex(as<columnar::BinaryArray>(a).value(row), out); break;
    case TypeId::LargeBinary:
      binary_hex(as<columnar::LargeBinaryArray>(a).value(row), out);
      break;
    case TypeId::Decimal128:
      decimal(as<columnar::Decimal128Array>(a).value(row).value(), type.scale(), out);
      break;
    case TypeId::Date32: {
      const int32_t days = as<columnar::Date32Array>(a).value(row);
      if (style_.date) {
        // Days outside the calendar are rejected before the pattern sees them, and the error
        // carries the raw value.
        if (!in_calendar(days)) return not_temporal(days);
        // Only the day is set, so a pattern that asks for a time or an offset fails instead of
        // printing midnight.
        return pattern(*style_.date, days, {.days = days}, out);
      }
      if (!date(days, out)) return not_temporal(days);
      break;
    }
    case TypeId::Date64: {
      // Arrow shows a date in milliseconds as a date and time ("T" between).
      const int64_t ms = as<columnar::Date64Array>(a).value(row);
      if (style_.date_time) {
        const auto parts = wall_clock(instant(ms, TimeUnit::Millisecond));
        if (!in_calendar(*parts.days)) return not_temporal(ms);
        return pattern(*style_.date_time, ms, parts, out);
      }
      if (!date_time(instant(ms, TimeUnit::Millisecond), out, 'T')) return not_temporal(ms);
      break;
    }
    case TypeId::Time32:
    case TypeId::Time64: {
      const int64_t raw = type.id() == TypeId::Time32 ? as<columnar::Time32Array>(a).value(row)
                                                      : as<columnar::Time64Array>(a).value(row);
      const int64_t ticks = columnar::per_second(type.unit());
      const bool in_day = raw >= 0 && raw <= 86400 * ticks;  // 24:00:00 included
      // At the end of the day second_of_day is 86400, which makes %H print 24 instead of wrapping
      // to 00.
      if (in_day && style_.time) {
        const auto at = instant(raw, type.unit());
        return pattern(*style_.time, raw, {.second_of_day = at.seconds, .nanos = at.nanos}, out);
      }
      // The order of the tests matters: once in_day holds, raw converted to nanoseconds is at most
      // 86400000000000, so the multiplication can't overflow.
      if (!in_day || !time_of_day(raw * (1000000000 / ticks), out)) return not_temporal(raw);
      break;
    }
    case TypeId::Timestamp: {
      const int64_t raw = as<columnar::TimestampArray>(a).value(row);
      const auto at = instant(raw, type.unit());
      if (zone_ && style_.zoned_timestamp) {
        // The offset is looked up by the UTC second, before the shift to local time, since it can
        // change over the zone's history.
        const int64_t offset = zone_->offset_at(at.seconds);
        // Leaves a day of room at both ends of the 64-bit range, so that adding an offset shorter
        // than a day can't overflow.
        if (at.seconds > INT64_MAX - 86400 || at.seconds < INT64_MIN + 86400) return not_temporal(raw);
        DateParts parts = wall_clock({at.seconds + offset, at.nanos});
        if (!in_calendar(*parts.days)) return not_temporal(raw);
        // The day and time are local by now. The offset goes along so that %s can get back to UTC
        // and the zone conversions have something to print.
        parts.offset = offset;
        parts.zone_name = zone_->abbreviation_at(at.seconds);
        return pattern(*style_.zoned_timestamp, raw, parts, out);
      }
      if (!zone_ && style_.timestamp) {
        const auto parts = wall_clock(at);
        if (!in_calendar(*parts.days)) return not_temporal(raw);
        return pattern(*style_.timestamp, raw, parts, out);
      }
      // The style's separator applies only to the form without a zone.
      const bool shown = zone_ ? zoned_date_time(at, *zone_, out)
                                 : date_time(at, out, style_.date_time_separator);
      if (!shown) return not_temporal(raw);
      break;
    }
    case TypeId::Dictionary:
      // The row's index becomes a row of the nested formatter. Its errors therefore name the value
      // type, not the dictionary type.
      return dictionary_->append(as<columnar::DictionaryArray>(a).value_index(row), out);
    // Types the PostgreSQL source never produces, shown as Arrow shows them.
    case TypeId::Float16:
      float_plain(half_float(as<columnar::HalfFloatArray>(a).value(row)), out);
      break;
    case TypeId::Decimal256:
      out.append(columnar::decimal256_to_string(
          reinterpret_cast<const std::byte*>(as<columnar::Decimal256Array>(a).value(row).data()), type.scale()));
      break;
    case TypeId::FixedSizeBinary:
      binary_hex(as<columnar::FixedSizeBinaryArray>(a).value(row), out);
      break;
    case TypeId::Duration:
      duration(instant(as<columnar::DurationArray>(a).value(row), type.unit()), out);
      break;
    case TypeId::Interval:
      interval(a, row, out);
      break;
  }
  return {};
}

}  // namespace display
