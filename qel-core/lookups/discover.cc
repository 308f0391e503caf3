/*
 * Groups project files by stem and turns each group into at most one `Lookup`. `discover` sorts a
 * group's files into data, YAML and ignored ones, turns down duplicates and names that aren't
 * identifiers, then loads the YAML file, if there is one, and lets `ConfigCheck` fill the `Lookup`
 * from it. The same kind of YAML file is a sidecar when a data file shares its stem and the source
 * of the rows when none does. Both report into the caller's `diags`, and a group that fails a
 * check is left out of the map.
 */
#include "qel-core/lookups/discover.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "qel-core/yaml.h"

namespace qel_core::lookups {

namespace {

enum class Role { Data, Yaml, Ignored };

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cuts at the last dot only, so `a.b.csv` gives `a.b`, which `discover` later refuses as a name. A
// name whose last dot is its first character, such as `.csv`, stays whole.
std::string_view stem(std::string_view path) {
  std::string_view name = file_name(path);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// Goes by the lower-cased extension, so `Rates.CSV` is data although its stem keeps the capital.
Role role(std::string_view path) {
  std::string ext = lower_extension(path);
  if (ext == "csv" || ext == "xls" || ext == "xlsx" || ext == "json" || ext == "jsonl")
    return Role::Data;
  if (ext == "yml" || ext == "yaml") return Role::Yaml;
  return Role::Ignored;
}

// Judges one YAML file: a sidecar configures `lookup`, a YAML lookup also
// holds its rows. False when the group yields no lookup.
class ConfigCheck {
 public:
  // Keeps references to `file` and `diags`, so both must outlive the object.
  ConfigCheck(const yaml::YamlFile& file, bool sidecar, diag::Diagnostics& diags)
      : file_(file), sidecar_(sidecar), diags_(diags) {}

  bool apply(Lookup& lookup) {
    const yaml::Value& doc = file_.value.untag();
    if (doc.is_seq()) {
      // With a data file present the rows come from there, so a bare list has nothing to
      // configure.
      if (sidecar_) return fail(std::nullopt, "a lookup config must be a map (`columns`, `sheet`, `load`)");
      lookup.rows = yaml::to_json(doc);
      return true;
    }
    if (const yaml::Mapping* map = doc.as_map()) return apply_map(*map, lookup);
    return fail(std::nullopt,
                sidecar_ ? "a lookup config must be a map (`columns`, `sheet`, `load`)"
                         : "a .yml lookup is a list of rows, or a map with `rows:` (and optional "
                           "`columns`, `load`)");
  }

 private:
  bool apply_map(const yaml::Mapping& map, Lookup& lookup) {
    // Problems are collected in `ok` instead of ending the method, so one run reports unknown
    // keys, bad column types and a bad `load` together.
    bool ok = true;
    for (const auto& entry : map) {
      const std::string* key = yaml::key_text(entry);
      std::string_view k = key ? std::string_view(*key) : std::string_view();
      bool allowed = k == "columns" || k == "load" || (k == "sheet" && sidecar_) ||
                     (k == "rows" && !sidecar_);
      // `sheet` goes only with a data file and `rows` only without one. A key that has no text
      // leaves `k` empty and is reported without a line.
      if (!allowed)
        ok = fail(k.empty() ? std::nullopt : file_.line_of(k),
                  fmt::format("unknown key `{}` in lookup config (expected: columns, sheet, load{})",
                              k, sidecar_ ? "" : ", rows"));
    }
    const yaml::Value& root = file_.value.untag();
    // `read_columns` stands left of `&&` so that it runs and reports even when `ok` is already
    // false.
    if (const yaml::Value* columns = root.get("columns")) ok = read_columns(columns->untag(), lookup) && ok;
    if (const yaml::Value* sheet = root.get("sheet"))
      if (const std::string* s = sheet->untag().as_string()) lookup.sheet = *s;
    if (const yaml::Value* load = root.get("load")) {
      const std::string* s = load->untag().as_string();
      // A `load` that isn't a string ends in the same error as an unknown word.
      auto mode = s ? parse_load_mode(*s) : std::nullopt;
      if (mode)
        lookup.load = *mode;
      else
        ok = fail(file_.line_of("load"), "`load` must be auto, inline or temp_table");
    }
    if (!sidecar_) {
      const yaml::Value* rows = root.get("rows");
      if (!rows) return fail(std::nullopt, "a .yml lookup written as a map needs `rows:`");
      lookup.rows = yaml::to_json(*rows);
    }
    return ok;
  }

  bool read_columns(const yaml::Value& columns, Lookup& lookup) {
    const yaml::Mapping* map = columns.as_map();
    if (!map) return fail(file_.line_of("columns"), "`columns` must map column names to types");
    bool ok = true;
    for (const auto& entry : *map) {
      const std::string* name = yaml::key_text(entry);
      const std::string* type = entry.value.untag().as_string();
      // An entry whose name or type isn't text is passed over silently: `{x: integer, y: 5}` types
      // only `x`, and `read` then treats `y` as a string column.
      if (!name || !type) continue;
      if (auto t = parse_col_type(*type))
        lookup.columns[*name] = *t;
      else
        ok = fail(file_.line_of(*name),
                  fmt::format("column `{}` has type `{}`; use string, integer, number, boolean or "
                              "date",
                              *name, *type));
    }
    return ok;
  }

  // Returns false in every case, so callers can report and fail in one expression.
  bool fail(std::optional<std::uint64_t> line, std::string message) {
    diags_.error("invalid-lookup", file_.path, line, std::move(message));
    return false;
  }

  const yaml::YamlFile& file_;
  bool sidecar_;
  diag::Diagnostics& diags_;
};

}  // namespace

std::map<std::string, Lookup> discover(const std::filesystem::path& root,
                                       const std::vector<std::string>& files,
                                       diag::Diagnostics& diags) {
  // Keyed by stem without the folder, so `lookups/a.csv` and `lookups/sub/a.json` meet in one
  // group. The map yields groups in name order, while files inside a group keep the order of
  // `files`, whose strings the pointers refer to.
  std::map<std::string, std::vector<const std::string*>> groups;
  for (const auto& f : files) groups[std::string(stem(f))].push_back(&f);

  std::map<std::string, Lookup> found;
  for (const auto& [name, group] : groups) {
    const std::string* data = nullptr;
    const std::string* config = nullptr;
    int data_count = 0, yaml_count = 0;
    for (const std::string* f : group) {
      switch (role(*f)) {
        case Role::Data: data = data ? data : f, ++data_count; break;
        case Role::Yaml: config = config ? config : f, ++yaml_count; break;
        case Role::Ignored: break;
      }
    }
    // Comes before the name check, so a stray `my-notes.md` causes no error about its name.
    if (data_count == 0 && yaml_count == 0) continue;
    // One data file plus one YAML file is the only pair allowed; two of either kind make the name
    // ambiguous.
    if (data_count > 1 || yaml_count > 1) {
      std::vector<std::string_view> all;
      for (const std::string* f : group) all.push_back(*f);
      // A count above 1 means the group has at least two files, so `group[1]` exists. It is the
      // second file in input order, whatever its role.
      diags.error("duplicate-lookup", *group[1], std::nullopt,
                  fmt::format("lookup `{}` is defined more than once: {}", name,
                              fmt::join(all, ", ")));
      continue;
    }
    if (!is_ident(name)) {
      diags.error("invalid-lookup", *group[0], std::nullopt,
                  fmt::format("lookup name `{}` must be letters, digits and `_`, not starting "
                              "with a digit",
                              name));
      continue;
    }
    Lookup lookup;
    lookup.name = name;
    lookup.file = data ? *data : *config;
    if (config) {
      auto file = yaml::YamlFile::load(root / *config, *config, diags);
      // Whether a data file was found decides if the YAML is judged as a sidecar. On failure the
      // half-filled `lookup` is dropped.
      if (!file || !ConfigCheck(*file, data != nullptr, diags).apply(lookup)) continue;
    }
    found.emplace(name, std::move(lookup));
  }
  return found;
}

}  // namespace qel_core::lookups
