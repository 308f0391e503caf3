/*
 * Turns requirement text into a list of comparators and tests versions against them.
 * `Requirement::parse` cuts the text at commas and hands each piece to `parse_comparator`.
 * `Comparator::interval` builds a range of plain numbers with the `after_` helpers, and
 * `Comparator::matches` combines that range with precedence, which also weighs pre-release labels.
 * An absent minor or patch means the part was left open, which is not the same as zero.
 */
#include "semver/requirement.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "semver/internal/lex.h"

namespace semver {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

struct OpText {
  std::string_view text;
  Op op;
};
// Two-character operators first, so ">=" is not read as ">" and "=".
constexpr OpText kOps[] = {{">=", Op::GreaterEq}, {"<=", Op::LessEq}, {">", Op::Greater}, {"<", Op::Less},
                           {"=", Op::Exact},      {"~", Op::Tilde},   {"^", Op::Caret}};

std::string_view op_text(Op op) {
  for (const auto& o : kOps)
    if (o.op == op) return o.text;
  return "";  // a wildcard is written through its version
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_wildcard(std::string_view s) {
  return !s.empty() && (s.front() == '*' || s.front() == 'x' || s.front() == 'X');
}

// The `after_` helpers give the first triple past a whole major, minor or patch line. A part at
// its maximum carries into the one to its left, and nullopt means no triple lies beyond.
std::optional<Triple> after_major(std::uint64_t major) {
  if (major == kMax) return std::nullopt;
  return Triple{major + 1, 0, 0};
}
std::optional<Triple> after_minor(std::uint64_t major, std::uint64_t minor) {
  if (minor == kMax) return after_major(major);
  return Triple{major, minor + 1, 0};
}
std::optional<Triple> after_patch(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  if (patch == kMax) return after_minor(major, minor);
  return Triple{major, minor, patch + 1};
}

result::Result<Comparator> parse_comparator(std::string_view text) {
  std::string_view rest = text;
  std::optional<Op> op;
  for (const auto& o : kOps) {
    if (rest.starts_with(o.text)) {
      op = o.op;
      rest.remove_prefix(o.text.size());
      break;
    }
  }
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  // `Requirement::parse` takes a lone `*` before it gets here, so this refuses forms such as `>=*`
  // or a `*` among other comparators.
  if (starts_with_wildcard(rest)) return result::fail("a wildcard major version stands only alone, as `*`");

  Comparator c;
  auto major = detail::take_number(rest);
  if (!major) return tl::unexpected(major.error());
  c.major = *major;
  bool wildcard = false;
  // Stops at the first missing part, so a patch is never set without a minor.
  for (auto* part : {&c.minor, &c.patch}) {
    if (rest.empty() || rest.front() != '.') break;
    rest.remove_prefix(1);
    if (starts_with_wildcard(rest)) {
      // The part stays empty. The loop goes on so that `1.*.*` is accepted while `1.*.3` is
      // refused.
      wildcard = true;
      rest.remove_prefix(1);
      continue;
    }
    if (wildcard) return result::fail("a number can't follow a wildcard in `{}`", text);
    auto n = detail::take_number(rest);
    if (!n) return tl::unexpected(n.error());
    *part = *n;
  }
  if (!rest.empty() && rest.front() == '-') {
    // An empty patch may also come from a wildcard, so `1.2.*-rc` is refused here too.
    if (!c.patch) return result::fail("a pre-release label needs major, minor and patch numbers in `{}`", text);
    rest.remove_prefix(1);
    auto pre = detail::take_label(rest, detail::Label::Pre);
    if (!pre) return tl::unexpected(pre.error());
    c.pre = *pre;
  }
  if (!rest.empty() && rest.front() == '+')
    return result::fail("build metadata has no place in a version requirement (`{}`)", text);
  if (!rest.empty()) return result::fail("unexpected `{}` in `{}`", rest, text);

  if (wildcard && (!op || *op == Op::Exact))
    c.op = Op::Wildcard;
  else
    c.op = op.value_or(Op::Caret);  // other operators read a wildcard as a missing part
  return c;
}

}  // namespace

Interval Comparator::interval() const {
  // Open parts count as zero for the lower end, so `1.2` starts at 1.2.0. The pre-release label
  // plays no part in the interval.
  const Triple v{major, minor.value_or(0), patch.value_or(0)};
  // The version just above what the comparator spells out.
  const std::optional<Triple> next = !minor   ? after_major(major)
                                    : !patch ? after_minor(major, *minor)
                                             : after_patch(major, *minor, *patch);
  switch (op) {
    case Op::Exact:
    case Op::Wildcard:
      return {v, next};
    case Op::Greater:
      // When nothing lies above, the lower end is nullopt too; `matches` reads that as no match,
      // not as an open start.
      return {next, std::nullopt};
    case Op::GreaterEq:
      return {v, std::nullopt};
    case Op::Less:
      return {Triple{}, v};
    case Op::LessEq:
      return {Triple{}, next};
    case Op::Tilde:
      return {v, minor ? after_minor(major, *minor) : after_major(major)};
    case Op::Caret:
      // The leftmost nonzero part must stay the same: ^1.2.3 ends before 2.0.0, ^0.2.3 before
      // 0.3.0 and ^0.0.3 before 0.0.4. With parts left open, ^0 ends before 1.0.0 and ^0.0 before
      // 0.1.0.
      if (major > 0 || !minor) return {v, after_major(major)};
      if (*minor > 0) return {v, after_minor(0, *minor)};
      if (patch) return {v, after_patch(0, 0, *patch)};
      return {v, after_minor(0, 0)};
  }
  return {v, next};
}

bool Comparator::matches(const Version& v) const {
  const bool full = patch.has_value();
  const Version base{major, minor.value_or(0), patch.value_or(0), full ? pre : std::string(), {}};
  const auto from_base = compare_precedence(v, base);
  const Triple at{v.major, v.minor, v.patch};
  const Interval range = interval();
  // Compares numbers only, without the label. By precedence 2.0.0-beta.1 is below 2.0.0 and would
  // slip into ^1.0; as the triple 2.0.0 it is not below the end.
  const bool below_end = !range.upper || at < *range.upper;
  switch (op) {
    case Op::Exact:
      if (full) return from_base == 0;
      return from_base >= 0 && below_end;
    case Op::Wildcard:
      return from_base >= 0 && below_end;
    case Op::Greater: {
      if (full) return from_base > 0;
      // `>1.2` means from 1.3.0 on, past the whole 1.2 line, so 1.2.9 does not match, and neither
      // does 1.3.0-alpha.
      const auto& n = range.lower;
      return n && compare_precedence(v, Version{n->major, n->minor, n->patch, {}, {}}) >= 0;
    }
    case Op::GreaterEq:
      return from_base >= 0;
    case Op::Less:
      // `<1.2` compares numbers, which keeps 1.2.0-beta out. `<1.2.0` goes by precedence and lets
      // it through here, though `Requirement::matches` may still reject it.
      return full ? from_base < 0 : at < Triple{base.major, base.minor, base.patch};
    case Op::LessEq:
      return full ? from_base <= 0 : below_end;
    case Op::Tilde:
    case Op::Caret:
      return from_base >= 0 && below_end;
  }
  return false;
}

std::string Comparator::to_string() const {
  std::string s = fmt::format("{}{}", op_text(op), major);
  if (minor) s += fmt::format(".{}", *minor);
  if (patch) s += fmt::format(".{}", *patch);
  if (!pre.empty()) s += "-" + pre;
  // One `.*` stands for all open parts, so `1.*.*` is written as `1.*`. Under another operator the
  // wildcard is gone: `~1.*` becomes `~1`, and a bare `1.2` becomes `^1.2`.
  if (op == Op::Wildcard) s += ".*";
  return s;
}

result::Result<Requirement> Requirement::parse(std::string_view text) {
  const std::string_view whole = trim(text);
  if (whole.empty()) return result::fail("empty version requirement");
  // No comparators at all is the form of `*`, and `to_string` and `matches` rely on it.
  if (whole == "*" || whole == "x" || whole == "X") return Requirement{};
  Requirement req;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = std::min(whole.find(',', start), whole.size());
    const std::string_view piece = trim(whole.substr(start, comma - start));
    // A leading, doubled or trailing comma ends up here, since each leaves a blank piece.
    if (piece.empty()) return result::fail("empty comparator in `{}`", whole);
    auto c = parse_comparator(piece);
    if (!c) return tl::unexpected(c.error());
    req.comparators.push_back(std::move(*c));
    if (comma == whole.size()) break;
    start = comma + 1;
  }
  return req;
}

std::string Requirement::to_string() const {
  if (comparators.empty()) return "*";
  std::string s;
  for (const auto& c : comparators) {
    if (!s.empty()) s += ", ";
    s += c.to_string();
  }
  return s;
}

bool Requirement::matches(const Version& v) const {
  // With an empty list this holds for any version, so `*` takes every stable one.
  if (!std::all_of(comparators.begin(), comparators.end(), [&](const Comparator& c) { return c.matches(v); }))
    return false;
  if (v.pre.empty()) return true;
  // A pre-release needs a comparator that has a label and the same three numbers. `>=1.0.0-rc.1`
  // therefore takes 1.0.0-rc.2 but not 1.1.0-beta, although that is higher, and `*` takes no
  // pre-release.
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    return c.patch && !c.pre.empty() && c.major == v.major && c.minor == v.minor && c.patch == v.patch;
  });
}

}  // namespace semver
