#include "plugins/destination-object-store/azure_blob/azure.h"

#include <ctime>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "codec/base64.h"
#include "http/media_type.h"
#include "http/url.h"
#include "plugins/destination-object-store/azure_blob/azure_shared_key.h"
#include "plugins/destination-object-store/azure_blob/azure_token.h"
#include "plugins/destination-object-store/refusal.h"
#include "plugins/destination-object-store/retry.h"
#include "qel-protocol/util.h"

namespace qel_destination_object_store::azure_blob {

namespace {

using qel_protocol::util::percent_encode;

// Bearer tokens need 2017-11-09 or later.
constexpr std::string_view kApiVersion = "2021-08-06";

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

}  // namespace

AzureWriter::AzureWriter(const AzureSettings& settings, std::string key, std::optional<std::string> bearer,
                         const Target& target, std::string_view content_type, const http::Secrets& secrets)
    : settings_(settings),
      key_(std::move(key)),
      bearer_(std::move(bearer)),
      url_(fmt::format("{}/{}/{}", settings.endpoint, percent_encode(target.bucket, false),
                       percent_encode(target.object_path, true))),
      content_type_(content_type),
      secrets_(secrets) {}

result::Result<void> AzureWriter::send(const std::string& query, std::string_view body,
                                       std::vector<http::Header> headers) {
  // Every request here is a PUT that may be made twice; each try is dated
  // and signed anew.
  const auto make = [&]() -> result::Result<http::Request> {
    http::Request request;
    request.method = "PUT";
    request.url = url_;
    std::string params = query;
    if (const auto* sas = std::get_if<SharedAccessSignature>(&settings_.credential); sas && !sas->query.empty())
      params += (params.empty() ? "" : "&") + sas->query;
    if (!params.empty()) request.url += "?" + params;
    request.headers = headers;
    request.headers.push_back({"x-ms-date", http_date()});
    request.headers.push_back({"x-ms-version", std::string(kApiVersion)});
    request.body = body;
    request.allow_http = settings_.endpoint.starts_with("http://");
    if (std::holds_alternative<AccountKey>(settings_.credential)) sign_shared_key(request, settings_.account, key_);
    if (bearer_) request.headers.push_back({"Authorization", "Bearer " + *bearer_});
    return request;
  };
  auto response = send_with_retries(
      make, [&](const http::Request& request) { return clients_.lease()->send(request); },
      [&](const http::Response& answer) { return secrets_.scrub(refusal(answer)); });
  if (!response) return tl::unexpected(response.error());
  if (response->status != 201) return result::fail(secrets_.scrub(refusal(*response)));
  return {};
}

result::Result<void> AzureWriter::put(std::string_view data) {
  return send("", data, {{"x-ms-blob-type", "BlockBlob"}, {"x-ms-blob-content-type", content_type_}});
}

result::Result<void> AzureWriter::begin() {
  block_ids_.clear();
  return {};
}

result::Result<void> AzureWriter::part(int number, std::string_view data) {
  // Every id of a blob must have the same length.
  const std::string id = codec::base64::encode(fmt::format("block-{:08}", number));
  {
    std::lock_guard lock(mutex_);
    if (block_ids_.size() < static_cast<std::size_t>(number)) block_ids_.resize(static_cast<std::size_t>(number));
    block_ids_[static_cast<std::size_t>(number) - 1] = id;
  }
  return send("comp=block&blockid=" + percent_encode(id, false), data, {});
}

result::Result<void> AzureWriter::complete() {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  auto list = doc.append_child("BlockList");
  for (const auto& id : block_ids_) list.append_child("Latest").text().set(id.c_str());
  std::ostringstream body;
  doc.save(body, "", pugi::format_raw);
  return send("comp=blocklist", body.str(),
              {{"Content-Type", "application/xml"}, {"x-ms-blob-content-type", content_type_}});
}

result::Result<std::string> deliver_azure(const Target& target, const std::string& local_path,
                                          const qel_protocol::Json& connection) {
  auto settings = azure_settings(connection);
  if (!settings) return tl::unexpected(settings.error());
  http::Secrets secrets;
  std::string key;
  std::optional<std::string> bearer;
  if (const auto* account_key = std::get_if<AccountKey>(&settings->credential)) {
    secrets.add(account_key->key);
    auto decoded = codec::base64::decode(account_key->key);
    if (!decoded) return result::fail("the azure_blob account key isn't base64");
    key = std::move(*decoded);
  } else if (const auto* sas = std::get_if<SharedAccessSignature>(&settings->credential)) {
    secrets.add(sas->query);
  } else if (std::holds_alternative<ManagedIdentity>(settings->credential) ||
             std::holds_alternative<AzureCli>(settings->credential)) {
    // A token never travels in the clear, except to this machine.
    const auto origin = http::origin_of(settings->endpoint);
    if (origin && origin->scheme == "http" && !http::is_loopback_host(origin->host))
      return result::fail("azure_blob sends bearer tokens only over https; `{}` is plain http", settings->endpoint);
    auto token = std::holds_alternative<ManagedIdentity>(settings->credential) ? managed_identity_token()
                                                                               : azure_cli_token();
    if (!token) return tl::unexpected(token.error());
    secrets.add(*token);
    bearer = std::move(*token);
  }
  AzureWriter writer(*settings, std::move(key), std::move(bearer), target,
                     http::media_type(qel_protocol::util::file_name(local_path)), secrets);
  auto uploaded = upload_file(local_path, writer, target.location);
  if (!uploaded) return result::fail(secrets.scrub(uploaded.error().message));
  return target.location;
}

}  // namespace qel_destination_object_store::azure_blob
