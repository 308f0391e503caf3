#pragma once
// Small helpers on names and YAML lists shared by the loader's phases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/yaml.h"

namespace qel_core::project {

/// Report and Set names become folder names under target/, which is removed
/// recursively: a name with a path separator, a leading "." (so also "..")
/// or a NUL byte could reach outside it.
bool is_safe_name(std::string_view name);

/// The Unicode White_Space property.
bool is_white_space(char32_t c);

/// The code point that starts at `at` in UTF-8 text, moving `at` past it; a
/// malformed byte reads as itself.
char32_t next_code_point(std::string_view text, std::size_t& at);

/// Whether the text holds a White_Space character.
bool has_white_space(std::string_view text);

/// The texts of a sequence whose every item (tags unwrapped) is a string.
std::optional<std::vector<std::string>> string_list(const yaml::Value& v);

/// Drops every text that occurred earlier in the list.
void dedup(std::vector<std::string>& texts);

/// The query name of a `queries:` item: a string item (tags not unwrapped),
/// or a map's `query` string (tags unwrapped).
std::optional<std::string> entry_name(const yaml::Value& item);

/// What is wrong with a `tab_name` value that is not a string: a list gets
/// its own advice, any other value is simply not a string.
std::string bad_tab_name(std::string_view query, const yaml::Value& value);

/// The 1-based number of the first line of `text` that holds `name`
/// anywhere, comments included.
std::optional<std::uint64_t> line_holding(const std::string& text, std::string_view name);

/// The value of the first entry whose key (tags unwrapped) is `key`.
const yaml::Value* lookup(const yaml::Mapping& map, std::string_view key);

/// Copies of the entries whose key (tags unwrapped) is one of `names`.
yaml::Mapping pick(const yaml::Mapping& map, std::initializer_list<std::string_view> names);

}  // namespace qel_core::project
