#pragma once
// Output settings as the layers of a project write them, before they are
// typed into an `Output`: how one layer goes over another, and the
// conversions the loader shares with the template checks.
//
//   yaml::Mapping out = builtin_output();
//   if (auto err = merge_output(out, folder_output)) report(*err);

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/project/model.h"
#include "qel-core/yaml.h"
#include "result/result.h"

namespace qel_core::project {

/// The keys of an output that are its own; every other key is an option of
/// its format. Sorted.
inline constexpr std::array<std::string_view, 4> kOutputKeys = {"destination", "extension", "format", "template"};

/// Whether `key` is one of `kOutputKeys`.
bool is_output_key(std::string_view key);

/// {format: csv}: where every Binding's output settings start.
yaml::Mapping builtin_output();

/// The project file's `default_output` when it is a map (tags unwrapped).
std::optional<yaml::Mapping> project_default_output(const yaml::Value& project_doc);

/// Lays `overlay` over `base`. A new format drops the options and extension
/// of the old one but keeps its destinations and template; a destination
/// map without another `profile` changes the inherited destination in place.
/// Returns the error text when that inherited destination is ambiguous.
std::optional<std::string> merge_output(yaml::Mapping& base, const yaml::Mapping& overlay);

/// The whole mapping as JSON; tags are read as the values they tag.
Json yaml_map_to_json(const yaml::Mapping& mapping);

/// The sheet names of an XLSX workbook in workbook order, or the reader's
/// error text.
result::Result<std::vector<std::string>> template_sheets(const std::filesystem::path& path);

/// Every text inside a JSON value, depth first in order.
std::vector<std::string> json_strings(const Json& value);

/// The 1-based number of the first line of `text` that holds all of
/// `needle`: where a template string of the output settings stands in its
/// YAML file. None when no line holds it (a string spread over lines).
std::optional<std::uint64_t> line_holding(std::string_view text, std::string_view needle);

}  // namespace qel_core::project
