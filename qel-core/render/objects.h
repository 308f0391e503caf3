#pragma once
// The system's template objects: `run` (the run's facts), `target` (the
// binding's source connection, resolved on first use), the connection that
// `profile()` returns, and the results and rows of `lookup()` and
// `run_query()`. Each is shared and never changes once built, but for the
// one-time resolution inside `LazyTarget`.
//
//   env.add_global("run", jinja::Value(std::make_shared<Run>(context)));
//   auto result = QueryResult::make({"a", "b"}, {{1, 2}, {3, 4}});  // result[1].b == 4

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jinja/jinja.h"
#include "qel-core/render/context.h"

namespace qel_core::render {

class Run : public jinja::Object {
 public:
  explicit Run(RunContext context) : context_(std::move(context)) {}
  Shape shape() const override { return Shape::Map; }
  std::optional<jinja::Value> get_item(const jinja::Value& key) const override;
  jinja::Expected<jinja::Value> call_method(jinja::State& state, std::string_view name,
                                            const jinja::Args& args) const override;
  std::optional<jinja::ValueList> iterate() const override { return std::nullopt; }
  bool is_true() const override { return true; }
  jinja::Expected<void> render(std::string& out) const override;

 private:
  RunContext context_;
};

/// The binding's source connection: `Connections::source` runs on first use,
/// once, and its outcome (the connection or the error) serves every later use.
class LazyTarget : public jinja::Object {
 public:
  explicit LazyTarget(std::shared_ptr<Connections> connections) : connections_(std::move(connections)) {}
  Shape shape() const override { return Shape::Map; }
  std::optional<jinja::Value> get_item(const jinja::Value& key) const override;
  std::optional<jinja::ValueList> iterate() const override { return std::nullopt; }
  bool is_true() const override { return true; }
  jinja::Expected<void> render(std::string& out) const override;

 private:
  const result::Result<Connection>& resolved() const;
  std::shared_ptr<Connections> connections_;
  mutable std::once_flag once_;
  mutable std::optional<result::Result<Connection>> resolved_;
};

class ConnectionValue : public jinja::Object {
 public:
  explicit ConnectionValue(Connection connection) : connection_(std::move(connection)) {}
  Shape shape() const override { return Shape::Map; }
  std::optional<jinja::Value> get_item(const jinja::Value& key) const override {
    return connection_field(connection_, key);
  }
  std::optional<jinja::ValueList> iterate() const override { return std::nullopt; }
  bool is_true() const override { return true; }
  jinja::Expected<void> render(std::string& out) const override;

 private:
  Connection connection_;
};

/// One row: item lookup by column name (first match) or index.
class Row : public jinja::Object {
 public:
  Row(jinja::ValueList values, std::shared_ptr<const std::vector<std::string>> columns)
      : values_(std::move(values)), columns_(std::move(columns)) {}
  Shape shape() const override { return Shape::Seq; }
  std::optional<jinja::Value> get_item(const jinja::Value& key) const override;
  std::optional<jinja::ValueList> iterate() const override { return values_; }
  std::optional<std::size_t> length() const override { return values_.size(); }
  bool is_true() const override { return !values_.empty(); }
  jinja::Expected<void> render(std::string& out) const override;

  const jinja::ValueList& values() const { return values_; }

 private:
  jinja::ValueList values_;
  std::shared_ptr<const std::vector<std::string>> columns_;
};

/// Column names and rows; `rows`, `columns`, an index, and `column(key)`.
class QueryResult : public jinja::Object {
 public:
  /// Every row becomes a `Row` sharing one list of the names.
  static std::shared_ptr<QueryResult> make(std::vector<std::string> columns, std::vector<jinja::ValueList> rows);

  Shape shape() const override { return Shape::Seq; }
  std::optional<jinja::Value> get_item(const jinja::Value& key) const override;
  jinja::Expected<jinja::Value> call_method(jinja::State& state, std::string_view name,
                                            const jinja::Args& args) const override;
  std::optional<jinja::ValueList> iterate() const override { return rows_; }
  std::optional<std::size_t> length() const override { return rows_.size(); }
  bool is_true() const override { return !rows_.empty(); }
  jinja::Expected<void> render(std::string& out) const override;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  jinja::ValueList rows_;  // Row objects
};

}  // namespace qel_core::render
