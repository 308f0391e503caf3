#pragma once
// The S3 store: its settings from a destination profile's connection, and
// the requests that write one object (a single PUT, or a multipart upload
// that is aborted on failure), signed with our SigV4.
//
//   auto settings = s3_settings(connection);        // "`access_key_id` needs `secret_access_key`"
//   S3Writer writer(*settings, region, credentials, target, secrets);
//   upload_file(local, writer, target.location);
//
// With `endpoint` the bucket is addressed in the path (path-style), as
// S3-compatible servers expect; otherwise virtual-hosted-style on AWS
// (path-style for bucket names that can't be a host name). Plain http only
// with `allow_http` on or an `endpoint` that begins with "http://".

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/secrets.h"
#include "plugins/destination-object-store/s3/sigv4.h"
#include "plugins/destination-object-store/target.h"
#include "plugins/destination-object-store/upload.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_destination_object_store::s3 {

struct S3Settings {
  std::optional<std::string> region;  // absent: the credential chain's, else us-east-1
  std::optional<std::string> endpoint;
  bool allow_http = false;
  /// From `access_key_id`, `secret_access_key` and `session_token`; absent
  /// when the profile names no key id (the credential chain applies).
  std::optional<AwsCredentials> static_keys;
  std::optional<std::string> profile;  // for the chain; not read with static keys
};

[[nodiscard]] result::Result<S3Settings> s3_settings(const qel_protocol::Json& connection);

/// Credentials for the next request; asked before every request.
using CredentialSource = std::function<result::Result<AwsCredentials>()>;

/// The URL of an object: endpoint path-style or AWS virtual-hosted-style.
std::string s3_object_url(const S3Settings& settings, const std::string& region, const Target& target);

/// Writes one object. Borrows everything it is given for its lifetime;
/// `secrets` may grow only from inside `credentials`, which is called
/// under the writer's lock. Parts may be sent from several threads.
class S3Writer : public ObjectWriter {
 public:
  /// `content_type` labels the object.
  S3Writer(const S3Settings& settings, std::string region, CredentialSource credentials, const Target& target,
           std::string_view content_type, const http::Secrets& secrets);

  result::Result<void> put(std::string_view data) override;
  result::Result<void> begin() override;
  result::Result<void> part(int number, std::string_view data) override;
  result::Result<void> complete() override;
  void abort() override;

 private:
  /// The request, signed with the credentials of the moment.
  result::Result<http::Request> signed_request(const std::string& method, const std::string& query,
                                               std::string_view body, std::vector<http::Header> headers = {});
  result::Result<http::Response> send(const std::string& method, const std::string& query, std::string_view body,
                                      std::vector<http::Header> headers = {});
  /// `send` for a request that may be made twice: tried again while it
  /// fails in a way that may pass.
  result::Result<http::Response> send_idempotent(const std::string& method, const std::string& query,
                                                 std::string_view body, std::vector<http::Header> headers = {});
  std::string failure(const http::Response& response);

  ClientPool clients_;
  const S3Settings& settings_;
  std::string region_;
  CredentialSource credentials_;
  std::string url_;
  std::string content_type_;
  const http::Secrets& secrets_;
  std::mutex mutex_;  // guards credentials_, secrets_ and etags_
  std::string upload_id_;
  std::vector<std::string> etags_;  // by part number - 1
};

}  // namespace qel_destination_object_store::s3

namespace qel_destination_object_store::s3 {

/// Delivers the file at `local_path` to `target`: settings, credentials,
/// then the upload. Returns the location text.
[[nodiscard]] result::Result<std::string> deliver_s3(const Target& target, const std::string& local_path,
                                                     const qel_protocol::Json& connection);

}  // namespace qel_destination_object_store::s3
