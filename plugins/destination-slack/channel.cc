/*
 * Turns a delivery's target into a Slack conversation ID. A user is looked up with one
 * conversations.open call, a channel name by paging through conversations.list, and any other
 * target text is returned unchanged without a request. When a call fails, its error text is passed
 * on and the lookup ends.
 */
#include "plugins/destination-slack/channel.h"

#include <set>

namespace destination_slack::channel {
namespace {

using qel_protocol::Json;

// The ID of the first entry named `name` on a page, when that entry has
// one; the rest of the page isn't looked at either way.
std::optional<std::string> find_on_page(const Json& page, std::string_view name) {
  const auto channels = page.find("channels");
  if (channels == page.end() || !channels->is_array()) return std::nullopt;
  for (const auto& entry : *channels) {
    if (!entry.is_object()) continue;
    const auto found = entry.find("name");
    // The match is exact, case included; entries with a missing or non-string name are passed
    // over.
    if (found == entry.end() || !found->is_string() || found->get_ref<const std::string&>() != name) continue;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// A missing, non-string or empty cursor means there are no more pages.
std::optional<std::string> next_cursor(const Json& page) {
  const auto meta = page.find("response_metadata");
  if (meta == page.end() || !meta->is_object()) return std::nullopt;
  const auto cursor = meta->find("next_cursor");
  if (cursor == meta->end() || !cursor->is_string() || cursor->get_ref<const std::string&>().empty()) return std::nullopt;
  return cursor->get<std::string>();
}

result::Result<std::string> by_name(api::Api& slack, const target::Target& target) {
  // Drops the leading character, so "#sales" is compared as "sales". substr(1) throws on an empty
  // text, so callers must have checked is_channel_name first, as resolve does.
  const std::string_view name = std::string_view(target.text).substr(1);
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (int page_number = 1;; ++page_number) {
    api::Form form{{"types", "public_channel,private_channel"}, {"exclude_archived", "true"}, {"limit", "1000"}};
    // The first request carries no cursor; later ones carry the one from the page before.
    if (cursor) form.emplace_back("cursor", *cursor);
    auto page = slack.call("conversations.list", form, target);
    if (!page) return tl::unexpected(page.error());
    // The page is searched before its cursor is looked at, so a match wins even if the cursor is a
    // repeat or the page is the last one allowed.
    if (auto id = find_on_page(*page, name)) return *id;
    cursor = next_cursor(*page);
    if (!cursor) {
      return result::fail(
          "no Slack channel named {} is visible to the bot; check the name, invite the bot to a private channel, or "
          "use the channel ID",
          target.text);
    }
    // A server that hands out a cursor it gave before would page forever.
    if (!seen.insert(*cursor).second) {
      return result::fail(
          "Slack's conversations.list repeated a page cursor while looking for {}; use the channel ID instead",
          target.text);
    }
    // Tested after the search, so exactly kMaxPages pages are read before giving up. This bounds
    // the loop even when each cursor is new.
    if (page_number == kMaxPages) {
      return result::fail("no Slack channel named {} in the first {} pages of conversations.list; use the channel ID",
                          target.text, kMaxPages);
    }
  }
}

}  // namespace

result::Result<std::string> resolve(api::Api& slack, const target::Target& target) {
  if (target.is_user()) {
    auto reply = slack.call("conversations.open", {{"users", target.text}}, target);
    if (!reply) return tl::unexpected(reply.error());
    const auto channel = reply->find("channel");
    if (channel != reply->end() && channel->is_object()) {
      const auto id = channel->find("id");
      if (id != channel->end() && id->is_string()) return id->get<std::string>();
    }
    // Reached when the reply said `ok` but held no string ID, so the caller never gets an empty
    // one in its place.
    return result::fail("Slack's conversations.open reply had no channel ID");
  }
  if (target.is_channel_name()) return by_name(slack, target);
  // Taken as an ID as it stands; a wrong one shows up only in a later call that uses it.
  return target.text;
}

}  // namespace destination_slack::channel
