#include "parquet/values.h"

#include <cstring>

namespace parquet {
namespace {

using columnar::TypeId;

// Views of the `width` bytes of each valid value, straight from the value
// buffer: dates, floats and timestamps share their integer's layout but not
// its array class, so the buffer is read without a typed array.
result::Result<void> view_fixed(const columnar::Array& array, std::size_t width, Gathered& out) {
  const auto& data = *array.data();
  if (data.buffers.size() < 2) return result::fail("a {} column without values", data.type->to_string());
  const char* base = reinterpret_cast<const char*>(data.buffers[1].data()) + data.offset * width;
  for (int64_t i = 0; i < array.length(); ++i) {
    if (array.is_valid(i)) out.values.emplace_back(base + i * width, width);
  }
  return {};
}

// Converts each valid value with `put(i, destination)` into `width` bytes of
// scratch, then views them (scratch is complete before any view is taken).
template <class Put>
void convert(const columnar::Array& array, std::size_t width, Gathered& out, Put put) {
  const auto valid = static_cast<std::size_t>(array.length() - array.null_count());
  out.scratch.resize(valid * width);
  char* p = out.scratch.data();
  for (int64_t i = 0; i < array.length(); ++i) {
    if (!array.is_valid(i)) continue;
    put(i, p);
    p += width;
  }
  for (std::size_t k = 0; k < valid; ++k) out.values.emplace_back(out.scratch.data() + k * width, width);
}

template <class T>
void put_le(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <class A>
void gather_binary(const A& array, Gathered& out) {
  for (int64_t i = 0; i < array.length(); ++i) {
    if (array.is_valid(i)) out.values.push_back(array.value(i));
  }
}

// Arrow doesn't hold decimals to their precision; a wider value would be cut
// to the stored width, so it is refused.
result::Result<void> check_precision(const columnar::Decimal128Array& a, const ColumnDescriptor& column) {
  const auto& type = *column.arrow_type;
  __int128 limit = 1;
  for (int32_t i = 0; i < type.precision(); ++i) limit *= 10;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (!a.is_valid(i)) continue;
    const __int128 v = a.value(i).value();
    if (v >= limit || v <= -limit) {
      return result::fail("column `{}`: {} has more digits than {} holds", column.name,
                          a.format_value(i), type.to_string());
    }
  }
  return {};
}

}  // namespace

result::Result<void> gather(const columnar::Array& array, const ColumnDescriptor& column, Gathered& out) {
  out.values.clear();
  out.levels.clear();
  out.scratch.clear();
  out.null_count = array.null_count();
  out.values.reserve(static_cast<std::size_t>(array.length() - out.null_count));
  if (column.optional) {
    out.levels.resize(static_cast<std::size_t>(array.length()));
    for (int64_t i = 0; i < array.length(); ++i) out.levels[i] = array.is_valid(i) ? 1 : 0;
  }
  const auto& type = *column.arrow_type;
  switch (type.id()) {
    case TypeId::Boolean: {
      const auto& a = static_cast<const columnar::BooleanArray&>(array);
      convert(array, 1, out, [&](int64_t i, char* p) { *p = a.value(i) ? 1 : 0; });
      return {};
    }
    case TypeId::Int16: {
      const auto& a = static_cast<const columnar::Int16Array&>(array);
      convert(array, 4, out, [&](int64_t i, char* p) { put_le<int32_t>(p, a.value(i)); });
      return {};
    }
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Float32: {
      return view_fixed(array, 4, out);
    }
    case TypeId::Int64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Float64: {
      return view_fixed(array, 8, out);
    }
    case TypeId::Utf8:
    case TypeId::Binary:
      gather_binary(static_cast<const columnar::StringArray&>(array), out);
      return {};
    case TypeId::Decimal128: {
      const auto& a = static_cast<const columnar::Decimal128Array&>(array);
      if (auto fits = check_precision(a, column); !fits) return fits;
      if (column.physical == PhysicalType::Int32) {
        convert(array, 4, out, [&](int64_t i, char* p) { put_le(p, static_cast<int32_t>(a.value(i).value())); });
      } else if (column.physical == PhysicalType::Int64) {
        convert(array, 8, out, [&](int64_t i, char* p) { put_le(p, static_cast<int64_t>(a.value(i).value())); });
      } else {
        const auto width = static_cast<std::size_t>(column.type_length);
        convert(array, width, out, [&](int64_t i, char* p) {
          const auto v = static_cast<unsigned __int128>(a.value(i).value());
          for (std::size_t b = 0; b < width; ++b) p[b] = static_cast<char>(v >> (8 * (width - 1 - b)) & 0xFF);
        });
      }
      return {};
    }
    default:
      return {};  // describe() refused every other type
  }
}

}  // namespace parquet
