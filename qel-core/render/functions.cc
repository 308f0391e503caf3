/*
 * Registers the functions that templates call on a Jinja environment and holds the state behind
 * them. Each function captures what it needs, either by value or as a shared pointer, so it stays
 * usable after the registering call has returned. Tables, relations, column lists and warnings are
 * each guarded by a mutex, and none is held while a file is read or the database is asked.
 * Failures are returned as Jinja errors: `UndefinedError` for a value that is missing without a
 * default, `InvalidOperation` for the others.
 */
#include "qel-core/render/functions.h"

#include <fmt/format.h>

#include <cstdlib>

#include "qel-core/dates/strftime.h"
#include "qel-core/lookups/read.h"
#include "qel-core/lookups/text.h"
#include "qel-core/render/objects.h"

namespace qel_core::render {
namespace {

jinja::Expected<jinja::Value> refuse(jinja::ErrorKind kind, std::string detail) {
  return jinja::fail(kind, std::move(detail));
}

}  // namespace

void Warnings::add(std::string text) {
  std::lock_guard lock(mutex_);
  texts_.push_back(std::move(text));
}

// Reading and emptying happen under one lock, so a warning added at the same moment lands in this
// batch or the next, but is neither lost nor given twice.
std::vector<std::string> Warnings::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(texts_, {});
}

Lookups::Lookups(std::filesystem::path root, std::map<std::string, lookups::Lookup> registry,
                 std::uint64_t inline_max_rows, std::shared_ptr<QueryRunner> runner, std::shared_ptr<Warnings> warnings)
    : root_(std::move(root)),
      registry_(std::move(registry)),
      inline_max_rows_(inline_max_rows),
      runner_(std::move(runner)),
      warnings_(std::move(warnings)) {}

// The pointer leads into `registry_`, so it must not be kept longer than this object.
const lookups::Lookup* Lookups::find(const std::string& name) const {
  auto it = registry_.find(name);
  return it == registry_.end() ? nullptr : &it->second;
}

// Serves a lookup from the cache or reads its file. A failed read isn't cached, so the next call
// tries the file again.
jinja::Expected<std::shared_ptr<const lookups::Table>> Lookups::table(const std::string& name) {
  const lookups::Lookup* lookup = find(name);
  if (!lookup)
    return jinja::fail(jinja::ErrorKind::InvalidOperation, fmt::format("no lookup `{}` under lookups/", name));
  {
    std::lock_guard lock(tables_mutex_);
    if (auto it = tables_.find(name); it != tables_.end()) return it->second;
  }
  // Read without the lock: a slow file must not hold up other lookups.
  auto read = lookups::read(root_, *lookup);
  if (!read) {
    return jinja::fail(jinja::ErrorKind::InvalidOperation, fmt::format("{}: {}", lookup->file, read.error().message));
  }
  auto table = std::make_shared<const lookups::Table>(std::move(*read));
  // Two calls that miss at the same time both read the file, and the later one replaces the cached
  // table. The earlier caller keeps its own copy alive through the shared pointer.
  std::lock_guard lock(tables_mutex_);
  tables_[name] = table;
  return table;
}

// Returns a copy, so the caller can use the text after the lock is gone, even if `cache_relation`
// replaces the entry meanwhile.
std::optional<std::string> Lookups::cached_relation(const std::string& name) {
  std::lock_guard lock(relations_mutex_);
  auto it = relations_.find(name);
  if (it == relations_.end()) return std::nullopt;
  return it->second;
}

void Lookups::cache_relation(const std::string& name, std::string sql) {
  std::lock_guard lock(relations_mutex_);
  relations_[name] = std::move(sql);
}

// Nulls become none and days become formatted text; the other cell types are passed on as they
// are.
jinja::Value cell_value(const lookups::Cell& cell) {
  return std::visit(
      [](const auto& v) -> jinja::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, lookups::Null>)
          return jinja::Value::none();
        else if constexpr (std::is_same_v<T, dates::Day>)
          return jinja::Value(dates::format_day(v));
        else
          return jinja::Value(v);
      },
      cell);
}

// Looks in the overrides first, then in the vars, then at the default. With `kind: x` in the vars
// and an override `z`, the template gets `z`. Overrides are text: a var `n: 1` gives an integer,
// but an override of `1` gives a string.
void add_var(jinja::Environment& env, nlohmann::ordered_json vars, std::map<std::string, std::string> overrides) {
  env.add_function("var",
                   [vars = std::move(vars), overrides = std::move(overrides)](
                       const std::string& name, std::optional<jinja::Value> fallback) -> jinja::Expected<jinja::Value> {
                     if (auto it = overrides.find(name); it != overrides.end()) return jinja::Value(it->second);
                     if (vars.is_object()) {
                       // A var that is present but null counts as set: the template gets none, and
                       // the default isn't used.
                       if (auto it = vars.find(name); it != vars.end()) return json_value(*it);
                     }
                     if (fallback) return *fallback;
                     return refuse(jinja::ErrorKind::UndefinedError,
                                   fmt::format("`var('{}')` has no value and no default", name));
                   });
}

void add_env_var(jinja::Environment& env) {
  // Reads any variable the author names; `QEL_SECRET_*` values are masked
  // where the rendered SQL is written out, not here, so they can still
  // reach the statement that needs them.
  env.add_function(
      "env_var", [](const std::string& name, std::optional<jinja::Value> fallback) -> jinja::Expected<jinja::Value> {
        // A name with a NUL would otherwise read the variable named by its first part.
        const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
        // A value that isn't valid UTF-8 is passed over and leads to the default or the error,
        // just as an unset variable does.
        if (value && lookups::valid_utf8(value)) return jinja::Value(value);
        if (fallback) return *fallback;
        return refuse(
            jinja::ErrorKind::UndefinedError,
            fmt::format("`env_var('{}')`: environment variable `{}` is not set and no default is given", name, name));
      });
}

void add_raise_error(jinja::Environment& env) {
  env.add_function("raise_error", [](const std::string& message) -> jinja::Expected<jinja::Value> {
    return refuse(jinja::ErrorKind::InvalidOperation, message);
  });
}

void add_profile(jinja::Environment& env, std::shared_ptr<Connections> connections) {
  env.add_function("profile",
                   [connections = std::move(connections)](
                       const std::string& name,
                       jinja::Kw<"role", std::optional<std::string>> role) -> jinja::Expected<jinja::Value> {
                     // The first `*` opens the keyword argument, the second the optional inside
                     // it. An omitted role skips this test and is handed on as nullopt.
                     if (*role && **role != "source" && **role != "destination") {
                       return refuse(jinja::ErrorKind::InvalidOperation,
                                     fmt::format("`profile('{}', role='{}')`: role must be 'source' or 'destination'",
                                                 name, **role));
                     }
                     auto conn = connections->profile(name, *role);
                     if (!conn) {
                       return refuse(jinja::ErrorKind::InvalidOperation,
                                     fmt::format("`profile('{}')`: {}", name, conn.error().message));
                     }
                     return jinja::Value(std::make_shared<ConnectionValue>(std::move(*conn)));
                   });
}

// Only the table is cached. The template rows are built anew at each call, so a template that
// calls this inside a loop pays for the conversion each time.
void add_lookup(jinja::Environment& env, std::shared_ptr<Lookups> lookups) {
  env.add_function("lookup", [lookups = std::move(lookups)](const std::string& name) -> jinja::Expected<jinja::Value> {
    auto table = lookups->table(name);
    // Passed on unchanged, since the text already names the lookup or its file.
    if (!table) return tl::unexpected(table.error());
    std::vector<jinja::ValueList> rows;
    rows.reserve((*table)->rows.size());
    for (const auto& row : (*table)->rows) {
      jinja::ValueList values;
      values.reserve(row.size());
      for (const auto& cell : row) values.push_back(cell_value(cell));
      rows.push_back(std::move(values));
    }
    return jinja::Value(QueryResult::make((*table)->columns, std::move(rows)));
  });
}

void add_run_query(jinja::Environment& env, std::shared_ptr<QueryRunner> runner, std::uint64_t max_rows) {
  env.add_function("run_query",
                   [runner = std::move(runner), max_rows](
                       const std::string& sql,
                       jinja::Kw<"max_rows", std::optional<std::uint64_t>> cap) -> jinja::Expected<jinja::Value> {
                     if (!runner)
                       return refuse(jinja::ErrorKind::InvalidOperation, "`run_query()` has no connection here");
                     // The template's own `max_rows` replaces the default in both directions: with
                     // a default of 1000, `max_rows=5000` asks for 5000. Keeping to the limit is
                     // the runner's task.
                     auto got = runner->run_query(sql, cap->value_or(max_rows));
                     if (!got) return refuse(jinja::ErrorKind::InvalidOperation, got.error().message);
                     return jinja::Value(QueryResult::make(std::move(got->columns), std::move(got->rows)));
                   });
}

// Results are cached under the relation text exactly as written, so `t` and `T` are asked for
// separately. Errors aren't cached, and a later call asks again.
void add_columns(jinja::Environment& env, std::shared_ptr<ColumnCache> cache, std::shared_ptr<QueryRunner> runner) {
  env.add_function("columns",
                   [cache = std::move(cache),
                    runner = std::move(runner)](const std::string& relation) -> jinja::Expected<jinja::Value> {
                     {
                       std::lock_guard lock(cache->mutex);
                       // The cache is tried before the runner is needed, so a relation already
                       // known is answered even without a connection.
                       if (auto it = cache->values.find(relation); it != cache->values.end()) return it->second;
                     }
                     if (!runner) {
                       return refuse(jinja::ErrorKind::InvalidOperation,
                                     fmt::format("`columns('{}')` has no connection here", relation));
                     }
                     // The relation goes in as written, so a bracketed subquery works like a table
                     // name: `(select 1 as a)` gives `select * from (select 1 as a) as _qel_cols
                     // where 1=0`. The alias is there for databases that demand one on a subquery,
                     // and the false condition keeps rows from coming back.
                     auto got = runner->columns(fmt::format("select * from {} as _qel_cols where 1=0", relation));
                     if (!got) {
                       return refuse(jinja::ErrorKind::InvalidOperation,
                                     fmt::format("`columns('{}')` failed: {}", relation, got.error().message));
                     }
                     jinja::ValueList list;
                     for (const auto& column : *got) {
                       jinja::ValueMap map;
                       map.set("name", column.name);
                       map.set("type", column.type);
                       list.emplace_back(std::move(map));
                     }
                     jinja::Value value(std::move(list));
                     // Locked again only for the store. Calls that missed together may each have
                     // asked the database, and the last one to finish sets the entry.
                     std::lock_guard lock(cache->mutex);
                     cache->values[relation] = value;
                     return value;
                   });
}

}  // namespace qel_core::render
