#pragma once
// Whether version requirements declared in several places can all be met by
// one version, and the single requirement that stands for them together. No
// real versions are known here: each comparator stands for a range of plain
// major.minor.patch triples, and pre-release labels play no part.
//
//   const semver::Requirement* reqs[] = {&a, &b};
//   if (qel_core::constraints::compatible(reqs))
//     version_text = qel_core::constraints::combine(reqs).to_string();
//
// Pure functions: safe from any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "semver/requirement.h"

namespace qel_core::constraints {

/// A version as bare numbers.
struct Point {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Point&, const Point&) = default;
};

/// The versions from `lower` (included) up to `upper` (excluded). An end that
/// would lie past the highest version that can be written is none: as the
/// lower end the range is then empty, as the upper end it has no limit.
struct Interval {
  std::optional<Point> lower;
  std::optional<Point> upper;
  friend bool operator==(const Interval&, const Interval&) = default;
};

/// The range of one comparator; its pre-release label is not used.
Interval interval(const semver::Comparator& c);

/// True when some version lies inside the ranges of every comparator of every
/// requirement; true for no requirements.
bool compatible(std::span<const semver::Requirement* const> requirements);

/// Every comparator of the requirements in order, each taken once; "*" when
/// none is left.
semver::Requirement combine(std::span<const semver::Requirement* const> requirements);

}  // namespace qel_core::constraints
