/*
 * Drives one load from the project file to the finished `Project`. The phases pass their results
 * through the loader's own fields and collect problems in `diags_`, and `run` fixes their order.
 * The phases for packages, profiles and final assembly are here too, with the timezone and string
 * checks that other phases share.
 */
#include "qel-core/project/loader.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <date/tz.h>
#include <fmt/format.h>

#include "qel-core/packages/declared.h"
#include "qel-core/packages/resolve.h"
#include "qel-core/preflight.h"

namespace qel_core::project {

// `run` can only be called on an expiring loader, as this temporary is, because it moves the
// results out.
Loaded load(const std::filesystem::path& root, const LoadOptions& options) {
  return Loader(root, options).run();
}

Loader::Loader(std::filesystem::path root, LoadOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

// The order matters. For example, `resolve_packages` reads the macro list left by
// `discover_files`, and `merge_reports` needs the SQL index. Only a failed `read_project_file`
// ends the load early, and even then the diagnostics are returned.
Loaded Loader::run() && {
  if (!read_project_file()) return {std::nullopt, std::move(diags_)};
  discover_files();
  resolve_packages();
  load_profiles();
  read_folder_settings();
  record_profile_usages();
  classify();
  read_sets();
  index_sql();
  merge_reports();
  resolve_managed_reports();
  add_unmanaged_reports();
  check_profiles();
  check_plugins();
  check_schedules();
  preflight();
  // `diags_` isn't touched by `assemble`, so it can still be moved out on the next line.
  Project project = std::move(*this).assemble();
  return {std::move(project), std::move(diags_)};
}

void Loader::resolve_packages() {
  // The packages must be stored before the namespace check, which reads them from `project_`.
  project_.packages = packages::resolve(root_, packages::declared(root_, diags_), diags_);
  check_macro_namespaces();
}

void Loader::check_macro_namespaces() {
  // Templates call a package's macros through its name, so a name that is
  // already a function, a project macro or the project hides them.
  static constexpr std::array<std::string_view, 19> kReserved = {
      "run",     "var",      "ref",     "date",     "lookup",    "target",     "period",
      "env_var", "columns",  "profile", "year_of",  "week_of",   "dispatch",   "datetime",
      "month_of", "run_query", "date_range", "quarter_of", "raise_error"};
  std::set<std::string> macro_names;
  // Macro names matter only for comparing with packages, so without packages no macro file is
  // opened.
  if (!project_.packages.empty()) {
    for (const auto& rel : discovered_.macros) {
      std::ifstream in(root_ / rel, std::ios::binary);
      // An unreadable macro file is skipped without a diagnostic, and its macros take no part in
      // the comparison.
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      for (auto& def : preflight::macro_defs(text.str())) macro_names.insert(std::move(def.name));
    }
  }
  for (const auto& package : project_.packages) {
    // The first match wins, so a package gets at most one error: one called `date` is reported as
    // a QEL function even if a project macro has that name too.
    const char* clash = nullptr;
    if (std::find(kReserved.begin(), kReserved.end(), package.name) != kReserved.end())
      clash = "a QEL function or variable";
    else if (macro_names.contains(package.name))
      clash = "a macro in macros/";
    else if (package.name == project_.name)
      clash = "this project";
    if (clash)
      diags_.error("package-name-clash", std::nullopt, std::nullopt,
                   fmt::format("package `{}` has the same name as {}; macros couldn't be called through it",
                               package.name, clash));
  }
  // Only the searched names are checked, not the namespace. In project `demo` with package `p4`,
  // the order `demo, p4, p5` gives one error, for `p5`.
  for (const auto& [ns, order] : project_.dispatch)
    for (const auto& name : order) {
      bool known = name == project_.name ||
                   std::any_of(project_.packages.begin(), project_.packages.end(),
                               [&](const Package& p) { return p.name == name; });
      if (!known)
        diags_.error("invalid-field", "qel_project.yml", std::nullopt,
                     fmt::format("`dispatch` for `{}` searches `{}`, which is neither this "
                                 "project nor an installed package",
                                 ns, name));
    }
}

void Loader::load_profiles() {
  auto where = profiles::locate(options_.profiles_dir, root_);
  project_.profiles = profiles::Profiles::load(where.dir, std::move(where.origin), diags_);
}

// Must follow `read_folder_settings`, as the folder profiles come from `folders_`. Each use is
// recorded with the line of its key.
void Loader::record_profile_usages() {
  if (project_.default_profile)
    usage_.source(*project_.default_profile, "qel_project.yml",
                  project_file_->line_of("default_profile"));
  for (const auto& [path, cfg] : folders_)
    if (cfg.profile) usage_.source(cfg.profile->first, "qel_project.yml", cfg.profile->second);
}

// Leaves `project_` and the moved lists unusable, so this has to be the last step that reads them.
Project Loader::assemble() && {
  Project p = std::move(project_);
  p.root = root_;
  p.macros = std::move(discovered_.macros);
  p.folders = std::move(discovered_.folders);
  return p;
}

// Gives back the name exactly as written, or nothing after reporting an error. `label` opens the
// message and tells the reader which setting is meant.
std::optional<std::string> Loader::timezone_value(const yaml::Value& value,
                                                  const std::filesystem::path& file,
                                                  std::optional<std::uint64_t> line,
                                                  std::string_view label) {
  const std::string* name = value.untag().as_string();
  if (!name) {
    diags_.error("invalid-timezone", file, line,
                 fmt::format("{} must be a string, an IANA timezone name such as "
                             "`Australia/Sydney`",
                             label));
    return std::nullopt;
  }
  try {
    // The returned zone is ignored: `locate_zone` throws on a name it can't find, and that is the
    // test. `UTC` passes, while a made-up name ends in the handler below.
    date::locate_zone(*name);
    return *name;
  } catch (const std::exception&) {
    diags_.error("invalid-timezone", file, line,
                 fmt::format("{}: `{}` isn't a timezone; use an IANA name such as `UTC` or "
                             "`Australia/Sydney`",
                             label, *name));
    return std::nullopt;
  }
}

// A missing key and a value that isn't a string both give nothing, but only the second is
// reported, so the caller can't tell them apart by the result.
std::optional<std::string> Loader::opt_string(const yaml::YamlFile& file,
                                              const yaml::Value& mapping, std::string_view key) {
  const yaml::Value* v = mapping.get(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->as_string()) return *s;
  diags_.error("invalid-field", file.path, file.line_of(key),
               fmt::format("`{}` must be a string", key));
  return std::nullopt;
}

void Loader::invalid(std::optional<std::uint64_t> line, std::string message) {
  diags_.error("invalid-field", "qel_project.yml", line, std::move(message));
}

}  // namespace qel_core::project
