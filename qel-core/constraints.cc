/*
 * Tests whether version requirements can overlap and merges several into one.
 */
#include "qel-core/constraints.h"

#include <algorithm>

namespace qel_core::constraints {

bool compatible(std::span<const semver::Requirement* const> requirements) {
  Point lower{};
  std::optional<Point> upper;
  for (const semver::Requirement* req : requirements) {
    for (const semver::Comparator& c : req->comparators) {
      const Interval range = interval(c);
      if (!range.lower) return false;
      lower = std::max(lower, *range.lower);
      if (range.upper) upper = upper ? std::min(*upper, *range.upper) : *range.upper;
    }
  }
  // The upper bound is exclusive: `^1` with `^2` gives lower 2.0.0 and upper 2.0.0, so they
  // conflict. Without an upper bound there is nothing to exceed.
  return !upper || lower < *upper;
}

// Keeps first-seen order and drops repeats: `^1`, `~1.5`, `^1` becomes `^1, ~1.5`.
semver::Requirement combine(std::span<const semver::Requirement* const> requirements) {
  semver::Requirement out;
  for (const semver::Requirement* req : requirements)
    for (const semver::Comparator& c : req->comparators)
      if (std::find(out.comparators.begin(), out.comparators.end(), c) == out.comparators.end())
        out.comparators.push_back(c);
  return out;
}

}  // namespace qel_core::constraints
