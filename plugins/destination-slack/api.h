#pragma once
// The Slack Web API client of one delivery: form POSTs with the bot token,
// one retry after a 429, and Slack's refusals turned into texts that say
// what to fix.
//
//   api::Api slack(base_url, token);
//   auto reply = slack.call("conversations.open", {{"users", "U0123"}}, target);
//   if (!reply) return tl::unexpected(reply.error());   // the user-facing text

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "plugins/destination-slack/target.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace destination_slack::api {

using Form = std::vector<std::pair<std::string, std::string>>;

/// The public Web API.
inline constexpr std::string_view kDefaultBaseUrl = "https://slack.com/api";

/// Whether a URL may carry the token or a file: https anywhere, plain http
/// only to a loopback host. The failure says why not.
[[nodiscard]] result::Result<void> check_url(const std::string& url, std::string_view what);

/// Seconds to wait after a 429: the `retry-after` value as a whole number
/// (an optional "+", surrounding white space allowed); 1 when it is absent
/// or anything else.
std::uint64_t retry_after(const std::optional<std::string>& value);

/// `name=value&...`, each value percent-encoded.
std::string encode_form(const Form& form);

class Api {
 public:
  /// `base_url` without a trailing "/"; checked with `check_url` by the caller.
  Api(std::string base_url, std::string token);

  /// One Web API method; the whole reply when it says `ok: true`. `target`
  /// only names the conversation in refusal texts.
  [[nodiscard]] result::Result<qel_protocol::Json> call(std::string_view method, const Form& form,
                                                        const target::Target& target);

  /// POSTs a file's bytes to an upload URL Slack handed out: no token, no
  /// retry. Fails with "uploading {name} to Slack failed: ...".
  [[nodiscard]] result::Result<void> upload(const std::string& url, std::string_view name, std::string_view bytes);

 private:
  std::string base_url_;
  std::string token_;
  http::Client client_;
};

/// The text for a refusal (`ok` not true) of `method`.
std::string refusal(const qel_protocol::Json& reply, std::string_view method, const target::Target& target);

}  // namespace destination_slack::api
