#pragma once
// Readers for PostgreSQL's binary wire form of single values, as a result in
// binary format carries them. Each checks the value's length and returns
// nothing when the bytes don't make a value of its type, so a caller can
// name the column that failed.
//
//   auto days = wire::date(bytes);  // days since 1970-01-01

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace source_postgres::wire {

/// The server counts dates and times from 2000-01-01; Arrow from 1970-01-01.
inline constexpr std::int32_t kEpochShiftDays = 10957;
inline constexpr std::int64_t kEpochShiftMicros = std::int64_t{kEpochShiftDays} * 86'400'000'000;

/// An integer of exactly `sizeof(T)` bytes, most significant first.
template <class T>
std::optional<T> big_endian(std::string_view bytes) {
  static_assert(std::is_integral_v<T>);
  if (bytes.size() != sizeof(T)) return std::nullopt;
  std::make_unsigned_t<T> value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 2) value = __builtin_bswap16(value);
    if constexpr (sizeof(T) == 4) value = __builtin_bswap32(value);
    if constexpr (sizeof(T) == 8) value = __builtin_bswap64(value);
  }
  return static_cast<T>(value);
}

inline std::optional<bool> boolean(std::string_view bytes) {
  auto v = big_endian<std::uint8_t>(bytes);
  if (!v) return std::nullopt;
  return *v != 0;
}

inline std::optional<float> float4(std::string_view bytes) {
  auto bits = big_endian<std::uint32_t>(bytes);
  if (!bits) return std::nullopt;
  return std::bit_cast<float>(*bits);
}

inline std::optional<double> float8(std::string_view bytes) {
  auto bits = big_endian<std::uint64_t>(bytes);
  if (!bits) return std::nullopt;
  return std::bit_cast<double>(*bits);
}

/// Days since 1970-01-01. The server's `infinity` and `-infinity` dates have
/// no calendar day and are refused.
inline std::optional<std::int32_t> date(std::string_view bytes) {
  auto days = big_endian<std::int32_t>(bytes);
  std::int32_t shifted;
  if (!days || __builtin_add_overflow(*days, kEpochShiftDays, &shifted)) return std::nullopt;
  if (*days == INT32_MAX || *days == INT32_MIN) return std::nullopt;
  return shifted;
}

/// Microseconds since midnight.
inline std::optional<std::int64_t> time(std::string_view bytes) { return big_endian<std::int64_t>(bytes); }

/// Microseconds since 1970-01-01 00:00:00 (UTC for timestamptz, which the
/// server sends as an instant). `infinity` and `-infinity` are refused.
inline std::optional<std::int64_t> timestamp(std::string_view bytes) {
  auto micros = big_endian<std::int64_t>(bytes);
  std::int64_t shifted;
  if (!micros || *micros == INT64_MAX || *micros == INT64_MIN ||
      __builtin_add_overflow(*micros, kEpochShiftMicros, &shifted))
    return std::nullopt;
  return shifted;
}

/// The 36-character lower-case hyphenated form, written to `out`.
inline bool uuid(std::string_view bytes, char (&out)[36]) {
  if (bytes.size() != 16) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[o++] = kHex[b >> 4];
    out[o++] = kHex[b & 0xF];
  }
  return true;
}

}  // namespace source_postgres::wire
