#pragma once
// Debug texts of messages and records, as error messages quote them:
//   Execute { sql: "select 1", row_limit: Some(100) }
//   Open { connection: {"host": String("db")}, read_only: true }

#include <string>
#include <string_view>

#include "qel-protocol/json.h"

namespace qel_protocol::detail {

/// Appends `text` in double quotes; quotes, backslashes, tab, CR, LF and NUL
/// as \" \\ \t \r \n \0, other control characters (and invalid UTF-8
/// bytes, as U+FFFD) as \u{hex}.
void debug_text(std::string& out, std::string_view text);

/// Appends a JSON value in its debug form: Null, Bool(true), Number(5),
/// String("x"), Array [..], Object {..}.
void debug_json(std::string& out, const Json& value);

/// Appends a JSON object's members as {"key": <debug_json>, ...}; a value
/// that is no object falls back to its debug form.
void debug_object(std::string& out, const Json& object);

}  // namespace qel_protocol::detail
