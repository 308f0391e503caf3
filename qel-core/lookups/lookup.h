#pragma once
// What a project knows of its lookup tables before reading any data: the
// name pattern shared by lookup and column names, the column types, how
// `ref()` brings a table into a query, and one discovered lookup.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel_core::lookups {

/// The pattern lookup names and lookup column names must match whole.
inline constexpr std::string_view IDENT = "^[A-Za-z_][A-Za-z0-9_]*$";

/// Whether `text` matches `IDENT`.
bool is_ident(std::string_view text);

/// The extension of the file `path` (`/` separators) names, in ASCII lower
/// case, which says how the file is read; empty when the name has no dot
/// or only a leading one.
std::string lower_extension(std::string_view path);

enum class ColType { String, Integer, Number, Boolean, Date };

enum class LoadMode { Auto, Inline, TempTable };

/// The configuration word ("string", "temp_table", ...).
std::string_view word(ColType type);
std::string_view word(LoadMode mode);
/// The member a configuration word names exactly (lower case), if any.
std::optional<ColType> parse_col_type(std::string_view word);
std::optional<LoadMode> parse_load_mode(std::string_view word);

struct Lookup {
  std::string name;
  std::string file;  // project-relative, `/` separators
  std::map<std::string, ColType> columns;
  std::optional<std::string> sheet;
  std::optional<nlohmann::ordered_json> rows;  // YAML lookups only
  LoadMode load = LoadMode::Auto;
  friend bool operator==(const Lookup&, const Lookup&) = default;
};

}  // namespace qel_core::lookups
