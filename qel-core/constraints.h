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

using Point = semver::Triple;
using Interval = semver::Interval;

/// The range of one comparator; its pre-release label is not used.
inline Interval interval(const semver::Comparator& c) { return c.interval(); }

/// True when some version lies inside the ranges of every comparator of every
/// requirement; true for no requirements.
bool compatible(std::span<const semver::Requirement* const> requirements);

/// Every comparator of the requirements in order, each taken once; "*" when
/// none is left.
semver::Requirement combine(std::span<const semver::Requirement* const> requirements);

}  // namespace qel_core::constraints
