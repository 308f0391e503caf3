/*
 * Uploads a local file to Google Cloud Storage through a resumable session. deliver_gcs gets a
 * token, opens the session with a POST, then PUTs the file one buffer at a time until the server
 * answers 200 or 201, and returns the target's location. The server's account of what it holds,
 * read by persisted, decides where the next chunk starts, so offset can move by less than was
 * sent. Once the session exists, each failure goes through abandon, which cancels it before
 * returning the error.
 */
#include "plugins/destination-object-store/gcs/gcs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/media_type.h"
#include "http/secrets.h"
#include "http/status.h"
#include "http/url.h"
#include "plugins/destination-object-store/gcs/gcs_token.h"
#include "plugins/destination-object-store/local_file.h"
#include "plugins/destination-object-store/machine.h"
#include "plugins/destination-object-store/retry.h"
#include "plugins/destination-object-store/upload.h"
#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/util.h"

namespace qel_destination_object_store::gcs {

namespace {

using qel_protocol::plugin::conn_str;
using qel_protocol::util::percent_encode;

constexpr std::string_view kPublicBase = "https://storage.googleapis.com";
constexpr std::size_t kBodyShown = 300;
constexpr int kMaxStalls = 3;

// Guards the session URL from the server: spaces, control characters such as CR and LF, and
// non-ASCII bytes are refused, as is an empty string.
bool visible_ascii(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

/// N+1 from a 308's "Range: bytes=0-N"; 0 without one (nothing kept).
std::optional<std::uint64_t> persisted(const http::Response& response) {
  const auto range = response.header("Range");
  if (!range) return 0;
  std::uint64_t last = 0;
  // A header that doesn't parse gives no value, which callers treat as an error, apart from the 0
  // that means nothing was kept.
  if (std::sscanf(range->c_str(), "bytes=0-%lu", &last) != 1) return std::nullopt;
  return last + 1;
}

}  // namespace

// The connection's endpoint wins, and then the key file isn't opened. An unreadable or malformed
// key file leaves the public address in place without an error here. Trailing slashes go because
// paths are appended with their own.
std::string gcs_base_url(const qel_protocol::Json& connection) {
  std::string base(kPublicBase);
  if (auto endpoint = conn_str(connection, "endpoint")) {
    base = *endpoint;
  } else if (auto path = conn_str(connection, "service_account_key_path")) {
    const auto key = nlohmann::json::parse(read_file(*path).value_or(""), nullptr, false);
    if (key.is_object() && key.value("gcs_base_url", nlohmann::json()).is_string())
      base = key["gcs_base_url"].get<std::string>();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

result::Result<std::string> deliver_gcs(const Target& target, const std::string& local_path,
                                        const qel_protocol::Json& connection, const http::Settings& settings) {
  const std::string& location = target.location;
  const std::string base = gcs_base_url(connection);
  GcsKeySource source{conn_str(connection, "service_account_key_path"), std::nullopt};
  // The inline key is looked up only when no key path is set.
  if (!source.key_path) source.key_json = conn_str(connection, "service_account_key");
  auto token = gcs_token(source, settings);
  if (!token) return result::fail("GCS credentials: {}", token.error().message);
  http::Secrets secrets;
  secrets.add(*token);

  struct stat info {};
  if (::stat(local_path.c_str(), &info) != 0) return result::fail("can't read {}: {}", local_path, std::strerror(errno));
  // This size is the contract for the whole upload: it is announced to the server, bounds each
  // read, and is compared with the file again before the last chunk.
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

  const auto failed = [&](const std::string& why) {
    return result::fail("upload to {} failed: {}", location, secrets.scrub(why));
  };
  const auto body_start = [](const http::Response& r) { return r.body.substr(0, kBodyShown); };
  // Plain http only where the profile or the key file wrote an http:// URL.
  const bool allow_http = base.starts_with("http://");
  // An empty token means no Authorization header at all, not an empty bearer value.
  const std::optional<http::Header> authorization =
      token->empty() ? std::nullopt : std::optional<http::Header>(http::Header{"Authorization", "Bearer " + *token});

  http::Client client(settings);
  http::Request open;
  open.method = "POST";
  open.url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=resumable&name={}", base,
                         percent_encode(target.bucket, false), percent_encode(target.key, false));
  open.headers = {{"X-Upload-Content-Length", std::to_string(size)},
                  {"X-Upload-Content-Type", std::string(http::media_type(qel_protocol::util::file_name(local_path)))},
                  {"Content-Type", "application/json"}};
  if (authorization) open.headers.push_back(*authorization);
  open.body = "{}";
  open.allow_http = allow_http;
  auto opened = client.send(open);
  if (!opened) return failed(opened.error().message);
  if (opened->status < 200 || opened->status > 299)
    return failed(fmt::format("HTTP {} {}: {}", opened->status, http::reason_phrase(opened->status), body_start(*opened)));
  const auto session = opened->header("Location");
  if (!session || !visible_ascii(*session))
    return result::fail("upload to {} failed: the server didn't start an upload session", location);
  // The session URL alone is enough to write to the upload, so it is scrubbed from messages like
  // the token.
  secrets.add(*session);
  const auto base_origin = http::origin_of(base);
  const auto session_origin = http::origin_of(*session);
  // The token follows the session only to where it was meant to go.
  const bool send_token = authorization && base_origin && session_origin && *base_origin == *session_origin;

  // Best effort: the outcome is dropped so that the caller sees the error that ended the upload,
  // not one from the clean-up. It has its own client and cleanup_settings().
  const auto cancel = [&] {
    http::Request del;
    del.method = "DELETE";
    del.url = *session;
    if (send_token) del.headers.push_back(*authorization);
    del.allow_http = allow_http;
    (void)http::Client(cleanup_settings()).send(del);
  };
  const auto abandon = [&](result::Error error) {
    cancel();
    return tl::unexpected(std::move(error));
  };

  LocalFile file(local_path);
  if (!file.ok()) return abandon({std::strerror(errno)});
  std::string buffer(kBufferBytes, '\0');
  std::uint64_t offset = 0;
  int stalls = 0;
  for (;;) {
    // offset never exceeds size, as both places that move it check the server's figure first;
    // otherwise this unsigned subtraction would wrap.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, size - offset));
    const long n = file.read_at(buffer, want, offset);
    if (n < 0) return abandon({std::strerror(static_cast<int>(-n))});
    // Reads stay within the size measured at the start, so a short one means the file shrank.
    if (static_cast<std::size_t>(n) < want)
      return abandon({fmt::format("upload to {} failed: {} changed size while it was being uploaded", location,
                                  local_path)});
    const bool more_expected = offset + static_cast<std::uint64_t>(n) < size;
    // Growth doesn't show in the reads, so it is checked before the chunk that would complete the
    // object is sent.
    if (!more_expected) {
      struct stat now {};
      if (::fstat(file.fd(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) != size)
        return abandon({fmt::format("upload to {} failed: {} changed size while it was being uploaded", location,
                                    local_path)});
    }
    http::Request put;
    put.method = "PUT";
    put.url = *session;
    put.headers = {{"Content-Range", n > 0 ? fmt::format("bytes {}-{}/{}", offset, offset + n - 1, size)
                                           : fmt::format("bytes */{}", size)}};
    if (send_token) put.headers.push_back(*authorization);
    put.body = std::string_view(buffer.data(), static_cast<std::size_t>(n));
    put.allow_http = session_origin && session_origin->scheme == "http" && allow_http;
    auto answer = client.send(put);
    if (!answer || transient(*answer)) {
      // The chunk may or may not have arrived: ask the session what it
      // holds, then go on from there.
      const auto cause = [&](const result::Result<http::Response>& got) {
        return got ? fmt::format("HTTP {}: {}", got->status, secrets.scrub(body_start(*got)))
                   : secrets.scrub(got.error().message);
      };
      std::string last = cause(answer);
      int tries = 1;
      // Kept optional because 0 is a real answer, "start again from the first byte", and must end
      // the loop just as a larger offset does.
      std::optional<std::uint64_t> resume;
      while (!resume && wait_to_retry({}, tries, answer ? &*answer : nullptr)) {
        http::Request ask = put;
        ask.headers[0] = {"Content-Range", fmt::format("bytes */{}", size)};
        ask.body = {};
        answer = client.send(ask);
        ++tries;
        // The chunk had arrived and completed the object; only its answer was lost.
        if (answer && (answer->status == 200 || answer->status == 201)) return location;
        if (answer && answer->status == 308) {
          const auto kept = persisted(*answer);
          if (!kept || *kept > size)
            return abandon({fmt::format("upload to {} failed: the server answered an unusable Range", location)});
          resume = *kept;
        } else if (answer && !transient(*answer)) {
          return abandon({fmt::format("upload to {} failed: {}", location, cause(answer))});
        } else {
          last = cause(answer);
        }
      }
      if (!resume) return abandon({fmt::format("upload to {} failed: {}", location, tries_text(last, tries))});
      // The next round reads the file again from here, so bytes the server already holds aren't
      // sent twice.
      offset = *resume;
      continue;
    }
    if (answer->status == 308 && more_expected) {
      const auto kept = persisted(*answer);
      // The server can't hold more than has been sent. Less is fine: if bytes 0-7 went out and the
      // Range says 0-3, the next chunk starts at 4.
      if (!kept || *kept > offset + static_cast<std::uint64_t>(n))
        return abandon({fmt::format("upload to {} failed: the server answered an unusable Range", location)});
      // A service that keeps nothing of several chunks in a row won't
      // finish: stop rather than send forever.
      stalls = *kept > offset ? 0 : stalls + 1;
      if (stalls == kMaxStalls)
        return abandon({fmt::format("upload to {} failed: the server kept none of the last {} chunks", location, kMaxStalls)});
      offset = *kept;
      continue;
    }
    if (answer->status == 200 || answer->status == 201) return location;
    return abandon({fmt::format("upload to {} failed: HTTP {}: {}", location, answer->status,
                                secrets.scrub(body_start(*answer)))});
  }
}

}  // namespace qel_destination_object_store::gcs
