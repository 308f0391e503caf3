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
// segments included; a connect time-out and a low-speed limit, so a silent
// server can't hang the caller; plain http only when the request allows it;
// never libcurl's trace output, which would print `Authorization` headers.
// Error texts are libcurl's own and never hold the URL or a header.
//
// Single-threaded: one Client per thread. A Client keeps its connection
// open from one request to the next.

#include <chrono>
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

struct Settings {
  std::chrono::seconds connect_timeout{30};
  /// A transfer that moves fewer than `low_speed_bytes` a second for
  /// `low_speed_time` fails.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
  /// A limit on each whole request (connecting, sending, the response and
  /// its body together); none when unset.
  std::optional<std::chrono::seconds> total_timeout = std::nullopt;
};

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
};

struct Response {
  long status = 0;
  /// The headers of the final response, in the order received.
  std::vector<Header> headers;
  std::string body;
  /// For a 3xx with a `Location`: that location resolved against the URL.
  std::optional<std::string> redirect_url;

  /// The value of the first header named `name`, compared without regard
  /// to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// The response, whatever its status; an error only when no response
  /// arrived (refused before sending, connection, TLS, time-out).
  [[nodiscard]] result::Result<Response> send(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  Settings settings_;
};

}  // namespace http
