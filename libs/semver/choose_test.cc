/*
 * Checks which candidate wins when stable versions, pre-releases and equal versions compete for a
 * requirement. A table of offers goes through `best`, which answers with a position; a separate
 * test calls `prefer_stable` on a struct to check that the answer is the caller's own element.
 */
#include "semver/choose.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace semver {
namespace {

std::vector<Version> versions(std::initializer_list<std::string_view> texts) {
  std::vector<Version> out;
  // Each text must parse, since the result is dereferenced without a check.
  for (auto t : texts) out.push_back(*Version::parse(t));
  return out;
}

TEST(Best, PrefersStableThenHighestMatchingPreRelease) {
  struct Case {
    std::string_view name;
    std::vector<Version> offered;
    std::string_view req;
    std::optional<std::size_t> want;
  };
  // `want` is a position in `offered`, so the order of each list matters: with 1.2.0 at positions
  // 0 and 2, the later one wins and the answer is 2.
  const Case cases[] = {
      {"highest stable match", versions({"1.0.0", "1.2.0", "2.0.0-beta.1"}), "^1.0", 1},
      {"pre-release when no stable match", versions({"1.0.0", "1.2.0", "2.0.0-beta.1"}), "^2.0", 2},
      {"nothing", versions({"1.0.0", "1.2.0", "2.0.0-beta.1"}), "^3.0", std::nullopt},
      {"highest pre-release", versions({"2.0.0-beta.2", "2.0.0-beta.1"}), "^2.0", 0},
      {"across releases", versions({"1.0.0-rc.1", "1.1.0-beta.2"}), "^1.0", 1},
      {"pre-release of another line", versions({"2.0.0-alpha"}), "^1.0", std::nullopt},
      {"later of equal versions", versions({"1.2.0", "1.0.0", "1.2.0"}), "^1", 2},
      {"build metadata tells equal precedence apart", versions({"1.2.0+b", "1.2.0+a"}), "^1", 0},
      {"stable beats a higher pre-release", versions({"1.0.0", "1.1.0-rc.1"}), "*", 0},
      {"a named pre-release matches directly", versions({"1.0.0-rc.2", "1.0.0-rc.1", "0.9.0"}), ">=1.0.0-rc.1",
       0},
      {"empty offer", {}, "*", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(best(c.offered, *Requirement::parse(c.req)), c.want);
  }
}

TEST(PreferStable, ReturnsTheCandidateItself) {
  struct Build {
    std::string name;
    Version version;
  };
  const std::vector<Build> builds = {{"old", *Version::parse("1.0.0")}, {"new", *Version::parse("1.4.0")}};
  const Build* pick =
      prefer_stable(std::span(builds), [](const Build& b) -> const Version& { return b.version; },
                    *Requirement::parse("^1"));
  // A fatal check, so the test stops here rather than read `name` through a null pointer.
  ASSERT_NE(pick, nullptr);
  EXPECT_EQ(pick->name, "new");
}

}  // namespace
}  // namespace semver
