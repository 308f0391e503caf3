#include "qel-core/constraints.h"

#include <algorithm>
#include <limits>

namespace qel_core::constraints {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Successors carry into the next part rather than wrap round.
std::optional<Point> after_major(std::uint64_t major) {
  if (major == kMax) return std::nullopt;
  return Point{major + 1, 0, 0};
}
std::optional<Point> after_minor(std::uint64_t major, std::uint64_t minor) {
  if (minor == kMax) return after_major(major);
  return Point{major, minor + 1, 0};
}
std::optional<Point> after_patch(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  if (patch == kMax) return after_minor(major, minor);
  return Point{major, minor, patch + 1};
}

}  // namespace

Interval interval(const semver::Comparator& c) {
  using semver::Op;
  const Point v{c.major, c.minor.value_or(0), c.patch.value_or(0)};
  // The version just above what the comparator spells out.
  const std::optional<Point> next = !c.minor   ? after_major(c.major)
                                    : !c.patch ? after_minor(c.major, *c.minor)
                                               : after_patch(c.major, *c.minor, *c.patch);
  switch (c.op) {
    case Op::Exact:
    case Op::Wildcard:
      return {v, next};
    case Op::Greater:
      return {next, std::nullopt};
    case Op::GreaterEq:
      return {v, std::nullopt};
    case Op::Less:
      return {Point{}, v};
    case Op::LessEq:
      return {Point{}, next};
    case Op::Tilde:
      return {v, c.minor ? after_minor(c.major, *c.minor) : after_major(c.major)};
    case Op::Caret:
      if (c.major > 0 || !c.minor) return {v, after_major(c.major)};
      if (*c.minor > 0) return {v, after_minor(0, *c.minor)};
      if (c.patch) return {v, after_patch(0, 0, *c.patch)};
      return {v, after_minor(0, 0)};
  }
  return {v, next};
}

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
  return !upper || lower < *upper;
}

semver::Requirement combine(std::span<const semver::Requirement* const> requirements) {
  semver::Requirement out;
  for (const semver::Requirement* req : requirements)
    for (const semver::Comparator& c : req->comparators)
      if (std::find(out.comparators.begin(), out.comparators.end(), c) == out.comparators.end())
        out.comparators.push_back(c);
  return out;
}

}  // namespace qel_core::constraints
