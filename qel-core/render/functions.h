#pragma once
// The system's template functions `var`, `env_var`, `raise_error`,
// `profile`, `lookup`, `run_query` and `columns`, and the lookup state that
// `lookup()` shares with `ref()`. Each `add_*` registers one function over
// what it holds; the renderer calls them in its registration order.
//
//   auto warnings = std::make_shared<Warnings>();
//   auto lookups = std::make_shared<Lookups>(root, registry, 200, runner, warnings);
//   add_lookup(env, lookups);   // {{ lookup('regions') }}

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jinja/jinja.h"
#include "qel-core/lookups/lookup.h"
#include "qel-core/lookups/table.h"
#include "qel-core/render/context.h"

namespace qel_core::render {

/// The renderer's warning list, shared with the lookup state.
class Warnings {
 public:
  void add(std::string text);
  /// The texts in the order added; the list is left empty.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

/// A renderer's lookup tables: each read once (while reads succeed) and
/// shared by every `lookup()` and `ref()` of the binding.
class Lookups {
 public:
  Lookups(std::filesystem::path root, std::map<std::string, lookups::Lookup> registry, std::uint64_t inline_max_rows,
          std::shared_ptr<QueryRunner> runner, std::shared_ptr<Warnings> warnings);

  jinja::Expected<std::shared_ptr<const lookups::Table>> table(const std::string& name);
  void warn(std::string text) { warnings_->add(std::move(text)); }

  const lookups::Lookup* find(const std::string& name) const;
  std::uint64_t inline_max_rows() const { return inline_max_rows_; }
  const std::shared_ptr<QueryRunner>& runner() const { return runner_; }

  /// The SQL text `ref()` made of each lookup; lives as long as the renderer.
  std::optional<std::string> cached_relation(const std::string& name);
  void cache_relation(const std::string& name, std::string sql);

 private:
  std::filesystem::path root_;
  std::map<std::string, lookups::Lookup> registry_;
  std::uint64_t inline_max_rows_;
  std::shared_ptr<QueryRunner> runner_;
  std::shared_ptr<Warnings> warnings_;
  std::mutex tables_mutex_;
  std::map<std::string, std::shared_ptr<const lookups::Table>> tables_;
  std::mutex relations_mutex_;
  std::map<std::string, std::string> relations_;
};

/// What `columns()` returned per relation text during one render.
struct ColumnCache {
  std::mutex mutex;
  std::map<std::string, jinja::Value> values;
};

/// A lookup cell as a template value; dates become "%Y-%m-%d" text.
jinja::Value cell_value(const lookups::Cell& cell);

void add_var(jinja::Environment& env, nlohmann::ordered_json vars, std::map<std::string, std::string> overrides);
void add_env_var(jinja::Environment& env);
void add_raise_error(jinja::Environment& env);
void add_profile(jinja::Environment& env, std::shared_ptr<Connections> connections);
void add_lookup(jinja::Environment& env, std::shared_ptr<Lookups> lookups);
void add_run_query(jinja::Environment& env, std::shared_ptr<QueryRunner> runner, std::uint64_t max_rows);
void add_columns(jinja::Environment& env, std::shared_ptr<ColumnCache> cache, std::shared_ptr<QueryRunner> runner);

}  // namespace qel_core::render
