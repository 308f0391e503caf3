#pragma once
// AWS Signature Version 4 for requests of the HTTP layer: the signing that
// S3 (and STS) check. Our own, because libcurl's built-in signer gets
// `POST ?uploads` and unsorted query parameters wrong.
//
//   http::Request put{...};                       // URL already percent-encoded
//   sign(put, credentials, {"us-east-1", "s3"}, hex(sha256(body)), std::time(nullptr));
//   // put.headers now ends with x-amz-date, x-amz-content-sha256 (for S3),
//   // x-amz-security-token (with a session token) and Authorization
//
// The URL must be written the way AWS encodes: path segments and query
// names and values percent-encoded (util::percent_encode); it is signed as
// written, with the query parameters sorted and "name=" for a valueless one.
// Every header of the request is signed, with the host.

#include <ctime>
#include <optional>
#include <string>

#include "http/client.h"

namespace qel_destination_object_store::s3 {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigningScope {
  std::string region;
  std::string service;  // "s3", "sts"
};

/// Adds the signing headers to `request`; `payload_hash` is the hex SHA-256
/// of the body (or "UNSIGNED-PAYLOAD"). `now` is the signing time.
void sign(http::Request& request, const AwsCredentials& credentials, const SigningScope& scope,
          const std::string& payload_hash, std::time_t now);

namespace detail {
/// The canonical request text of the algorithm, for tests.
std::string canonical_request(const http::Request& request, const std::string& payload_hash);
}  // namespace detail

}  // namespace qel_destination_object_store::s3
