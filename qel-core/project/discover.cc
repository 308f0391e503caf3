// Phases 2, 7 and 8: the directory walk, the sorting of YAML files by what
// they hold, and the Set definitions.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qel-core/project/loader.h"
#include "qel-core/project/names.h"
#include "qel-core/slash.h"
#include "utf8/utf8.h"

namespace qel_core::project {
namespace {

using yaml::Value;

// Compared in classify after the plugin sections and `packages` have been taken out, which is why
// those don't appear here.
constexpr std::array<std::string_view, 10> kReportKeys = {
    "name", "tags", "sets", "vars", "output", "queries", "profile", "schedule", "timezone",
    "default_set"};

// Without a slash the whole string is returned. A root file called `lookups` is thus its own first
// component, and callers compare with the full path to tell it from a file inside that folder.
std::string_view first_component(std::string_view rel) { return rel.substr(0, rel.find('/')); }

// `dir` lists and recurses while `file` sorts each remaining entry into a list of `out`. `rel` is
// the path below the root with `/` separators, empty for the root itself.
struct Walk {
  const std::filesystem::path& root;
  Discovered& out;

  // Depth first, entries in byte order of their names; links are entries of
  // their own and never entered, so the walk stays inside the project.
  void dir(const std::filesystem::path& path, const std::string& rel, int depth) {
    // The error_code overloads keep an unreadable directory from throwing; the listing ends there
    // and the entries gathered so far are used.
    std::error_code ec;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a real directory
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;
      // These names are skipped only directly under the root, so `reports/target` is still walked.
      if (depth == 0 && (name == "logs" || name == "qel_deps" || name == "target")) continue;
      std::error_code type_ec;
      // is_directory follows links, so the second test is what stops the walk from entering a
      // linked directory. Such a link goes on to `file` and is judged by its name.
      bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
      // A macro package kept inside the project (declared `local:`) is the
      // package's own tree: its manifest and macros are read as a package,
      // never as files of this project.
      if (is_dir && std::filesystem::exists(it->path() / "qel_package.yml", type_ec)) continue;
      entries.emplace_back(std::move(name), is_dir);
    }
    // Directory iteration has no defined order. Sorting makes the lists repeatable, and with them
    // the choice of which declaration of a Set counts as the first.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      if (is_dir) {
        // Records each folder below `reports`, but not `reports` itself, which is met at depth 0.
        // `reports/sales/eu` becomes {"sales", "eu"}, after its parent {"sales"}.
        if (depth >= 1 && first_component(child) == "reports") {
          std::vector<std::string> segments;
          std::string_view rest = std::string_view(child).substr(8);  // after "reports/"
          for (std::size_t at; (at = rest.find('/')) != std::string_view::npos;
               rest.remove_prefix(at + 1))
            segments.push_back(utf8::lossy(rest.substr(0, at)));
          segments.push_back(utf8::lossy(rest));
          out.folders.push_back(std::move(segments));
        }
        dir(path / name, child, depth + 1);
      } else {
        file(child, name);
      }
    }
  }

  // The lookups test comes before the extension is looked at, so a `.yml` in there is a lookup and
  // never config. SQL outside `macros` and `reports` is left out.
  void file(const std::string& rel, const std::string& name) {
    std::string_view top = first_component(rel);
    if (top == "lookups" && rel != "lookups") {
      out.lookups.emplace_back(rel);
      return;
    }
    auto dot = name.rfind('.');
    std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (ext == "yml" || ext == "yaml") {
      // Comparing the full relative path excludes just the two root files; a `profiles.yml` in a
      // subfolder is still listed. YAML paths are stored with the root in front, the other lists
      // without it.
      if (rel != "qel_project.yml" && rel != "profiles.yml") out.yaml.push_back(root / rel);
    } else if (ext == "sql") {
      if (top == "macros" && rel != "macros")
        out.macros.emplace_back(rel);
      else if (top == "reports" && rel != "reports")
        out.sql.emplace_back(rel);
    }
  }
};

}  // namespace

Discovered Loader::discover(const std::filesystem::path& root) {
  Discovered out;
  Walk{root, out}.dir(root, "", 0);
  return out;
}

void Loader::discover_files() { discovered_ = discover(root_); }

// Sorts the YAML found by discover_files, which must have run, and needs a loaded project file
// whose value is a map. Plugin sections are taken from any map, then what is left decides whether
// the file is a report or a Set file. A list can only hold schedules. The project file's plugins
// are added first, ahead of those from other files.
void Loader::classify() {
  plugin_declarations_.push_back(
      {project_file_, pick(*project_file_->value.untag().as_map(),
                           {"sources", "destinations", "formats"})});
  for (const auto& path : discovered_.yaml) {
    std::string rel = slash(path.lexically_relative(root_));
    auto loaded = yaml::YamlFile::load(path, rel, diags_);
    if (!loaded) continue;
    // Shared because one file can be held by a plugin declaration and by a report fragment or the
    // Set files as well.
    auto file = std::make_shared<const yaml::YamlFile>(std::move(*loaded));
    const Value& doc = file->value;
    auto unrecognized = [&] {
      diags_.warning("unrecognized-yaml", rel, std::nullopt,
                     "not recognised as report, Set, plugin or schedule config; ignored");
    };
    if (doc.is_null()) continue;
    if (const yaml::Sequence* seq = doc.as_seq()) {
      // The emptiness test is needed because all_of is true for an empty list, which would
      // otherwise count as schedules.
      bool schedules = !seq->empty() && std::all_of(seq->begin(), seq->end(), [](const Value& v) {
        const Value& m = v.untag();
        return m.is_map() && (m.has("name") || m.has("select") || m.has("report"));
      });
      if (schedules)
        schedule_files_.push_back(file);
      else
        unrecognized();
      continue;
    }
    const yaml::Mapping* map = doc.as_map();
    if (!map) {
      unrecognized();
      continue;
    }

    yaml::Mapping plugins = pick(*map, {"sources", "destinations", "formats"});
    if (!plugins.empty()) plugin_declarations_.push_back({file, std::move(plugins)});

    if (rel != "dependencies.yml" && rel != "packages.yml" && doc.has("packages"))
      diags_.error("misplaced-packages", rel, file->line_of("packages"),
                   "`packages:` goes in dependencies.yml or packages.yml at the project root");

    // Keeps the entries that still need a home, including those whose key isn't text. If nothing
    // is left, the file held only plugins or packages and needs no warning.
    yaml::Mapping rest;
    for (const auto& e : *map) {
      const std::string* k = yaml::key_text(e);
      if (!k || (*k != "sources" && *k != "formats" && *k != "destinations" && *k != "packages"))
        rest.push_back(e);
    }
    if (rest.empty()) continue;
    Value rest_value(std::move(rest));
    const yaml::Mapping& rest_map = *rest_value.as_map();

    bool under_reports = first_component(rel) == "reports";
    // Below `reports` the location alone makes a file a report, so a bad key there is an error and
    // not an unrecognised file.
    if (rest_value.has("queries") || rest_value.has("name") || under_reports) {
      for (const auto& e : rest_map)
        if (const std::string* k = yaml::key_text(e);
            k && std::find(kReportKeys.begin(), kReportKeys.end(), *k) == kReportKeys.end())
          diags_.error("unknown-key", rel, file->line_of(*k),
                       fmt::format("unknown report key `{}`", *k));
      std::vector<std::string> folder;
      std::filesystem::path parent = std::filesystem::path(rel).parent_path();
      bool first = true;
      // Skips the first folder and keeps the others: `reports/sales/eu/r.yml` gives {"sales",
      // "eu"}, and without a `name` the report is called `eu`. For `reports/r.yml` the list is
      // empty, so a name is required.
      for (const auto& part : parent) {
        if (!first) folder.push_back(utf8::lossy(part.native()));
        first = false;
      }
      std::string name;
      const Value* name_value = rest_value.get("name");
      if (name_value) {
        const std::string* s = name_value->as_string();
        if (!s || s->empty()) {
          diags_.error("invalid-field", rel, file->line_of("name"),
                       "`name` must be a non-empty string");
          continue;
        }
        if (!is_safe_name(*s)) {
          diags_.error("invalid-field", rel, file->line_of("name"),
                       fmt::format("report name `{}` must not contain `/` or `\\` or begin "
                                   "with `.`: it names folders under target/",
                                   *s));
          continue;
        }
        name = *s;
      } else if (!folder.empty()) {
        name = folder.back();
      } else {
        diags_.error("missing-field", rel, std::nullopt,
                     "a report outside a report folder needs an explicit `name:`");
        continue;
      }
      // Has to be the last use of the map, which is moved out here. `name_value` points into it
      // and is only compared with null, to record whether the name was written out.
      fragments_.push_back({std::move(name), std::move(folder),
                            std::move(*rest_value.as_map()), file, name_value != nullptr});
      continue;
    }

    // A Set file needs at least one map, and each map may hold only `vars` and `profile`. Null
    // entries are passed over: `eu: {vars: {}}` beside an empty `us:` qualifies, but a file of
    // nothing but empty entries gets the warning.
    bool has_map = false, all_sets = true;
    for (const auto& e : rest_map) {
      const Value& v = e.value.untag();
      if (v.is_null()) continue;
      const yaml::Mapping* def = v.as_map();
      if (!def) {
        all_sets = false;
        break;
      }
      has_map = true;
      for (const auto& inner : *def) {
        const std::string* k = yaml::key_text(inner);
        if (!k || (*k != "vars" && *k != "profile")) all_sets = false;
      }
    }
    if (has_map && all_sets)
      set_files_.push_back(file);
    else
      unrecognized();
  }
}

// Reads the files that classify kept, in the order they were found. The first declaration of a
// name wins and later ones are reported with the file that came first.
void Loader::read_sets() {
  std::map<std::string, std::filesystem::path> first_file;
  for (const auto& file : set_files_) {
    for (const auto& e : *file->value.untag().as_map()) {
      const std::string* name = yaml::key_text(e);
      if (!name) continue;
      auto line = file->line_of(*name);
      if (auto seen = first_file.find(*name); seen != first_file.end()) {
        diags_.error("duplicate-set", file->path, line,
                     fmt::format("Set `{}` is also declared in {}", *name,
                                 slash(seen->second)));
        continue;
      }
      // Recorded before the name is checked, so a second declaration of a rejected name is still
      // reported as a duplicate.
      first_file.emplace(*name, file->path);
      if (!is_safe_name(*name)) {
        diags_.error("invalid-field", file->path, line,
                     fmt::format("Set name `{}` must not contain `/` or `\\` or begin with `.`: "
                                 "it names folders under target/",
                                 *name));
        continue;
      }
      const Value& def = e.value.untag();
      // A `profile` or `vars` of the wrong type is reported and left unset; the Set is stored all
      // the same.
      SetDef set;
      if (const Value* profile = def.get("profile")) {
        if (const std::string* s = profile->untag().as_string())
          set.profile = *s;
        else
          diags_.error("invalid-field", file->path, line,
                       fmt::format("Set `{}`: `profile` must be a string", *name));
      }
      if (const Value* vars = def.get("vars"); vars && !vars->is_null()) {
        if (vars->is_map())
          set.vars = yaml::to_json(*vars);
        else
          diags_.error("invalid-field", file->path, line,
                       fmt::format("Set `{}`: `vars` must be a map", *name));
      }
      project_.sets[*name] = std::move(set);
    }
  }
}

}  // namespace qel_core::project
