/*
 * Reads JSON values into typed fields and words the refusals. The JSON type is tested before a
 * value is taken, so text, booleans and numbers are never converted into one another. A mismatch
 * returns an error that quotes the value through `describe`.
 */
#include "qel-protocol/internal/record.h"

#include <limits>

namespace qel_protocol::detail {

std::string describe(const Json& found) {
  switch (found.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", found.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", compact(found));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", compact(found));
    case Json::value_t::string: {
      std::string out = "string ";
      debug_text(out, found.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit";
  }
}

tl::unexpected<result::Error> unknown_variant(std::string_view found,
                                              std::span<const std::string_view> expected) {
  std::string list = "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return result::fail("unknown variant `{}`, expected {}", found, list);
}

result::Result<std::string> TextCodec::read(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

result::Result<bool> FlagCodec::read(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

template <class Int>
result::Result<Int> UintCodec<Int>::read(const Json& v) {
  constexpr std::string_view expected = sizeof(Int) == 4 ? "u32" : "u64";
  // Must come before the signed case, because `is_number_integer` is also true for unsigned
  // values, and one above the int64 range would turn negative there. For u32, 4294967296 is
  // refused as out of range.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<Int>::max()) return invalid_value(v, expected);
    return static_cast<Int>(n);
  }
  if (v.is_number_integer()) {  // signed: negative from the parser, any sign when built in code
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become the largest uint64 and pass as a u64.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<Int>::max())
      return invalid_value(v, expected);
    return static_cast<Int>(n);
  }
  return invalid_type(v, expected);
}
// The body of `read` is visible only here, so each width in use needs its instantiation.
template struct UintCodec<std::uint32_t>;
template struct UintCodec<std::uint64_t>;

result::Result<Json> ObjectCodec::read(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  return v;
}

result::Result<double> FloatCodec::read(const Json& v) {
  // Integers are accepted too: 5 reads as 5.0. Above 2^53 they may be rounded.
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

}  // namespace qel_protocol::detail
