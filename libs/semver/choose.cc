/*
 * Runs the generic choice over plain versions and turns the pointer it returns into an index, null
 * into nullopt.
 */
#include "semver/choose.h"

namespace semver {

std::optional<std::size_t> best(std::span<const Version> versions, const Requirement& req) {
  // The lambda must return a reference, because `prefer_stable` keeps pointers to the versions it
  // yields.
  const Version* chosen = prefer_stable(versions, [](const Version& v) -> const Version& { return v; }, req);
  if (!chosen) return std::nullopt;
  return static_cast<std::size_t>(chosen - versions.data());
}

}  // namespace semver
