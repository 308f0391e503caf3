#pragma once
// Bounds on what a template builds, so that a template that doubles a
// string or a list in a loop fails with an error naming its line instead of
// exhausting the memory of the process.

#include <cstddef>

#include "jinja/error.h"

namespace jinja {

/// The longest string a template may build: a value, a captured block, its output.
inline constexpr std::size_t kMaxStringBytes = std::size_t{64} << 20;
/// The most items a list the template builds may hold: by `+` or `*`, by
/// `batch` or `slice`, or by taking a string apart into its characters.
inline constexpr std::size_t kMaxListItems = 1'000'000;

inline Error string_too_long() {
  return Error(ErrorKind::InvalidOperation, "string exceeds the size limit of 64 MiB");
}
inline Error output_too_long() {
  return Error(ErrorKind::InvalidOperation, "output exceeds the size limit of 64 MiB");
}
inline Error list_too_long() {
  return Error(ErrorKind::InvalidOperation, "list exceeds the limit of 1000000 items");
}

}  // namespace jinja
