/*
 * Delivers a set of files to Slack in one message. A delivery first settles its target and token,
 * then resolves the channel ID, uploads the files one by one while collecting their records, and
 * shares them all with a single completion call. Each step returns early on failure, and the error
 * travels up to deliver_files, which removes the token from its text. The secrets object is owned
 * there and filled further down, so it outlives any early return.
 */
#include "plugins/destination-slack/slack.h"

#include <optional>

#include <fmt/format.h>

#include "http/secrets.h"
#include "plugins/destination-slack/api.h"
#include "plugins/destination-slack/channel.h"
#include "plugins/destination-slack/target.h"
#include "qel-protocol/util.h"

namespace destination_slack {
namespace {

using qel_protocol::Json;
namespace msg = qel_protocol::msg;
namespace options = qel_protocol::options;
namespace plugin = qel_protocol::plugin;

// Uploads one file and returns its record for the completion call.
result::Result<Json> upload(api::Api& slack, const msg::DeliveryFile& file, const target::Target& target) {
  // The whole file is held in memory, since its size must be declared before Slack hands out an
  // upload URL. Reading first also means an unreadable file costs no API call.
  auto bytes = qel_protocol::util::read_file(file.local_path);
  if (!bytes) return tl::unexpected(bytes.error());
  const auto name = qel_protocol::util::file_name(file.local_path);
  auto reply = slack.call("files.getUploadURLExternal", {{"filename", name}, {"length", std::to_string(bytes->size())}},
                          target);
  if (!reply) return tl::unexpected(reply.error());
  const auto url = reply->find("upload_url");
  const auto id = reply->find("file_id");
  // Both fields are checked for presence before their type, because the end iterator must not be
  // dereferenced.
  if (url == reply->end() || !url->is_string() || id == reply->end() || !id->is_string()) {
    return result::fail("Slack's upload reply had no `upload_url`/`file_id`");
  }
  if (auto sent = slack.upload(url->get<std::string>(), name, *bytes); !sent) return tl::unexpected(sent.error());
  Json record = Json::object();
  record["id"] = *id;
  record["title"] = name;
  return record;
}

// Builds the text reported for a finished delivery. Entries without a string permalink are
// skipped, so a sparse reply shortens the text but never fails a delivery that has already
// happened.
std::string location(const Json& completed, const target::Target& target, const std::string& channel_id) {
  std::string permalinks;
  if (const auto files = completed.find("files"); files != completed.end() && files->is_array()) {
    for (const auto& f : *files) {
      const auto link = f.is_object() ? f.find("permalink") : f.end();
      if (f.is_object() && link != f.end() && link->is_string()) {
        if (!permalinks.empty()) permalinks += ", ";
        permalinks += link->get<std::string>();
      }
    }
  }
  const std::string where = target.is_user()           ? fmt::format("DM with {}", target.text)
                            : target.is_channel_name() ? fmt::format("{} ({})", target.text, channel_id)
                                                       : channel_id;
  return permalinks.empty() ? fmt::format("slack {}", where) : fmt::format("slack {}: {}", where, permalinks);
}

result::Result<std::string> send_all(const plugin::Delivery& delivery, http::Secrets& secrets) {
  auto target = target::from(delivery.options, delivery.connection);
  if (!target) return tl::unexpected(target.error());
  // Kept optional so that an empty message, which is still sent as `initial_comment`, differs from
  // none, which leaves the field out.
  std::optional<std::string> message;
  if (const auto it = delivery.options.find("message"); it != delivery.options.end() && it->is_string()) {
    message = it->get<std::string>();
  }
  auto token = plugin::conn_required(delivery.connection, "token");
  if (!token) return tl::unexpected(token.error());
  // Must come before the first request, as any later error text might repeat the token.
  secrets.add(*token);

  std::string base = plugin::conn_str(delivery.connection, "api_url").value_or(std::string(api::kDefaultBaseUrl));
  while (base.ends_with('/')) base.pop_back();
  // The token goes only where it is safe from onlookers.
  if (auto allowed = api::check_url(base, "`api_url`"); !allowed) return tl::unexpected(allowed.error());
  api::Api slack(base, *token);

  // Resolving before the uploads means an unknown channel or user stops the delivery before any
  // file content leaves.
  auto channel_id = channel::resolve(slack, *target);
  if (!channel_id) return tl::unexpected(channel_id.error());
  Json records = Json::array();
  for (const auto& file : delivery.files) {
    // The first failure ends the delivery. If the second of two files fails, the first is already
    // uploaded but is not shared, because the completion call is never reached.
    auto record = upload(slack, file, *target);
    if (!record) return tl::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  api::Form form{{"files", qel_protocol::compact(records)}, {"channel_id", *channel_id}};
  if (message) form.emplace_back("initial_comment", *message);
  auto completed = slack.call("files.completeUploadExternal", form, *target);
  if (!completed) return tl::unexpected(completed.error());
  return location(*completed, *target, *channel_id);
}

}  // namespace

plugin::PluginMeta meta() { return {"slack", "0.0.1-alpha-6", {"multi_file"}}; }

std::vector<msg::ConnectionField> Slack::connection_fields() {
  std::vector<msg::ConnectionField> fields{msg::ConnectionField("token", "bot token (xoxb-...)"),
                                           msg::ConnectionField("channel", "default channel ID (C0123) or #name")};
  // Index 0 is the token, so the order of the list above matters here.
  fields[0].required = true;
  fields[0].secret = true;
  return fields;
}

std::vector<options::OptionField> Slack::options() {
  using options::OptionField;
  using options::OptionType;
  return {OptionField("channel", OptionType::String, "a channel ID (C0123) or #name"),
          OptionField("user", OptionType::String, "a user ID (U0123), for a direct message"),
          OptionField("message", OptionType::String, "the text posted with the files")};
}

// Checks the options alone. A missing target isn't reported, since the profile may supply the
// channel.
std::vector<std::string> Slack::validate(const Json& options) { return target::validate(options); }

result::Result<std::string> Slack::deliver_files(const plugin::Delivery& delivery) {
  http::Secrets secrets;
  auto done = send_all(delivery, secrets);
  // Whatever a server or libcurl put into a failure, the token never shows.
  if (!done) return result::fail(secrets.scrub(done.error().message));
  return done;
}

}  // namespace destination_slack
