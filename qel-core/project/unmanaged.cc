// Phase 12: report .sql files that no `queries:` list names become reports
// of their own, then every report is put in name order.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "qel-core/project/loader.h"
#include "qel-core/project/names.h"
#include "qel-core/slash.h"
#include "qel-core/sqlsplit.h"
#include "qel-core/secrets.h"
#include "qel-protocol/util.h"

namespace qel_core::project {

// Needs the managed reports in place, since the name check below works on a snapshot taken before
// the loop. A report is added even when its statements draw errors; only a name problem keeps it
// out.
void Loader::add_unmanaged_reports() {
  // `emplace` keeps the first file when a name occurs twice, and that is the file the clash
  // message points to.
  std::map<std::string, std::filesystem::path> managed;
  for (const auto& r : project_.reports) managed.emplace(r.name, r.file);

  for (const auto& [name, paths] : sql_groups_) {
    // A name that several files share is skipped as well, because there is no single file the
    // report could stand for.
    if (used_sql_.count(name) || paths.size() != 1) continue;
    const std::filesystem::path& rel = paths.front();
    if (auto m = managed.find(name); m != managed.end()) {
      // The report's own `queries:` most likely meant this file under a
      // misspelt name; its "unknown-query" already says so.
      if (missed_queries_.contains(name)) continue;
      diags_.error("duplicate-report-name", rel, std::nullopt,
                   fmt::format("unmanaged report `{}` has the same name as the report declared "
                               "in {}; report names must be unique project-wide",
                               name, slash(m->second)));
      continue;
    }
    if (!is_safe_name(name)) {
      diags_.error("invalid-field", rel, std::nullopt,
                   fmt::format("report name `{}` must not contain `/` or `\\` or begin with "
                               "`.`: it names folders under target/",
                               name));
      continue;
    }
    Report report;
    report.name = name;
    report.managed = false;
    report.file = rel;
    report.folder = folder_segments(rel.parent_path());
    // Tags are gathered from all layers in order and then freed of duplicates. The timezone is
    // taken from one layer only: the walk goes backwards, so the last layer that sets one wins,
    // and the project's own is used when none does.
    const auto layers = folder_layers(report.folder, folders_);
    for (const FolderCfg* l : layers)
      report.tags.insert(report.tags.end(), l->tags.begin(), l->tags.end());
    dedup(report.tags);
    for (auto l = layers.rbegin(); l != layers.rend() && !report.timezone; ++l)
      report.timezone = (*l)->timezone;
    if (!report.timezone) report.timezone = project_.timezone;

    std::vector<std::string> merge_errors;
    BindingBase base = folder_base(layers, merge_errors);
    // Given without a file, so the profile name is still checked, but a later use that has a file
    // can supply the location.
    if (base.profile) usage_.source(*base.profile, std::nullopt, std::nullopt);
    for (const auto& text : merge_errors)
      diags_.error("invalid-field", rel, std::nullopt, fmt::format("folder config: {}", text));
    diags_.warning("unmanaged-report", rel, std::nullopt,
                   fmt::format("`{}` is an unmanaged report (no YAML lists it in `queries:`); "
                               "unmanaged reports are for quick tests \u2014 add a YAML to make "
                               "it a managed report",
                               name));
    check_statements(name, rel);

    QueryEntry query;
    query.query = name;
    query.path = rel;
    report.queries = {query};
    // The report gets exactly one Binding, without a Set, and `base` below is a copy of it.
    report.bindings.push_back(
        finish_binding(name, std::nullopt, base, nullptr, report.queries, rel, usage_, diags_));
    report.base = report.bindings.front();
    project_.reports.push_back(std::move(report));
  }
  // Managed and unmanaged reports were appended separately, so the list needs sorting as a whole.
  // The stable sort leaves reports of equal name in their former order.
  std::stable_sort(project_.reports.begin(), project_.reports.end(),
                   [](const Report& a, const Report& b) { return a.name < b.name; });
}

// Nobody declared what an unmanaged report does, so it may only read or set
// up temporary tables and views.
void Loader::check_statements(const std::string& name, const std::filesystem::path& rel) {
  // A file that can't be read or isn't valid UTF-8 is left without a finding from this check.
  std::ifstream in(root_ / rel, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return;
  const std::string text = buffer.str();
  if (!diag::valid_utf8(text)) return;
  std::string_view start = sqlsplit::strip_leading_comments(text);
  // What a leading template tag renders to isn't known here, so the kind of the first statement
  // can't be told and the file isn't judged.
  if (start.starts_with("{{") || start.starts_with("{%") || start.starts_with("{#")) return;
  for (const auto& st : sqlsplit::split(text)) {
    if (sqlsplit::classify(st.sql) != sqlsplit::StatementKind::Other) continue;
    std::string_view body = sqlsplit::strip_leading_comments(st.sql);
    std::string_view skipped = std::string_view(st.sql).substr(0, st.sql.size() - body.size());
    auto line = st.line + std::count(skipped.begin(), skipped.end(), '\n');
    // The text is masked before it is shortened, because a secret cut in half would no longer be
    // recognised.
    diags_.error("unmanaged-side-effect", rel, line,
                 fmt::format("unmanaged report `{}` may only run SELECT/WITH or CREATE [OR "
                             "REPLACE] TEMP|TEMPORARY TABLE|VIEW, but found `{}`; rewrite the "
                             "statement, or give the report a YAML to declare it",
                             name, qel_protocol::util::summarize(secrets::mask(std::string(body)), 60)));
  }
}

}  // namespace qel_core::project
