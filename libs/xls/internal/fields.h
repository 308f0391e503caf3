#pragma once
// Little-endian fields of the compound file's sectors and of BIFF records.
// A field past the end of the bytes (a cut-short sector or record) reads as
// 0, so that a damaged file gives wrong values, never a read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace xls::detail {

inline std::uint16_t u16(std::string_view b, std::size_t at) {
  std::uint16_t v = 0;
  if (at + 2 <= b.size()) std::memcpy(&v, b.data() + at, 2);
  return v;
}

inline std::uint32_t u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

inline double f64(std::string_view b, std::size_t at) {
  double v = 0;
  if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace xls::detail
