/*
 * Turns the loaded project records into ordered JSON and answers small lookups on them. The public
 * `to_json` overloads whose records can hold file paths run a private builder inside `guarded`,
 * and the builders call one another down the tree from project to report to Binding to query. A
 * path that isn't valid UTF-8 is thrown from the bottom of that tree and becomes one failed result
 * at the top. Keys appear in the order they are assigned, so moving a line changes the printed
 * output.
 */
#include "qel-core/project/model.h"

#include <fmt/format.h>

namespace qel_core::project {
namespace {

struct BadPath {};  // never leaves this file


// Writes forward slashes on every platform. The UTF-8 check comes here because the JSON library
// throws when it later dumps an invalid string. Callers must run under `guarded`, which catches
// `BadPath`.
Json path_json(const std::filesystem::path& p) {
  std::string s = p.generic_string();
  if (!diag::valid_utf8(s)) throw BadPath{};
  return s;
}

// Writes an explicit null for a missing value, where the other optional fields leave the key out.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Catches `BadPath` alone; any other exception passes through to the caller.
template <class F>
result::Result<Json> guarded(F&& build) {
  try {
    return build();
  } catch (const BadPath&) {
    return result::fail("path contains invalid UTF-8 characters");
  }
}

Json query_json(const QueryEntry& q) {
  Json j;
  j["query"] = q.query;
  j["path"] = path_json(q.path);
  // Written only when it departs from the default of true, so a missing `tab` means true.
  if (!q.tab) j["tab"] = false;
  if (q.tab_name) j["tab_name"] = *q.tab_name;
  if (q.anchor) j["anchor"] = *q.anchor;
  if (q.header) j["header"] = *q.header;
  return j;
}

Json queries_json(const std::vector<QueryEntry>& qs) {
  // Starts as an array because a default Json is null; an empty list must print as [] and not
  // null.
  Json arr = Json::array();
  for (const auto& q : qs) arr.push_back(query_json(q));
  return arr;
}

Json output_json(const Output& o) {
  Json j;
  j["format"] = o.format;
  j["options"] = o.options;
  // An empty destination list is left out, while `options` is written even when empty.
  if (!o.destinations.empty()) {
    Json arr = Json::array();
    for (const auto& d : o.destinations) arr.push_back(to_json(d));
    j["destinations"] = std::move(arr);
  }
  if (o.template_) j["template"] = to_json(*o.template_);
  if (o.extension) j["extension"] = *o.extension;
  return j;
}

Json binding_json(const Binding& b) {
  Json j;
  // `set` is present in each Binding, as null when there is no Set, so a reader can tell the two
  // cases apart without testing for the key.
  j["set"] = opt(b.set);
  if (b.profile) j["profile"] = *b.profile;
  j["vars"] = b.vars;
  j["queries"] = queries_json(b.queries);
  j["output"] = output_json(b.output);
  if (!b.schedules.empty()) j["schedules"] = b.schedules;
  return j;
}

Json report_json(const Report& r) {
  Json j;
  j["name"] = r.name;
  j["managed"] = r.managed;
  j["file"] = path_json(r.file);
  j["folder"] = r.folder;
  j["tags"] = r.tags;
  j["queries"] = queries_json(r.queries);
  if (r.default_set) j["default_set"] = *r.default_set;
  if (r.timezone) j["timezone"] = *r.timezone;
  j["has_sets"] = r.has_sets;
  Json arr = Json::array();
  for (const auto& b : r.bindings) arr.push_back(binding_json(b));
  j["bindings"] = std::move(arr);
  return j;
}

Json plugin_json(const PluginRequirement& p) {
  Json j;
  j["kind"] = p.kind.word();
  j["name"] = p.name;
  j["version"] = p.version;
  Json files = Json::array();
  for (const auto& f : p.declared_in) files.push_back(path_json(f));
  j["declared_in"] = std::move(files);
  // The default source is left out, so a missing `source` means the default registry.
  if (!std::holds_alternative<PluginSource::Default>(p.source.where))
    j["source"] = to_json(p.source);
  return j;
}

Json project_json(const Project& p) {
  Json j;
  j["name"] = p.name;
  if (p.default_profile) j["default_profile"] = *p.default_profile;
  if (p.default_set) j["default_set"] = *p.default_set;
  j["vars"] = p.vars;
  j["run_query_max_rows"] = p.run_query_max_rows;
  // Format options, schedules and dispatch are dropped when empty; reports, sets, plugins, macros
  // and packages are printed as empty containers instead.
  if (!p.format_options.empty()) {
    Json fo = Json::object();
    for (const auto& [name, options] : p.format_options) fo[name] = options;
    j["format_options"] = std::move(fo);
  }
  Json reports = Json::array();
  for (const auto& r : p.reports) reports.push_back(report_json(r));
  j["reports"] = std::move(reports);
  Json sets = Json::object();
  // The map iterates in key order, so Sets print sorted by name and not in declaration order.
  for (const auto& [name, set] : p.sets) sets[name] = to_json(set);
  j["sets"] = std::move(sets);
  Json plugins = Json::array();
  for (const auto& r : p.plugins) plugins.push_back(plugin_json(r));
  j["plugins"] = std::move(plugins);
  if (!p.schedules.empty()) {
    Json arr = Json::array();
    for (const auto& s : p.schedules) arr.push_back(to_json(s));
    j["schedules"] = std::move(arr);
  }
  Json macros = Json::array();
  for (const auto& m : p.macros) macros.push_back(path_json(m));
  j["macros"] = std::move(macros);
  Json packages = Json::array();
  // The double braces make an object with a single `name` key; nothing else of the package is
  // printed.
  for (const auto& pkg : p.packages) packages.push_back(Json{{"name", pkg.name}});
  j["packages"] = std::move(packages);
  j["mask_secrets"] = p.mask_secrets;
  if (p.timezone) j["timezone"] = *p.timezone;
  if (!p.dispatch.empty()) {
    Json d = Json::object();
    for (const auto& [ns, order] : p.dispatch) d[ns] = order;
    j["dispatch"] = std::move(d);
  }
  j["lookup_inline_max_rows"] = p.lookup_inline_max_rows;
  return j;
}

}  // namespace

// Scans in order and returns null when nothing matches. The pointer refers into `bindings`, so
// adding to that list can invalidate it.
const Binding* Report::binding(std::string_view set) const {
  for (const auto& b : bindings)
    if (b.set && *b.set == set) return &b;
  return nullptr;
}

std::optional<std::string> PluginSource::lock_key() const {
  return std::visit(
      [](const auto& w) -> std::optional<std::string> {
        using T = std::decay_t<decltype(w)>;
        // `if constexpr` is needed because each alternative has its own field: `w.url` would not
        // compile for Github or Local.
        if constexpr (std::is_same_v<T, Registry>) return fmt::format("registry:{}", w.url);
        else if constexpr (std::is_same_v<T, Github>) return fmt::format("github:{}", w.repo);
        else if constexpr (std::is_same_v<T, Local>) return fmt::format("local:{}", w.path);
        else return std::nullopt;
      },
      where);
}

// Parses afresh on each call, and a bad version yields the fallback without any error.
semver::Requirement PluginRequirement::req() const {
  auto parsed = semver::Requirement::parse(version);
  return parsed ? *parsed : semver::Requirement{};
}

result::Result<Json> to_json(const Project& p) { return guarded([&] { return project_json(p); }); }
result::Result<Json> to_json(const Report& r) { return guarded([&] { return report_json(r); }); }
result::Result<Json> to_json(const Binding& b) { return guarded([&] { return binding_json(b); }); }
result::Result<Json> to_json(const QueryEntry& q) { return guarded([&] { return query_json(q); }); }
result::Result<Json> to_json(const Output& o) { return guarded([&] { return output_json(o); }); }
result::Result<Json> to_json(const PluginRequirement& p) {
  return guarded([&] { return plugin_json(p); });
}

Json to_json(const Destination& d) {
  Json j;
  j["profile"] = d.profile;
  if (d.path) j["path"] = *d.path;
  if (!d.options.empty()) j["options"] = d.options;
  return j;
}

Json to_json(const Template& t) {
  Json j;
  j["file"] = t.file;
  Json arr = Json::array();
  for (const auto& b : t.bindings) arr.push_back(to_json(b));
  j["bindings"] = std::move(arr);
  return j;
}

Json to_json(const TemplateBinding& t) {
  Json j;
  j["sheet"] = t.sheet;
  if (t.query) j["query"] = *t.query;
  if (t.result_index) j["result_index"] = *t.result_index;
  if (t.anchor) j["anchor"] = *t.anchor;
  // Tests presence and not the value, so an explicit false is still printed; the same holds for a
  // `result_index` of 0.
  if (t.header) j["header"] = *t.header;
  if (t.columns) j["columns"] = *t.columns;
  if (t.cell) j["cell"] = *t.cell;
  if (t.value) j["value"] = *t.value;
  if (t.column) j["column"] = *t.column;
  return j;
}

Json to_json(const SetDef& s) {
  Json j;
  if (s.profile) j["profile"] = *s.profile;
  // Written even when empty, whereas a schedule entry omits empty vars.
  j["vars"] = s.vars;
  return j;
}

Json to_json(const ScheduleEntry& s) {
  Json j;
  j["name"] = s.name;
  if (s.select) j["select"] = *s.select;
  if (s.report) j["report"] = *s.report;
  if (s.set) j["set"] = *s.set;
  j["schedule"] = s.schedule;
  if (!s.vars.empty()) j["vars"] = s.vars;
  if (s.timezone) j["timezone"] = *s.timezone;
  return j;
}

// A named source becomes an object with one key, such as {"github": "a/b"}, but the default
// becomes the plain string "default", so a reader must accept both shapes.
Json to_json(const PluginSource& s) {
  return std::visit(
      [](const auto& w) -> Json {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, PluginSource::Registry>) return Json{{"registry", w.url}};
        else if constexpr (std::is_same_v<T, PluginSource::Github>) return Json{{"github", w.repo}};
        else if constexpr (std::is_same_v<T, PluginSource::Local>) return Json{{"local", w.path}};
        else return "default";
      },
      s.where);
}

}  // namespace qel_core::project
