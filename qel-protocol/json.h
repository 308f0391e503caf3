#pragma once
// The JSON value every message travels as: objects keep their members in
// the order they were read or inserted, which the protocol's key order needs.

#include <string>

#include <nlohmann/json.hpp>

namespace qel_protocol {

using Json = nlohmann::ordered_json;

/// Compact JSON text (no white space between tokens, members in order).
/// Never fails: bytes that are not valid UTF-8 inside strings become U+FFFD,
/// since a plugin's texts may come from anywhere.
std::string compact(const Json& value);

/// How a JSON value is named in messages of readers of JSON documents:
/// "null", "boolean `true`", "string \"x\"", "integer `3`", "floating point
/// `1.5`", "sequence", "map". For the protocol's JSON and for plain
/// `nlohmann::json` documents alike.
std::string describe(const Json& value);
std::string describe(const nlohmann::json& value);

}  // namespace qel_protocol
