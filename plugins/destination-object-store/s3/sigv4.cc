/*
 * Signs an HTTP request with AWS Signature Version 4. `sign` first adds the date, hash and token
 * headers, then has the request reduced to one canonical text: method, path, sorted query, sorted
 * headers and payload hash. The digest of that text is signed with a key derived from the secret,
 * and the result is appended as the Authorization header. The server rebuilds the same text from
 * what it receives, so any difference between the signed and the sent form makes it refuse the
 * request.
 */
#include "plugins/destination-object-store/s3/sigv4.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/digest.h"
#include "codec/hex.h"
#include "http/url.h"
#include "utf8/utf8.h"

namespace qel_destination_object_store::s3 {

using codec::digest::sha256;
using codec::digest::hmac_sha256;
using codec::hex;

namespace {

/// Trimmed, runs of spaces collapsed to one, as the algorithm wants.
std::string canonical_value(std::string_view value) {
  // A blank is only remembered, and written once the next visible character arrives. Leading and
  // trailing blanks therefore vanish, and tabs count as spaces: "  a \t b " becomes "a b".
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

/// The path and query of an absolute URL, split at "?".
std::pair<std::string, std::string> path_and_query(const std::string& url) {
  const auto authority = url.find("://");
  // The search starts behind "://" so that the slashes of the scheme aren't taken for the path.
  const auto path_start = url.find('/', authority == std::string::npos ? 0 : authority + 3);
  if (path_start == std::string::npos) {
    const auto q = url.find('?');
    return {"/", q == std::string::npos ? "" : url.substr(q + 1)};
  }
  std::string rest = url.substr(path_start);
  // A fragment isn't sent to the server, so it must not be signed.
  if (const auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  const auto q = rest.find('?');
  if (q == std::string::npos) return {rest, ""};
  return {rest.substr(0, q), rest.substr(q + 1)};
}

// Sorts the parameters without encoding them: "uploadId=x&partNumber=2" becomes
// "partNumber=2&uploadId=x", and a bare "uploads" becomes "uploads=".
std::string canonical_query(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string::npos) params.emplace_back(part, "");
      else params.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
    start = end + 1;
  }
  // Sorting pairs compares names before values. Sorting the joined text would put "a-b=1" before
  // "a=1", because "-" comes before "=" in ASCII.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Must equal the Host header that the client sends, which leaves out a scheme's default port: port
// 443 on https gives just the host, port 9000 gives "host:9000". A URL that can't be parsed yields
// an empty string.
std::string host_header(const std::string& url) {
  const auto origin = http::origin_of(url);
  if (!origin) return "";
  const bool default_port = (origin->scheme == "https" && origin->port == "443") ||
                            (origin->scheme == "http" && origin->port == "80");
  return default_port ? origin->host : origin->host + ":" + origin->port;
}

/// Lower-case names in sorted order, each with its values joined by ",".
std::map<std::string, std::string> canonical_headers(const http::Request& request) {
  std::map<std::string, std::string> headers;
  // The host is taken from the URL, so the caller shouldn't add a Host header of its own: its
  // value would be joined to this one.
  headers["host"] = host_header(request.url);
  for (const auto& h : request.headers) {
    auto& value = headers[utf8::ascii_lower(h.name)];
    if (!value.empty()) value += ',';
    value += canonical_value(h.value);
  }
  return headers;
}

std::string signed_header_names(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

}  // namespace

namespace detail {

std::string canonical_request(const http::Request& request, const std::string& payload_hash) {
  const auto [path, query] = path_and_query(request.url);
  const auto headers = canonical_headers(request);
  std::string text = fmt::format("{}\n{}\n{}\n", request.method, path, canonical_query(query));
  for (const auto& [name, value] : headers) fmt::format_to(std::back_inserter(text), "{}:{}\n", name, value);
  // The leading newline makes the blank line that separates the headers from the list of their
  // names.
  fmt::format_to(std::back_inserter(text), "\n{}\n{}", signed_header_names(headers), payload_hash);
  return text;
}

}  // namespace detail

// Call it once, on a request that is otherwise finished. It appends headers, so signing the same
// request again would duplicate them and sign the old Authorization too; a retry starts from an
// unsigned request.
void sign(http::Request& request, const AwsCredentials& credentials, const SigningScope& scope,
          const std::string& payload_hash, std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string timestamp = stamp;
  const std::string date = timestamp.substr(0, 8);

  // These headers are added before the canonical text is built, so the signature covers them.
  request.headers.push_back({"x-amz-date", timestamp});
  // S3 wants the payload hash as a header too; other services only sign it.
  if (scope.service == "s3") request.headers.push_back({"x-amz-content-sha256", payload_hash});
  if (credentials.session_token) request.headers.push_back({"x-amz-security-token", *credentials.session_token});

  const std::string credential_scope = fmt::format("{}/{}/{}/aws4_request", date, scope.region, scope.service);
  const std::string canonical = detail::canonical_request(request, payload_hash);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, credential_scope, hex(sha256(canonical)));
  // Each raw digest, not its hex form, is the key of the next step. The final key thus holds for
  // one day, region and service.
  std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = hmac_sha256(key, scope.region);
  key = hmac_sha256(key, scope.service);
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = hex(hmac_sha256(key, to_sign));
  // Authorization isn't in the request yet, so this list names the same headers as the canonical
  // text.
  const std::string signed_headers = signed_header_names(canonical_headers(request));
  request.headers.push_back({"Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                          credentials.access_key_id, credential_scope, signed_headers,
                                                          signature)});
}

}  // namespace qel_destination_object_store::s3
