/*
 * Takes the program from its argument list to its exit status. main calls dispatch, which parses
 * the arguments, makes project directories absolute, checks the time zone and hands the command to
 * its own function. Run, compile and deps take the project lock before they touch packages, and
 * keep it until they return. Run and compile then share load_for_run, which syncs, loads and
 * reports, and conclude, which turns the run's summary into a status. The functions print their
 * own errors, so callers only pass the status on.
 */
#include "qel-cli/app/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "qel-cli/app/packages.h"
#include "qel-cli/app/plugin_list.h"
#include "qel-cli/app/validate.h"
#include "qel-cli/init/scaffold.h"
#include "qel-cli/init/wizard.h"
#include "qel-cli/plugins.h"
#include "qel-core/dates/calendar.h"
#include "qel-core/manager/install.h"
#include "qel-core/options.h"
#include "qel-core/packages/declared.h"
#include "qel-core/project/loader.h"
#include "qel-core/run/driver.h"
#include "qel-core/secrets.h"
#include "qel-core/slash.h"
#include "qel-protocol/host/interrupt.h"
#include "utf8/utf8.h"

namespace qel_cli::app {

namespace {

using output::Printer;
using output::Tone;

// Used through fmt::runtime in errors_stop and load_for_run. Both pass one argument, the error
// count, so the text must keep exactly one placeholder.
constexpr std::string_view kErrorsStop =
    "the project has {} error(s); fix them before running (see `qel validate`)";

// Merges several lambdas into one object whose call operators overload each other, so std::visit
// picks a branch by the type held. A lambda for an exact type wins over a generic `auto&` one.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 14, used by the fuzz build).
template <class... F>
Overload(F...) -> Overload<F...>;

// Standard output isn't tested, so sending it to a file or pipe doesn't by itself make a session
// non-interactive.
bool interactive() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

/// The project arguments of the commands that render SQL.
const ProjectArgs* project_args(const Command& command) {
  // The pointer leads into `command` itself, so it is valid only while that command lives and
  // holds the same alternative. Null means the command takes no such arguments.
  if (const auto* v = std::get_if<ValidateArgs>(&command)) return &v->project;
  if (const auto* r = std::get_if<RunArgs>(&command)) return &r->project;
  if (const auto* c = std::get_if<CompileArgs>(&command)) return &c->project;
  return nullptr;
}

/// Prints `diags` sorted; an error among them stops the road.
bool errors_stop(const qel_core::diag::Diagnostics& diags, Printer& printer) {
  // Everything is printed, warnings included, even when the answer is to go on.
  for (const auto* d : diags.sorted()) printer.diag(*d);
  if (!diags.has_errors()) return false;
  printer.error(fmt::format(fmt::runtime(kErrorsStop), diags.error_count()));
  return true;
}

// Sets the fields run and compile have in common. The variables go through load_options, so a name
// given twice has the same value here as in the load. The time zone and run date may come from the
// environment.
void fill_common(qel_core::run::RunOptions& options, const std::vector<std::string>& select,
                 const std::vector<std::string>& selector, const ProjectArgs& project,
                 const std::optional<std::string>& set, bool is_interactive) {
  options.selector = selector_text(select, selector);
  options.set = set;
  options.target = project.target;
  options.timezone = project.run_timezone(std::getenv("QEL_TIMEZONE"));
  options.vars = project.load_options().vars;
  options.run_date = run_date();
  options.interactive = is_interactive;
}

// The system clock counts from an epoch in UTC, and floor cuts to the start of the day, so 23:59
// UTC still gives that same day whatever the local zone.
date::year_month_day today_utc() {
  return date::year_month_day(date::floor<date::days>(std::chrono::system_clock::now()));
}

int run_road(const RunArgs& args, Printer& printer) {
  const auto& project_args = args.project;
  // Kept in a named variable so that the hold lasts through loading, plugin installation and the
  // run itself.
  const auto lock = lock_project(project_args.project_dir, printer);
  if (!lock.held) return 1;
  const auto project = load_for_run(project_args, printer);
  if (!project) return 1;
  // The `false` is the refresh flag, which deps_road sets to true. With --no-auto-install the
  // second argument is false as well.
  if (!plugins::ensure(*project, !project_args.no_auto_install, false, printer)) return 1;
  qel_core::diag::Diagnostics option_diags;
  qel_core::options::check(*project, project_args.target, /*lenient=*/false, option_diags);
  if (errors_stop(option_diags, printer)) return 1;

  const auto options = run_options(args, interactive());
  // An unknown schedule name ends with status 2, unlike the failures above, which give 1. It is
  // caught before anything about the run is logged.
  if (options.schedule &&
      std::none_of(project->schedules.begin(), project->schedules.end(),
                   [&](const auto& s) { return s.name == *options.schedule; })) {
    printer.error(qel_core::run::unknown_schedule(*project, *options.schedule));
    return 2;
  }
  // The logged parameters need a definite date, so today in UTC stands in when no run date is set.
  // options.run_date itself stays empty.
  auto params = options.params(options.run_date.value_or(today_utc()));
  params["profiles"] = project->profiles.path;
  printer.log_params(params);
  printer.detail(Tone::Blue, "Profiles",
                 fmt::format("{} (from {}{})", project->profiles.path, project->profiles.origin,
                             project->profiles.file ? "" : ", not found"));
  return conclude(qel_core::run::run(*project, options, printer), "run", printer);
}

int compile_road(const CompileArgs& args, Printer& printer) {
  const auto& project_args = args.project;
  const auto lock = lock_project(project_args.project_dir, printer);
  if (!lock.held) return 1;
  const auto project = load_for_run(project_args, printer);
  if (!project) return 1;
  // Compiling is a run whose options have dry_run set, so it shares the driver and the closing
  // report with run_road.
  return conclude(qel_core::run::run(*project, compile_options(args, interactive()), printer),
                  "compile", printer);
}

int deps_road(const DepsArgs& args, Printer& printer) {
  // Syncing rewrites qel_deps/ and the plugins a running command uses.
  const auto lock = lock_project(args.project_dir, printer);
  if (!lock.held) return 1;
  // Must come before the load, which resolves macro packages from what is installed.
  if (!sync_packages(args.project_dir, printer)) return 1;
  qel_core::project::LoadOptions options;
  options.profiles_dir = args.profiles_dir;
  const auto loaded = qel_core::project::load(args.project_dir, options);
  if (!loaded.project) {
    for (const auto* d : loaded.diagnostics.sorted()) printer.diag(*d);
    return 1;
  }
  if (!plugins::ensure(*loaded.project, /*auto_install=*/true, /*refresh=*/true, printer)) return 1;
  qel_core::diag::Diagnostics scratch;  // the load has reported these already
  // Counts local packages as well as git ones, so one of each gives 2.
  const auto declared = qel_core::packages::declared(args.project_dir, scratch).size();
  printer.line(Tone::Green, "Synced",
               fmt::format("{} plugin(s) and {} package(s); qel.lock is up to date",
                           loaded.project->plugins.size(), declared));
  return 0;
}

// Its three messages go to standard error, never through the printer.
int clean_road(const CleanArgs& args) {
  const auto removed = qel_core::run::clean(args.project_dir);
  if (!removed) {
    std::cerr << fmt::format("error: {}\n", removed.error().message);
    return 1;
  }
  // The result holds a bool: true if something was removed, false if there was nothing to remove.
  // Both are successes with status 0.
  std::cerr << (*removed ? "Removed target/\n" : "Nothing to clean: no target/ directory\n");
  return 0;
}

}  // namespace

// Rewrites the project directory inside whichever command was parsed. Commands caught by the last,
// generic branch, such as init and new, keep their paths as given.
void make_project_dirs_absolute(Command& command) {
  // Paths below the directory are still shown as the user wrote it.
  const auto make_absolute = [](std::filesystem::path& dir) {
    auto absolute = absolute_dir(dir);
    // Needs the path as the user typed it, so it must run before `dir` is overwritten on the next
    // line.
    qel_core::set_shown_root(absolute, dir);
    dir = std::move(absolute);
  };
  std::visit(Overload{[&](ValidateArgs& a) { make_absolute(a.project.project_dir); },
                      [&](RunArgs& a) { make_absolute(a.project.project_dir); },
                      [&](CompileArgs& a) { make_absolute(a.project.project_dir); },
                      [&](CleanArgs& a) { make_absolute(a.project_dir); },
                      [&](DepsArgs& a) { make_absolute(a.project_dir); },
                      [&](PluginCommand& p) {
                        // PluginList has no project directory, so it gets its own empty branch.
                        // The generic one reads c.args.project_dir and wouldn't compile for it.
                        std::visit(Overload{[](PluginList&) {}, [&](auto& c) { make_absolute(c.args.project_dir); }},
                                   p);
                      },
                      [](auto&) {}},
             command);
}

ProjectLockHold lock_project(const std::filesystem::path& project_dir, Printer& printer) {
  std::error_code error;
  // Without a project file no lock is taken, yet callers go on: `deps` in such a directory still
  // reaches its sync and then reports what the load finds missing.
  if (!std::filesystem::is_regular_file(project_dir / "qel_project.yml", error)) return {};
  auto lock = qel_core::run::ProjectLock::acquire(project_dir);
  // The reason is printed here, so callers only test `held` and return 1.
  if (!lock) {
    printer.error(lock.error().message);
    return {std::nullopt, false};
  }
  return {std::move(*lock), true};
}

// Hides two codes on the run and compile path, but only below error severity: a "missing-target"
// warning is dropped, while an error with that code is shown.
bool shown_on_run_road(const qel_core::diag::Diagnostic& d) {
  return d.severity == qel_core::diag::Severity::Error ||
         (d.code != "missing-target" && d.code != "unmanaged-report");
}

// Reads QEL_RUN_DATE, giving none both when it is unset and when it isn't a real date.
// run_date_warning tells the two apart.
std::optional<date::year_month_day> run_date() {
  const char* text = std::getenv("QEL_RUN_DATE");
  if (text == nullptr) return std::nullopt;
  // Exactly four-digit year, two-digit month and day: no trimming, nothing after.
  const std::string_view value(text);
  // The length is tested first, which keeps every index used below in range.
  if (value.size() != 10 || value[4] != '-' || value[7] != '-') return std::nullopt;
  // These are the positions around the two dashes. Once all are digits, stoi can't throw, and its
  // values have at most four digits.
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t n) {
    return std::stoi(std::string(value.substr(at, n)));
  };
  const date::year_month_day day{date::year(number(0, 4)),
                                 date::month(static_cast<unsigned>(number(5, 2))),
                                 date::day(static_cast<unsigned>(number(8, 2)))};
  // The shape alone lets impossible dates through: 2025-02-30 is rejected here, while 2024-02-29
  // passes.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::optional<std::string> run_date_warning() {
  const char* text = std::getenv("QEL_RUN_DATE");
  if (text == nullptr || run_date()) return std::nullopt;
  // An environment variable can hold any bytes, so the value is made valid UTF-8 before it is
  // quoted.
  return fmt::format("QEL_RUN_DATE `{}` isn't a date in the form YYYY-MM-DD (like 2025-03-01), so this runs for "
                     "today",
                     utf8::lossy(text));
}

// Returns the project only if it loaded without errors. On failure the messages have been printed,
// so callers just return 1. With --no-auto-install the sync is skipped and the load runs on what
// is already there.
std::optional<qel_core::project::Project> load_for_run(const ProjectArgs& args, Printer& printer) {
  if (!args.no_auto_install && !sync_packages(args.project_dir, printer)) return std::nullopt;
  auto loaded = qel_core::project::load(args.project_dir, args.load_options());
  if (!args.no_auto_install) qel_core::manager::explain_undeclared(loaded.diagnostics);
  // Must come before the loop below, so that the project's masking setting is in force when its
  // diagnostics are printed.
  if (loaded.project) qel_core::secrets::set_enabled(loaded.project->mask_secrets);
  for (const auto* d : loaded.diagnostics.sorted()) {
    if (shown_on_run_road(*d)) printer.diag(*d);
  }
  // Counts all errors of the load. The filter above never hides one, so the number matches what
  // was printed.
  if (loaded.diagnostics.has_errors()) {
    printer.error(fmt::format(fmt::runtime(kErrorsStop), loaded.diagnostics.error_count()));
    return std::nullopt;
  }
  if (!loaded.project) return std::nullopt;
  printer.log_to(loaded.project->root);
  // The move is needed: a member of a local variable isn't moved implicitly on return, so without
  // it the project would be copied.
  return std::move(loaded.project);
}

// The terminal state is passed in rather than looked up, so a caller can build either kind of
// options without a terminal.
qel_core::run::RunOptions run_options(const RunArgs& args, bool is_interactive) {
  qel_core::run::RunOptions options;
  fill_common(options, args.select, args.selector, args.project, args.set, is_interactive);
  options.profile = args.profile;
  options.output_name = args.output_name;
  options.output_path = args.output_path;
  options.schedule = args.schedule;
  options.preview = args.preview;
  options.dry_run = args.dry_run;
  options.accept_schema_change = args.accept_schema_change;
  return options;
}

qel_core::run::RunOptions compile_options(const CompileArgs& args, bool is_interactive) {
  qel_core::run::RunOptions options;
  fill_common(options, args.select, args.selector, args.project, args.set, is_interactive);
  // The fields that only run_options sets, such as preview and schedule, keep their defaults.
  options.dry_run = true;
  return options;
}

int conclude(const qel_core::run::RunSummary& summary, std::string_view command, Printer& printer) {
  // An error here ends the command without the closing report. A run that finished with failures
  // still gets that report, then status 1.
  if (summary.error) {
    printer.error(*summary.error);
    return 1;
  }
  printer.finish(command);
  return summary.failed() ? 1 : 0;
}

int main(const std::vector<std::string>& args) {
  // Kept aside because a signal overrides it: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
  // 143.
  const int status = dispatch(args);
  // Stopped by SIGINT or SIGTERM: the plugins are ended and the work was
  // cleaned up as each step failed; the status says which signal it was.
  if (const auto signal = qel_protocol::host::interrupted()) return 128 + *signal;
  return status;
}

int dispatch(const std::vector<std::string>& args) {
  // A failed parse carries the exit status itself as its error, so it is returned as it is.
  auto cli = Cli::parse(args, std::cout, std::cerr, output::terminal_width(STDOUT_FILENO));
  if (!cli) return cli.error();
  // Has to precede the dispatch below, so that each command already sees the absolute directory.
  make_project_dirs_absolute(cli->command);
  Printer printer(cli->verbosity(), cli->log_format, cli->color);

  // Checks the zone before any lock, sync or load, so a bad one ends with status 2 and leaves the
  // project untouched. Commands without project arguments skip this and the run date warning.
  if (const auto* project = project_args(cli->command)) {
    if (const auto zone = project->run_timezone(std::getenv("QEL_TIMEZONE"))) {
      if (const auto parsed = qel_core::dates::parse_tz(*zone); !parsed) {
        // Names the source of the bad value. An option, when given, always wins over the variable,
        // so its presence decides the label.
        printer.error(fmt::format("{}: {}", project->timezone ? "--timezone" : "QEL_TIMEZONE",
                                  parsed.error().message));
        return 2;
      }
    }
    if (const auto warning = run_date_warning()) printer.warn(*warning);
  }

  // There is no generic branch, so a new command type won't compile until it is handled here. Each
  // branch must return int, since std::visit needs a single result type.
  return std::visit(
      Overload{
          [&](const ValidateArgs& a) { return validate(a, printer); },
          [&](const RunArgs& a) { return run_road(a, printer); },
          [&](const CompileArgs& a) { return compile_road(a, printer); },
          [&](const CleanArgs& a) { return clean_road(a); },
          [&](const InitArgs& a) { return init::init(a.profiles_dir, printer); },
          [&](const NewArgs& a) { return init::new_project(a.dir, a.profile, a.source, printer); },
          [&](const DepsArgs& a) { return deps_road(a, printer); },
          [&](const PluginCommand& p) {
            // Install and update share one function and differ only in the flag before the
            // printer: false for install, true for update.
            return std::visit(
                Overload{
                    [&](const PluginList&) { return plugin_list(printer); },
                    [&](const PluginInstall& c) { return plugins::install(c.args.plugin, c.args.project_dir, false, printer); },
                    [&](const PluginUpdate& c) { return plugins::install(c.args.plugin, c.args.project_dir, true, printer); },
                    [&](const PluginRemove& c) { return plugins::remove(c.args.plugin, c.args.project_dir, printer); }},
                p);
          },
      },
      cli->command);
}

}  // namespace qel_cli::app
