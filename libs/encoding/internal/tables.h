#pragma once
// The generated index tables (tables_generated.cc). An index maps a pointer
// to a code point; 0 marks a pointer without one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/encoding.h"

namespace encoding::detail {

inline constexpr std::size_t kEncodingCount = 40;
inline constexpr std::size_t kLabelCount = 227;
/// Encodings IBM866 to x-mac-cyrillic, in enum order.
inline constexpr std::size_t kSingleByteCount = 28;

struct Label {
  std::string_view label;  // lower case, sorted
  Encoding encoding;
};
struct Range {
  std::uint32_t pointer;
  std::uint32_t code_point;
};

extern const Label kLabels[kLabelCount];
extern const std::string_view kNames[kEncodingCount];
extern const std::uint16_t kSingleByte[kSingleByteCount][128];  // pointer = byte - 0x80
extern const std::uint16_t kGb18030[23940];
extern const Range kGb18030Ranges[207];
extern const std::uint32_t kBig5[19782];
extern const std::uint16_t kJis0208[11280];
extern const std::uint16_t kEucKr[23940];

}  // namespace encoding::detail
