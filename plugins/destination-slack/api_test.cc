/*
 * Checks the client's free functions with literal input, so no Api is built and nothing is sent.
 * Messages are compared in full: a change of wording in the client has to be made here too.
 */
#include "plugins/destination-slack/api.h"

#include <gtest/gtest.h>

namespace destination_slack::api {
namespace {

using qel_protocol::Json;

TEST(Api, RetryAfterIsWholeSecondsOrOne) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t seconds;
  };
  // "0" stays 0 rather than becoming the default, and 61 comes back whole because the limit on
  // waiting is applied in Api::call. The largest 64-bit value is kept, while one more overflows
  // and gives 1. A stray byte after the 3 spoils the whole value instead of being dropped.
  for (const auto& c : {
           Case{std::nullopt, 1}, Case{"30", 30}, Case{" 30\t", 30}, Case{"+7", 7}, Case{"0", 0}, Case{"61", 61},
           Case{"", 1}, Case{"+", 1}, Case{"-5", 1}, Case{"1.5", 1}, Case{"Wed, 21 Oct 2015 07:28:00 GMT", 1},
           Case{"18446744073709551615", 18446744073709551615ull}, Case{"18446744073709551616", 1},
           Case{"3\x7f", 1}, Case{"3\xc3\xa9", 1},
       }) {
    EXPECT_EQ(retry_after(c.value), c.seconds) << c.value.value_or("(absent)");
  }
}

TEST(Api, FormValuesArePercentEncodedInOrder) {
  // A space becomes %20, not "+", and the "&" inside the title becomes %26, so only the one
  // between the fields separates.
  EXPECT_EQ(encode_form({{"files", R"([{"id":"F1","title":"a b&c.csv"}])"}, {"channel_id", "C1"}}),
            "files=%5B%7B%22id%22%3A%22F1%22%2C%22title%22%3A%22a%20b%26c.csv%22%7D%5D&channel_id=C1");
  // An empty value keeps its name and "=".
  EXPECT_EQ(encode_form({{"initial_comment", ""}}), "initial_comment=");
}

TEST(Api, TheTokenTravelsOnlyOverHttpsOrToThisMachine) {
  EXPECT_TRUE(check_url("https://slack.com/api", "`api_url`"));
  EXPECT_TRUE(check_url("http://127.0.0.1:8080/api", "`api_url`"));
  EXPECT_TRUE(check_url("http://localhost/api", "`api_url`"));
  EXPECT_TRUE(check_url("http://[::1]:9/api", "`api_url`"));
  EXPECT_EQ(check_url("http://slack.com/api", "`api_url`").error().message,
            "`api_url` must be an https URL (plain http only to this machine), got http://slack.com");
  // Being on this machine excuses http only, not other schemes.
  EXPECT_EQ(check_url("ftp://127.0.0.1/api", "`api_url`").error().message,
            "`api_url` must be an https URL (plain http only to this machine), got ftp://127.0.0.1");
  // Without a scheme there is no origin to judge, so the text differs.
  EXPECT_EQ(check_url("slack.com/api", "`api_url`").error().message, "`api_url` isn't a valid URL");
}

TEST(Api, RefusalsSayWhatToFix) {
  const target::Target channel{target::Target::Kind::Channel, "#sales"};
  EXPECT_EQ(refusal(Json::parse(R"({"ok":false,"error":"account_inactive"})"), "m", channel),
            "Slack rejected the bot token (account_inactive); check `token` in the profile");
  // An `error` of the wrong type must not throw; the array below covers a reply that isn't an
  // object.
  EXPECT_EQ(refusal(Json::parse(R"({"ok":false,"error":7})"), "m", channel), "Slack m failed for channel #sales: unknown_error");
  EXPECT_EQ(refusal(Json::parse(R"({"ok":false,"error":"missing_scope","needed":3})"), "m", channel),
            "the bot token lacks the `?` scope that m needs; add it in the Slack app's OAuth settings and reinstall the app");
  EXPECT_EQ(refusal(Json::parse("[1]"), "m", channel), "Slack m failed for channel #sales: unknown_error");
}

}  // namespace
}  // namespace destination_slack::api
