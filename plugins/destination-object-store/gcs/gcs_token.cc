#include "plugins/destination-object-store/gcs/gcs_token.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "codec/base64.h"
#include "http/status.h"
#include "http/url.h"
#include "plugins/destination-object-store/machine.h"
#include "qel-protocol/util.h"

namespace qel_destination_object_store::gcs {

namespace {

using nlohmann::json;
using qel_protocol::util::percent_encode;

constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

std::string text_of(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

/// POSTs a form and returns the answer's `access_token` ("" allowed).
result::Result<std::string> token_request(const std::string& url, const std::string& form,
                                          const http::Settings& settings) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form;
  // The key file's own URL: plain http only where it says so.
  request.allow_http = url.starts_with("http://");
  http::Client client(settings);
  auto response = client.send(request);
  if (!response) return result::fail("the token request to {} failed: {}", url, response.error().message);
  if (response->status != 200)
    return result::fail("the token request to {} was refused: HTTP {} {}", url, response->status,
                        http::reason_phrase(response->status));
  const json answer = json::parse(response->body, nullptr, false);
  if (!answer.is_object() || !answer.value("access_token", json()).is_string())
    return result::fail("the answer of {} holds no access_token", url);
  return answer["access_token"].get<std::string>();
}

/// A token from a parsed credentials file (service account or authorized user).
result::Result<std::string> token_from_key(const json& key, const http::Settings& settings) {
  const std::string type = text_of(key, "type");
  std::string token_uri = text_of(key, "token_uri");
  if (token_uri.empty()) token_uri = kDefaultTokenUri;
  if (type == "authorized_user") {
    const std::string id = text_of(key, "client_id"), secret = text_of(key, "client_secret"),
                      refresh = text_of(key, "refresh_token");
    if (id.empty() || secret.empty() || refresh.empty())
      return result::fail("the authorized_user credentials need client_id, client_secret and refresh_token");
    return token_request(token_uri,
                         fmt::format("grant_type=refresh_token&client_id={}&client_secret={}&refresh_token={}",
                                     percent_encode(id, false), percent_encode(secret, false),
                                     percent_encode(refresh, false)),
                         settings);
  }
  if (type != "service_account" && !type.empty())
    return result::fail("credentials of type `{}` aren't supported (service_account or authorized_user)", type);
  const std::string email = text_of(key, "client_email"), pem = text_of(key, "private_key");
  if (email.empty() || pem.empty()) return result::fail("the service-account key needs client_email and private_key");
  auto assertion = detail::service_account_assertion(email, pem, token_uri, std::time(nullptr));
  if (!assertion) return tl::unexpected(assertion.error());
  return token_request(token_uri,
                       "grant_type=" + percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                           "&assertion=" + *assertion,
                       settings);
}

result::Result<json> parse_key(const std::string& text, const std::string& what) {
  json key = json::parse(text, nullptr, false);
  if (!key.is_object()) return result::fail("{} isn't a JSON object", what);
  return key;
}

result::Result<std::string> metadata_token(const http::Settings& settings) {
  const std::string host = env("GCE_METADATA_HOST").value_or("169.254.169.254");
  const std::string url = fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/token", host);
  const auto origin = http::origin_of(url);
  if (!origin || !is_local_host(origin->host))
    return result::fail("the metadata server `{}` isn't a loopback or link-local address", host);
  http::Request request;
  request.url = url;
  request.headers = {{"Metadata-Flavor", "Google"}};
  request.allow_http = true;
  // Off Google Cloud nothing answers there: fail fast.
  http::Settings quick = settings;
  quick.connect_timeout = std::min<std::chrono::milliseconds>(quick.connect_timeout, std::chrono::seconds(1));
  http::Client client(quick);
  auto response = client.send(request);
  if (!response) return result::fail("no application default credentials, and the metadata server: {}", response.error().message);
  if (response->status != 200)
    return result::fail("the metadata server refused a token: HTTP {} {}", response->status,
                        http::reason_phrase(response->status));
  const json answer = json::parse(response->body, nullptr, false);
  if (!answer.is_object() || !answer.value("access_token", json()).is_string())
    return result::fail("the metadata server's answer holds no access_token");
  return answer["access_token"].get<std::string>();
}

}  // namespace

namespace detail {

result::Result<std::string> service_account_assertion(const std::string& client_email, const std::string& private_key_pem,
                                                      const std::string& token_uri, std::time_t now) {
  const std::string header = codec::base64::encode_url(R"({"alg":"RS256","typ":"JWT"})");
  const json claims = {{"iss", client_email}, {"scope", kScope}, {"aud", token_uri}, {"iat", now}, {"exp", now + 3600}};
  const std::string signing_input = header + "." + codec::base64::encode_url(claims.dump());

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return result::fail("the service-account key's private_key isn't a PEM private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    return result::fail("can't sign with the service-account key");
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return result::fail("can't sign with the service-account key");
  signature.resize(length);
  return signing_input + "." + codec::base64::encode_url(signature);
}

}  // namespace detail

result::Result<std::string> gcs_token(const GcsKeySource& source, const http::Settings& settings) {
  if (source.key_path) {
    auto text = read_file(*source.key_path);
    if (!text) return result::fail("can't read the service-account key {}", *source.key_path);
    auto key = parse_key(*text, "the service-account key " + *source.key_path);
    if (!key) return tl::unexpected(key.error());
    return token_from_key(*key, settings);
  }
  if (source.key_json) {
    auto key = parse_key(*source.key_json, "`service_account_key`");
    if (!key) return tl::unexpected(key.error());
    return token_from_key(*key, settings);
  }
  if (auto path = env("GOOGLE_APPLICATION_CREDENTIALS")) {
    auto text = read_file(*path);
    if (!text) return result::fail("can't read GOOGLE_APPLICATION_CREDENTIALS {}", *path);
    auto key = parse_key(*text, "GOOGLE_APPLICATION_CREDENTIALS " + *path);
    if (!key) return tl::unexpected(key.error());
    return token_from_key(*key, settings);
  }
  const std::string gcloud = env("CLOUDSDK_CONFIG").value_or(home_dir() + "/.config/gcloud");
  const std::string well_known = gcloud + "/application_default_credentials.json";
  if (auto text = read_file(well_known)) {
    auto key = parse_key(*text, well_known);
    if (!key) return tl::unexpected(key.error());
    return token_from_key(*key, settings);
  }
  return metadata_token(settings);
}

}  // namespace qel_destination_object_store::gcs
