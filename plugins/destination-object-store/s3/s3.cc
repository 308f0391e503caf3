/*
 * Delivers one local file to an S3 bucket, as a single PUT or as a multipart upload. Delivery
 * reads the connection, chooses static keys or the AWS chain, wraps that source so that each
 * secret it yields is also registered for scrubbing, and passes a writer to the upload code. The
 * writer asks for credentials and signs anew for every request, so keys can change during a long
 * upload. A multipart upload must begin before its parts are sent, because they need the upload
 * id, and complete needs their ETags. One mutex guards the credential source, the secrets and the
 * storing of ETags, so parts can be sent in parallel.
 */
#include "plugins/destination-object-store/s3/s3.h"

#include <ctime>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "codec/digest.h"
#include "codec/hex.h"
#include "http/media_type.h"
#include "plugins/destination-object-store/s3/aws_chain.h"
#include "plugins/destination-object-store/refusal.h"
#include "plugins/destination-object-store/retry.h"
#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/util.h"

namespace qel_destination_object_store::s3 {

using codec::digest::sha256;
using codec::hex;

namespace {

using qel_protocol::plugin::conn_bool;
using qel_protocol::plugin::conn_str;
using qel_protocol::util::percent_encode;

/// A bucket that can stand as the first label of a host name under TLS:
/// 3 to 63 lower-case letters, digits and hyphens, no dots.
bool virtual_host_bucket(const std::string& bucket) {
  // The size is tested first, so front() and back() aren't reached for an empty name. Dots are
  // refused because a wildcard certificate covers only one label: "my-logs" passes, "my.logs"
  // doesn't.
  if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

result::Result<S3Settings> s3_settings(const qel_protocol::Json& connection) {
  S3Settings settings;
  settings.region = conn_str(connection, "region");
  if (auto key_id = conn_str(connection, "access_key_id")) {
    auto secret = conn_str(connection, "secret_access_key");
    // Half a key pair is an error; it doesn't fall back to the profile chain.
    if (!secret) return result::fail("`access_key_id` needs `secret_access_key`");
    settings.static_keys = AwsCredentials{*key_id, *secret, conn_str(connection, "session_token")};
  } else {
    // The profile is read only without static keys, so explicit keys win if both are given.
    settings.profile = conn_str(connection, "profile");
  }
  settings.endpoint = conn_str(connection, "endpoint");
  settings.allow_http = conn_bool(connection, "allow_http").value_or(false) ||
                        (settings.endpoint && settings.endpoint->starts_with("http://"));
  return settings;
}

// A custom endpoint puts the bucket in the path and leaves the region out of the URL. On AWS,
// bucket "logs" in eu-west-1 gets the host logs.s3.eu-west-1.amazonaws.com, while "my.logs" stays
// in the path of s3.eu-west-1.amazonaws.com.
std::string s3_object_url(const S3Settings& settings, const std::string& region, const Target& target) {
  const std::string path = percent_encode(target.object_path, true);
  if (settings.endpoint) {
    std::string base = *settings.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return fmt::format("{}/{}/{}", base, percent_encode(target.bucket, false), path);
  }
  if (virtual_host_bucket(target.bucket))
    return fmt::format("https://{}.s3.{}.amazonaws.com/{}", target.bucket, region, path);
  return fmt::format("https://s3.{}.amazonaws.com/{}/{}", region, percent_encode(target.bucket, false), path);
}

// The URL is built from region_, as the parameter has been moved from by then. Members are
// initialised in the order they are declared, so region_ must be declared before url_.
S3Writer::S3Writer(const S3Settings& settings, std::string region, CredentialSource credentials,
                   const Target& target, std::string_view content_type, const http::Secrets& secrets)
    : settings_(settings),
      region_(std::move(region)),
      credentials_(std::move(credentials)),
      url_(s3_object_url(settings, region_, target)),
      content_type_(content_type),
      secrets_(secrets) {}

result::Result<http::Request> S3Writer::signed_request(const std::string& method, const std::string& query,
                                                      std::string_view body, std::vector<http::Header> headers) {
  result::Result<AwsCredentials> credentials;
  {
    // The lock covers only the fetching of keys, which may refresh them and adds to the secrets.
    // Hashing and signing run outside it, so parallel parts don't wait for each other there.
    std::lock_guard lock(mutex_);
    credentials = credentials_();
  }
  if (!credentials) return tl::unexpected(credentials.error());
  http::Request request;
  request.method = method;
  request.url = query.empty() ? url_ : url_ + "?" + query;
  request.headers = std::move(headers);
  request.body = body;
  request.allow_http = settings_.allow_http;
  // Signing comes last, once the URL, headers and body are set, as changing a signed part
  // afterwards would make the signature invalid.
  sign(request, *credentials, {region_, "s3"}, hex(sha256(body)), std::time(nullptr));
  return request;
}

// Makes a single attempt, for the requests that start and complete an upload. Repeating a start
// could leave a second upload open on the server.
result::Result<http::Response> S3Writer::send(const std::string& method, const std::string& query,
                                              std::string_view body, std::vector<http::Header> headers) {
  auto request = signed_request(method, query, body, std::move(headers));
  if (!request) return tl::unexpected(request.error());
  return clients_.lease()->send(*request);
}

result::Result<http::Response> S3Writer::send_idempotent(const std::string& method, const std::string& query,
                                                         std::string_view body, std::vector<http::Header> headers) {
  // Each attempt builds and signs the request again, so a retry carries the current time and
  // current keys. The headers are copied, not moved, because a later attempt needs them too.
  return send_with_retries([&] { return signed_request(method, query, body, headers); },
                           [&](const http::Request& request) { return clients_.lease()->send(request); },
                           [&](const http::Response& response) { return failure(response); });
}

std::string S3Writer::failure(const http::Response& response) {
  // Other threads may be adding secrets at this moment through signed_request, which does so under
  // the same lock.
  std::lock_guard lock(mutex_);
  return secrets_.scrub(refusal(response));
}

result::Result<void> S3Writer::put(std::string_view data) {
  auto response = send_idempotent("PUT", "", data, {{"Content-Type", content_type_}});
  if (!response) return tl::unexpected(response.error());
  if (response->status != 200) return result::fail(failure(*response));
  return {};
}

result::Result<void> S3Writer::begin() {
  auto response = send("POST", "uploads", "", {{"Content-Type", content_type_}});
  if (!response) return tl::unexpected(response.error());
  if (response->status != 200) return result::fail(failure(*response));
  pugi::xml_document doc;
  if (doc.load_buffer(response->body.data(), response->body.size()))
    upload_id_ = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  // An answer with status 200 but no readable id is a failure as well. The id then stays empty,
  // which tells abort that there is nothing to cancel.
  if (upload_id_.empty()) return result::fail("the server didn't start a multipart upload");
  return {};
}

// Part numbers start at 1. Sending a part again under the same number replaces it on the server,
// which is why this request may be retried.
result::Result<void> S3Writer::part(int number, std::string_view data) {
  auto response =
      send_idempotent("PUT", fmt::format("partNumber={}&uploadId={}", number, percent_encode(upload_id_, false)), data);
  if (!response) return tl::unexpected(response.error());
  if (response->status != 200) return result::fail(failure(*response));
  auto etag = response->header("ETag");
  if (!etag || etag->empty()) return result::fail("the server gave part {} no ETag", number);
  // Taken only after the transfer, so uploads run side by side and just the storing of the ETag is
  // serialised.
  std::lock_guard lock(mutex_);
  // Parts may finish in any order: if part 3 is first, the list grows to three entries and its
  // ETag goes to index 2, leaving two empty until their parts finish.
  if (etags_.size() < static_cast<std::size_t>(number)) etags_.resize(static_cast<std::size_t>(number));
  etags_[static_cast<std::size_t>(number) - 1] = *etag;
  return {};
}

// Call it only after every part has returned, since the ETags are read here without the lock.
result::Result<void> S3Writer::complete() {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // The index gives the part number, so the list comes out in the ascending order S3 demands.
  for (std::size_t i = 0; i < etags_.size(); ++i) {
    auto part = root.append_child("Part");
    part.append_child("PartNumber").text().set(static_cast<unsigned>(i + 1));
    part.append_child("ETag").text().set(etags_[i].c_str());
  }
  std::ostringstream body;
  doc.save(body, "", pugi::format_raw);
  auto response = send("POST", "uploadId=" + percent_encode(upload_id_, false), body.str(),
                       {{"Content-Type", "application/xml"}});
  if (!response) return tl::unexpected(response.error());
  if (response->status != 200) return result::fail(failure(*response));
  // S3 can answer 200 and still fail: the error then stands in the body,
  // possibly after whitespace it sent to keep the connection alive.
  pugi::xml_document answer;
  // Success therefore needs the expected root element as well as the status.
  if (!answer.load_buffer(response->body.data(), response->body.size()) ||
      !answer.child("CompleteMultipartUploadResult"))
    return result::fail(failure(*response));
  return {};
}

void S3Writer::abort() {
  // No id means no multipart upload was started, as with a single PUT.
  if (upload_id_.empty()) return;
  auto request = signed_request("DELETE", "uploadId=" + percent_encode(upload_id_, false), "");
  // Cleaning up is best effort: the outcome is dropped, so it can't hide the error that led here.
  // It uses a client of its own with the cleanup settings, not a leased one.
  if (request) (void)http::Client(cleanup_settings()).send(*request);
}

}  // namespace qel_destination_object_store::s3

namespace qel_destination_object_store::s3 {

result::Result<std::string> deliver_s3(const Target& target, const std::string& local_path,
                                       const qel_protocol::Json& connection) {
  auto settings = s3_settings(connection);
  if (!settings) return tl::unexpected(settings.error());
  // Declared before the writer because the credential wrapper refers to it, so it must outlive
  // each request the writer makes.
  http::Secrets secrets;
  CredentialSource credentials;
  std::optional<std::string> region = settings->region;
  if (settings->static_keys) {
    // The lambda keeps its own copy of the keys and doesn't depend on the settings object.
    const AwsCredentials keys = *settings->static_keys;
    credentials = [keys]() -> result::Result<AwsCredentials> { return keys; };
  } else {
    auto chain = AwsChain::load(settings->profile);
    if (!chain) return tl::unexpected(chain.error());
    // The connection's region wins, then the one the chain found, and us-east-1 is the last resort
    // below.
    if (!region) region = chain->region;
    // Copies of the credential source share this one chain through the pointer, so they don't each
    // carry a separate one.
    auto shared = std::make_shared<AwsChain>(std::move(chain->chain));
    credentials = [shared]() { return shared->credentials(); };
  }
  // Every key the delivery will use is kept out of its error texts.
  const auto keep_secret = [&secrets, source = credentials]() -> result::Result<AwsCredentials> {
    // This runs under the writer's mutex when a request is signed, which keeps additions to the
    // secrets apart from scrubbing. Keys obtained later in the upload are registered in the same
    // way, before they are used.
    auto keys = source();
    if (keys) {
      secrets.add(keys->secret_access_key);
      if (keys->session_token) secrets.add(*keys->session_token);
    }
    return keys;
  };

  S3Writer writer(*settings, region.value_or("us-east-1"), keep_secret, target,
                  http::media_type(qel_protocol::util::file_name(local_path)), secrets);
  auto uploaded = upload_file(local_path, writer, target.location);
  // The message is scrubbed here too, because the writer passes on transport and credential errors
  // as they came and scrubs only the server's refusals.
  if (!uploaded) return result::fail(secrets.scrub(uploaded.error().message));
  return target.location;
}

}  // namespace qel_destination_object_store::s3
