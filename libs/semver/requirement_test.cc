/*
 * Takes Requirement through its public calls with tables of texts: reading, printing, reading
 * again, refusing and matching. A row's text goes to `parse`, and the result is checked with
 * ASSERT before it is dereferenced, so a row that fails to read ends its test there and the rows
 * after it don't run. SCOPED_TRACE adds the row to the failure message. Matching also needs a
 * version, which `Version::parse` reads from the same row.
 */
#include "semver/requirement.h"

#include <gtest/gtest.h>

namespace semver {
namespace {

// Printing may change the spelling but not the value: the printed text is read once more and must
// equal the first result. So "=1.2.*", which prints as "1.2.*", has to read to the same comparator
// as "1.2.*" does.
TEST(Requirement, ReadsAndPrintsCanonicalText) {
  struct Case {
    std::string_view text;
    std::string_view printed;
  };
  const Case cases[] = {
      {"*", "*"},
      {" x ", "*"},
      {"X", "*"},
      {"1.2", "^1.2"},
      {"1", "^1"},
      {"^0.2.3", "^0.2.3"},
      {">=1.2, <2", ">=1.2, <2"},
      {">= 1.2 ,<2", ">=1.2, <2"},
      {"=1.2.3", "=1.2.3"},
      {"~1.2.3-beta.2", "~1.2.3-beta.2"},
      {">1.0.0-rc.1", ">1.0.0-rc.1"},
      {"<=3", "<=3"},
      {"1.*", "1.*"},
      {"1.x", "1.*"},
      {"1.2.X", "1.2.*"},
      {"=1.2.*", "1.2.*"},
      {"1.*.*", "1.*"},
      {">=1.*", ">=1"},  // other operators read a wildcard as a missing part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto req = Requirement::parse(c.text);
    ASSERT_TRUE(req) << req.error().message;
    EXPECT_EQ(req->to_string(), c.printed);
    auto again = Requirement::parse(req->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *req);
  }
}

// Equality compares what was written, not the range it stands for: "^1" and "^1.0" both run from
// 1.0.0 up to 2.0.0, yet they differ because one has no minor and the other has minor 0.
TEST(Requirement, KeepsWhatWasWritten) {
  auto bare = Requirement::parse("1.2");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->comparators.size(), 1u);
  // The braces fill the fields in declaration order, so reordering Comparator changes what this
  // line means. The outer parentheses keep the macro from splitting its arguments at the inner
  // commas.
  EXPECT_EQ(bare->comparators[0], (Comparator{Op::Caret, 1, 2, std::nullopt, ""}));
  auto zero = Requirement::parse("1.0");
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->comparators[0], bare->comparators[0]);
  EXPECT_NE(*Requirement::parse("1.0"), *Requirement::parse("1"));  // a written 0 is not a missing part
}

// Messages are compared whole, so their wording and the quoted fragment are fixed here. The
// fragment shows where reading stopped: in ">=1 <2" the first comparator ends after "1" and " <2"
// is left with its blank, while in "~>1.2" the "~" is taken as the operator and a number is then
// missing at ">1.2".
TEST(Requirement, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "empty version requirement"},
      {"  ", "empty version requirement"},
      {">=1,", "empty comparator in `>=1,`"},
      {">=1,,<2", "empty comparator in `>=1,,<2`"},
      {">=1 <2", "unexpected ` <2` in `>=1 <2`"},
      {"abc", "expected a number at `abc`"},
      {">=", "expected a number at the end"},
      {"01.2", "leading zero in `01`"},
      {"*, >=1", "a wildcard major version stands only alone, as `*`"},
      {">=*", "a wildcard major version stands only alone, as `*`"},
      {"1.*.3", "a number can't follow a wildcard in `1.*.3`"},
      {"1.2-beta", "a pre-release label needs major, minor and patch numbers in `1.2-beta`"},
      {"1.2.3+b", "build metadata has no place in a version requirement (`1.2.3+b`)"},
      {"1.2.3-", "empty identifier in the pre-release ``"},
      {"v1", "expected a number at `v1`"},
      {"~>1.2", "expected a number at `>1.2`"},
      {"true", "expected a number at `true`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto req = Requirement::parse(c.text);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message, c.message);
  }
}

TEST(Requirement, Matches) {
  struct Case {
    std::string_view req;
    std::string_view version;
    bool want;
  };
  // A partial version stands for its whole range: ">1.2" starts at 1.3.0, and "<=1.2" still takes
  // in 1.2.9. A caret stops where the leftmost non-zero part would change, so "^0.2.3" ends before
  // 0.3.0 and "^0.0.3" before 0.0.4. A pre-release must pass two checks: 1.2.4-rc.1 ranks above
  // 1.2.3-beta, but ">=1.2.3-beta" refuses it because the label belongs to 1.2.3.
  const Case cases[] = {
      {"*", "0.0.0", true},
      {"*", "1.0.0-rc.1", false},  // no comparator names a pre-release
      {"^1.2", "1.2.0", true},
      {"^1.2", "1.9.9", true},
      {"^1.2", "2.0.0", false},
      {"^1.2", "1.1.9", false},
      {"^1.2.3", "2.0.0-alpha", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.0", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"=1.2", "1.2.7", true},
      {"=1.2", "1.3.0", false},
      {"=1.2.3", "1.2.3+build", true},  // build metadata plays no part
      {"1.2.*", "1.2.0", true},
      {"1.2.*", "1.3.0", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1.2.3", "1.2.4", true},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2.3", "1.2.3", true},
      {"<=1.2.3", "1.2.4", false},
      {">=1.2, <2", "1.5.0", true},
      {">=1.2, <2", "2.0.0", false},
      {"<0.0.0", "0.0.0", false},
      // A pre-release is admitted only through a comparator naming its own
      // major.minor.patch with a pre-release label, and then by precedence.
      {">=1.2.3-beta", "1.2.3-rc.1", true},
      {">=1.2.3-beta", "1.2.3-alpha", false},
      {">=1.2.3-beta", "1.2.3", true},
      {">=1.2.3-beta", "1.2.4-rc.1", false},
      {">=1.2.3-beta", "2.0.0", true},
      {">1.0.0-rc.1", "1.0.0-rc.2", true},
      {">1.0.0-rc.1", "1.0.0-rc.1", false},
      {"=1.0.0-rc.1", "1.0.0-rc.1", true},
      {"=1.0.0-rc.1", "1.0.0", false},
      {"<1.0.0-rc.1", "1.0.0-beta", true},
      {"^2.0.0-beta.1", "2.0.0-beta.2", true},
      {"^2.0.0-beta.1", "2.1.0", true},
      {"^2.0.0-beta.1", "3.0.0-alpha", false},
      {">=1.0.0-alpha, <1.1", "1.0.0-beta", true},
      {"~1.2.3-alpha", "1.2.3-beta", true},
      // Ends past the highest version that can be written do not wrap round.
      {"^18446744073709551615", "18446744073709551615.5.0", true},
      {">18446744073709551615", "18446744073709551615.0.0", false},
      {"<=18446744073709551615.18446744073709551615", "18446744073709551615.18446744073709551615.9", true},
  };
  for (const auto& c : cases) {
    // string_view has no `+` with a string literal here, hence the copies into std::string.
    SCOPED_TRACE(std::string(c.req) + " / " + std::string(c.version));
    auto req = Requirement::parse(c.req);
    ASSERT_TRUE(req) << req.error().message;
    // Checked apart from the requirement, so a mistyped version in the table is reported as such
    // and not as a wrong match.
    auto v = Version::parse(c.version);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(req->matches(*v), c.want);
  }
}

}  // namespace
}  // namespace semver
