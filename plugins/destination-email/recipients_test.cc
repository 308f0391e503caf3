/*
 * Pins the exact mailboxes and error texts that the readers give for literal values. Successes and
 * failures of the list reader are flattened into plain strings, so one equality check covers both;
 * the single-mailbox and option readers are called directly.
 */
#include "plugins/destination-email/recipients.h"

#include <gtest/gtest.h>

namespace destination_email::recipients {
namespace {

using qel_protocol::Json;

// A failure becomes one "error: " entry; a mailbox with a name becomes "name|address", one without
// a name just the address.
std::vector<std::string> addresses_of(const Json& value) {
  auto boxes = addresses(value, "to");
  if (!boxes) return {"error: " + boxes.error().message};
  std::vector<std::string> out;
  for (const auto& b : *boxes) out.push_back(b.name.empty() ? b.address : b.name + "|" + b.address);
  return out;
}

TEST(Recipients, SplitsTextsAtCommasAndListsByEntry) {
  using V = std::vector<std::string>;
  EXPECT_EQ(addresses_of("a@x.org, , Jane <j@x.org>"), (V{"a@x.org", "Jane|j@x.org"}));
  EXPECT_EQ(addresses_of(Json::array({"a@x.org", " Jane <j@x.org> "})), (V{"a@x.org", "Jane|j@x.org"}));
  EXPECT_EQ(addresses_of(""), V{});
  EXPECT_EQ(addresses_of(Json::array({"", "  "})), V{});
  // A comma splits a text even inside a quoted name.
  EXPECT_EQ(addresses_of("\"Doe, Jane\" <j@x.org>"), V{"error: `to`: `\"Doe` isn't a valid email address (unclosed quote)"});
  // List entries aren't split, so the comma reaches the mailbox parser and fails there.
  EXPECT_EQ(addresses_of(Json::array({"a@x.org, b@x.org"})),
            V{"error: `to`: `a@x.org, b@x.org` isn't a valid email address (unexpected `,`)"});
  // One entry of a wrong type fails the whole value; the good address before it isn't returned.
  EXPECT_EQ(addresses_of(Json::array({"a@x.org", Json::array({1})})), V{"error: `to` entries must be strings, got [1]"});
  EXPECT_EQ(addresses_of(nullptr), V{"error: `to` must be an address or a list, got null"});
  EXPECT_EQ(addresses_of({{"a", 1}}), V{"error: `to` must be an address or a list, got {\"a\":1}"});
}

TEST(Recipients, ParseMailboxShowsTheTextItGot) {
  // Called directly, the outer blanks stay in the message; `addresses` would have trimmed them
  // first.
  const auto box = parse_mailbox(" nobody ", "from");
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().message, "`from`: ` nobody ` isn't a valid email address (missing `@`)");
}

TEST(Recipients, OptionStrKeepsTextsAsWritten) {
  const Json options = {{"subject", "  spaced  "}, {"body", ""}, {"none", nullptr}};
  EXPECT_EQ(option_str(options, "subject"), "  spaced  ");
  EXPECT_EQ(option_str(options, "body"), "");
  // The key is found but null isn't a string, so it reads like an absent option.
  EXPECT_EQ(option_str(options, "none"), std::nullopt);
  EXPECT_EQ(option_str(options, "absent"), std::nullopt);
}

}  // namespace
}  // namespace destination_email::recipients
