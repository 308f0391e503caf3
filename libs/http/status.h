#pragma once
// The standard reason phrases of HTTP status codes, for messages that show
// a refusal the way a browser would: "403 Forbidden".
//
//   http::reason_phrase(404)   // "Not Found"
//   http::reason_phrase(599)   // "<unknown status code>"

#include <string_view>

namespace http {

/// The phrase registered for `status`, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace http
