/*
 * Validates a project in stages that add their findings to one list of diagnostics: load, plugin
 * check, option check and a dry run that renders the reports. The dry run reports to Collect,
 * which keeps the plans and drops the progress, so that the result can be printed afterwards as
 * one JSON document or as text. An error in an early stage skips the render, and an error at the
 * end gives status 1. Only a project without errors goes on to the optional live run, whose
 * outcome then decides the status. The project lock is held from before the package sync until the
 * return.
 */
#include "qel-cli/app/validate.h"

#include <cstdlib>

#include <fmt/format.h>

#include "qel-cli/app/packages.h"
#include "qel-cli/app/startup.h"
#include "qel-cli/output/console.h"
#include "qel-cli/plugins.h"
#include "qel-core/manager/install.h"
#include "qel-core/options.h"
#include "qel-core/project/loader.h"
#include "qel-core/run/driver.h"
#include "qel-core/secrets.h"

namespace qel_cli::app {

namespace {

using qel_core::diag::Diagnostics;
using Json = nlohmann::ordered_json;

// Zero takes the plural too, as in "1 error, 0 warnings".
std::string_view plural(std::size_t n) { return n == 1 ? "" : "s"; }

// The count and summary lines are plain output, written past the printer
// and its masking.
void print_plain(std::string_view line) { output::write_fd(1, fmt::format("{}\n", line)); }

// Holds what the dry run and the live run have in common. The caller still has to set `set`,
// `dry_run` and `live`, which differ between the two. Neither run may ask questions.
qel_core::run::RunOptions base_options(const ValidateArgs& args) {
  qel_core::run::RunOptions options;
  options.selector = selector_text(args.select, args.selector);
  options.target = args.project.target;
  options.vars = args.project.load_options().vars;
  options.run_date = run_date();
  options.timezone = args.project.run_timezone(std::getenv("QEL_TIMEZONE"));
  options.interactive = false;
  return options;
}

/// The one JSON document of `--json`, or why it can't be written.
result::Result<Json> json_report(const qel_core::project::Project* project, const Diagnostics& diags,
                                 const std::vector<qel_core::run::BindingPlan>& plans) {
  // An ordered object is written in the order of insertion, so the order of the statements below
  // is the order in the output. Without a project the keys `profiles` and `project` are still
  // there, as null.
  Json report = Json::object();
  report["ok"] = !diags.has_errors();
  if (project) {
    report["profiles"] = Json{{"path", project->profiles.path},
                              {"exists", project->profiles.file.has_value()},
                              {"found_by", project->profiles.origin}};
  } else {
    report["profiles"] = nullptr;
  }
  report["errors"] = diags.error_count();
  report["warnings"] = diags.warning_count();
  Json items = Json::array();
  for (const auto* d : diags.sorted()) {
    auto item = qel_core::diag::to_json(*d);
    // One diagnostic that can't be converted gives up the whole report, so the caller gets a
    // complete document or an error.
    if (!item) return tl::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  report["diagnostics"] = std::move(items);
  Json compiled = Json::array();
  for (const auto& plan : plans) compiled.push_back(qel_core::run::to_json(plan));
  report["compiled"] = std::move(compiled);
  if (project) {
    auto json = qel_core::project::to_json(*project);
    if (!json) return tl::unexpected(json.error());
    report["project"] = std::move(*json);
  } else {
    report["project"] = nullptr;
  }
  return report;
}

}  // namespace

void Collect::step(bool, std::string_view, std::string_view, std::optional<std::chrono::nanoseconds>) {}
void Collect::warn(std::string_view) {}
// Stores a copy, because the plans are printed only after the run has returned.
void Collect::compiled(const qel_core::run::BindingPlan& plan) { plans.push_back(plan); }
// Answers with no choice instead of asking someone.
qel_core::run::SetChoice Collect::choose_set(std::string_view, const std::vector<std::string>&) {
  return std::optional<std::string>();
}
// Returns a sink that ignores its text, so the engine has something to call.
qel_core::run::LogSink Collect::plugin_log() {
  return [](std::string_view, std::string_view) {};
}
qel_core::run::LogSink Collect::sql_log() {
  return [](std::string_view, std::string_view) {};
}

void compile_diagnostics(const qel_core::run::RunSummary& summary, Diagnostics& diags) {
  // A run-level error belongs to no file or line, so both places stay empty.
  if (summary.error) diags.error("invalid-selector", std::nullopt, std::nullopt, *summary.error);
  for (const auto& outcome : summary.outcomes) {
    if (outcome.status != qel_core::run::Status::Error) continue;
    const std::string error = outcome.error.value_or("");
    const std::string set = outcome.set ? fmt::format(", Set `{}`", *outcome.set) : "";
    // The cause is recognised by the wording of the error alone: "run_query() failed:", or both
    // halves of a message such as "`columns('x')` failed:". If that wording changes where it is
    // produced, these reports turn from warnings into errors and validation fails for them.
    const bool needs_database = error.find("run_query() failed:") != std::string::npos ||
                                (error.find("`columns('") != std::string::npos &&
                                 error.find("')` failed:") != std::string::npos);
    if (needs_database)
      diags.warning("compile-needs-run", std::nullopt, std::nullopt,
                    fmt::format("report `{}`{} queries the database while rendering and can only be checked by "
                                "`qel run`: {}",
                                outcome.report, set, error));
    else
      diags.error("compile-failed", std::nullopt, std::nullopt,
                  fmt::format("report `{}`{} doesn't compile: {}", outcome.report, set, error));
  }
}

// Warnings alone still pass: one warning and no error gives "Validation passed: 0 errors, 1
// warning".
std::string summary_line(const Diagnostics& diags) {
  const auto errors = diags.error_count();
  const auto warnings = diags.warning_count();
  return fmt::format("Validation {}: {} error{}, {} warning{}", diags.has_errors() ? "failed" : "passed", errors,
                     plural(errors), warnings, plural(warnings));
}

int validate(const ValidateArgs& args, output::Printer& printer) {
  const auto& project_args = args.project;
  // Must stay a named variable: the lock is released when it goes out of scope, and both runs
  // below work on target/.
  const auto lock = lock_project(project_args.project_dir, printer);
  if (!lock.held) return 1;
  const bool auto_install = !project_args.no_auto_install;
  // A failed sync doesn't stop validation: the load says what is missing.
  if (auto_install) (void)sync_packages(project_args.project_dir, printer);
  const auto selector = selector_text(args.select, args.selector);
  auto loaded = qel_core::project::load(project_args.project_dir, project_args.load_options());
  // A reference, so the later stages append to the list that came from the load. `project` below
  // likewise points into `loaded`.
  auto& diags = loaded.diagnostics;
  if (auto_install) qel_core::manager::explain_undeclared(diags);
  const auto* project = loaded.project ? &*loaded.project : nullptr;

  if (project) {
    // Comes before the diagnostics are printed, so the project's own choice on masking already
    // holds for them.
    qel_core::secrets::set_enabled(project->mask_secrets);
    plugins::check_for_validate(*project, auto_install, diags, printer);
    // Decided after the installation, so a plugin that failed to install is
    // reported once, by the installation, and its options only go unchecked.
    const bool lenient = !auto_install || diags.has_errors();
    // Errors of the load itself make the check lenient as well, since has_errors doesn't tell
    // which stage they came from.
    qel_core::options::check(*project, project_args.target, lenient, diags);
  }

  // Stays without plans when the render is skipped; the JSON then has an empty `compiled` list and
  // the text no "Compiled" line.
  Collect collect;
  if (project && !diags.has_errors()) {
    auto options = base_options(args);
    // Without --set all Sets are rendered. The live run further down gets the argument as it was
    // given.
    options.set = args.set.value_or("all");
    options.dry_run = true;
    compile_diagnostics(qel_core::run::run(*project, options, collect), diags);
  }
  // Taken after the last stage that can add a diagnostic, so a report that doesn't compile counts
  // too.
  const bool has_errors = diags.has_errors();

  if (args.json) {
    const auto report = json_report(project, diags, collect.plans);
    if (!report) {
      printer.error(fmt::format("can't write the validation report as JSON: {}", report.error().message));
      return 1;
    }
    // Invalid UTF-8, for instance in a quoted message, is replaced; the default handler would
    // throw instead.
    output::println_stdout(report->dump(2, ' ', false, Json::error_handler_t::replace));
  } else {
    for (const auto* d : diags.sorted()) printer.diag(*d);
    // Without a selector a count is enough; with one, the plans that were asked for are shown one
    // by one.
    if (!selector) {
      if (!collect.plans.empty())
        print_plain(fmt::format("Compiled {} Binding{} into target/compiled/", collect.plans.size(),
                                plural(collect.plans.size())));
    } else {
      for (const auto& plan : collect.plans) printer.plan(plan);
    }
    if (project)
      printer.line(output::Tone::Blue, "Profiles",
                   fmt::format("{} (from {}{})", project->profiles.path, project->profiles.origin,
                               project->profiles.file ? "" : ", not found"));
    print_plain(summary_line(diags));
  }

  if (has_errors) return 1;
  if (!args.live || !project) return 0;
  auto options = base_options(args);
  options.set = args.set;
  options.live = true;
  // The printer takes the place of Collect here, so the progress of this run is shown, and
  // conclude turns its summary into the status.
  return conclude(qel_core::run::run(*project, options, printer), "validate --live", printer);
}

}  // namespace qel_cli::app
