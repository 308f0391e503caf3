#pragma once
// The `port` setting of a destination profile, read from its raw JSON value
// the way the SFTP and FTP destinations agree on:
//
//   auto port = plugin::conn_port(connection, 22);   // "+2222" -> 2222
//
// absent, null, a boolean, array or object: the default; a number: itself
// when a non-negative integer (22.0, 2e3 and -1 give the default); a text:
// an unsigned decimal with an optional leading "+".

#include <cstdint>

#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_protocol::plugin {

/// Fails with "invalid `port` `{}`" for a text that isn't a number from 0
/// to 65535, and for an integer above 65535 (which no default can stand in
/// for without surprising the user).
[[nodiscard]] result::Result<std::uint16_t> conn_port(const Json& connection, std::uint16_t default_port);

}  // namespace qel_protocol::plugin
