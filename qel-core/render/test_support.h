/*
 * Builds the common starting point of the render tests: a fixed run context, a setup over the
 * fixture project, and fakes that a test can plug in for queries and connections. A test usually
 * calls `project_setup`, changes a few fields, passes the setup to `make` and then calls `render`
 * on the result. The fakes answer from public fields and keep a record of their calls, so a test
 * sets the answers before rendering and reads the records afterwards.
 */
#pragma once
// Shared by the render tests: in-memory stand-ins for the run engine's
// call-backs, a run context, and a setup over the fixture project.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/dates/calendar.h"
#include "qel-core/render/renderer.h"

namespace qel_core::render::testing {

// Built from the source directory, so tests don't depend on the working directory.
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QEL_SOURCE_DIR) / "qel-core/render/testdata" / name;
}

// Fixed values keep the expected texts stable from day to day.
inline RunContext run_context() {
  RunContext c;
  c.report = "daily";
  c.target = "prod";
  c.profile = "warehouse";
  c.source_type = "postgres";
  c.date = date::sys_days(date::year(2024) / 1 / 31);
  // 23:00 UTC is already midnight of 1 February in Berlin, which is at UTC+1 in January. The run
  // date and the local day of `now` thus differ, and a mix-up of the two becomes visible.
  c.now = dates::Instant{date::sys_days(date::year(2024) / 1 / 31) + std::chrono::hours(23), 0};
  c.calendar.tz = *dates::parse_tz("Europe/Berlin");
  return c;
}

/// Records every call; answers from its tables.
struct FakeRunner : QueryRunner {
  // Each entry holds the SQL text and the row limit it was called with.
  std::vector<std::pair<std::string, std::uint64_t>> queries;
  std::vector<std::string> probes;
  std::vector<std::string> loads;
  result::Result<QueryRows> rows = QueryRows{{"a", "b"}, {{1, "x"}, {2, "y"}}};
  result::Result<std::vector<Column>> cols = std::vector<Column>{{"id", "Int64"}, {"name", "Utf8"}};
  // By default a load succeeds and names a table. An empty optional means that nothing was loaded,
  // and an error result makes the call fail.
  result::Result<std::optional<Loaded>> loaded = std::optional<Loaded>(Loaded{"pg_temp.lk_big", std::nullopt});

  // The call is recorded before the answer is returned, so it counts even when `rows` holds an
  // error.
  result::Result<QueryRows> run_query(const std::string& sql, std::uint64_t max_rows) override {
    queries.emplace_back(sql, max_rows);
    return rows;
  }
  result::Result<std::vector<Column>> columns(const std::string& sql) override {
    probes.push_back(sql);
    return cols;
  }
  // The table's contents are ignored; just the lookup's name is kept.
  result::Result<std::optional<Loaded>> load(const std::string& name, const lookups::Table&) override {
    loads.push_back(name);
    return loaded;
  }
};

struct FakeConnections : Connections {
  int source_calls = 0;
  result::Result<Connection> src = Connection{
      "warehouse", "prod", "postgres", {{"host", "db.local"}, {"port", 5432}, {"name", "field"}}, {"password"}};
  // Empty by default, so `profile` fails for any name until a test adds an entry.
  std::map<std::string, Connection> profiles;
  std::vector<std::optional<std::string>> roles;

  result::Result<Connection> source() override {
    ++source_calls;
    return src;
  }
  result::Result<Connection> profile(const std::string& name, const std::optional<std::string>& role) override {
    // Recorded before the search, so a call with an unknown name leaves its role here too.
    roles.push_back(role);
    auto it = profiles.find(name);
    if (it == profiles.end()) return result::fail("no destination profile `{}` in profiles.yml", name);
    return it->second;
  }
};

inline lookups::Lookup lookup(std::string name, std::string file, lookups::LoadMode load = lookups::LoadMode::Auto,
                              std::map<std::string, lookups::ColType> columns = {}) {
  lookups::Lookup l;
  l.name = std::move(name);
  l.file = std::move(file);
  l.columns = std::move(columns);
  l.load = load;
  return l;
}

/// The fixture project: no macros, no packages, every .sql under reports/
/// and every lookup under lookups/.
inline RenderSetup project_setup() {
  RenderSetup s;
  s.context = run_context();
  s.root = fixture("project");
  s.project_name = "shop";
  SqlFiles sql;
  // Takes the direct entries of the folder, whatever their extension, and does not descend. The
  // key is the name without its extension: `reports/orders.sql` becomes `orders`. Two entries with
  // the same stem would share one key.
  for (const auto& entry : std::filesystem::directory_iterator(s.root / "reports")) {
    // Stored relative to the root, not as the full path that the iterator yields.
    sql[entry.path().stem().string()] = std::filesystem::path("reports") / entry.path().filename();
  }
  s.sql = std::make_shared<const SqlFiles>(std::move(sql));
  using lookups::ColType;
  s.lookups["regions"] =
      lookup("regions", "lookups/regions.csv", lookups::LoadMode::Auto, {{"code", ColType::Integer}});
  s.lookups["big"] = lookup("big", "lookups/big.csv", lookups::LoadMode::Auto, {{"code", ColType::Integer}});
  s.lookups["edge"] = lookup("edge", "lookups/edge.csv", lookups::LoadMode::Auto, {{"code", ColType::Integer}});
  // Declares no column types, unlike the other lookups here.
  s.lookups["bad"] = lookup("bad", "lookups/bad.json");
  s.lookups["days"] =
      lookup("days", "lookups/days.csv", lookups::LoadMode::Auto, {{"day", ColType::Date}, {"n", ColType::Integer}});
  return s;
}

// Throws on a failed creation, which makes the test fail with the error's text instead of using an
// empty result.
inline Renderer make(RenderSetup setup) {
  auto r = Renderer::create(std::move(setup));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

/// The rendered text, or "error: " and the error's display text.
inline std::string render(Renderer& r, std::string_view text, const std::filesystem::path& path = "reports/q.sql") {
  // Both outcomes become one string, so a test can compare success and failure in the same way.
  auto out = r.render(path, text);
  return out ? *out : "error: " + out.error().to_string();
}

}  // namespace qel_core::render::testing
