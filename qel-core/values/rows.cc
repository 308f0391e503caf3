/*
 * Makes a cell reader for a column according to its type, and uses such readers to turn a record
 * batch into rows of template values. The column's type is examined once, when the reader is made;
 * a later read checks for null, then converts the typed value to a native value or a display text.
 * Conversion failures gain the column name and row on their way out. The readers refer to the
 * array instead of copying it, so the array must outlive them.
 */
#include "qel-core/values/rows.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace qel_core::values {

namespace {

using columnar::TypeId;

// Wraps a typed cell reader: nulls become none, failures name the place.
template <class Read>
RowAccessor accessor(const columnar::Array& array, std::string name, Read read) {
  // `array` is captured by reference but the name by value, so the reader owns its label and
  // borrows the data. `read` is copied in with what it captured.
  return RowAccessor([&array, name = std::move(name), read](std::int64_t row) -> result::Result<Value> {
    // Nulls are handled before `read` runs, so the typed readers below needn't expect them.
    if (array.is_null(row)) return Value::none();
    result::Result<Value> got = read(row);
    // Rows count from 0 in the code and from 1 in messages: a failure in cell 0 says `row 1`.
    if (!got) return result::fail("column `{}`, row {}: {}", name, row + 1, got.error().message);
    return got;
  });
}

// The cast isn't checked at run time, so the caller must pick the `ArrayT` that matches the
// column's type id. `Native` is the wider type handed to `Value`: an Int8 cell becomes a 64-bit
// integer, a Float32 cell a double.
template <class Native, class ArrayT>
RowAccessor native(const columnar::Array& array, std::string name) {
  const auto& typed = static_cast<const ArrayT&>(array);
  return accessor(array, std::move(name),
                  [&typed](std::int64_t row) -> result::Result<Value> { return Value(Native(typed.value(row))); });
}

template <class ArrayT>
RowAccessor text(const columnar::Array& array, std::string name) {
  const auto& typed = static_cast<const ArrayT&>(array);
  // The cell is copied into its own string, so the value doesn't depend on the array's buffer.
  return accessor(array, std::move(name),
                  [&typed](std::int64_t row) -> result::Result<Value> { return Value(std::string(typed.value(row))); });
}

template <class ArrayT>
RowAccessor hex(const columnar::Array& array, std::string name) {
  const auto& typed = static_cast<const ArrayT&>(array);
  return accessor(array, std::move(name), [&typed](std::int64_t row) -> result::Result<Value> {
    const std::string_view bytes = typed.value(row);
    // `hex_text` wants unsigned bytes, so the characters are viewed as such; shifting a negative
    // `char` would give a wrong table index.
    return Value(hex_text({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  });
}

// A display text that may fail, from a fixed-width value.
template <class ArrayT, class Show>
RowAccessor shown(const columnar::Array& array, std::string name, Show show) {
  const auto& typed = static_cast<const ArrayT&>(array);
  return accessor(array, std::move(name), [&typed, show](std::int64_t row) -> result::Result<Value> {
    auto text = show(typed.value(row));
    // Passes on the bare error; the wrapper in `accessor` adds the column and row.
    if (!text) return tl::unexpected(text.error());
    return Value(std::move(*text));
  });
}

// An integer stored little-endian at `offset` in a fixed-width value, as
// Arrow lays out the parts of an interval.
template <class T>
T little_endian(std::string_view bytes, std::size_t offset) {
  // Stops compilation on a big-endian host, where the plain copy below would reverse the bytes of
  // a part.
  static_assert(std::endian::native == std::endian::little, "interval parts are read in host order");
  T v;
  // Copying avoids reading through a pointer that may not be aligned for `T`. The caller must make
  // sure that `offset + sizeof(T)` bytes are there, as nothing is checked.
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

// Chooses the reader for a column. A type that can't be shown or a zone that can't be read fails
// here, before a cell is touched, while a value out of range fails later, when its cell is read.
result::Result<RowAccessor> column(const columnar::Array& array, std::string_view name,
                                   const DisplaySettings& settings) {
  // The name arrives as a view that may end with the call, so the readers get an owned copy.
  std::string label(name);
  const columnar::DataType& type = *array.type();
  switch (type.id()) {
    case TypeId::Null: return accessor(array, label, [](std::int64_t) { return result::Result<Value>(Value::none()); });
    case TypeId::Boolean: return native<bool, columnar::BooleanArray>(array, label);
    case TypeId::Int8: return native<std::int64_t, columnar::Int8Array>(array, label);
    case TypeId::Int16: return native<std::int64_t, columnar::Int16Array>(array, label);
    case TypeId::Int32: return native<std::int64_t, columnar::Int32Array>(array, label);
    case TypeId::Int64: return native<std::int64_t, columnar::Int64Array>(array, label);
    case TypeId::UInt8: return native<std::uint64_t, columnar::UInt8Array>(array, label);
    case TypeId::UInt16: return native<std::uint64_t, columnar::UInt16Array>(array, label);
    case TypeId::UInt32: return native<std::uint64_t, columnar::UInt32Array>(array, label);
    case TypeId::UInt64: return native<std::uint64_t, columnar::UInt64Array>(array, label);
    case TypeId::Float32: return native<double, columnar::FloatArray>(array, label);
    case TypeId::Float64: return native<double, columnar::DoubleArray>(array, label);
    case TypeId::Utf8: return text<columnar::StringArray>(array, label);
    case TypeId::LargeUtf8: return text<columnar::LargeStringArray>(array, label);
    case TypeId::Binary: return hex<columnar::BinaryArray>(array, label);
    case TypeId::LargeBinary: return hex<columnar::LargeBinaryArray>(array, label);
    case TypeId::Date32: return shown<columnar::Date32Array>(array, label, [](std::int32_t days) { return date_text(days); });
    case TypeId::Date64:
      // A Date64 cell counts milliseconds, so it is shown as a timestamp without a zone, with its
      // time of day and the separator from `settings`.
      return shown<columnar::Date64Array>(array, label, [settings](std::int64_t ms) {
        return timestamp_text(ms, columnar::TimeUnit::Millisecond, nullptr, settings);
      });
    case TypeId::Time32: {
      // The unit belongs to the column type, not the cell, so it is read once and copied into the
      // reader.
      const auto unit = type.unit();
      return shown<columnar::Time32Array>(array, label, [unit](std::int32_t v) { return time_text(v, unit); });
    }
    case TypeId::Time64: {
      const auto unit = type.unit();
      return shown<columnar::Time64Array>(array, label, [unit](std::int64_t v) { return time_text(v, unit); });
    }
    case TypeId::Timestamp: {
      // The zone is parsed once for the column. An absent zone stays empty, and the text then has
      // no offset.
      std::optional<DisplayZone> zone;
      if (type.timezone()) {
        auto parsed = parse_display_zone(*type.timezone());
        if (!parsed) return result::fail("column `{}`: {}", name, parsed.error().message);
        zone = *parsed;
      }
      const auto unit = type.unit();
      return shown<columnar::TimestampArray>(array, label, [unit, zone, settings](std::int64_t v) {
        // The pointer leads to the reader's own copy of the zone, which lives as long as the
        // reader does.
        return timestamp_text(v, unit, zone ? &*zone : nullptr, settings);
      });
    }
    case TypeId::Decimal128: {
      const auto& typed = static_cast<const columnar::Decimal128Array&>(array);
      return accessor(array, label,
                      [&typed](std::int64_t row) -> result::Result<Value> { return Value(typed.format_value(row)); });
    }
    case TypeId::Float16:
      // Half floats can't fail, so the text is wrapped in a result merely to fit `shown`. The
      // year-month, day-time and month-day-nano lambdas do the same.
      return shown<columnar::HalfFloatArray>(array, label, [](std::uint16_t bits) {
        return result::Result<std::string>(half_float_text(bits));
      });
    case TypeId::Duration: {
      const auto unit = type.unit();
      return shown<columnar::DurationArray>(array, label, [unit](std::int64_t v) { return duration_text(v, unit); });
    }
    case TypeId::Interval:
      switch (type.interval_unit()) {
        case columnar::IntervalUnit::YearMonth:
          return shown<columnar::MonthIntervalArray>(array, label, [](std::int32_t months) {
            return result::Result<std::string>(year_month_text(months));
          });
        case columnar::IntervalUnit::DayTime:
          // Days are in bytes 0 to 3 and milliseconds in bytes 4 to 7, both signed 32-bit.
          return shown<columnar::FixedSizeBinaryArray>(array, label, [](std::string_view bytes) {
            return result::Result<std::string>(day_time_text(little_endian<std::int32_t>(bytes, 0),
                                                             little_endian<std::int32_t>(bytes, 4)));
          });
        case columnar::IntervalUnit::MonthDayNano:
          // Months and days take four bytes each and the nanoseconds eight, so 16 bytes are read
          // in this order.
          return shown<columnar::FixedSizeBinaryArray>(array, label, [](std::string_view bytes) {
            return result::Result<std::string>(month_day_nano_text(little_endian<std::int32_t>(bytes, 0),
                                                                   little_endian<std::int32_t>(bytes, 4),
                                                                   little_endian<std::int64_t>(bytes, 8)));
          });
      }
      // An interval unit matched by none of the cases above ends in the error after the outer
      // switch.
      break;
    case TypeId::FixedSizeBinary: return hex<columnar::FixedSizeBinaryArray>(array, label);
    case TypeId::Decimal256: {
      const auto& typed = static_cast<const columnar::Decimal256Array&>(array);
      return accessor(array, label,
                      [&typed](std::int64_t row) -> result::Result<Value> { return Value(typed.format_value(row)); });
    }
    case TypeId::Dictionary: {
      // A dictionary cell shows as the value it stands for.
      const auto& typed = static_cast<const columnar::DictionaryArray&>(array);
      // Calls itself for the array of distinct values, so these may have any type that `column`
      // supports and follow the same settings.
      auto values = column(*typed.dictionary(), name, settings);
      // The inner call has already put the column name into the message.
      if (!values) return tl::unexpected(values.error());
      return accessor(array, label, [&typed, values = *values](std::int64_t row) {
        // The outer reader has checked the cell's own null; the inner one checks the value that
        // the index points to, so a null among the distinct values becomes none too.
        return values(typed.value_index(row));
      });
    }
  }
  return result::fail("column `{}`: values of type {} can't be used in a template", name, type.to_string());
}

// Builds the readers for all columns first, then reads row by row. The first failure ends the call
// and no partial rows are returned. An unsupported column type fails even for a batch without
// rows.
result::Result<std::vector<Row>> batch_rows(const columnar::RecordBatch& batch) {
  std::vector<RowAccessor> columns;
  columns.reserve(static_cast<std::size_t>(batch.num_columns()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    auto accessor = column(*batch.column(c), batch.column_name(c));
    if (!accessor) return tl::unexpected(accessor.error());
    columns.push_back(std::move(*accessor));
  }
  // All rows exist from the start, empty, so a batch with rows but no columns gives that many
  // empty rows.
  std::vector<Row> rows(static_cast<std::size_t>(batch.num_rows()));
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    Row& row = rows[static_cast<std::size_t>(r)];
    row.reserve(columns.size());
    for (const auto& get : columns) {
      auto value = get(r);
      if (!value) return tl::unexpected(value.error());
      // Cells are added in column order, so position c in a row belongs to column c of the batch.
      row.push_back(std::move(*value));
    }
  }
  return rows;
}

}  // namespace qel_core::values
