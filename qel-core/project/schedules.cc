// Phase 15: the named schedules of the schedules files, checked and kept as
// `Project::schedules`, and the Bindings each one runs. Timing rules are
// validated only; nothing here works out when a schedule is due.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "qel-core/dates/calendar.h"
#include "qel-core/project/loader.h"
#include "qel-core/render/renderer.h"
#include "qel-core/schedule.h"
#include "qel-core/selector.h"
#include "qel-core/slash.h"

namespace qel_core::project {
namespace {

// Validates the entries of the schedules files, attaches the good ones to the Bindings they run,
// and warns when two of them would write to the same path. check_schedules drives this in a fixed
// order: read_schedule fills project_.schedules, apply_schedules then puts schedule names on
// Bindings, and check_schedule_paths looks at Bindings that ended up with two names or more. Each
// step works only on what the one before left in project_.
constexpr std::array<std::string_view, 11> kEntryKeys = {
    "name", "select", "report", "set", "vars", "timezone", "cron", "every", "rrule", "starting", "at"};
constexpr std::array<std::string_view, 5> kTimingKeys = {"cron", "every", "rrule", "starting", "at"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The 1-based line of each list item of a schedules file, in order: lines
// that start with "- " or hold a lone "-".
std::vector<std::uint64_t> item_lines(std::string_view text) {
  std::vector<std::uint64_t> lines;
  std::uint64_t number = 0;
  // For the three lines `- name: a`, `  cron: x`, `- name: b` the result is {1, 3}. The last line
  // is handled even without a newline after it: `end` is then npos, substr takes the rest, and the
  // loop returns after checking it.
  for (std::size_t start = 0;;) {
    ++number;
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t\r\n\f\v");
    const bool lone_dash = first != std::string_view::npos && line[first] == '-' &&
                           line.find_first_not_of(" \t\r\n\f\v", first + 1) == std::string_view::npos;
    if (line.starts_with("- ") || lone_dash) lines.push_back(number);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Only ASCII letters count, whatever the locale. `daily_2` passes; `2daily`, `month-end` and the
// empty name don't.
bool valid_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A key's value when it is a YAML string; anything else counts as absent.
std::optional<std::string> string_at(const yaml::Value& entry, std::string_view key) {
  const yaml::Value* v = entry.get(key);
  if (const std::string* s = v ? v->as_string() : nullptr) return *s;
  return std::nullopt;
}

}  // namespace

void Loader::check_schedules() {
  // Selectors match folder names; the folders are otherwise only set on the
  // project when it is assembled.
  project_.folders = discovered_.folders;
  // One map serves the whole run, so a name has to be unique across the schedules files, not just
  // within one.
  std::map<std::string, std::string> seen;  // name -> "file:line" of its latest declaration
  for (const FilePtr& file : schedule_files_) {
    const yaml::Sequence* entries = file->value.untag().as_seq();
    if (!entries) continue;
    // Lines are matched to entries by position. A list in flow style, such as `[{name: a}]`, has
    // no lines starting with a dash, so its entries get no line.
    const std::vector<std::uint64_t> lines = item_lines(file->text);
    for (std::size_t i = 0; i < entries->size(); ++i)
      read_schedule((*entries)[i].untag(), *file,
                    i < lines.size() ? std::optional(lines[i]) : std::nullopt, seen);
  }
  apply_schedules();
  check_schedule_paths();
}

// Runs the checks one after another without stopping at the first failure, so one pass can report
// several problems of an entry. `ok` becomes true only through a valid name; after that it can
// only be cleared, and the entry is stored only if it's still set at the end.
void Loader::read_schedule(const yaml::Value& entry, const yaml::YamlFile& file,
                           std::optional<std::uint64_t> line,
                           std::map<std::string, std::string>& seen) {
  auto problem = [&](std::string_view code, std::string message) {
    diags_.error(code, file.path, line, std::move(message));
  };
  ScheduleEntry s;
  bool ok = false;

  if (auto name = string_at(entry, "name")) {
    s.name = *name;
    ok = valid_name(s.name);
    if (!ok)
      problem("invalid-schedule",
              fmt::format("schedule name `{}` must be letters, digits and `_`, not starting with a digit", s.name));
  } else {
    problem("invalid-schedule", "every schedule needs a `name`");
  }
  if (ok) {
    if (auto earlier = seen.find(s.name); earlier != seen.end()) {
      problem("duplicate-schedule-name",
              fmt::format("schedule `{}` is already declared at {}; schedule names must be unique", s.name,
                          earlier->second));
      ok = false;
    }
    // Recorded for a duplicate too, so a third declaration points at the second. It also happens
    // before the other checks, so an entry rejected later still holds its name. An unknown line is
    // written as 0.
    seen[s.name] = fmt::format("{}:{}", slash(file.path), line.value_or(0));
  }

  if (const yaml::Value* vars = entry.get("vars")) {
    if (vars->is_map()) {
      s.vars = yaml::to_json(*vars);
    } else {
      problem("invalid-schedule", fmt::format("schedule `{}`: `vars` must be a map", s.name));
      ok = false;
    }
  }

  // The timing keys are copied into a mapping of their own, so that validate_block sees no other
  // keys and the same block can be kept as `s.schedule`.
  yaml::Mapping timing;
  if (const yaml::Mapping* keys = entry.as_map())
    for (const yaml::Entry& e : *keys) {
      const std::string* key = yaml::key_text(e);
      if (!key) continue;
      // An unknown key is reported but leaves `ok` alone; the other checks decide whether the
      // entry is kept.
      if (!one_of(kEntryKeys, *key)) problem("invalid-schedule", fmt::format("unknown schedule key `{}`", *key));
      if (one_of(kTimingKeys, *key)) timing.push_back(e);
    }
  for (std::string& text : schedule::validate_block(timing)) {
    problem("invalid-schedule", std::move(text));
    ok = false;
  }
  s.schedule = yaml::to_json(yaml::Value(timing));

  // Values that aren't strings come back as absent, so an entry whose only `report:` is a list
  // ends in the "needs `report:`" error below.
  s.select = string_at(entry, "select");
  s.report = string_at(entry, "report");
  s.set = string_at(entry, "set");
  if (s.select && s.report) {
    problem("invalid-schedule", "use either `select:` or `report:`, not both");
    ok = false;
  }
  if (s.select && s.set) {
    problem("invalid-schedule", "`set:` only applies with `report:`");
    ok = false;
  }
  if (s.select) {
    // Resolved here only to check that the selector picks something; apply_schedules resolves it
    // again to get the reports. It relies on the folders check_schedules put on the project.
    auto picked = selector::resolve(project_, *s.select);
    if (!picked) {
      const bool ambiguous = std::holds_alternative<selector::SelectorError::Ambiguous>(picked.error().error);
      problem(ambiguous ? "ambiguous-selector" : "selector-matches-nothing", picked.error().text());
      ok = false;
    } else if (picked->empty()) {
      problem("selector-matches-nothing", fmt::format("selector `{}` matches no report", *s.select));
      ok = false;
    }
  }
  if (s.report) {
    auto report = std::find_if(project_.reports.begin(), project_.reports.end(),
                               [&](const Report& r) { return r.name == *s.report; });
    if (report == project_.reports.end()) {
      problem("selector-matches-nothing", fmt::format("report `{}` doesn't exist", *s.report));
      ok = false;
    } else if (s.set && !report->binding(*s.set)) {
      problem("selector-matches-nothing", fmt::format("report `{}` has no Set `{}`", *s.report, *s.set));
      ok = false;
    }
  }
  // `set:` alone also ends here, since it only narrows a `report:`.
  if (!s.select && !s.report) {
    problem("invalid-schedule",
            fmt::format("schedule `{}` needs `report:` (optionally with `set:`) or `select:`", s.name));
    ok = false;
  }
  // Leaving the zone out is fine, but one that is given has to yield a value or the entry is
  // dropped.
  if (const yaml::Value* zone = entry.get("timezone")) {
    s.timezone = timezone_value(*zone, file.path, line, fmt::format("schedule `{}`: `timezone`", s.name));
    if (!s.timezone) ok = false;
  }

  if (!ok) return;
  s.file = file.path;
  s.line = line;
  project_.schedules.push_back(std::move(s));
}

// Adds each schedule's name to the Bindings it runs, in the order the schedules were stored. For a
// report with Sets `north` and `south`, a schedule with `set: north` goes on one Binding, and one
// without `set:` goes on both.
void Loader::apply_schedules() {
  for (const ScheduleEntry& s : project_.schedules) {
    std::vector<std::string> targets;
    if (s.report) {
      targets.push_back(*s.report);
    } else if (s.select) {
      if (auto picked = selector::resolve(project_, *s.select))
        for (const Report* r : *picked) targets.push_back(r->name);
    }
    for (Report& report : project_.reports) {
      if (std::find(targets.begin(), targets.end(), report.name) == targets.end()) continue;
      for (Binding& b : report.bindings)
        if (!s.set || b.set == s.set) b.schedules.push_back(s.name);
    }
  }
}

void Loader::check_schedule_paths() {
  auto utc = dates::parse_tz("UTC");
  if (!utc) return;  // without a zone database no renderer can be built
  const auto clock = std::chrono::system_clock::now();
  // Rounding down keeps the remainder between 0 and 999999999 nanoseconds: 12.5 seconds becomes 12
  // and 500000000.
  const auto seconds = date::floor<std::chrono::seconds>(clock);
  const dates::Instant now{seconds, static_cast<std::int32_t>(
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(clock - seconds).count())};
  for (const Report& report : project_.reports)
    for (const Binding& binding : report.bindings) {
      // A clash takes two schedules, so Bindings with fewer skip the costly rendering.
      if (binding.schedules.size() < 2) continue;
      std::vector<std::string> paths;
      for (const Destination& d : binding.output.destinations)
        if (d.path) paths.push_back(*d.path);
      if (paths.empty()) continue;

      // Each schedule's destination paths as its run would write them; a
      // schedule whose paths can't be rendered here is left out.
      std::vector<std::pair<std::string, std::vector<std::string>>> rendered;
      for (const std::string& name : binding.schedules) {
        auto entry = std::find_if(project_.schedules.begin(), project_.schedules.end(),
                                  [&](const ScheduleEntry& s) { return s.name == name; });
        if (entry == project_.schedules.end()) continue;
        render::RenderSetup setup;
        // The day, the time and the zone are the same for every schedule, so they can't make two
        // paths differ. A path that varies only by date therefore still counts as shared, while
        // one using the schedule's name or vars can come out different.
        setup.context = {report.name, binding.set, "", binding.profile.value_or(""), "", name,
                         *dates::make_day(2026, 1, 1), now,
                         dates::Calendar{*utc, dates::WeekStart::Monday, dates::WeekNumbering::Iso}};
        setup.vars = binding.vars;
        // The schedule's vars are laid over the Binding's, key by key: {region: all, top: 5} with
        // {region: north} gives region `north` and top 5. The vars of the load go in separately as
        // overrides.
        for (const auto& [key, value] : entry->vars.items()) setup.vars[key] = value;
        setup.overrides = options_.vars;
        setup.run_query_max_rows = project_.run_query_max_rows;
        setup.lookup_inline_max_rows = project_.lookup_inline_max_rows;
        setup.root = root_;
        setup.macros = discovered_.macros;
        for (const Package& p : project_.packages) setup.packages.push_back({p.name, p.macros});
        setup.project_name = project_.name;
        setup.dispatch = project_.dispatch;
        setup.sql = std::make_shared<const render::SqlFiles>(project_.sql);
        setup.lookups = project_.lookups;
        auto renderer = render::Renderer::create(std::move(setup));
        if (!renderer) continue;
        std::vector<std::string> out;
        for (const std::string& path : paths) {
          auto text = renderer->render(report.file, path);
          if (!text) break;
          out.push_back(std::move(*text));
        }
        // A failed render breaks the loop and leaves `out` short, which is how an incomplete
        // schedule is recognised: with two paths and a failure on the second, `out` holds one and
        // the schedule isn't compared.
        if (out.size() == paths.size()) rendered.emplace_back(name, std::move(out));
      }

      const std::string set = binding.set ? fmt::format(", Set `{}`,", *binding.set) : "";
      // Starting `j` after `i` compares each pair once and no schedule with itself: three
      // schedules give the pairs 0-1, 0-2 and 1-2.
      for (std::size_t i = 0; i < rendered.size(); ++i)
        for (std::size_t j = i + 1; j < rendered.size(); ++j) {
          const auto& later = rendered[j].second;
          // Paths are compared as exact text and across destinations, so the first path of one
          // schedule can clash with the second path of another. The search stops at the first
          // shared path, which gives at most one warning per pair.
          auto clash = std::find_if(rendered[i].second.begin(), rendered[i].second.end(), [&](const std::string& p) {
            return std::find(later.begin(), later.end(), p) != later.end();
          });
          if (clash == rendered[i].second.end()) continue;
          diags_.warning("schedule-path-clash", report.file, std::nullopt,
                         fmt::format("schedules `{}` and `{}` both run report `{}`{} and deliver to `{}`; the second "
                                     "overwrites the first \u2014 put a schedule var or `run.schedule` in the path",
                                     rendered[i].first, rendered[j].first, report.name, set, *clash));
        }
    }
}

}  // namespace qel_core::project
