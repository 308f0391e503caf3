/*
 * Turns columnar batches into values that an Excel cell can hold. `normalize` first brings each
 * batch down to a few column types, and `ColumnCells::value` then reads one cell at a time from
 * such a column; narrower types that skip the first step would come out as text. Where a number or
 * date can't be kept in Excel's form, the cell becomes text and the column counts it. A column's
 * destructor adds its counts to a tally shared by the whole process under a mutex, so
 * `take_warnings` must run after the columns are gone.
 */
#include "plugins/format-xlsx/cells.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "columnar/builder.h"
#include "display/display.h"
#include "qel-protocol/numeric_text.h"

namespace qel_format_xlsx::cells {
namespace {

using columnar::TimeUnit;
using columnar::TypeId;

// Excel's largest number: 15 nines at the top of the double range.
constexpr double kMaxNumber = 9.99999999999999e307;
// Serial day numbers of the 1900 date system: 1970-01-01 is 25569, and
// dates are shown from 1900-03-01 (61) up to, not including, 10000-01-01.
constexpr int64_t kEpochSerial = 25569;
constexpr int64_t kFirstSerial = 61;
constexpr int64_t kEndSerial = 2958466;
// 1904-01-01, day 0 of the 1904 date system.
constexpr int64_t k1904Serial = 1462;
constexpr int64_t kMicrosPerDay = 86400000000;

// Counts are keyed by column name and kind, so columns of the same name share one count.
struct Tally {
  std::mutex mutex;
  std::map<std::pair<std::string, Lossy>, uint64_t> counts;
};

// Built on first use, which the language makes safe when several threads arrive at once.
Tally& tally() {
  static Tally lossy_tally;
  return lossy_tally;
}

// `take_warnings` indexes this by the numeric value of `Lossy`, so the two orders must agree. Only
// the first text has a second placeholder, for the digit limit.
constexpr const char* kWarnings[] = {
    "{} value(s) have more than Excel's {} significant digits and were written as text, keeping every digit",
    "{} value(s) are beyond what Excel can store as a number and were written as text",
    "{} date(s) before 1900-03-01 or after 9999-12-31, which Excel can't show as dates, were written as ISO text",
};

// The cast is unchecked: callers must have matched the array's type id first.
template <class ArrayType>
const ArrayType& as(const columnar::Array& array) {
  return static_cast<const ArrayType&>(array);
}

// Division in C++ rounds toward zero, which would put moments before 1970 in the following day.
// With -1 ms and 86400000 the quotient 0 has a remainder and becomes -1, the day before. `by` must
// be positive.
int64_t floor_div(int64_t value, int64_t by) {
  int64_t quotient = value / by;
  if (value % by != 0 && value < 0) --quotient;
  return quotient;
}

// Scales a count of `unit` ticks to microseconds, rounding down; none when
// it overflows.
std::optional<int64_t> to_micros(int64_t value, TimeUnit unit) {
  const int64_t ticks = columnar::per_second(unit);
  // Units finer than a microsecond need their own branch, as 1000000 / ticks would be 0 for them.
  // For nanoseconds the divisor is 1000, so 1999 gives 1 and -1 gives -1.
  if (ticks >= 1000000) return floor_div(value, ticks / 1000000);
  int64_t micros;
  // The builtin returns true on overflow. For seconds the factor is 1000000, so counts beyond
  // about 9.2e12 either way have no result.
  if (__builtin_mul_overflow(value, 1000000 / ticks, &micros)) return std::nullopt;
  return micros;
}

// Converts every valid value of `source` with `convert` (none: doesn't fit)
// into a builder of `Builder`.
template <class SourceArray, class Builder, class Convert>
result::Result<columnar::ArrayPtr> convert_column(const columnar::Array& source, Builder& builder,
                                                  std::string_view name, uint64_t rows_before, Convert convert) {
  const auto& typed = as<SourceArray>(source);
  for (int64_t row = 0; row < source.length(); ++row) {
    if (source.is_null(row)) {
      builder.append_null();
      continue;
    }
    auto value = typed.value(row);
    auto converted = convert(value);
    if (!converted) {
      // The row is counted from 1 across the whole result set: with 400 rows in earlier batches,
      // the first row here is row 401.
      return result::fail("row {}, column `{}`: {} is out of range for {}", rows_before + row + 1, name, value,
                          builder.type()->to_string());
    }
    builder.append(*converted);
  }
  return builder.finish();
}

// For conversions that can't fail, which is why an empty name and a row offset of 0 will do: they
// would appear only in the error message.
template <class Builder, class SourceArray>
result::Result<columnar::ArrayPtr> widen(const columnar::Array& source) {
  Builder builder;
  return convert_column<SourceArray>(source, builder, "", 0, [](auto v) { return std::optional(v); });
}

// Brings a column to 64-bit integers, doubles, zoneless microsecond timestamps, 32-bit days,
// microsecond times or text with 32-bit offsets. A column already in such a form is returned as it
// is, without a copy.
result::Result<columnar::ArrayPtr> normalize_column(const columnar::ArrayPtr& column, std::string_view name,
                                                    uint64_t rows_before) {
  const auto& type = *column->type();
  const auto micros_type = columnar::timestamp(TimeUnit::Microsecond);
  switch (type.id()) {
    case TypeId::Int8: return widen<columnar::Int64Builder, columnar::Int8Array>(*column);
    case TypeId::Int16: return widen<columnar::Int64Builder, columnar::Int16Array>(*column);
    case TypeId::Int32: return widen<columnar::Int64Builder, columnar::Int32Array>(*column);
    case TypeId::UInt8: return widen<columnar::UInt64Builder, columnar::UInt8Array>(*column);
    case TypeId::UInt16: return widen<columnar::UInt64Builder, columnar::UInt16Array>(*column);
    case TypeId::UInt32: return widen<columnar::UInt64Builder, columnar::UInt32Array>(*column);
    case TypeId::Float32: return widen<columnar::DoubleBuilder, columnar::FloatArray>(*column);
    // The array hands out raw 16-bit patterns, so each must be decoded; a plain widening would
    // take the bits for an integer.
    case TypeId::Float16: {
      columnar::DoubleBuilder floats;
      return convert_column<columnar::HalfFloatArray>(*column, floats, name, rows_before, [](uint16_t bits) {
        return std::optional<double>(display::half_float(bits));
      });
    }
    case TypeId::Timestamp: {
      if (type.unit() == TimeUnit::Microsecond) {
        if (!type.timezone()) return column;
        // The instants stay; only the zone goes, so the buffers are shared.
        auto data = std::make_shared<columnar::ArrayData>(*column->data());
        // Only the copied description changes; the batch's own array keeps its zone.
        data->type = micros_type;
        return columnar::make_array(std::move(data));
      }
      columnar::TimestampBuilder micros(micros_type);
      return convert_column<columnar::TimestampArray>(*column, micros, name, rows_before,
                                                      [unit = type.unit()](int64_t v) { return to_micros(v, unit); });
    }
    case TypeId::Date64: {
      columnar::Date32Builder days;
      // Milliseconds are rounded down to whole days, and a day count outside 32 bits is reported
      // as out of range instead of wrapping.
      return convert_column<columnar::Date64Array>(*column, days, name, rows_before, [](int64_t ms) -> std::optional<int32_t> {
            const int64_t days = floor_div(ms, 86400000);
            if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max()) {
              return std::nullopt;
            }
            return static_cast<int32_t>(days);
          });
    }
    case TypeId::Time32: {
      columnar::Time64Builder micros(columnar::time64(TimeUnit::Microsecond));
      // Can't overflow: even the largest 32-bit count of seconds is about 2.1e15 microseconds.
      return convert_column<columnar::Time32Array>(*column, micros, name, rows_before,
                                                   [unit = type.unit()](int32_t v) { return to_micros(v, unit); });
    }
    case TypeId::Time64: {
      if (type.unit() == TimeUnit::Microsecond) return column;
      columnar::Time64Builder micros(columnar::time64(TimeUnit::Microsecond));
      return convert_column<columnar::Time64Array>(*column, micros, name, rows_before,
                                                   [unit = type.unit()](int64_t v) { return to_micros(v, unit); });
    }
    case TypeId::LargeUtf8: {
      columnar::StringBuilder text;
      const auto& large = as<columnar::LargeStringArray>(*column);
      for (int64_t row = 0; row < column->length(); ++row) {
        if (column->is_null(row)) {
          text.append_null();
          continue;
        }
        const auto value = large.value(row);
        // The offsets of the target are 32-bit, so the limit applies to the text of all rows
        // together. It is checked before the append, while the offsets are still valid.
        if (text.value_data_length() + value.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
          return result::fail("row {}, column `{}`: the batch holds more than 2 GiB of text", rows_before + row + 1,
                              name);
        }
        text.append(value);
      }
      return text.finish();
    }
    // Types with no case above pass through unchanged, among them those that `value` shows through
    // their display text.
    default: return column;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts digits without trailing zeros: 1200 gives 2 and 1002 gives 4. Zero must return early,
// since the stripping loop would never end on it. The argument must not be negative.
template <class Int>
std::size_t integer_digits(Int magnitude) {
  if (magnitude == 0) return 0;
  while (magnitude % 10 == 0) magnitude /= 10;
  std::size_t digits = 0;
  for (; magnitude != 0; magnitude /= 10) ++digits;
  return digits;
}

}  // namespace

// Stops at the first column that doesn't convert, so a batch is normalized whole or not at all.
// `rows_before` is the number of rows in earlier batches and serves only the error messages.
result::Result<columnar::RecordBatch> normalize(const columnar::RecordBatch& batch, uint64_t rows_before) {
  const int columns = std::min(batch.num_columns(), batch.schema()->num_fields());
  std::vector<columnar::FieldPtr> fields;
  std::vector<columnar::ArrayPtr> arrays;
  for (int c = 0; c < columns; ++c) {
    auto array = normalize_column(batch.column(c), batch.column_name(c), rows_before);
    if (!array) return tl::unexpected(array.error());
    // The fields are rebuilt because types may have changed, and the numeric text mark is the only
    // metadata carried over. Without it, `ColumnCells` would write such numbers as ordinary text.
    const bool marked = qel_protocol::numeric_text::is_marked(*batch.schema()->field(c));
    fields.push_back(columnar::field(batch.column_name(c), (*array)->type(), true,
                                     marked ? qel_protocol::numeric_text::mark() : columnar::KeyValueMetadata{}));
    arrays.push_back(std::move(*array));
  }
  return columnar::RecordBatch::make(columnar::schema(std::move(fields)), batch.num_rows(), std::move(arrays));
}

// In the 1904 system the first date shown is serial 1462, and the same 1462 is subtracted on
// output, so 1904-01-01 becomes 0. In the 1900 system nothing is subtracted.
ColumnCells::ColumnCells(columnar::ArrayPtr column, std::string name, bool date1904)
    : column_(std::move(column)),
      name_(std::move(name)),
      first_serial_(date1904 ? k1904Serial : kFirstSerial),
      serial_shift_(date1904 ? k1904Serial : 0) {}

ColumnCells::ColumnCells(const columnar::RecordBatch& batch, int c, bool date1904)
    : ColumnCells(batch.column(c), batch.column_name(c), date1904) {
  // Only the batch's schema carries the mark, so the constructor that takes a bare column can't
  // set this.
  numeric_text_ =
      column_->type_id() == TypeId::Utf8 && qel_protocol::numeric_text::is_marked(*batch.schema()->field(c));
}

ColumnCells::ColumnCells(ColumnCells&& other) noexcept
    : column_(std::move(other.column_)),
      name_(std::move(other.name_)),
      display_(std::move(other.display_)),
      first_serial_(other.first_serial_),
      serial_shift_(other.serial_shift_),
      numeric_text_(other.numeric_text_) {
  // The counts are taken, not copied: otherwise the destructors of both objects would report them
  // and double the warnings.
  for (int k = 0; k < 3; ++k) counts_[k] = std::exchange(other.counts_[k], 0);
}

// Counts reach the shared tally only here, which spares the lock for each cell.
ColumnCells::~ColumnCells() {
  for (int k = 0; k < 3; ++k) {
    if (counts_[k]) lossy(name_, static_cast<Lossy>(k), counts_[k]);
  }
}

// The formatter is made on the first cell that needs it, so columns of plain numbers never pay for
// it. The text is appended, so callers clear `out` first.
result::Result<void> ColumnCells::text(int64_t row, std::string& out) {
  if (!display_) {
    auto made = display::ColumnText::make(column_, display::Style{'T'});
    if (!made) return tl::unexpected(made.error());
    display_.emplace(std::move(*made));
  }
  return display_->append(row, out);
}

void ColumnCells::number(double value, ExcelValue& out) {
  // `out.text` holds the display text.
  if (significant_digits(out.text) <= 15) {
    out.kind = ExcelValue::Kind::Number;
    out.number = value;
    return;
  }
  count(Lossy::Digits);
  out.kind = ExcelValue::Kind::Text;
}

void ColumnCells::decimal_text(ExcelValue& out) {
  double v = 0;
  const char* end = out.text.data() + out.text.size();
  const auto parsed = std::from_chars(out.text.data(), end, v);
  // The whole text must parse, so an empty text or one with trailing characters stays text. "NaN"
  // does parse, but fails the comparison with the largest number; both cases count as out of
  // range.
  if (parsed.ec == std::errc() && parsed.ptr == end && std::fabs(v) <= kMaxNumber) {
    number(v, out);
    return;
  }
  count(Lossy::Range);
  out.kind = ExcelValue::Kind::Text;
}

template <class Int>
void ColumnCells::whole(Int value, ExcelValue& out) {
  uint64_t magnitude = static_cast<uint64_t>(value);
  if constexpr (std::is_signed_v<Int>) {
    // Negating in unsigned arithmetic is defined even for the smallest 64-bit integer, whose
    // magnitude 2^63 has no signed form.
    if (value < 0) magnitude = 0 - magnitude;
  }
  // Trailing zeros don't count: 10^18 has one digit and stays a number, while 1234567890123456 has
  // 16 and becomes text.
  if (integer_digits(magnitude) <= 15) {
    out.kind = ExcelValue::Kind::Number;
    out.number = static_cast<double>(value);
    return;
  }
  count(Lossy::Digits);
  out.kind = ExcelValue::Kind::Text;
  out.text.clear();
  display::integer(value, out.text);
}

// Takes a serial of the 1900 system and applies the shift itself. When `representable` is false
// the serial is ignored and the column's display text is written. False is never returned, as
// `value` keeps it for nulls.
result::Result<bool> ColumnCells::serial_or_text(double serial, bool representable, int64_t row,
                                                 ExcelValue::Kind kind, ExcelValue& out) {
  if (representable) {
    out.kind = kind;
    // In the 1904 system 1970-01-01 becomes 25569 - 1462 = 24107.
    out.number = serial - serial_shift_;
    return true;
  }
  count(Lossy::Date);
  out.kind = ExcelValue::Kind::Text;
  out.text.clear();
  if (auto shown = text(row, out.text); !shown) return tl::unexpected(shown.error());
  return true;
}

// Returns false for a null and leaves `out` untouched. Otherwise only the members that belong to
// the chosen kind can be relied on: a reused `out` may still hold text from an earlier cell.
result::Result<bool> ColumnCells::value(int64_t row, ExcelValue& out) {
  if (column_->is_null(row)) return false;
  const columnar::Array& a = *column_;
  switch (a.type_id()) {
    case TypeId::Boolean:
      out.kind = ExcelValue::Kind::Bool;
      out.flag = as<columnar::BooleanArray>(a).value(row);
      return true;
    case TypeId::Int64: whole(as<columnar::Int64Array>(a).value(row), out); return true;
    case TypeId::UInt64: whole(as<columnar::UInt64Array>(a).value(row), out); return true;
    case TypeId::Float64: {
      const double v = as<columnar::DoubleArray>(a).value(row);
      // Infinities fail this as well. Digits aren't counted here, since the cell stores the double
      // itself.
      if (std::fabs(v) <= kMaxNumber) {  // false for NaN too
        out.kind = ExcelValue::Kind::Number;
        out.number = v;
        return true;
      }
      count(Lossy::Range);
      out.kind = ExcelValue::Kind::Text;
      out.text.clear();
      display::float64(v, out.text);
      return true;
    }
    case TypeId::Timestamp: {
      const int64_t micros = as<columnar::TimestampArray>(a).value(row);
      const int64_t days = floor_div(micros, kMicrosPerDay);
      // The range is tested on whole days, before any rounding to a double. In the 1900 system it
      // runs from day -25508 up to, not including, 2932897.
      const bool representable = days >= first_serial_ - kEpochSerial && days < kEndSerial - kEpochSerial;
      // The last microseconds of 9999-12-31 round to 2958466.0 in a double,
      // a serial Excel refuses to show: keep them below it.
      const double serial = std::min(static_cast<double>(micros) / kMicrosPerDay + kEpochSerial,
                                     std::nextafter(static_cast<double>(kEndSerial), 0.0));
      return serial_or_text(serial, representable, row, ExcelValue::Kind::DateTime, out);
    }
    case TypeId::Date32: {
      // Widened to 64 bits so that adding the epoch's serial can't overflow near the ends of the
      // 32-bit range.
      const int64_t days = as<columnar::Date32Array>(a).value(row);
      const bool representable = days >= first_serial_ - kEpochSerial && days < kEndSerial - kEpochSerial;
      return serial_or_text(static_cast<double>(days + kEpochSerial), representable, row, ExcelValue::Kind::Date,
                            out);
    }
    case TypeId::Time64:
      out.kind = ExcelValue::Kind::Time;
      // A time is a fraction of a day: noon, 43200000000 microseconds, gives 0.5. Neither date
      // system shifts it.
      out.number = static_cast<double>(as<columnar::Time64Array>(a).value(row)) / kMicrosPerDay;
      return true;
    case TypeId::Utf8:
      out.kind = ExcelValue::Kind::Text;
      out.text.assign(as<columnar::StringArray>(a).value(row));
      if (numeric_text_) decimal_text(out);
      return true;
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      // The exact display text is made first, because both the digit count and the fallback to
      // text need it; the number is then parsed from it.
      out.text.clear();
      if (auto shown = text(row, out.text); !shown) return tl::unexpected(shown.error());
      decimal_text(out);
      return true;
    }
    default:
      out.kind = ExcelValue::Kind::Text;
      out.text.clear();
      if (auto shown = text(row, out.text); !shown) return tl::unexpected(shown.error());
      return true;
  }
}

// The exponent is cut off first so that its digits don't count, then zeros at both ends are
// dropped, wherever the decimal point stands. "-0.01200e5" leaves 001200 and gives 2; a text
// without a nonzero digit gives 0.
std::size_t significant_digits(std::string_view display) {
  const auto exponent = display.find_first_of("eE");
  if (exponent != std::string_view::npos) display = display.substr(0, exponent);
  std::string digits;
  for (char c : display) {
    if (is_digit(c)) digits.push_back(c);
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  const auto last = digits.find_last_not_of('0');
  return last - first + 1;
}

// May be called from several threads; calls for the same column and kind add up.
void lossy(std::string_view column, Lossy kind, uint64_t count) {
  auto& t = tally();
  std::lock_guard lock(t.mutex);
  t.counts[{std::string(column), kind}] += count;
}

// Empties the tally as it reads it, so each count is reported once. The swap keeps the lock short,
// with the formatting done outside it.
std::vector<std::string> take_warnings() {
  std::map<std::pair<std::string, Lossy>, uint64_t> counts;
  {
    auto& t = tally();
    std::lock_guard lock(t.mutex);
    counts.swap(t.counts);
  }
  std::vector<std::string> warnings;
  // The map's order makes the result independent of which thread reported first: by column name,
  // then by kind.
  for (const auto& [key, count] : counts) {
    const auto kind = key.second;
    const auto text = kind == Lossy::Digits
                          ? fmt::format(fmt::runtime(kWarnings[0]), count, 15)
                          : fmt::format(fmt::runtime(kWarnings[static_cast<int>(kind)]), count);
    warnings.push_back(fmt::format("column `{}`: {}", key.first, text));
  }
  return warnings;
}

// Gives the length in UTF-16 units of a text that must be valid UTF-8. "é" followed by a four-byte
// emoji gives 1 + 2 = 3; continuation bytes add nothing.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    // A lead byte starts one unit; a four-byte sequence's lead starts a
    // surrogate pair.
    count += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
  }
  return count;
}

}  // namespace qel_format_xlsx::cells
