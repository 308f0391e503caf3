#pragma once
// The one "value or error" type of the code base. A function that can fail
// returns `Result<T>`: its value, or an `Error` carrying the message text.
// Libraries with richer errors (a code, a position) use `Result<T, TheirError>`.
//
//   result::Result<int> parse_port(std::string_view text) {
//     ...
//     return result::fail("invalid `port` `{}`", text);
//   }
//   auto port = parse_port(s);
//   if (!port) return tl::unexpected(port.error());

#include <string>
#include <utility>

#include <fmt/core.h>
#include <tl/expected.hpp>

namespace result {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void, class E = Error>
using Result = tl::expected<T, E>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace result
