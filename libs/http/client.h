#pragma once
// The one HTTP client of the code base, over libcurl. Every program that
// speaks HTTP (the object-store and Slack destinations, the plugin
// installer) sends its requests through it, so TLS, time-outs, what may go
// over plain http and what reaches an error text are decided here, once.
//
//   http::Client client;
//   http::Request put;
//   put.method = "PUT";
//   put.url = url;
//   put.headers.push_back({"Content-Type", "text/csv"});
//   put.body = bytes;                         // borrowed for the call
//   auto got = client.send(put);              // any status is a Response
//   if (!got) return result::fail("upload failed: {}", got.error().message);
//   if (got->status != 200) ...
//
// Every request: TLS checked against the system trust store, or against the
// bundle `SSL_CERT_FILE` names (how tests trust their own authority); only
// http and https; no redirect followed (a 3xx comes back as it is, with
// `redirect_url` set); the path sent exactly as written, "." and ".."
// segments included; the limits of `Settings`, so a silent, trickling or
// flooding server can't hang the caller or fill its memory (a reply body is
// capped); plain http only when the request allows it;
// never libcurl's trace output, which would print `Authorization` headers.
// Error texts are libcurl's own (or name the limit that ended the request)
// and never hold the URL or a header.
//
// Single-threaded: one Client per thread. A Client keeps its connection
// open from one request to the next.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

/// The limits of every request, chosen so that a server that stalls,
/// trickles or floods ends the request, while a large upload over a slow
/// link still goes through:
/// - connecting takes at most `connect_timeout`;
/// - a transfer that moves less than `low_speed_bytes` a second, averaged
///   over `low_speed_time`, fails (a silent or trickling server; a link of
///   8 kbit/s and more keeps a large upload going);
/// - a request without a large body (both its body and its reply cap at
///   most `kLargeBodyBytes`) must be done within `small_request_timeout`,
///   so a trickle just above the floor can't hold a small request for long;
/// - `total_timeout`, when set, bounds every request, large ones included;
/// - a transfer ends as soon as `stop` returns true (a signal asked the
///   program to end); the error is then "stopped". libcurl asks at least
///   once a second, also while nothing moves.
struct Settings {
  std::chrono::milliseconds connect_timeout{30'000};
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  std::chrono::seconds small_request_timeout{300};
  bool (*stop)() = nullptr;
};

/// A body from this size on is large: its request gets no deadline of its
/// own, only the rate floor.
inline constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 20;
/// The default cap of a reply body: ample for the JSON and XML answers of
/// the services we speak to.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
/// What is kept of an error answer's body (status 400 and up): enough for
/// its error text. The rest is not read; the connection is dropped.
inline constexpr std::size_t kErrorBodyBytes = 64 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  /// Sent in this order after libcurl's own `Host`; libcurl's `Expect` is
  /// switched off. A value holding a line break fails the request.
  std::vector<Header> headers;
  /// Borrowed for the call. PUT, POST and PATCH always send it with a
  /// `Content-Length` (0 when empty); other methods send no body.
  std::string_view body;
  /// Plain http is refused unless this is set.
  bool allow_http = false;
  /// The most a reply body may hold. A longer reply below status 400
  /// fails the request ("the reply is over the limit of {} bytes"); an
  /// error answer keeps its first `kErrorBodyBytes` (at most this many).
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

struct Response {
  long status = 0;
  /// The headers of the final response, in the order received.
  std::vector<Header> headers;
  /// At most the request's `max_reply_bytes`; for an error answer a prefix.
  std::string body;
  /// For a 3xx with a `Location`: that location resolved against the URL.
  std::optional<std::string> redirect_url;

  /// The value of the first header named `name`, compared without regard
  /// to case.
  std::optional<std::string> header(std::string_view name) const;
};

/// What `Client::send` refuses before sending anything: a URL it can't
/// parse, a scheme other than http and https, plain http the request
/// doesn't allow, a header that holds a line break. Trying such a request
/// again can't help.
[[nodiscard]] result::Result<void> check_request(const Request& request);

class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// The response, whatever its status; an error only when no response
  /// arrived (refused before sending, connection, TLS, time-out, a reply
  /// over its cap, a stop).
  [[nodiscard]] result::Result<Response> send(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  Settings settings_;
};

}  // namespace http
