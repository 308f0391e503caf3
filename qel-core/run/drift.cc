/*
 * Reduces result sets to a JSON document of column names and type texts, stores it after a
 * successful run and lists the differences on a later one. Stored and fresh documents pass through
 * the same lenient reader, `result_sets`, so `compare_snapshots` treats both sides alike.
 * `check_drift` only reads the stored file: an accepted change becomes the new baseline when
 * `write_snapshot` is called, which has to come after the check, or the run would be compared with
 * itself.
 */
#include "qel-core/run/drift.h"
#include "qel-core/run/replace_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace qel_core::run {

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;  // name, type text

// A missing key or a value of another kind reads as an empty string, so a damaged snapshot can't
// raise a JSON type error here.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// Result-set name -> columns; a later set of the same name wins.
std::map<std::string, Columns> result_sets(const Json& document) {
  std::map<std::string, Columns> sets;
  if (!document.is_object()) return sets;
  auto all = document.find("result_sets");
  if (all == document.end() || !all->is_array()) return sets;
  for (const auto& set : *all) {
    // A set without a usable column list is still entered, with no columns, so it counts as
    // present and its current columns show up as added.
    Columns columns;
    if (set.is_object()) {
      if (auto listed = set.find("columns"); listed != set.end() && listed->is_array()) {
        for (const auto& column : *listed) columns.emplace_back(text_of(column, "name"), text_of(column, "type"));
      }
    }
    sets[text_of(set, "name")] = std::move(columns);
  }
  return sets;
}

// Drops the column order, so reordering columns is no drift. Of two columns with the same name the
// later type stays: `a` Int32 then `a` Int64 gives Int64.
std::map<std::string, std::string> by_name(const Columns& columns) {
  std::map<std::string, std::string> out;
  for (const auto& [name, type] : columns) out[name] = type;
  return out;
}

}  // namespace

Json snapshot(const std::vector<Produced>& produced) {
  Json sets = Json::array();
  for (const auto& p : produced) {
    Json columns = Json::array();
    for (const auto& field : p.schema->fields())
      columns.push_back(Json{{"name", field->name()}, {"type", field->type()->to_string()}});
    sets.push_back(Json{{"name", p.name}, {"columns", std::move(columns)}});
  }
  return Json{{"result_sets", std::move(sets)}};
}

result::Result<void> write_snapshot(const std::filesystem::path& schema_dir, const std::vector<Produced>& produced) {
  std::error_code io;
  std::filesystem::create_directories(schema_dir, io);
  // The error code decides, not the return value, which is also false when the directory already
  // exists.
  if (io) return result::fail(io.message());
  // `replace` writes a substitute character for invalid UTF-8 in a name, where the default handler
  // would throw.
  const std::string text = snapshot(produced).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return replace_file::write(schema_dir / "last_success.json", text);
}

std::vector<std::string> compare_snapshots(const Json& previous_document, const Json& current_document) {
  const auto previous = result_sets(previous_document);
  const auto current = result_sets(current_document);
  std::vector<std::string> lines;
  // The maps iterate in name order, which keeps the lines the same whatever order the queries ran
  // in.
  for (const auto& [set, old_columns] : previous) {
    auto now = current.find(set);
    if (now == current.end()) {
      lines.push_back(fmt::format("result set `{}` is gone", set));
      // A set that is gone gives one line; its columns aren't listed as removed.
      continue;
    }
    const auto before = by_name(old_columns);
    const auto after = by_name(now->second);
    // Removed and retyped columns come in one pass, added ones in the next. A rename from `amount`
    // to `total` therefore reads as `amount` removed, then `total` added.
    for (const auto& [column, type] : before) {
      auto found = after.find(column);
      if (found == after.end()) {
        lines.push_back(fmt::format("`{}`: column `{}` removed", set, column));
      } else if (found->second != type) {
        lines.push_back(fmt::format("`{}`: column `{}` changed type from {} to {}", set, column, type, found->second));
      }
    }
    for (const auto& [column, type] : after) {
      if (!before.count(column)) lines.push_back(fmt::format("`{}`: column `{}` added", set, column));
    }
  }
  for (const auto& [set, columns] : current) {
    if (!previous.count(set)) lines.push_back(fmt::format("result set `{}` is new", set));
  }
  return lines;
}

std::vector<std::string> schema_drift(const std::filesystem::path& schema_dir, const std::vector<Produced>& produced) {
  std::ifstream in(schema_dir / "last_success.json", std::ios::binary);
  // Without a stored snapshot, as on a first run, there is no baseline and so no drift.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  // Invalid UTF-8 makes the parse fail too: either way there is nothing to compare.
  Json previous = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (previous.is_discarded()) return {};
  return compare_snapshots(previous, snapshot(produced));
}

std::optional<std::string> check_drift(const std::filesystem::path& schema_dir, const std::vector<Produced>& produced,
                                       bool accept, const std::string& run_dir_shown, Ui& ui,
                                       std::vector<std::string>& drift) {
  // Filled before the decision, so the caller has the lines whether the change is refused or
  // accepted.
  drift = schema_drift(schema_dir, produced);
  if (drift.empty()) return std::nullopt;
  const std::string lines = fmt::format("{}", fmt::join(drift, "; "));
  if (!accept) {
    return fmt::format(
        "schema drift since the last successful run: {}; the output is in {} but was not delivered — pass "
        "--accept-schema-change to deliver it and accept the new schema",
        lines, run_dir_shown);
  }
  ui.warn(fmt::format("  schema changed since the last successful run (accepted): {}", lines));
  return std::nullopt;
}

}  // namespace qel_core::run
