// Phase 10: the fragments of each report merged into one, and the report's
// `queries:` list bound to .sql files.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qel-core/project/loader.h"
#include "qel-core/project/names.h"
#include "qel-core/slash.h"
#include "qel-protocol/util.h"

namespace qel_core::project {
namespace {

using yaml::Value;

// The fragment keys that are carried into a report. Any other key is passed over in the merge
// without a diagnostic.
constexpr std::array<std::string_view, 9> kMergeable = {
    "tags", "sets", "vars", "output", "queries", "profile", "schedule", "timezone",
    "default_set"};

// The keys a map entry under `queries:` may have. Another key is an error, but the entry itself is
// kept.
constexpr std::array<std::string_view, 5> kQueryKeys = {"query", "tab", "tab_name", "anchor",
                                                       "header"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

}  // namespace

// Groups the fragments by report name and takes the one that declares `queries` as the report's
// base, giving its folder and file; the others only add keys. A group with no such fragment, with
// several, or with an unsafe name is reported and dropped. `index_sql` has to run first, since
// `report_queries` looks names up in `sql_groups_`.
void Loader::merge_reports() {
  std::map<std::string, std::vector<const Fragment*>> groups;
  // The groups hold pointers into `fragments_`, so that vector must not change while they are in
  // use. Each group keeps the order of `fragments_`, which decides the file that counts as first
  // below.
  for (const auto& f : fragments_) groups[f.name].push_back(&f);

  for (const auto& [name, group] : groups) {
    std::vector<const Fragment*> q;
    for (const Fragment* f : group)
      if (lookup(f->map, "queries")) q.push_back(f);
    if (q.empty()) {
      // Every file of the group gets its own error, because none of them has a report to belong
      // to.
      for (const Fragment* f : group)
        diags_.error("missing-queries", f->file->path, std::nullopt,
                     f->named ? fmt::format("report `{}` has no `queries`; a config fragment "
                                            "must name a report that declares `queries:`",
                                            name)
                              : fmt::format("report `{}` has no `queries`", name));
      continue;
    }
    if (q.size() > 1) {
      // The error sits on the second declaration and names the first two, even if there are more.
      diags_.error("duplicate-report-name", q[1]->file->path, q[1]->file->line_of("queries"),
                   fmt::format("report `{}` is declared in both {} and {}; report names must be "
                               "unique project-wide",
                               name, slash(q[0]->file->path), slash(q[1]->file->path)));
      continue;
    }
    if (!is_safe_name(name)) {
      // A report named after its folder: the walk never enters hidden
      // folders, but a folder name may still hold a backslash.
      diags_.error("invalid-field", q[0]->file->path, std::nullopt,
                   fmt::format("report name `{}` must not contain `/` or `\\` or begin with "
                               "`.`: it names folders under target/",
                               name));
      continue;
    }
    RawReport raw{name, q[0]->folder, q[0]->file, {}};
    for (const Fragment* f : group)
      for (const auto& e : f->map) {
        const std::string* k = yaml::key_text(e);
        if (!k || !one_of(kMergeable, *k)) continue;
        // Keys are merged whole and the first one wins. If two fragments both give `tags`, the
        // first list stays, the second file gets the error, and the lists are not joined; `vars`
        // maps aren't combined either.
        if (auto seen = raw.keys.find(*k); seen != raw.keys.end()) {
          diags_.error("conflicting-declaration", f->file->path, f->file->line_of(*k),
                       fmt::format("`{}` for report `{}` is declared in both {} and {}", *k, name,
                                   slash(seen->second.file->path), slash(f->file->path)));
          continue;
        }
        // The file is kept beside the value so that later diagnostics can point at the fragment
        // that declared it.
        raw.keys.emplace(*k, Located{e.value, f->file});
      }
    // This must come before `raw` is moved from. An empty result is stored too, so a report whose
    // entries all failed is still passed on.
    auto queries = report_queries(raw);
    raw_reports_.emplace_back(std::move(raw), std::move(queries));
  }
}

// Turns the `queries` value into entries in list order, dropping bad ones singly. `raw` must have
// a `queries` key, or `at` throws; `merge_reports` calls this only when one fragment declares it.
// A name listed twice gives two entries.
std::vector<QueryEntry> Loader::report_queries(const RawReport& raw) {
  const Located& located = raw.keys.at("queries");
  const yaml::YamlFile& file = *located.file;
  const auto list_line = file.line_of("queries");
  const std::string& report = raw.name;
  std::vector<QueryEntry> entries;
  const yaml::Sequence* list = located.value.untag().as_seq();
  if (!list) {
    diags_.error("invalid-field", file.path, list_line,
                 fmt::format("report `{}`: `queries` must be a list", report));
    return entries;
  }
  if (list->empty()) {
    diags_.error("missing-queries", file.path, list_line,
                 fmt::format("report `{}` has an empty `queries` list", report));
    return entries;
  }
  for (const Value& item : *list) {
    std::string name;
    // Stays null for an entry that is just a name, which skips all the option checks below.
    const Value* options = nullptr;
    if (const std::string* s = item.as_string()) {
      name = *s;
    } else if (item.is_map()) {
      auto n = entry_name(item);
      if (!n) {
        diags_.error("invalid-field", file.path, list_line,
                     fmt::format("report `{}`: a `queries` map entry needs a `query:` name",
                                 report));
        continue;
      }
      name = *n;
      options = &item;
    } else {
      diags_.error("invalid-field", file.path, list_line,
                   fmt::format("report `{}`: `queries` entries must be names or maps", report));
      continue;
    }
    // Looked up in the file's text by the query's name; the errors above have no name to look for
    // and use the list's line.
    const auto line = line_holding(file.text, name);
    auto error = [&](std::string_view code, std::string message) {
      diags_.error(code, file.path, line, fmt::format("report `{}`: {}", report, message));
    };
    // Both `sales.sql` and `fin/sales` are refused here, while `sales` goes on to the lookup in
    // `sql_groups_`.
    if (name.ends_with(".sql") || name.find_first_of("/\\") != std::string::npos) {
      error("invalid-query-name",
            fmt::format("query `{}` must be a bare .sql basename, with no path and no extension",
                        name));
      continue;
    }
    QueryEntry entry;
    entry.query = name;
    // A bad option is reported and its field keeps the default. The entry isn't dropped for it, so
    // an unknown query is still found in the same load.
    if (options) {
      for (const auto& e : *options->as_map())
        if (const std::string* k = yaml::key_text(e); k && !one_of(kQueryKeys, *k))
          error("unknown-key", fmt::format("unknown key `{}` on query `{}`", *k, name));
      // Read before `tab`, whose check needs to know whether a tab name was set. A `tab_name` of
      // the wrong type stays unset, so `tab: false` beside it adds no second error.
      if (const Value* v = options->get("tab_name")) {
        if (const std::string* s = v->as_string())
          entry.tab_name = *s;
        else
          error("invalid-field", bad_tab_name(name, *v));
      }
      if (const Value* v = options->get("tab")) {
        if (const bool* b = v->untag().as_bool()) {
          entry.tab = *b;
          if (!*b && entry.tab_name)
            error("invalid-field",
                  fmt::format("`{}` has `tab: false`, so its `tab_name` would never be used; "
                              "remove one of them",
                              name));
        } else {
          error("invalid-field", fmt::format("`tab` of `{}` must be true or false", name));
        }
      }
      if (const Value* v = options->get("anchor")) {
        const std::string* s = v->untag().as_string();
        // The parsed cell is used only as a test; the entry stores the text as written. A value
        // that isn't a string gets the same error.
        if (s && qel_protocol::util::parse_cell(*s))
          entry.anchor = *s;
        else
          error("invalid-cell",
                fmt::format("`anchor` of `{}` must be a cell reference like `A1`", name));
      }
      if (const Value* v = options->get("header")) {
        if (const bool* b = v->untag().as_bool())
          entry.header = *b;
        else
          error("invalid-field", fmt::format("`header` of `{}` must be true or false", name));
      }
    }
    auto group = sql_groups_.find(name);
    if (group == sql_groups_.end()) {
      error("unknown-query",
            fmt::format("query `{}` doesn't match any .sql file under reports/", name));
      // A set, so a report that misses several queries is recorded once.
      missed_queries_.insert(report);
      continue;
    }
    // One name may have several paths in its group; the first is used.
    entry.path = group->second.front();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qel_core::project
