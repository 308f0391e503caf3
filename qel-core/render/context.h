#pragma once
// What a render sees of its run and how it reaches the run engine: the run
// facts, a connection profile as templates may see it, a result column, and
// the two call-back interfaces the run engine implements (`QueryRunner` for
// the source database, `Connections` for the profiles). The project loader's
// template checks pass neither interface.
//
//   auto v = connection_field(conn, jinja::Value("host"));  // nullopt: undefined

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jinja/value.h"
#include "qel-core/dates/calendar.h"
#include "qel-core/lookups/table.h"
#include "result/result.h"

namespace qel_core::render {

/// The facts of one run that templates see through `run`.
struct RunContext {
  std::string report;
  std::optional<std::string> set;
  std::string target;       // target name of the source profile
  std::string profile;      // source profile name
  std::string source_type;  // plugin type of the source profile
  std::optional<std::string> schedule;
  dates::Day date;
  dates::Instant now;  // UTC
  dates::Calendar calendar;
};

/// A resolved connection profile without its secret values: `fields` holds
/// the non-secret settings, `secrets` only the names of the secret ones.
struct Connection {
  std::string profile;
  std::string target;
  std::string kind;  // plugin type
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  std::vector<std::string> secrets;
};

struct Column {
  std::string name;
  std::string type;
  friend bool operator==(const Column&, const Column&) = default;
};

struct QueryRows {
  std::vector<std::string> columns;
  std::vector<jinja::ValueList> rows;
};

/// The relation a source made of a loaded lookup, and the source's note on it.
struct Loaded {
  std::string relation;
  std::optional<std::string> note;
};

/// How templates reach the binding's source database. Errors are texts shown
/// to the user as they stand.
class QueryRunner {
 public:
  virtual ~QueryRunner() = default;
  /// One statement; the implementation enforces `max_rows`.
  virtual result::Result<QueryRows> run_query(const std::string& sql, std::uint64_t max_rows) = 0;
  virtual result::Result<std::vector<Column>> columns(const std::string& sql) = 0;
  /// Nothing when the source can't load tables. `ref()` keeps the returned
  /// relation for the whole binding and never asks again, so the relation
  /// (usually a temporary table) must outlive every later render of the
  /// binding: the implementation keeps the read-write session that loaded it
  /// and never reopens it, read-only or otherwise, after a load.
  virtual result::Result<std::optional<Loaded>> load(const std::string& name, const lookups::Table& table) = 0;
};

/// How templates reach the binding's connection profiles.
class Connections {
 public:
  virtual ~Connections() = default;
  virtual result::Result<Connection> source() = 0;
  /// `role` is "source" or "destination" when given.
  virtual result::Result<Connection> profile(const std::string& name, const std::optional<std::string>& role) = 0;
};

/// A JSON value as a template value: objects become maps with their keys
/// sorted, integral numbers integers.
jinja::Value json_value(const nlohmann::ordered_json& json);

/// `conn.key` for `target` and profile objects: nullopt (undefined) for a key
/// that isn't text; an error value for a secret field or a missing one.
std::optional<jinja::Value> connection_field(const Connection& conn, const jinja::Value& key);

}  // namespace qel_core::render
