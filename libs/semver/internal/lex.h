#pragma once
// Pieces of version text shared by the version and requirement readers.

#include <compare>
#include <cstdint>
#include <string_view>

#include "result/result.h"

namespace semver::detail {

/// Reads a decimal number at the front of `rest` and advances past it.
/// Fails on no digit, a leading zero or a value past 64 bits.
result::Result<std::uint64_t> take_number(std::string_view& rest);

/// Takes the run of identifier characters (ASCII letters, digits, '-', '.') at
/// the front of `rest` and checks it as dot-separated identifiers: none empty,
/// and, for a pre-release, no numeric identifier with a leading zero.
enum class Label { Pre, Build };
result::Result<std::string_view> take_label(std::string_view& rest, Label kind);

/// Orders two dot-separated identifier lists the way SemVer orders pre-release
/// labels: numeric identifiers by value and below alphanumeric ones, others by
/// ASCII, a shorter list below a longer one that it starts. Both empty: equal.
std::strong_ordering compare_labels(std::string_view a, std::string_view b);

}  // namespace semver::detail
