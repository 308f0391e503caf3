#pragma once
// One execution of one report for one binding: set up (directories, time
// zone, run date, variables), then run once through the sequence of its kind
// of run (a managed or unmanaged real run, a dry run, a live check), ending
// in its outcome, its `run_results.json` and the removal of its spool files.
//
//   BindingRun binding_run(project, report, binding, options, ui);   // reports the vars
//   BindingOutcome outcome = binding_run.run(make_templates);
//
// The template environment is reached through `Templates`, made per binding
// by a `MakeTemplates` the caller hands in, with the binding's source session
// and connections as its call-backs.
//
// Single-threaded: one binding at a time, on the run driver's thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "qel-core/dates/calendar.h"
#include "qel-core/project/model.h"
#include "qel-core/run/connections.h"
#include "qel-core/run/options.h"
#include "qel-core/run/outcome.h"
#include "qel-core/run/removal.h"
#include "qel-core/run/session.h"
#include "qel-core/run/ui.h"

namespace qel_core::run {

/// What a binding run needs of its template environment.
class Templates {
 public:
  virtual ~Templates() = default;
  /// The rendered text, or the template error as "{path}:{line}: {message}"
  /// ("{path}: {message}" without a line).
  [[nodiscard]] virtual result::Result<std::string> render(const std::string& name, const std::string& text) = 0;
  /// As `render`, for a template text written as a value in the YAML file
  /// `name` (a destination's path or option, a template cell's value): an
  /// error's line counts in that file, from the line that holds the text.
  [[nodiscard]] virtual result::Result<std::string> render_value(const std::string& name, const std::string& text) {
    return render(name, text);
  }
  /// The warnings collected since the last call, in order.
  virtual std::vector<std::string> take_warnings() = 0;
};

class BindingRun;

/// The call-backs a binding's templates get: its source session (behind the
/// SQL sink for what templates run) and its profiles.
struct TemplateSetup {
  const BindingRun& run;
  std::shared_ptr<Session> session;  // none for template values, which can't query
  LogSink sql_log;
  std::shared_ptr<ProfileConnections> connections;
};
using MakeTemplates = std::function<result::Result<std::unique_ptr<Templates>>(const TemplateSetup&)>;

/// One declared destination with its templates rendered.
struct RenderedDest {
  std::string profile;
  Json options = Json::object();
  std::optional<std::string> path;
};

class BindingRun {
 public:
  /// Settles directories, zone, run date and variables; calls
  /// `Ui::binding_vars` once. Creates nothing on disk, starts nothing.
  BindingRun(const project::Project& project, const project::Report& report, const project::Binding& binding,
             const RunOptions& options, Ui& ui);

  /// Runs the binding to its end; never fails, every error is the outcome's.
  BindingOutcome run(const MakeTemplates& make_templates);

  /// The binding's directory label: its Set name, or "default".
  const std::string& label() const { return label_; }

  const project::Project& project;
  const project::Report& report;
  const project::Binding& binding;
  const RunOptions& options;
  Ui& ui;

  Json vars = Json::object();           // the binding's vars with the schedule's over them
  Json resolved_vars = Json::object();  // `vars` with every --var over them, as texts
  std::optional<Json> schedule_vars;
  std::filesystem::path target_dir;  // `resolved_target`, once at the start
  std::filesystem::path compiled_dir;
  std::filesystem::path run_dir;
  std::filesystem::path schema_dir;
  std::string target;       // the source target in use; empty until resolved
  std::string source_type;  // the source plugin; empty until resolved
  std::vector<Produced> produced;
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> outputs;  // file, first delivery
  std::vector<RenderedDest> destinations;
  std::vector<Json> deliveries;
  std::vector<std::string> drift;
  std::optional<std::string> delivery;  // why nothing was delivered
  std::chrono::steady_clock::time_point started;
  std::chrono::system_clock::time_point started_at;
  const date::time_zone* timezone = nullptr;
  dates::WeekStart week_start = dates::WeekStart::Monday;
  dates::WeekNumbering week_numbering = dates::WeekNumbering::Iso;
  date::year_month_day run_date;
  Removal removal;  // the previous run's folder and the spool, going in the background

 private:
  struct Sequence;
  /// Writes `run_results.json`; a failure is only a warning.
  void write_results(Status status, const std::optional<std::string>& error);

  std::string label_;
};

/// Why `name` can't be a folder under `target/` (a path separator, `..`, a
/// leading dot, an absolute or empty name), or none.
std::optional<std::string> unsafe_component(std::string_view what, std::string_view name);

/// The project's `target/`: where the user made it a link (to a larger
/// disk, say), the folder it leads to, so that the checks below pass what
/// lies in it; links inside it are never followed.
std::filesystem::path resolved_target(const std::filesystem::path& root);

/// `path` when it lies below `target` (a `resolved_target`) through real
/// directories only and exists, so that removing it can't follow a link out
/// of `target/`; none otherwise.
std::optional<std::filesystem::path> checked_below_target(const std::filesystem::path& target,
                                                          const std::filesystem::path& path);

/// Removes `path` with everything below it when `checked_below_target`
/// passes it. Failures are ignored.
void remove_below_target(const std::filesystem::path& target, const std::filesystem::path& path);

}  // namespace qel_core::run
