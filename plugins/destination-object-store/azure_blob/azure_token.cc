/*
 * Fetches an OAuth bearer token for Azure Storage, either from an identity the environment
 * supplies or from the Azure CLI. managed_identity_token builds one of three HTTP requests, chosen
 * by which environment variables are set, and hands it to token_from, which sends it and pulls the
 * token out of the JSON answer. The first source that applies is final: if its request fails, the
 * error is returned and no later source is tried. azure_cli_token goes through a child process
 * instead of HTTP. Nothing is kept between calls, so each call fetches again.
 */
#include "plugins/destination-object-store/azure_blob/azure_token.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/status.h"
#include "http/url.h"
#include "plugins/destination-object-store/machine.h"
#include "plugins/destination-object-store/program_output.h"
#include "plugins/destination-object-store/upload.h"
#include "qel-protocol/util.h"

namespace qel_destination_object_store::azure_blob {

namespace {

using nlohmann::json;
using qel_protocol::util::percent_encode;

constexpr std::string_view kResource = "https://storage.azure.com/";

/// Sends `request`, allowing plain http only to a local address; the
/// response's `access_token` or the reason there is none.
result::Result<std::string> token_from(http::Request request, const http::Settings& settings = transfer_settings()) {
  const auto origin = http::origin_of(request.url);
  if (!origin) return result::fail("the endpoint isn't a valid URL");
  if (origin->scheme == "http" && !is_local_host(origin->host))
    return result::fail("plain http is only allowed to a loopback or link-local address");
  request.allow_http = origin->scheme == "http";
  http::Client client(settings);
  auto response = client.send(request);
  if (!response) return tl::unexpected(response.error());
  if (response->status != 200)
    return result::fail("HTTP {} {}", response->status, http::reason_phrase(response->status));
  // With exceptions off, malformed JSON yields a discarded value that fails is_object(). A missing
  // key falls back to a null json, which fails is_string(), so the get below can't throw.
  const json answer = json::parse(response->body, nullptr, false);
  if (!answer.is_object() || !answer.value("access_token", json()).is_string())
    return result::fail("the answer holds no access token");
  return answer["access_token"].get<std::string>();
}

}  // namespace

result::Result<std::string> managed_identity_token() {
  const auto failed = [](const result::Error& why) { return result::fail("azure_blob managed identity: {}", why.message); };
  result::Result<std::string> token;
  const auto client_id = env("AZURE_CLIENT_ID");
  // Both variables must be set; with IDENTITY_ENDPOINT alone, control falls through to the next
  // source.
  if (auto endpoint = env("IDENTITY_ENDPOINT"); endpoint && env("IDENTITY_HEADER")) {
    http::Request request;
    // An endpoint that already has a query is extended with '&', so its own parameters survive.
    request.url = fmt::format("{}{}api-version=2019-08-01&resource={}", *endpoint,
                              endpoint->find('?') == std::string::npos ? "?" : "&", percent_encode(kResource, false));
    if (client_id) request.url += "&client_id=" + percent_encode(*client_id, false);
    request.headers = {{"X-IDENTITY-HEADER", *env("IDENTITY_HEADER")}};
    token = token_from(request);
  } else if (auto file = env("AZURE_FEDERATED_TOKEN_FILE"); file && client_id && env("AZURE_TENANT_ID")) {
    // The condition above has established client_id and AZURE_TENANT_ID, so both can be
    // dereferenced in this branch.
    const auto assertion = read_file(*file);
    if (!assertion) return failed({fmt::format("can't read {}", *file)});
    std::string authority = env("AZURE_AUTHORITY_HOST").value_or("https://login.microsoftonline.com");
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("{}/{}/oauth2/v2.0/token", authority, percent_encode(*env("AZURE_TENANT_ID"), false));
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // A newline at the end of the token file would otherwise be percent-encoded into the assertion
    // and spoil it.
    std::string text = *assertion;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // The v2.0 endpoint takes a scope, the resource followed by ".default", where the other two
    // sources take a resource parameter.
    const std::string body = fmt::format(
        "client_id={}&scope={}&client_assertion_type={}&client_assertion={}&grant_type=client_credentials",
        percent_encode(*client_id, false), percent_encode("https://storage.azure.com/.default", false),
        percent_encode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer", false), percent_encode(text, false));
    request.body = body;
    token = token_from(request);
  } else {
    std::string host = env("AZURE_POD_IDENTITY_AUTHORITY_HOST").value_or("http://169.254.169.254");
    while (!host.empty() && host.back() == '/') host.pop_back();
    http::Request request;
    request.url = fmt::format("{}/metadata/identity/oauth2/token?api-version=2018-02-01&resource={}", host,
                              percent_encode(kResource, false));
    if (client_id) request.url += "&client_id=" + percent_encode(*client_id, false);
    request.headers = {{"Metadata", "true"}};
    // Off Azure nothing answers there: fail fast.
    http::Settings quick = transfer_settings();
    // Only this local copy is shortened; the other two sources run with the unchanged
    // transfer_settings().
    quick.connect_timeout = std::chrono::seconds(1);
    quick.low_speed_time = std::chrono::seconds(5);
    token = token_from(request, quick);
  }
  if (!token) return failed(token.error());
  return token;
}

result::Result<std::string> azure_cli_token() {
  auto output = program_output({"az", "account", "get-access-token", "--resource", "https://storage.azure.com/", "-o", "json"});
  if (!output) {
    // This tells a CLI that couldn't be started from one that ran and failed by the start of
    // program_output's message, so that wording and this test must change together.
    if (output.error().message.starts_with("can't run")) return result::fail("the Azure CLI: {}", output.error().message);
    return result::fail("the Azure CLI: `az account get-access-token` failed; run `az login`");
  }
  const json answer = json::parse(*output, nullptr, false);
  // The CLI spells the key accessToken, unlike the access_token of the HTTP answers, so
  // token_from's parsing doesn't fit here.
  if (!answer.is_object() || !answer.value("accessToken", json()).is_string())
    return result::fail("the Azure CLI: `az account get-access-token` gave no access token");
  return answer["accessToken"].get<std::string>();
}

}  // namespace qel_destination_object_store::azure_blob
