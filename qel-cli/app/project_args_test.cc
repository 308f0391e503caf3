/*
 * Checks the option helpers directly, without starting the program: how variables are split and
 * merged, which time zone wins, and what counts as valid UTF-8.
 */
#include "qel-cli/app/project_args.h"

#include <gtest/gtest.h>

namespace qel_cli::app {
namespace {

TEST(ParseVar, NameBeforeTheFirstEqualsSignTrimmedValueUntouched) {
  const struct {
    std::string_view text, name, value;
  } cases[] = {
      {"region=north", "region", "north"},
      {" region =north", "region", "north"},
      {"region= north ", "region", " north "},
      {"region=", "region", ""},
      {"url=a=b", "url", "a=b"},
  };
  for (const auto& c : cases) {
    const auto pair = parse_var(c.text);
    ASSERT_TRUE(pair) << c.text;
    EXPECT_EQ(pair->first, c.name);
    EXPECT_EQ(pair->second, c.value);
  }
  // No "=" at all, an empty name, a name of spaces only, and empty text all fail with the same
  // message, which quotes the input untrimmed.
  for (const std::string_view bad : {"region", "=north", "  =north", ""}) {
    const auto pair = parse_var(bad);
    ASSERT_FALSE(pair) << bad;
    EXPECT_EQ(pair.error().message, fmt::format("expected NAME=VALUE, got `{}`", bad));
  }
}

// "region" appears twice with "b" between, so the test shows that the later value wins even when
// the two aren't adjacent.
TEST(ProjectArgs, LoadOptionsOrderVarsByNameAndKeepTheLastOfAName) {
  ProjectArgs args;
  args.vars = {{"region", "north"}, {"b", "1"}, {"region", "south"}, {"a", "2"}};
  args.target = "prod";
  args.profiles_dir = "p";
  const auto options = args.load_options();
  EXPECT_EQ(options.vars,
            (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}, {"region", "south"}}));
  EXPECT_EQ(options.target, "prod");
  EXPECT_EQ(options.profiles_dir, std::filesystem::path("p"));
  EXPECT_EQ(ProjectArgs{}.project_dir, ".");
}

TEST(ProjectArgs, RunTimezone) {
  ProjectArgs args;
  EXPECT_EQ(args.run_timezone(nullptr), std::nullopt);
  EXPECT_EQ(args.run_timezone(""), std::nullopt);
  // Neither byte can occur in UTF-8, so the variable is ignored as if it weren't set.
  EXPECT_EQ(args.run_timezone("\xff\xfe"), std::nullopt);
  EXPECT_EQ(args.run_timezone("Asia/Tokyo"), "Asia/Tokyo");
  args.timezone = "";
  EXPECT_EQ(args.run_timezone("Asia/Tokyo"), "");  // the option wins, even empty
  args.timezone = "UTC";
  EXPECT_EQ(args.run_timezone("Asia/Tokyo"), "UTC");
}

TEST(Utf8, Validity) {
  // Covers empty text and characters of one, two, three and four bytes.
  for (const std::string_view good : {"", "abc", "é", "€", "𝄞", "→"})
    EXPECT_TRUE(valid_utf8(good)) << good;
  // In order: a byte UTF-8 never uses, a two-byte and a three-byte sequence cut short, an overlong
  // form, a surrogate, and a code point above U+10FFFF.
  for (const std::string_view bad :
       {"\xff", "\xc3", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
}

}  // namespace
}  // namespace qel_cli::app
