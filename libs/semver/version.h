#pragma once
// Semantic versions (Semantic Versioning 2.0.0): reading, writing and ordering.
//
//   auto v = semver::Version::parse("1.2.0-rc.1+build.5");
//   if (!v) return tl::unexpected(v.error());
//   bool newer = *v > other;              // precedence, then build metadata
//   bool same = semver::compare_precedence(*v, other) == 0;   // build ignored
//
// Values are plain data: thread-compatible.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "result/result.h"

namespace semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    ///< dot-separated pre-release identifiers; empty when none
  std::string build;  ///< dot-separated build metadata; empty when none

  /// Reads `major.minor.patch[-pre][+build]` exactly: no blanks, no leading "v",
  /// no leading zeros in numbers. The error text says what is wrong.
  [[nodiscard]] static result::Result<Version> parse(std::string_view text);

  /// The canonical text, as `parse` reads it.
  [[nodiscard]] std::string to_string() const;

  bool is_prerelease() const { return !pre.empty(); }

  /// Equal only when all five parts are equal.
  friend bool operator==(const Version&, const Version&) = default;
  /// A total order: precedence first, then build metadata (no build metadata
  /// sorts first; identifiers compare as pre-release identifiers do), so that it
  /// agrees with ==.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

/// SemVer precedence: major, minor and patch numerically; a version with a
/// pre-release below the same version without one; pre-release identifiers
/// compared in turn. Build metadata is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace semver
