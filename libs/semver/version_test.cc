/*
 * Checks Version against fixed tables and against the npm `semver` package. The tables pin the
 * parsed fields, the printed text and the exact error messages. The two npm tests pass their texts
 * through a temporary file to a node script, which prints a digit for each answer, and compare
 * that output with a string of digits built from this library's answers. Without the package they
 * skip, or fail under CI.
 */
#include "semver/version.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/missing_peer.h"

namespace semver {
namespace {

TEST(Version, ParsesAndPrintsCanonicalText) {
  struct Case {
    std::string_view text;
    Version want;
  };
  // 18446744073709551615 is 2^64 - 1, the highest value a part can hold; the table of malformed
  // texts has the next number, which must be refused rather than wrap to 0.
  const Case cases[] = {
      {"0.0.0", {0, 0, 0, "", ""}},
      {"1.2.3", {1, 2, 3, "", ""}},
      {"1.2.3-alpha.1", {1, 2, 3, "alpha.1", ""}},
      {"1.2.3+build.007", {1, 2, 3, "", "build.007"}},
      {"1.0.0-rc-1.x-y+exp.sha.5114f85", {1, 0, 0, "rc-1.x-y", "exp.sha.5114f85"}},
      {"1.0.0-0a.01a", {1, 0, 0, "0a.01a", ""}},  // alphanumeric ids may start with 0
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// What a message quotes depends on the mistake: a leading zero names the single identifier ("01"),
// an empty identifier the whole label ("a..b"), and leftover text both the rest and the full
// version.
TEST(Version, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "empty version"},
      {"1.2", "`1.2` needs major, minor and patch numbers"},
      {"1.2.", "expected a number at the end"},
      {"v1.2.3", "expected a number at `v1.2.3`"},
      {" 1.2.3", "expected a number at ` 1.2.3`"},
      {"01.2.3", "leading zero in `01`"},
      {"1.2.3-01", "leading zero in the pre-release identifier `01`"},
      {"1.2.3-", "empty identifier in the pre-release ``"},
      {"1.2.3-a..b", "empty identifier in the pre-release `a..b`"},
      {"1.2.3+", "empty identifier in the build metadata ``"},
      {"1.2.3-a_b", "unexpected `_b` at the end of the version `1.2.3-a_b`"},
      {"1.2.3.4", "unexpected `.4` at the end of the version `1.2.3.4`"},
      {"18446744073709551616.0.0", "`18446744073709551616` is too large for a version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.message);
  }
}

// For valid text only: the result is dereferenced unchecked.
Version v(std::string_view text) { return *Version::parse(text); }

// Numeric identifiers compare by value in build metadata too: 2 is below 10, though as plain text
// "10" would come first. The two long pre-release numbers have 20 and 21 digits, and text order
// would reverse them as well.
TEST(Version, PrecedenceIgnoresBuildButOrderDoesNot) {
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_LT(v("1.0.0"), v("1.0.0+a"));
  EXPECT_LT(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_LT(v("1.0.0+2"), v("1.0.0+10"));
  EXPECT_NE(v("1.0.0+01"), v("1.0.0+1"));  // equal only when every part is
  // Numeric identifiers past 64 bits still compare by value.
  EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
}

// Runs a script under the npm `semver` package (installed by scripts/setup)
// and returns its standard output, or nothing when the package is missing.
std::optional<std::string> run_npm_semver(const std::string& script, const std::vector<std::string>& versions) {
  // Looked up before anything is written, so a missing package leaves no file behind.
  const std::filesystem::path module = std::filesystem::path(QEL_SOURCE_DIR) / ".tools/node/node_modules/semver";
  if (!std::filesystem::exists(module)) return std::nullopt;
  // The process id keeps test processes that run at the same time from sharing a list.
  const auto list = std::filesystem::temp_directory_path() / ("semver_versions_" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, which flushes the list to disk before node opens it.
    std::ofstream out(list);
    for (const auto& s : versions) out << s << '\n';
  }
  // The shell gets the script in single quotes, so a script must not contain one. With `node -e`
  // there is no script path among the arguments: `process.argv[1]` is the module and
  // `process.argv[2]` the list.
  const std::string command = "node -e '" + script + "' '" + module.string() + "' '" + list.string() + "'";
  std::string output;
  // If the command can't start or node fails, the output is empty or cut short and is still
  // returned, so the caller's comparison fails instead of the test being skipped.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(list);
  return output;
}

// Every pair of a table of versions, compared by us and by the npm package:
// `compare` is SemVer precedence, `compareBuild` adds build metadata.
TEST(Version, OrderAgreesWithNpmSemver) {
  const std::vector<std::string> versions = {
      "0.0.0",          "0.0.1",         "0.1.0",          "1.0.0-alpha",     "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",   "1.0.0-beta.11",   "1.0.0-rc.1",
      "1.0.0",          "1.0.0+build",   "1.0.0+build.2",  "1.0.0+build.11",  "1.0.0+2",
      "1.0.0+10",       "1.0.0-rc.1+b",  "1.0.0-1",        "1.0.0-2",         "1.0.0-10",
      "1.0.0-a",        "1.0.0-A",       "1.0.0-a-b",      "1.0.0--",         "1.0.0-0.0.0",
      "1.0.0-0.0",      "1.0.0-x.7.z.92", "1.2.3",         "1.10.0",          "2.0.0",
      "10.0.0",         "9007199254740990.0.0",
  };
  // Adding 1 turns the results -1, 0 and 1 into the digits 0, 1 and 2, so a line holds one digit
  // per pair. `filter(Boolean)` drops the empty string after the last line break.
  const std::string script = R"js(
const semver = require(process.argv[1]);
const vs = require("fs").readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
for (const f of [semver.compare, semver.compareBuild])
  for (const a of vs) console.log(vs.map(b => f(a, b) + 1).join(""));
)js";
  auto output = run_npm_semver(script, versions);
  if (!output) QEL_PEER_MISSING("the npm semver package is missing: run scripts/setup");

  std::vector<Version> ours;
  for (const auto& s : versions) ours.push_back(v(s));
  std::string want;
  // Must use the same digits as the script: 0 for below, 1 for equal, 2 for above.
  const auto digit = [](std::strong_ordering o) { return o < 0 ? '0' : o == 0 ? '1' : '2'; };
  // Rows and columns follow the script's order: `a` picks the line and `b` the digit, with the
  // whole precedence table before the one that counts build metadata. For 1.0.0 against
  // 1.0.0+build the first table has 1 and the second 0.
  for (const auto& a : ours) {
    for (const auto& b : ours) want += digit(compare_precedence(a, b));
    want += '\n';
  }
  for (const auto& a : ours) {
    for (const auto& b : ours) want += digit(a <=> b);
    want += '\n';
  }
  EXPECT_EQ(*output, want);
}

// Which texts are versions at all, against the npm package's strict reader.
TEST(Version, ValidityAgreesWithNpmSemver) {
  // A text here must be neither empty nor contain a line break: the script would drop or split it,
  // and the digits after it would no longer line up.
  const std::vector<std::string> texts = {
      "1.2.3", "1.2", "1", "01.2.3", "1.02.3", "1.2.03", "1.2.3-01", "1.2.3-0", "1.2.3-0a", "1.2.3-a.",
      "1.2.3-.a", "1.2.3+", "1.2.3+01", "1.2.3-a+b+c", "1.2.3-a_b", "1.2.3-ä", "1.2.3.4", "a.b.c", "1.2.3-",
      "1.2.3-+b", "1.2.3-a-", "1.2.3--a",
  };
  const std::string script = R"js(
const semver = require(process.argv[1]);
const vs = require("fs").readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
console.log(vs.map(t => semver.valid(t) === null ? "0" : "1").join(""));
)js";
  auto output = run_npm_semver(script, texts);
  if (!output) QEL_PEER_MISSING("the npm semver package is missing: run scripts/setup");
  std::string want;
  for (const auto& t : texts) want += Version::parse(t) ? '1' : '0';
  // `console.log` ends its line with a break, which `want` lacks.
  EXPECT_EQ(*output, want + "\n");
}

}  // namespace
}  // namespace semver
