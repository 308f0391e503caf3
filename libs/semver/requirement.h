#pragma once
// Version requirements in the common comparator syntax: comparators separated
// by ",", each an operator and a version that may stop after the major or the
// minor number.
//
//   auto req = semver::Requirement::parse(">=1.2, <2");
//   req->matches(*semver::Version::parse("1.4.0"));   // true
//   req->to_string();                                 // ">=1.2, <2"
//
// A version without an operator is a caret comparator ("1.2" is "^1.2"); "*",
// "x" and "X" stand for a missing part ("1.*", "1.2.x"), and alone for the
// requirement with no comparators, met by every release.
//
// Values are plain data: thread-compatible.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"
#include "semver/version.h"

namespace semver {

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

/// A version as bare numbers, labels aside.
struct Triple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Triple&, const Triple&) = default;
};

/// The versions from `lower` (included) up to `upper` (excluded). An end that
/// would lie past the highest version that can be written is none: as the
/// lower end the range is then empty, as the upper end it has no limit.
struct Interval {
  std::optional<Triple> lower;
  std::optional<Triple> upper;
  friend bool operator==(const Interval&, const Interval&) = default;
};

struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;  ///< only with a minor
  std::string pre;                     ///< only with a patch; empty when none

  /// Whether `v` lies in the comparator's range. Bounds that the comparator
  /// spells out in full compare by precedence; bounds it implies (the end of a
  /// caret, tilde or partial range) shut out every pre-release of that end, so
  /// ^1.2.3 does not reach 2.0.0-alpha. Build metadata plays no part.
  [[nodiscard]] bool matches(const Version& v) const;

  /// The range of bare versions the comparator spells out, its pre-release
  /// label aside. Successors carry into the next part rather than wrap round.
  [[nodiscard]] Interval interval() const;

  /// The comparator as written in canonical form: "^1.2", ">=1.2.3-rc.1", "1.*".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Comparator&, const Comparator&) = default;
};

struct Requirement {
  std::vector<Comparator> comparators;  ///< all must hold; empty means "*"

  /// Reads a requirement; blanks may surround comparators and follow an
  /// operator. The error text says what is wrong.
  [[nodiscard]] static result::Result<Requirement> parse(std::string_view text);

  /// The comparators joined by ", ", or "*" when there is none.
  [[nodiscard]] std::string to_string() const;

  /// True when `v` meets every comparator and, if `v` is a pre-release, some
  /// comparator names the same major.minor.patch with a pre-release label:
  /// ">=1.2.3-beta" admits 1.2.3-rc.1 but no pre-release of 1.2.4, and "*"
  /// admits no pre-release at all.
  [[nodiscard]] bool matches(const Version& v) const;

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

}  // namespace semver
