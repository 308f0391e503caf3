// Setting a binding up: what needs no plugin.

#include <fmt/format.h>

#include "qel-core/run/binding_run.h"

namespace qel_core::run {

namespace {

/// `into` with every key of `over` set: a known key keeps its place.
void merge_over(Json& into, const Json& over) {
  for (const auto& [key, value] : over.items()) into[key] = value;
}

}  // namespace

// The order of the steps matters: `target_dir` is resolved before the three folders built on it,
// `timezone` before the run date that needs it, and `vars` before `resolved_vars` copies it.
BindingRun::BindingRun(const project::Project& project_, const project::Report& report_,
                       const project::Binding& binding_, const RunOptions& options_, Ui& ui_)
    : project(project_), report(report_), binding(binding_), options(options_), ui(ui_) {
  label_ = binding.set.value_or("default");
  target_dir = resolved_target(project.root);
  compiled_dir = target_dir / "compiled" / report.name / label_;
  run_dir = target_dir / "run" / report.name / label_;
  schema_dir = target_dir / "schema" / report.name / label_;

  // An undeclared schedule name is no error here: `schedule` stays null, so the binding runs
  // without schedule variables or a schedule zone.
  const project::ScheduleEntry* schedule = nullptr;
  if (options.schedule) {
    for (const auto& s : project.schedules) {
      if (s.name == *options.schedule) {
        schedule = &s;
        break;
      }
    }
  }
  if (schedule) schedule_vars = schedule->vars;

  std::optional<std::string> zone = options.timezone;
  if (!zone && schedule) zone = schedule->timezone;
  if (!zone) zone = report.timezone;
  auto parsed = dates::parse_tz(zone.value_or("UTC"));
  // A zone that doesn't parse goes straight to UTC, not to the next candidate: the option
  // `Not/AZone` gives UTC even when the report names Australia/Sydney.
  timezone = parsed ? *parsed : *dates::parse_tz("UTC");  // bad project zones are the loader's diagnostics

  week_start = project.week_start;
  week_numbering = project.week_numbering;

  if (options.run_date) {
    run_date = *options.run_date;
  } else {
    // Today is taken in the binding's zone: at 20:00 UTC a Sydney report already has the next
    // day's date.
    const auto local = timezone->to_local(std::chrono::system_clock::now());
    run_date = date::year_month_day(date::floor<date::days>(local));
  }

  vars = binding.vars;
  if (schedule_vars) merge_over(vars, *schedule_vars);
  // Run options reach only `resolved_vars`: {a:1, b:2} under a schedule's {b:3, c:4} makes `vars`
  // {a:1, b:3, c:4}, and an option a=9 then changes `a` in the copy alone.
  resolved_vars = vars;
  for (const auto& [name, value] : options.vars) resolved_vars[name] = value;

  ui.binding_vars(options.schedule, schedule_vars, resolved_vars);
  started = std::chrono::steady_clock::now();
  started_at = std::chrono::system_clock::now();
}

std::optional<std::string> unsafe_component(std::string_view what, std::string_view name) {
  // An empty name would fold the path onto its parent, a leading dot covers `.` and `..`, and a
  // colon in second place catches a drive prefix such as `C:`.
  const bool bad = name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
                   name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
                   (name.size() >= 2 && name[1] == ':');
  if (!bad) return std::nullopt;
  return fmt::format(
      "{} `{}` can't name a folder under target/; use a name without a path separator, a leading dot or `..`", what,
      name);
}

std::filesystem::path resolved_target(const std::filesystem::path& root) {
  const auto target = root / "target";
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) return target;
  auto resolved = std::filesystem::canonical(target, error);
  // A link that leads nowhere stays as it is: the checks refuse it.
  return error ? target : resolved;
}

std::optional<std::filesystem::path> checked_below_target(const std::filesystem::path& target,
                                                          const std::filesystem::path& path) {
  auto t = target.begin();
  auto p = path.begin();
  // Comparing whole components keeps /p/target2 from passing as below /p/target, as a string
  // prefix would allow.
  for (; t != target.end(); ++t, ++p)
    if (p == path.end() || *t != *p) return std::nullopt;  // not below target/
  std::error_code error;
  // Every folder from target/ down to the one removed must be a real folder:
  // a link there would take the removal somewhere else.
  std::filesystem::path at = target;
  for (;;) {
    const auto status = std::filesystem::symlink_status(at, error);
    if (error || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    // The last component has to exist but may be a file or a link; `remove_all` deletes a link
    // itself without following it.
    if (p == path.end()) break;
    if (status.type() != std::filesystem::file_type::directory) return std::nullopt;
    // `..` would pass the folder checks and still climb out of target/.
    if (*p == ".." || *p == ".") return std::nullopt;
    at /= *p++;
  }
  // target/ itself is refused; the path must go at least one level deeper.
  if (at == target) return std::nullopt;
  return at;
}

void remove_below_target(const std::filesystem::path& target, const std::filesystem::path& path) {
  const auto checked = checked_below_target(target, path);
  if (!checked) return;
  std::error_code error;
  std::filesystem::remove_all(*checked, error);
}

}  // namespace qel_core::run
