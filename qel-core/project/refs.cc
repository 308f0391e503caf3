// Phase 9: the SQL files indexed by name, the names that `queries:` lists
// and ref() calls use, and the cycles among ref() calls.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "qel-core/lookups/discover.h"
#include "qel-core/lookups/read.h"
#include "qel-core/preflight.h"
#include "qel-core/project/cycles.h"
#include "qel-core/project/loader.h"
#include "qel-core/project/names.h"
#include "qel-core/slash.h"
#include "utf8/utf8.h"

namespace qel_core::project {
namespace {

// Groups the SQL files by name, notes which of them `queries:` lists and ref() calls use, and
// reports names that clash, lead nowhere or form a cycle. index_sql runs the steps in a fixed
// order: the groups come first because discover_lookups compares lookup names with them, and the
// lookups come before the scan because a ref() may name either kind. The scan also collects the
// edges for the cycle search.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

// A query (and unmanaged report) name is shown and stored as text: bytes of
// the file name that aren't UTF-8 become U+FFFD, as in the path beside it.
std::string sql_name(const std::filesystem::path& rel) { return utf8::lossy(rel.stem().native()); }

void Loader::index_sql() {
  for (const auto& rel : discovered_.sql) sql_groups_[sql_name(rel)].push_back(rel);
  for (const auto& [name, paths] : sql_groups_) {
    // Only a unique name reaches project_.sql. A duplicated one stays in sql_groups_, so a ref()
    // to it still resolves and doesn't add an unknown-ref error to this one.
    if (paths.size() == 1) {
      project_.sql.emplace(name, paths.front());
      continue;
    }
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(slash(p));
    diags_.error("duplicate-sql-name", paths[1], std::nullopt,
                 fmt::format("`{}.sql` exists more than once: {}; .sql basenames must be unique "
                             "project-wide",
                             name, fmt::join(texts, ", ")));
  }

  for (const auto& f : fragments_)
    if (const yaml::Value* q = lookup(f.map, "queries"))
      if (const yaml::Sequence* list = q->untag().as_seq())
        for (const auto& item : *list)
          if (auto name = entry_name(item)) used_sql_.insert(*name);

  discover_lookups();

  RefGraph graph;
  auto scan = [&](const std::filesystem::path& rel, bool is_report) {
    auto text = read_text(root_ / rel);
    if (!text) return;
    for (const auto& call : preflight::refs(*text)) {
      if (sql_groups_.count(call.text)) {
        used_sql_.insert(call.text);
        // Macro files count as users of a query but get no edge, since the graph links SQL files
        // by name.
        if (is_report) graph[sql_name(rel)].push_back({call.text, call.line});
      } else if (!project_.lookups.count(call.text)) {
        diags_.error("unknown-ref", rel, call.line,
                     fmt::format("`ref('{0}')`: there's no `{0}.sql` under reports/ and no "
                                 "lookup `{0}` under lookups/",
                                 call.text));
      }
    }
  };
  for (const auto& rel : discovered_.sql) scan(rel, true);
  for (const auto& rel : discovered_.macros) scan(rel, false);

  for (const auto& cycle : find_cycles(graph)) {
    // The first name is repeated to close the loop: a cycle of `a` and `b` prints as a, b, a. The
    // error itself is placed on the file of the last distinct name, here `b`.
    std::vector<std::string> names = cycle.names;
    names.push_back(cycle.names.front());
    diags_.error("ref-cycle", sql_groups_.at(cycle.names.back()).front(), cycle.line,
                 fmt::format("`ref()` cycle: {}", fmt::join(names, " \u2192 ")));
  }
}

void Loader::discover_lookups() {
  std::vector<std::string> files;
  for (const auto& f : discovered_.lookups) files.push_back(f.generic_string());
  project_.lookups = lookups::discover(root_, files, diags_);
  for (const auto& [name, lookup] : project_.lookups) {
    // The clash is reported but the lookup stays listed; in the ref() scan the SQL name is tried
    // first.
    if (auto group = sql_groups_.find(name); group != sql_groups_.end())
      diags_.error("duplicate-ref-name", lookup.file, std::nullopt,
                   fmt::format("lookup `{}` has the same name as {}; `ref()` names must be unique", name,
                               slash(group->second.front())));
    // Read once only to validate the data; the renderer reads it again when used.
    if (auto table = lookups::read(root_, lookup); !table)
      diags_.error("invalid-lookup", lookup.file, std::nullopt, table.error().message);
  }
}

}  // namespace qel_core::project
