// Phase 1 (the project file) and phase 5 (folder settings of `reports:`).
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "qel-core/project/loader.h"
#include "qel-core/project/names.h"
#include "qel-core/slash.h"

namespace qel_core::project {
namespace {

using yaml::Value;

// Turns qel_project.yml into project settings, and its `reports:` tree into settings per folder.
// read_project_file has to succeed first: it stores the parsed document in project_file_, which
// parse_dispatch and the folder walk dereference. The walk in read_folder_settings keeps a stack
// of folders, and read_folder handles one folder and pushes its subfolders. A bad value is
// reported and reading goes on, so one load can show several problems.
constexpr std::array<std::string_view, 17> kProjectKeys = {
    "name",          "default_profile", "default_set",    "vars",
    "run_query_max_rows", "dispatch",   "format_options", "mask_secrets",
    "timezone",      "week_start",      "week_numbering", "lookup_inline_max_rows",
    "reports",       "sources",         "formats",        "destinations",
    "default_output"};

// Joins with dots: {"finance", "daily"} gives `finance.daily`, and the empty path of `reports:`
// itself gives an empty string.
std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& s : path) out += (out.empty() ? "" : ".") + s;
  return out;
}

}  // namespace

// Returns false when the file is missing, can't be loaded, isn't a map or has no usable `name`.
// Other bad settings are reported but still give true, so a true result doesn't mean the file had
// no errors.
bool Loader::read_project_file() {
  std::filesystem::path path = root_ / "qel_project.yml";
  // With an error code, is_regular_file returns false instead of throwing, so a path that can't be
  // examined is reported as missing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    diags_.error("project-file-missing", "qel_project.yml", std::nullopt,
                 fmt::format("no qel_project.yml found in {}", slash(root_)));
    return false;
  }
  auto loaded = yaml::YamlFile::load(path, "qel_project.yml", diags_);
  if (!loaded) return false;
  // The document moves into shared storage before any reference into it is taken; `file`, `doc`,
  // `map` and the `Value` pointers below stay valid because project_file_ owns it.
  project_file_ = std::make_shared<const yaml::YamlFile>(std::move(*loaded));
  const yaml::YamlFile& file = *project_file_;
  const Value& doc = file.value.untag();
  const yaml::Mapping* map = doc.as_map();
  if (!map) {
    diags_.error("invalid-project", "qel_project.yml", std::nullopt,
                 "qel_project.yml must be a map");
    return false;
  }
  auto line = [&](std::string_view key) { return file.line_of(key); };

  for (const auto& e : *map)
    if (const std::string* k = yaml::key_text(e);
        k && std::find(kProjectKeys.begin(), kProjectKeys.end(), *k) == kProjectKeys.end())
      diags_.error("unknown-key", "qel_project.yml", line(*k), fmt::format("unknown key `{}`", *k));

  if (const Value* name = doc.get("name")) {
    const std::string* s = name->as_string();
    // A value that isn't a string counts as blank, and so does an empty one, because all_of is
    // true for no characters. The unsigned char matters: isspace is undefined for negative values,
    // which bytes above 127 can have as plain char.
    bool blank = !s || std::all_of(s->begin(), s->end(), [](unsigned char c) {
      return std::isspace(c);
    });
    if (blank) {
      invalid(line("name"), "`name` must be a non-empty string");
    } else {
      project_.name = *s;
      named_ = true;
    }
  } else {
    diags_.error("missing-field", "qel_project.yml", std::nullopt,
                 "missing required field `name`");
  }

  project_.default_profile = opt_string(file, doc, "default_profile");
  project_.default_set = opt_string(file, doc, "default_set");

  if (const Value* vars = doc.get("vars"); vars && !vars->is_null()) {
    if (vars->is_map())
      project_.vars = yaml::to_json(*vars);
    else
      invalid(line("vars"), "`vars` must be a map");
  }

  if (const Value* v = doc.get("run_query_max_rows")) {
    // Zero is refused here, while `lookup_inline_max_rows` below accepts it.
    auto n = v->untag().as_u64();
    if (n && *n > 0)
      project_.run_query_max_rows = *n;
    else
      invalid(line("run_query_max_rows"), "`run_query_max_rows` must be a positive whole number");
  }

  if (const Value* v = doc.get("dispatch")) parse_dispatch(*v);

  if (const Value* v = doc.get("format_options"); v && !v->is_null()) {
    const yaml::Mapping* fo = v->as_map();
    // It's all or nothing: a single format whose options aren't a map rejects the whole block, and
    // format_options_ keeps what it had. An empty map passes.
    bool all_maps = fo && std::all_of(fo->begin(), fo->end(), [](const yaml::Entry& e) {
      return e.value.untag().is_map();
    });
    if (all_maps)
      format_options_ = *fo;
    else
      invalid(line("format_options"),
              "`format_options` must map format names to their options, e.g. "
              "`delimited: {delimiter: \"|\"}`");
  }

  if (const Value* v = doc.get("mask_secrets")) {
    if (const bool* b = v->as_bool())
      project_.mask_secrets = *b;
    else
      invalid(line("mask_secrets"), "`mask_secrets` must be true or false");
  }

  if (const Value* v = doc.get("timezone"))
    project_.timezone = timezone_value(*v, "qel_project.yml", line("timezone"), "`timezone`");

  if (const Value* v = doc.get("week_start")) {
    const std::string* s = v->untag().as_string();
    if (s && *s == "monday")
      project_.week_start = WeekStart::Monday;
    else if (s && *s == "sunday")
      project_.week_start = WeekStart::Sunday;
    else
      invalid(line("week_start"), "`week_start` must be `monday` or `sunday`");
  }

  if (const Value* v = doc.get("week_numbering")) {
    const std::string* s = v->untag().as_string();
    if (s && *s == "iso")
      project_.week_numbering = WeekNumbering::Iso;
    else if (s && *s == "us")
      project_.week_numbering = WeekNumbering::Us;
    else
      invalid(line("week_numbering"), "`week_numbering` must be `iso` or `us`");
  }

  if (const Value* v = doc.get("lookup_inline_max_rows")) {
    if (auto n = v->untag().as_u64())
      project_.lookup_inline_max_rows = *n;
    else
      invalid(line("lookup_inline_max_rows"), "`lookup_inline_max_rows` must be a whole number");
  }

  // A missing name stops the load only now, after the other settings have had their errors
  // reported.
  if (!named_) return false;
  for (const auto& e : format_options_)
    if (const std::string* k = yaml::key_text(e))
      project_.format_options[*k] = yaml::to_json(e.value);
  return true;
}

// Each entry is judged by itself, so a bad one doesn't stop those after it. The errors carry the
// line of the `dispatch` key, not of the entry.
void Loader::parse_dispatch(const Value& value) {
  auto line = project_file_->line_of("dispatch");
  const yaml::Sequence* seq = value.untag().as_seq();
  if (!seq) {
    invalid(line, "`dispatch` must be a list of `{macro_namespace, search_order}`");
    return;
  }
  for (const auto& element : *seq) {
    const Value& el = element.untag();
    const Value* ns_value = el.get("macro_namespace");
    const std::string* ns = ns_value ? ns_value->untag().as_string() : nullptr;
    std::optional<std::vector<std::string>> order;
    // `order` stays unset when `search_order` is absent or not a list. Items that aren't strings
    // are skipped, so a list is refused only when no string is left in it.
    if (const Value* so = el.get("search_order"); so && so->untag().is_seq()) {
      order.emplace();
      for (const auto& item : *so->untag().as_seq())
        if (const std::string* s = item.untag().as_string()) order->push_back(*s);
    }
    // A later entry for the same namespace replaces the earlier order; the two aren't merged.
    if (ns && order && !order->empty())
      project_.dispatch[*ns] = std::move(*order);
    else
      invalid(line,
              "each `dispatch` entry needs `macro_namespace` and a non-empty `search_order` list");
  }
}

void Loader::read_folder_settings() {
  const Value* reports = project_file_->value.untag().get("reports");
  if (!reports) return;
  std::vector<std::tuple<std::vector<std::string>, const Value*, std::optional<std::uint64_t>>>
      stack;
  stack.emplace_back(std::vector<std::string>{}, reports, project_file_->line_of("reports"));
  while (!stack.empty()) {
    // The entry is moved out and popped before read_folder runs, because that call pushes
    // subfolders onto this same stack and a reference to its top could then dangle.
    auto [path, value, line] = std::move(stack.back());
    stack.pop_back();
    read_folder(std::move(path), *value, line, stack);
  }
}

// Splits one folder's keys: those starting with `+` are its settings, the others are subfolders.
// For `finance: {+tags: [x], daily: {...}}` it stores the tags under {"finance"} and pushes
// {"finance", "daily"} for a later turn.
void Loader::read_folder(
    std::vector<std::string> path, const Value& raw, std::optional<std::uint64_t> line,
    std::vector<std::tuple<std::vector<std::string>, const Value*, std::optional<std::uint64_t>>>&
        stack) {
  const yaml::YamlFile& file = *project_file_;
  const yaml::Mapping* map = raw.untag().as_map();
  if (!map) {
    diags_.error("invalid-folder-config", "qel_project.yml", line,
                 fmt::format("folder config for `{}` must be a map", dotted(path)));
    return;
  }
  FolderCfg cfg;
  bool has_settings = false;
  auto must_be = [&](std::optional<std::uint64_t> at, std::string_view key, std::string_view what) {
    invalid(at, fmt::format("`{}` must be {}", key, what));
  };
  for (const auto& e : *map) {
    const std::string* key = yaml::key_text(e);
    if (!key) continue;
    auto key_line = file.line_of(*key, line);
    if (!key->starts_with("+")) {
      auto child = path;
      child.push_back(*key);
      stack.emplace_back(std::move(child), &e.value, key_line);
      continue;
    }
    // Set before the value is checked, so a folder whose only `+` key is wrong still gets an entry
    // and the folder check below.
    has_settings = true;
    const Value& v = e.value.untag();
    if (*key == "+tags") {
      if (auto tags = string_list(v))
        cfg.tags = std::move(*tags);
      else
        must_be(key_line, *key, "a list of strings");
    } else if (*key == "+vars") {
      if (v.is_map())
        cfg.vars = *v.as_map();
      else
        must_be(key_line, *key, "a map");
    } else if (*key == "+output") {
      if (v.is_map())
        cfg.output = *v.as_map();
      else
        must_be(key_line, *key, "a map");
    } else if (*key == "+profile") {
      if (const std::string* s = v.as_string())
        cfg.profile.emplace(*s, key_line);
      else
        must_be(key_line, *key, "a string");
    } else if (*key == "+timezone") {
      cfg.timezone = timezone_value(e.value, "qel_project.yml", key_line, "`+timezone`");
    } else if (*key == "+schedule") {
      diags_.error("schedule-moved", "qel_project.yml", key_line,
                   fmt::format("folder `{}`: `+schedule` is no longer supported; declare "
                               "schedules in schedules.yml as named entries (`name`, "
                               "`report:`/`select:`, `cron`/`every`/`rrule`, optional `vars`)",
                               dotted(path)));
    } else {
      diags_.error("unknown-key", "qel_project.yml", key_line,
                   fmt::format("unknown folder config `{}`; folder config keys are +tags, "
                               "+output, +profile, +schedule, +vars, +timezone",
                               *key));
    }
  }
  // A folder that only holds subfolders gets no entry and no warning; its children are already on
  // the stack.
  if (!has_settings) return;
  // The empty path is `reports:` itself and needs no match. Elsewhere a missing folder is only a
  // warning, and its settings are stored all the same.
  if (!path.empty() && std::find(discovered_.folders.begin(), discovered_.folders.end(), path) ==
                           discovered_.folders.end())
    diags_.warning("unknown-folder", "qel_project.yml", line,
                   fmt::format("folder config for `{}` matches no folder under reports/",
                               dotted(path)));
  folders_[std::move(path)] = std::move(cfg);
}

}  // namespace qel_core::project
