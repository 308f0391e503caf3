#pragma once
// Small helpers on names and YAML lists shared by the loader's phases.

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

/// The texts of a sequence whose every item (tags unwrapped) is a string.
std::optional<std::vector<std::string>> string_list(const yaml::Value& v);

/// Drops every text that occurred earlier in the list.
void dedup(std::vector<std::string>& texts);

/// Copies of the entries whose key (tags unwrapped) is one of `names`.
yaml::Mapping pick(const yaml::Mapping& map, std::initializer_list<std::string_view> names);

}  // namespace qel_core::project
