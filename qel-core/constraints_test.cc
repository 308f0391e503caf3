/*
 * Checks, from tables of requirement text, which range a comparator stands for, whether several
 * requirements share a version, and how they merge into one. The text is parsed into a vector of
 * requirements, a second vector of pointers into it forms the argument, and the result is compared
 * with the table row. The parsed vector must stay alive and unresized while those pointers are in
 * use.
 */
#include "qel-core/constraints.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel_core::constraints {
namespace {

// A text that doesn't parse fails the test but still fills its slot with a default requirement, so
// positions match the input and the remaining rows run.
std::vector<semver::Requirement> parse_all(const std::vector<std::string_view>& texts) {
  std::vector<semver::Requirement> out;
  for (auto t : texts) {
    auto req = semver::Requirement::parse(t);
    EXPECT_TRUE(req) << t;
    out.push_back(req ? *req : semver::Requirement{});
  }
  return out;
}

// The result points at the elements of `reqs`, so `reqs` has to outlive it.
std::vector<const semver::Requirement*> refs(const std::vector<semver::Requirement>& reqs) {
  std::vector<const semver::Requirement*> out;
  for (const auto& r : reqs) out.push_back(&r);
  return out;
}

// Ranges include the lower bound and exclude the upper: `=1.2` runs from 1.2.0 up to, but not
// including, 1.3.0. A missing upper bound means open-ended; a missing lower bound means that
// nothing can match. A part at its maximum carries into the part before it, so
// `<=1.18446744073709551615` ends at 2.0.0.
TEST(Interval, FollowsTheComparatorTable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view comparator;
    Interval want;
  };
  const Case cases[] = {
      {"=1.2.3", {Point{1, 2, 3}, Point{1, 2, 4}}},
      {"=1.2", {Point{1, 2, 0}, Point{1, 3, 0}}},
      {"1.*", {Point{1, 0, 0}, Point{2, 0, 0}}},
      {"1.2.*", {Point{1, 2, 0}, Point{1, 3, 0}}},
      {">1.2.3", {Point{1, 2, 4}, std::nullopt}},
      {">1", {Point{2, 0, 0}, std::nullopt}},
      {">=1.2", {Point{1, 2, 0}, std::nullopt}},
      {"<1.2", {Point{}, Point{1, 2, 0}}},
      {"<=1.2", {Point{}, Point{1, 3, 0}}},
      {"~1.2.3", {Point{1, 2, 3}, Point{1, 3, 0}}},
      {"~1", {Point{1, 0, 0}, Point{2, 0, 0}}},
      {"^1.2.3", {Point{1, 2, 3}, Point{2, 0, 0}}},
      {"^0", {Point{}, Point{1, 0, 0}}},
      {"^0.2.3", {Point{0, 2, 3}, Point{0, 3, 0}}},
      {"^0.0.3", {Point{0, 0, 3}, Point{0, 0, 4}}},
      {"^0.0", {Point{}, Point{0, 1, 0}}},
      {">=1.0.0-beta", {Point{1, 0, 0}, std::nullopt}},  // the label is not used
      // Past the last version: no wrap-round to 0.
      {"<=18446744073709551615", {Point{}, std::nullopt}},
      {"<=1.18446744073709551615", {Point{}, Point{2, 0, 0}}},
      {">18446744073709551615.18446744073709551615.18446744073709551615", {std::nullopt, std::nullopt}},
      {"=5.1.18446744073709551615", {Point{5, 1, kMax}, Point{5, 2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comparator);
    auto req = semver::Requirement::parse(c.comparator);
    ASSERT_TRUE(req) << req.error().message;
    ASSERT_EQ(req->comparators.size(), 1u);
    EXPECT_EQ(interval(req->comparators[0]), c.want);
  }
}

// `<0.0.0` fails on its own because its range is empty. In the row with `>=1.9.9` and `<1.9.10`
// just 1.9.9 is left, which is enough.
TEST(Compatible, DecidesWhetherOneVersionMeetsAll) {
  struct Case {
    std::vector<std::string_view> reqs;
    bool want;
  };
  const Case cases[] = {
      {{}, true},
      {{"*", "*"}, true},
      {{">=1.2", "<2"}, true},
      {{"^1.2", "^2"}, false},  // [1.2.0, 2.0.0) and [2.0.0, 3.0.0) only touch
      {{"=1.2.3", ">1.2.3"}, false},
      {{"=1.2.3", ">=1.2.3"}, true},
      {{"~1.2.3", ">=1.3"}, false},
      {{"~1", ">=1.3"}, true},
      {{"^0.2.3", "0.2.9"}, true},
      {{"^0.0.3", "^0.0.4"}, false},
      {{"1.*", "<1.5"}, true},
      {{"1.2.*", ">=1.3"}, false},
      {{"<0.0.0"}, false},
      {{">=1.0.0-beta", "<1.0.0"}, false},
      {{">=1.2, <2", ">=1.9.9", "<1.9.10"}, true},
      {{">=1.2, <2", "*", ">=2"}, false},
      {{">18446744073709551615.18446744073709551615.18446744073709551615"}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (auto r : c.reqs) name += std::string(r) + " | ";
    SCOPED_TRACE(name);
    const auto reqs = parse_all(c.reqs);
    EXPECT_EQ(compatible(refs(reqs)), c.want);
  }
}

// Duplicates are judged by the comparator as written, not by its range: `^1.2` and `^1.2.0` both
// cover 1.2.0 up to 2.0.0, yet both stay.
TEST(Combine, KeepsEachComparatorOnceInOrder) {
  struct Case {
    std::vector<std::string_view> reqs;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "*"},
      {{"*", "*"}, "*"},
      {{">=1.2", "<2"}, ">=1.2, <2"},
      {{">=1.2", ">=1.2"}, ">=1.2"},
      {{">=1.2, <2", ">=1.2"}, ">=1.2, <2"},
      {{"*", "1.2", "^1.2"}, "^1.2"},               // a bare version is a caret comparator
      {{"^1.2", "^1.2.0"}, "^1.2, ^1.2.0"},          // a written 0 differs from a missing part
      {{">=1.0.0-beta", ">=1.0.0"}, ">=1.0.0-beta, >=1.0.0"},  // so does a label
  };
  for (const auto& c : cases) {
    std::string name;
    for (auto r : c.reqs) name += std::string(r) + " | ";
    SCOPED_TRACE(name);
    const auto reqs = parse_all(c.reqs);
    EXPECT_EQ(combine(refs(reqs)).to_string(), c.want);
  }
}

}  // namespace
}  // namespace qel_core::constraints
