#pragma once
// The loaded project: what `load` returns and the run engine, the package
// manager and the command line read without changing. Each record turns into
// the JSON that `qel validate --json` prints; key order and omissions there
// are part of the command's output.
//
//   auto json = project::to_json(*loaded.project);  // fails only on non-UTF-8 paths

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-core/dates/calendar.h"
#include "qel-core/diag.h"
#include "qel-core/lookups/lookup.h"
#include "qel-core/packages/resolve.h"
#include "qel-core/profiles.h"
#include "qel-protocol/kind.h"
#include "result/result.h"
#include "semver/requirement.h"

namespace qel_core::project {

using Json = nlohmann::ordered_json;  // objects keep their insertion order
using qel_protocol::Kind;
using dates::WeekNumbering;
using dates::WeekStart;

using packages::Package;

struct QueryEntry {
  std::string query;
  std::filesystem::path path;
  bool tab = true;
  std::optional<std::string> tab_name;
  std::optional<std::string> anchor;
  std::optional<bool> header;
};

struct TemplateBinding {
  std::string sheet;
  std::optional<std::string> query;
  std::optional<std::uint64_t> result_index;
  std::optional<std::string> anchor;
  std::optional<bool> header;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> cell;
  std::optional<std::string> value;
  std::optional<std::string> column;
};

struct Template {
  std::string file;
  std::vector<TemplateBinding> bindings;
};

struct Destination {
  std::string profile;
  std::optional<std::string> path;
  Json options = Json::object();
};

struct Output {
  std::string format;
  Json options = Json::object();
  std::vector<Destination> destinations;
  std::optional<Template> template_;  // "template" in JSON
  std::optional<std::string> extension;
};

struct Binding {
  std::optional<std::string> set;
  std::optional<std::string> profile;
  Json vars = Json::object();
  std::vector<QueryEntry> queries;
  Output output;
  std::vector<std::string> schedules;
};

struct Report {
  std::string name;
  bool managed = true;
  std::filesystem::path file;
  std::vector<std::string> folder;
  std::vector<std::string> tags;
  std::vector<QueryEntry> queries;
  std::optional<std::string> default_set;
  std::optional<std::string> timezone;
  bool has_sets = false;
  std::vector<Binding> bindings;
  Binding base;  // the report's own settings without a Set; not in JSON

  /// The first Binding of that Set; a Binding without a Set never matches.
  const Binding* binding(std::string_view set) const;
};

struct SetDef {
  std::optional<std::string> profile;
  Json vars = Json::object();
};

struct ScheduleEntry {
  std::string name;
  std::optional<std::string> select;
  std::optional<std::string> report;
  std::optional<std::string> set;
  Json schedule = Json::object();
  Json vars = Json::object();
  std::optional<std::string> timezone;
  std::filesystem::path file;         // not in JSON
  std::optional<std::uint64_t> line;  // not in JSON
};

struct PluginSource {
  struct Default {};
  struct Registry { std::string url; };
  struct Github { std::string repo; };
  struct Local { std::string path; };
  std::variant<Default, Registry, Github, Local> where;

  /// "registry:{}", "github:{}", "local:{}"; none for the default registry.
  std::optional<std::string> lock_key() const;
  bool is_default() const { return std::holds_alternative<Default>(where); }
};

struct PluginRequirement {
  Kind kind = Kind::Source;
  std::string name;
  std::string version = "*";
  std::vector<std::filesystem::path> declared_in;
  PluginSource source;

  /// `version` parsed; "*" when it does not parse.
  semver::Requirement req() const;
};

struct LoadOptions {
  std::optional<std::filesystem::path> profiles_dir;
  std::optional<std::string> target;
  std::map<std::string, std::string> vars;
};

struct Project {
  std::string name;
  std::optional<std::string> default_profile;
  std::optional<std::string> default_set;
  Json vars = Json::object();
  std::uint64_t run_query_max_rows = 10000;
  std::map<std::string, Json> format_options;
  std::vector<Report> reports;
  std::map<std::string, SetDef> sets;
  std::vector<PluginRequirement> plugins;
  std::vector<ScheduleEntry> schedules;
  std::vector<std::filesystem::path> macros;
  std::vector<Package> packages;
  bool mask_secrets = true;
  std::optional<std::string> timezone;
  std::map<std::string, std::vector<std::string>> dispatch;
  std::uint64_t lookup_inline_max_rows = 200;
  // Not in JSON:
  std::filesystem::path root;
  std::map<std::string, std::filesystem::path> sql;
  std::map<std::string, lookups::Lookup> lookups;
  std::vector<std::vector<std::string>> folders;
  profiles::Profiles profiles;
  WeekStart week_start = WeekStart::Monday;
  WeekNumbering week_numbering = WeekNumbering::Iso;
};

// JSON forms; each fails only with "path contains invalid UTF-8 characters".
result::Result<Json> to_json(const Project& p);
result::Result<Json> to_json(const Report& r);
result::Result<Json> to_json(const Binding& b);
result::Result<Json> to_json(const QueryEntry& q);
result::Result<Json> to_json(const Output& o);
Json to_json(const Destination& d);
Json to_json(const Template& t);
Json to_json(const TemplateBinding& t);
Json to_json(const SetDef& s);
Json to_json(const ScheduleEntry& s);
result::Result<Json> to_json(const PluginRequirement& p);
Json to_json(const PluginSource& s);

}  // namespace qel_core::project
