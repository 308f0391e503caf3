/*
 * Sends requests to Slack's Web API and turns each outcome into a result or one user-facing
 * sentence. Api::call posts an encoded form with the bearer token and checks the answer in layers:
 * transport, rate limit, HTTP status, JSON, then the `ok` field, with refusal wording the last.
 * Api::upload posts raw bytes and goes by the HTTP status alone. Both use the same http::Client,
 * so the constructor's time limit covers both.
 */
#include "plugins/destination-slack/api.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "http/status.h"
#include "http/url.h"
#include "qel-protocol/util.h"

namespace destination_slack::api {
namespace {

using qel_protocol::Json;

// Each request, an upload included, must be done within this.
constexpr std::chrono::seconds kRequestLimit{300};
// A conversations.list page of 1000 channels runs to about a megabyte.
constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
// Longer waits than this are reported rather than slept through.
constexpr std::uint64_t kMaxWaitS = 60;

// A URL that doesn't parse gives false, so plain http stays disallowed for it.
bool is_loopback_http(const std::string& url) {
  const auto origin = http::origin_of(url);
  return origin && origin->scheme == "http" && http::is_loopback_host(origin->host);
}

}  // namespace

result::Result<void> check_url(const std::string& url, std::string_view what) {
  const auto origin = http::origin_of(url);
  if (!origin) return result::fail("{} isn't a valid URL", what);
  if (origin->scheme == "https" || is_loopback_http(url)) return {};
  // Only the scheme and host are quoted, which keeps the path and query of an upload URL out of
  // the message.
  return result::fail("{} must be an https URL (plain http only to this machine), got {}://{}", what, origin->scheme,
                      origin->host);
}

std::uint64_t retry_after(const std::optional<std::string>& value) {
  return value ? http::parse_retry_after(*value).value_or(1) : 1;
}

std::string encode_form(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    // Names are encoded as well as values, so a "&" or "=" inside either can't be taken for a
    // separator.
    out += qel_protocol::util::percent_encode(name, false) + "=" + qel_protocol::util::percent_encode(value, false);
  }
  return out;
}

Api::Api(std::string base_url, std::string token)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      client_(http::Settings{.total_timeout = kRequestLimit}) {}

result::Result<Json> Api::call(std::string_view method, const Form& form, const target::Target& target) {
  const std::string body = encode_form(form);
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", base_url_, method);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Bearer " + token_}};
  request.body = body;
  request.allow_http = is_loopback_http(request.url);
  request.max_reply_bytes = kMaxReplyBytes;
  // Belongs to one call, so each API method gets its own retry. The request isn't changed between
  // the two tries.
  bool retry_left = true;
  while (true) {
    auto response = client_.send(request);
    if (!response) return result::fail("can't reach Slack ({}): {}", method, response.error().message);
    if (response->status == 429) {
      const auto wait = retry_after(response->header("retry-after"));
      // A wait of 60 is slept through and the request sent again; 61, or a second 429 after any
      // wait, fails at once and names the seconds.
      if (retry_left && wait <= kMaxWaitS) {
        // `method` is a string_view and may lack a terminating null, hence the explicit length.
        std::fprintf(stderr, "Slack rate-limited %.*s; retrying in %llus\n", static_cast<int>(method.size()),
                     method.data(), static_cast<unsigned long long>(wait));
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::seconds(wait));
        retry_left = false;
        continue;
      }
      return result::fail("Slack is rate-limiting {} (retry after {}s); try again later", method, wait);
    }
    // 429 is outside this range too, so it has to be handled before this check.
    if (response->status < 200 || response->status > 299) {
      return result::fail("Slack {} returned HTTP {}", method, response->status);
    }
    // Without exceptions: any reply the library can't hold, a number out of
    // range included, comes back discarded.
    const Json reply = Json::parse(response->body, nullptr, false);
    if (reply.is_discarded()) return result::fail("Slack {} returned something that isn't JSON", method);
    // value() throws on anything but an object, so is_object comes first. The comparison is with
    // JSON true itself: an `ok` of 1 or "true", or no `ok`, is a refusal even under HTTP 200.
    if (reply.is_object() && reply.value("ok", Json()) == Json(true)) return reply;
    return result::fail(refusal(reply, method, target));
  }
}

result::Result<void> Api::upload(const std::string& url, std::string_view name, std::string_view bytes) {
  // The upload URL carries the file: the same rule as the token's.
  if (auto allowed = check_url(url, "the upload URL"); !allowed) {
    return result::fail("uploading {} to Slack failed: {}", name, allowed.error().message);
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body = bytes;
  request.allow_http = is_loopback_http(url);
  auto response = client_.send(request);
  if (!response) return result::fail("uploading {} to Slack failed: {}", name, response.error().message);
  if (response->status < 200 || response->status > 299) {
    return result::fail("uploading {} to Slack failed: HTTP {}", name, response->status);
  }
  return {};
}

// Accepts any JSON value, because call also passes replies that aren't objects. Those, and an
// `error` that is missing or isn't a string, are reported as unknown_error.
std::string refusal(const Json& reply, std::string_view method, const target::Target& target) {
  const Json* error = reply.is_object() && reply.contains("error") ? &reply["error"] : nullptr;
  const std::string code = error && error->is_string() ? error->get<std::string>() : "unknown_error";
  if (code == "not_authed" || code == "invalid_auth" || code == "token_revoked" || code == "token_expired" ||
      code == "account_inactive") {
    return fmt::format("Slack rejected the bot token ({}); check `token` in the profile", code);
  }
  if (code == "is_archived") return fmt::format("{} is archived", target.description());
  if (code == "channel_not_found") {
    return fmt::format("Slack can't find {}, or the bot can't see it", target.description());
  }
  if (code == "user_not_found" || code == "users_not_found") {
    return fmt::format("Slack can't find {}", target.description());
  }
  if (code == "not_in_channel") {
    return fmt::format("the bot isn't a member of {}; invite it there (/invite @your-bot) first", target.description());
  }
  if (code == "missing_scope") {
    // A code other than unknown_error was read from an object, so looking up `needed` is valid
    // here. The contains test must stay: operator[] on a const Json needs the key to exist.
    const Json* needed = reply.contains("needed") ? &reply["needed"] : nullptr;
    return fmt::format(
        "the bot token lacks the `{}` scope that {} needs; add it in the Slack app's OAuth settings and reinstall the "
        "app",
        needed && needed->is_string() ? needed->get<std::string>() : "?", method);
  }
  // Codes without advice of their own are shown as Slack sent them.
  return fmt::format("Slack {} failed for {}: {}", method, target.description(), code);
}

}  // namespace destination_slack::api
