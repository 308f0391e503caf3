#pragma once
// What the HTTP layer needs to know of a URL before a request goes out:
// its scheme, host and port, to decide whether plain http may be used and
// whether a credential may follow a request to another place.
//
//   auto o = http::origin_of("https://Bucket.example.com/k?x=1");  // {"https", "bucket.example.com", "443"}
//   http::is_loopback_host("127.0.0.1")                            // true

#include <optional>
#include <string>
#include <string_view>

namespace http {

/// Scheme and host lower-cased; the port always set (the scheme's default
/// when the URL names none).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

/// The origin of an absolute URL, or none when libcurl can't parse it.
std::optional<Origin> origin_of(const std::string& url);

/// True for "localhost" and literal loopback addresses (127.0.0.0/8, ::1),
/// with or without IPv6 brackets.
bool is_loopback_host(std::string_view host);

}  // namespace http
