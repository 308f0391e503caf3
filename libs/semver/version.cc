/*
 * Reads a version from left to right and orders versions. `parse` keeps the unread text in `rest`;
 * the `detail` helpers take numbers and labels off its front, and the first failure ends the read.
 * Ordering has two layers, precedence and then build metadata.
 */
#include "semver/version.h"

#include <fmt/core.h>

#include "semver/internal/lex.h"

namespace semver {

result::Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return result::fail("empty version");
  std::string_view rest = text;
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    // "1.2" fails here at the third part; "1.2." gets past the dot and fails in `take_number`.
    if (i > 0) {
      if (rest.empty() || rest.front() != '.')
        return result::fail("`{}` needs major, minor and patch numbers", text);
      rest.remove_prefix(1);
    }
    auto n = detail::take_number(rest);
    if (!n) return tl::unexpected(n.error());
    *parts[i] = *n;
  }
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    auto pre = detail::take_label(rest, detail::Label::Pre);
    if (!pre) return tl::unexpected(pre.error());
    v.pre = *pre;
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    auto build = detail::take_label(rest, detail::Label::Build);
    if (!build) return tl::unexpected(build.error());
    v.build = *build;
  }
  // Catches what the labels leave behind, such as "_b" in "1.2.3-a_b".
  if (!rest.empty()) return result::fail("unexpected `{}` at the end of the version `{}`", rest, text);
  return v;
}

std::string Version::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// At equal numbers, true ranks above false, so an empty `pre` wins.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  return detail::compare_labels(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Without this step 1.0.0+a and 1.0.0+b would tie although == tells them apart.
  return detail::compare_labels(a.build, b.build);
}

}  // namespace semver
