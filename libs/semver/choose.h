#pragma once
// Choosing the version to use for a requirement among those on offer, stable
// versions first.
//
//   const Plugin* pick = semver::prefer_stable(std::span(plugins),
//       [](const Plugin& p) -> const semver::Version& { return p.version; }, req);
//
// Pure functions: safe from any thread.

#include <cstddef>
#include <optional>
#include <span>

#include "semver/requirement.h"
#include "semver/version.h"

namespace semver {

/// The candidate whose version is the highest of those that satisfy `req`;
/// when none does, the highest pre-release whose major.minor.patch alone
/// satisfies it (^2.0 with only 2.0.0-beta.1 and 2.0.0-beta.2 on offer picks
/// 2.0.0-beta.2); else null. Between equal versions the later candidate wins.
/// `version_of(candidate)` gives a candidate's version. The result points into
/// `candidates`.
template <class T, class VersionOf>
const T* prefer_stable(std::span<const T> candidates, VersionOf version_of, const Requirement& req) {
  const T* best = nullptr;
  const Version* best_version = nullptr;
  const auto consider = [&](const T& c, const Version& v) {
    if (!best_version || !(v < *best_version)) {
      best = &c;
      best_version = &v;
    }
  };
  for (const T& c : candidates)
    if (const Version& v = version_of(c); req.matches(v)) consider(c, v);
  if (best) return best;
  for (const T& c : candidates) {
    const Version& v = version_of(c);
    if (v.is_prerelease() && req.matches(Version{v.major, v.minor, v.patch, {}, {}})) consider(c, v);
  }
  return best;
}

/// `prefer_stable` over plain versions: the position of the chosen one.
std::optional<std::size_t> best(std::span<const Version> versions, const Requirement& req);

}  // namespace semver
