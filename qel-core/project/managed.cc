// Phase 11: managed reports resolved from the project file, the folders,
// their own keys and their Sets into Bindings.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qel-core/project/loader.h"
#include "qel-core/project/names.h"
#include "qel-core/project/outputs.h"

namespace qel_core::project {
namespace {

using yaml::Value;

// Keys a map entry under `sets:` may hold. `schedule` stays in the list although it is refused, so
// that it draws only the schedule-moved error and not an unknown-key error as well.
constexpr std::array<std::string_view, 8> kSetEntryKeys = {
    "name", "vars", "output", "profile", "exclude", "queries", "schedule", "tab_names"};

// A later layer's value replaces an earlier one where it stands; new keys go
// to the end.
void merge_vars(Json& into, const Json& layer) {
  // The merge is shallow: a nested map in `layer` replaces the earlier one whole. {"a":1,"b":2}
  // with {"b":3,"c":4} on top gives {"a":1,"b":3,"c":4}.
  for (const auto& [k, v] : layer.items()) into[k] = v;
}

// Shared by the report key and the Set entry key so both give the same advice; `what` brings the
// label that tells them apart.
std::string schedule_moved(std::string_view what) {
  return fmt::format(
      "{} is no longer supported; declare schedules in schedules.yml as named entries (`name`, "
      "`report:`/`select:`, `cron`/`every`/`rrule`, optional `vars`)",
      what);
}

}  // namespace

// Drops the first component and keeps the others, so `a/b/c` gives {"b","c"} and `a` gives an
// empty list. The last component is kept too, so a path ending in a file name would yield that
// name as a segment.
std::vector<std::string> folder_segments(const std::filesystem::path& path) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : path) {
    if (!first) out.push_back(part.string());
    first = false;
  }
  return out;
}

// Looks up every prefix of `folder`, the empty one included, so layers come out outermost first.
// {"a","b"} tries {}, {"a"} and {"a","b"}; prefixes without settings are skipped. The pointers
// refer into `settings` and last only as long as its entries do.
std::vector<const FolderCfg*> folder_layers(
    const std::vector<std::string>& folder,
    const std::map<std::vector<std::string>, FolderCfg>& settings) {
  std::vector<const FolderCfg*> out;
  for (std::size_t k = 0; k <= folder.size(); ++k) {
    auto it = settings.find(std::vector<std::string>(folder.begin(), folder.begin() + k));
    if (it != settings.end()) out.push_back(&it->second);
  }
  return out;
}

// Builds what a report inherits before its own keys apply. Vars and output are laid down from the
// outermost layer inwards so the nearest folder has the last word. Merge failures are collected as
// text, because the report's label is known only to the caller.
BindingBase Loader::folder_base(const std::vector<const FolderCfg*>& layers,
                                std::vector<std::string>& merge_errors) const {
  BindingBase base;
  base.vars = project_.vars;
  for (const FolderCfg* l : layers)
    if (l->vars) merge_vars(base.vars, yaml_map_to_json(*l->vars));
  // Output layers run built-in, project default, then folders. A failed merge is noted and the
  // layers after it are still applied.
  base.output = builtin_output();
  auto merge = [&](const yaml::Mapping& layer) {
    if (auto err = merge_output(base.output, layer)) merge_errors.push_back(std::move(*err));
  };
  if (auto d = project_default_output(project_file_->value)) merge(*d);
  for (const FolderCfg* l : layers)
    if (l->output) merge(*l->output);
  // Walks from the innermost folder outwards and stops at the first profile, since a profile is
  // replaced whole and not merged. The project default counts only when no folder names one.
  for (auto l = layers.rbegin(); l != layers.rend() && !base.profile; ++l)
    if ((*l)->profile) base.profile = (*l)->profile->first;
  if (!base.profile) base.profile = project_.default_profile;
  return base;
}

// Moves the query lists out of `raw_reports_`, so this can run only once per load. The project's
// vars, Sets and folder settings must be in place before it, as each report reads them.
void Loader::resolve_managed_reports() {
  for (auto& [raw, queries] : raw_reports_)
    project_.reports.push_back(resolve_managed(raw, std::move(queries)));
}

// Lays the report's own keys over the folder base, then makes one Binding without a Set or hands
// over to `resolve_sets`. Problems go to `diags_` and resolving carries on, so a Report is
// returned even when keys are bad and one load can show many errors.
Report Loader::resolve_managed(const RawReport& raw, std::vector<QueryEntry> queries) {
  const std::string label = fmt::format("report `{}`", raw.name);
  auto key = [&](std::string_view k) -> const Located* {
    auto it = raw.keys.find(std::string(k));
    return it == raw.keys.end() ? nullptr : &it->second;
  };
  // Takes file and line from the key's own location, not from `raw.file`.
  auto error_at = [&](std::string_view code, const Located& at, std::string_view k,
                      std::string message) {
    diags_.error(code, at.file->path, at.file->line_of(k), std::move(message));
  };

  Report report;
  report.name = raw.name;
  report.folder = raw.folder;
  report.file = raw.file->path;
  const auto layers = folder_layers(raw.folder, folders_);

  // Tags add up across layers, unlike profile and timezone, where the nearest value wins.
  for (const FolderCfg* l : layers)
    report.tags.insert(report.tags.end(), l->tags.begin(), l->tags.end());
  if (const Located* tags = key("tags")) {
    if (auto list = string_list(tags->value))
      report.tags.insert(report.tags.end(), list->begin(), list->end());
    else
      error_at("invalid-field", *tags, "tags",
               fmt::format("{}: `tags` must be a list of strings", label));
  }
  dedup(report.tags);

  const Located* sets = key("sets");
  // Reported without stopping: the profile below still goes into the base that the Sets start
  // from.
  if (const Located* profile = key("profile"); profile && sets)
    error_at("profile-and-sets", *sets, "sets",
             fmt::format("{} declares both `profile:` and `sets:`; use one or the other", label));

  std::vector<std::string> merge_errors;
  BindingBase base = folder_base(layers, merge_errors);
  if (const Located* profile = key("profile")) {
    // A value that isn't a string leaves the inherited profile in force.
    if (const std::string* name = profile->value.untag().as_string()) {
      usage_.source(*name, profile->file->path, profile->file->line_of("profile"));
      base.profile = *name;
    } else {
      error_at("invalid-field", *profile, "profile",
               fmt::format("{}: `profile` must be a string", label));
    }
  }

  if (const Located* tz = key("timezone"))
    report.timezone = timezone_value(tz->value, tz->file->path, tz->file->line_of("timezone"),
                                     fmt::format("{}: `timezone`", label));
  // Runs only while the report has no timezone; the nearest folder wins, then the project.
  for (auto l = layers.rbegin(); l != layers.rend() && !report.timezone; ++l)
    report.timezone = (*l)->timezone;
  if (!report.timezone) report.timezone = project_.timezone;

  // Goes over the folder vars and before any Set is applied, so a Set can still override a report
  // var.
  if (const Located* vars = key("vars")) {
    if (const yaml::Mapping* m = vars->value.untag().as_map())
      merge_vars(base.vars, yaml_map_to_json(*m));
    else
      error_at("invalid-field", *vars, "vars", fmt::format("{}: `vars` must be a map", label));
  }

  // These texts carry no location, so they are shown against the report's file without a line. A
  // fault in a shared folder therefore appears once for each report below it.
  for (const auto& text : merge_errors)
    diags_.error("invalid-field", raw.file->path, std::nullopt,
                 fmt::format("{}: folder config: {}", label, text));
  if (const Located* output = key("output")) {
    if (const yaml::Mapping* m = output->value.untag().as_map()) {
      if (auto err = merge_output(base.output, *m))
        error_at("invalid-field", *output, "output", fmt::format("{}: {}", label, *err));
    } else {
      error_at("invalid-field", *output, "output",
               fmt::format("{}: `output` must be a map", label));
    }
  }

  if (const Located* schedule = key("schedule"))
    error_at("schedule-moved", *schedule, "schedule",
             schedule_moved(fmt::format("{}: `schedule`", label)));

  const Located* default_set = key("default_set");
  if (default_set)
    if (const std::string* s = default_set->value.untag().as_string()) report.default_set = *s;
  // Records that the key is present, so it is true even when `sets` is malformed and yields no
  // Bindings.
  report.has_sets = sets != nullptr;
  report.queries = queries;

  {
    // The Set-less base goes through `finish_binding` with throwaway collectors. The real Bindings
    // go through it again below with `usage_` and `diags_`, and recording both passes would show
    // the same problem twice.
    diag::Diagnostics discarded;
    Usage unused;
    report.base = finish_binding(raw.name, std::nullopt, base, nullptr, queries, raw.file->path,
                                 unused, discarded);
  }

  // `report.default_set` is filled only from the `default_set` key, so that pointer is non-null
  // wherever the optional holds a value.
  if (!sets) {
    if (report.default_set)
      error_at("unknown-default-set", *default_set, "default_set",
               fmt::format("{}: `default_set` needs a `sets:` list", label));
    report.bindings.push_back(finish_binding(raw.name, std::nullopt, base, nullptr, queries,
                                             raw.file->path, usage_, diags_));
    return report;
  }
  resolve_sets(raw, queries, base, report);
  // Has to follow `resolve_sets`, because it searches the Bindings made there. A Set rejected with
  // an error has no Binding, so naming it as the default raises this error as well.
  if (report.default_set && !report.binding(*report.default_set))
    error_at("unknown-default-set", *default_set, "default_set",
             fmt::format("{}: `default_set` `{}` isn't one of the report's `sets:`", label,
                         *report.default_set));
  return report;
}

// Requires the `sets` key to exist, since `at` throws otherwise. Each accepted entry appends one
// Binding in listed order; a rejected entry is reported and skipped without stopping the rest.
void Loader::resolve_sets(const RawReport& raw, const std::vector<QueryEntry>& queries,
                          const BindingBase& base, Report& report) {
  const Located& sets = raw.keys.at("sets");
  const yaml::YamlFile& f = *sets.file;
  const auto sets_line = f.line_of("sets");
  const std::string& name = raw.name;
  const yaml::Sequence* items = sets.value.untag().as_seq();
  if (!items) {
    diags_.error("invalid-field", f.path, sets_line,
                 fmt::format("report `{}`: `sets` must be a list", name));
    return;
  }
  std::set<std::string> met;
  for (const Value& item : *items) {
    std::string set;
    // Stays null for a bare name; a map entry sets it, and the overrides further down depend on
    // it.
    const Value* entry = nullptr;
    if (const std::string* s = item.as_string()) {
      set = *s;
    } else if (item.is_map()) {
      const Value* n = item.get("name");
      const std::string* s = n ? n->untag().as_string() : nullptr;
      if (!s) {
        diags_.error("invalid-field", f.path, sets_line,
                     fmt::format("report `{}`: a `sets:` map entry needs a `name:`", name));
        continue;
      }
      set = *s;
      entry = &item;
    } else {
      diags_.error("invalid-field", f.path, sets_line,
                   fmt::format("report `{}`: `sets:` entries must be names or maps", name));
      continue;
    }
    // When the key lookup finds no line, the file's text is searched for the Set name instead.
    auto line = f.line_of(set, sets_line);
    if (!line) line = line_holding(f.text, set);
    auto error = [&](std::string_view code, std::string message,
                     std::optional<std::uint64_t> at) {
      diags_.error(code, f.path, at, std::move(message));
    };

    if (!is_safe_name(set)) {
      error("invalid-field",
            fmt::format("report `{}`: Set name `{}` must not contain `/` or `\\` or begin with "
                        "`.`: it names folders under target/",
                        name, set),
            line);
      continue;
    }
    // The name is remembered before the declaration check, so a second mention of an undeclared
    // Set is reported as a duplicate.
    if (!met.insert(set).second) {
      error("duplicate-set", fmt::format("report `{}` lists Set `{}` more than once", name, set),
            line);
      continue;
    }
    auto def = project_.sets.find(set);
    // A bare name must be declared in sets.yml, while a map entry may introduce a Set of its own.
    if (!entry && def == project_.sets.end()) {
      error("unknown-set", fmt::format("report `{}`: Set `{}` isn't declared in sets.yml", name, set),
            line);
      continue;
    }

    // Fresh copies for each Set keep one Set's overrides from reaching the next.
    BindingBase b = base;
    std::vector<QueryEntry> set_queries = queries;
    const Value* tab_names = nullptr;
    // The sets.yml definition goes on first so that the entry's own keys can override it. Its
    // profile is recorded as used even if the entry then replaces it.
    if (def != project_.sets.end()) {
      if (def->second.profile) {
        b.profile = def->second.profile;
        usage_.source(*b.profile, std::nullopt, std::nullopt);
      }
      merge_vars(b.vars, def->second.vars);
    }
    if (entry) {
      const std::string label = fmt::format("report `{}`, Set `{}`", name, set);
      // An unknown key is only reported; the rest of the entry still applies.
      for (const auto& e : *entry->as_map())
        if (const std::string* k = yaml::key_text(e);
            k && std::find(kSetEntryKeys.begin(), kSetEntryKeys.end(), *k) == kSetEntryKeys.end())
          error("unknown-key", fmt::format("{}: unknown key `{}`", label, *k), line);
      if (const Value* p = entry->get("profile")) {
        if (const std::string* s = p->untag().as_string()) {
          b.profile = *s;
          usage_.source(*s, f.path, f.line_of("profile", line));
        } else {
          error("invalid-field", fmt::format("{}: `profile` must be a string", label), line);
        }
      }
      if (const Value* v = entry->get("vars")) {
        if (const yaml::Mapping* m = v->as_map())
          merge_vars(b.vars, yaml_map_to_json(*m));
        else
          error("invalid-field", fmt::format("{}: `vars` must be a map", label), line);
      }
      if (const Value* o = entry->get("output")) {
        if (const yaml::Mapping* m = o->untag().as_map()) {
          if (auto err = merge_output(b.output, *m))
            error("invalid-field", fmt::format("{}: {}", label, *err), line);
        } else {
          error("invalid-field", fmt::format("{}: `output` must be a map", label), line);
        }
      }
      if (entry->has("schedule"))
        error("schedule-moved", schedule_moved(fmt::format("{}: `schedule`", label)), line);
      const Value* only = entry->get("queries");
      const Value* exclude = entry->get("exclude");
      // Searches the report's full list, not `set_queries`, which is emptied before the lookups
      // below.
      auto known = [&](std::string_view q) {
        return std::find_if(queries.begin(), queries.end(),
                            [&](const QueryEntry& x) { return x.query == q; });
      };
      // With both keys present neither is applied, and the Set keeps all the report's queries.
      if (only && exclude) {
        error("exclude-and-queries",
              fmt::format("{}: use either `exclude:` or `queries:`, not both", label), line);
      } else if (only) {
        if (const yaml::Sequence* list = only->untag().as_seq()) {
          // The Set's list decides both choice and order: a report with a, b, c and a Set listing
          // c, a gives c, a. An empty list leaves no queries.
          set_queries.clear();
          for (const Value& q : *list) {
            auto qname = entry_name(q);
            if (!qname) continue;
            auto found = known(*qname);
            if (found == queries.end()) {
              error("unknown-query",
                    fmt::format("{}: `queries` names `{}`, which isn't in the report's "
                                "`queries:`",
                                label, *qname),
                    f.line_of("queries", line));
              continue;
            }
            // Settings not overridden here, such as path and anchor, come from the report's entry,
            // and the overrides stay within this Set.
            QueryEntry copy = *found;
            if (q.is_map()) {
              if (const Value* tn = q.get("tab_name")) {
                if (const std::string* s = tn->as_string())
                  copy.tab_name = *s;
                else
                  error("invalid-field", fmt::format("{}: {}", label, bad_tab_name(*qname, *tn)),
                        line);
              }
              if (const Value* t = q.get("tab"))
                if (const bool* flag = t->untag().as_bool()) copy.tab = *flag;
            }
            set_queries.push_back(std::move(copy));
          }
        } else {
          error("invalid-field", fmt::format("{}: `queries` must be a list", label), line);
        }
      } else if (exclude) {
        // Unknown names are reported, yet the known ones are still removed: a, b, c without b
        // gives a, c.
        if (auto names = string_list(*exclude)) {
          for (const auto& x : *names)
            if (known(x) == queries.end())
              error("unknown-query",
                    fmt::format("{}: `exclude` names `{}`, which isn't in the report's "
                                "`queries:`",
                                label, x),
                    f.line_of("exclude", line));
          std::erase_if(set_queries, [&](const QueryEntry& q) {
            return std::find(names->begin(), names->end(), q.query) != names->end();
          });
        } else {
          error("invalid-field",
                fmt::format("{}: `exclude` must be a list of query names", label), line);
        }
      }
      // Only a pointer into the parsed entry is kept; `finish_binding` receives it along with the
      // Set's final query list.
      if (const Value* tn = entry->get("tab_names")) {
        if (tn->is_map())
          tab_names = tn;
        else
          error("invalid-field",
                fmt::format("{}: `tab_names` must be a map of query name to tab name", label),
                line);
      }
    }
    report.bindings.push_back(finish_binding(name, set, b, tab_names, std::move(set_queries),
                                             f.path, usage_, diags_));
  }
}

}  // namespace qel_core::project
