#pragma once
// The standard reason phrases of HTTP status codes, for messages that show
// a refusal the way a browser would: "403 Forbidden"; and the wait a
// `Retry-After` header asks for.
//
//   http::reason_phrase(404)   // "Not Found"
//   http::reason_phrase(599)   // "<unknown status code>"
//   http::parse_retry_after(" 30 ")   // 30

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

/// The phrase registered for `status`, or "<unknown status code>".
std::string_view reason_phrase(long status);

/// The seconds of a `Retry-After` value written as a number of seconds
/// (blanks around it and a leading "+" allowed); none for anything else,
/// an HTTP date included, or a number too large for 64 bits.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace http
