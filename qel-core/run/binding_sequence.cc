// Running one binding end to end, in the step order of its kind of run:
//   managed real run:   queries render and execute one after another, so a
//                       template sees what earlier statements did;
//   unmanaged real run, dry run, live check: every query renders first.
// Whatever ends the binding, the finishing steps run: the session is
// released, `run_results.json` is written for a real run, the spool files go.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/std.h>

#include "qel-core/run/binding_run.h"
#include "qel-core/run/drift.h"
#include "qel-core/run/formatting.h"
#include "qel-core/run/names.h"
#include "qel-core/run/plans.h"
#include "qel-core/run/plugin_lookup.h"
#include "qel-core/run/texts.h"
#include "qel-core/run/replace_file.h"
#include "qel-core/secrets.h"
#include "qel-protocol/host/interrupt.h"
#include "qel-protocol/util.h"

namespace qel_core::run {

using Error = std::optional<std::string>;

// The state of one pass over a binding. A step returns nothing to go on or a message that ends the
// pass, and leaves its results in `run`, where the finishing steps find them even after a failure.
// Members are destroyed in reverse order, so the templates go before the connections and the
// session they were given.
struct BindingRun::Sequence {
  BindingRun& run;
  const MakeTemplates& make_templates;
  std::shared_ptr<Session> session;
  std::shared_ptr<ProfileConnections> connections;
  std::unique_ptr<Templates> templates;
  std::optional<std::string> pending;  // the first deferred rendering error
  std::uint64_t executed = 0;          // statements run so far; numbers the spool files

  // A preview counts as real: it executes statements and writes a results file, though it delivers
  // nothing.
  bool real() const { return !run.options.dry_run && !run.options.live; }

  // Both branches meet at output(). An unmanaged real run has already executed its statements
  // inside render_first() by then, while a dry run or live check ends before any output is made.
  Error all() {
    if (auto e = prepare()) return e;
    if (real() && run.report.managed) {
      if (auto e = managed_real_run()) return e;
    } else {
      if (auto e = render_first()) return e;
      if (run.options.dry_run || run.options.live) return std::nullopt;
    }
    return output();
  }

  // Names are checked first because the run and compiled folders are built from them; nothing may
  // be moved or created for a name that leads elsewhere.
  Error prepare() {
    const std::filesystem::path root = run.project.root;
    if (auto e = unsafe_component("report", run.report.name)) return e;
    if (auto e = unsafe_component("Set", run.label())) return e;
    // Done before the profile is looked up, so a real run that fails early doesn't leave the
    // previous run's output beside its own results file. Dry runs and live checks leave the old
    // folder in place.
    if (real()) run.removal.set_aside(run.target_dir, run.run_dir);

    if (!run.binding.profile) return "no source profile resolves for this Binding";
    const std::string& profile_name = *run.binding.profile;
    auto profile = run.project.profiles.sources.find(profile_name);
    if (profile == run.project.profiles.sources.end())
      return fmt::format("source profile `{}` isn't in profiles.yml", profile_name);
    // A target given in the options wins over the profile's default.
    const std::string target_name = run.options.target.value_or(profile->second.target);
    auto target = profile->second.targets.find(target_name);
    if (target == profile->second.targets.end()) {
      std::vector<std::string> names;
      for (const auto& [name, t] : profile->second.targets) names.push_back(name);
      return fmt::format("source profile `{}` has no `{}` target (it has: {})", profile_name, target_name,
                         fmt::join(names, ", "));
    }
    // Set once the lookup has succeeded, so results written after an earlier failure show no
    // target.
    run.target = target_name;
    run.source_type = target->second.type;

    // Neither lookup fails the binding here: a dry run that never queries
    // the database needs neither.
    session = std::make_shared<Session>(
        find_plugin_in(root, run.project.plugins, qel_protocol::Kind::Source, run.source_type), root,
        render_connection(target->second), run.ui.plugin_log(), !run.report.managed);
    if (!run.report.managed) {
      run.ui.warn(fmt::format(
          "`{}` is an unmanaged report ({}): for quick tests only — add a YAML to make it a managed report",
          run.report.name, run.report.file.generic_string()));
    }
    // Shared by the environment that renders the queries and the one made later for output values.
    connections =
        std::make_shared<ProfileConnections>(run.project, run.binding.profile, run.options.target, run.ui.plugin_log());
    // Passing the session is what lets a template run queries while it renders.
    auto made = make_templates(TemplateSetup{run, session, run.ui.sql_log(), connections});
    if (!made) return made.error().message;
    templates = std::move(*made);

    std::error_code io;
    // A folder that exists already is no error here, so repeated runs reuse it.
    std::filesystem::create_directories(run.compiled_dir, io);
    if (io) return io.message();
    return std::nullopt;
  }

  // Called right before statements are executed, so dry runs and live checks never create a spool.
  Error make_spool_dir() {
    std::error_code io;
    std::filesystem::create_directories(run.run_dir / ".spool", io);
    if (io) return io.message();
    return std::nullopt;
  }

  void take_warnings() {
    for (const auto& warning : templates->take_warnings()) run.ui.warn(warning);
  }

  // Destinations are rendered before the first statement, so a mistake in one of them ends the run
  // while the database is still untouched.
  Error managed_real_run() {
    if (auto e = render_destinations()) return e;
    const auto& queries = run.binding.queries;
    // The number of statements isn't known until the files are rendered, so the number of queries
    // is used for a first check.
    if (queries.size() > 1) {
      if (auto ok = check_sessions(*session, queries.size(), run.source_type); !ok) return ok.error().message;
    }
    if (auto e = make_spool_dir()) return e;
    for (const auto& query : queries) {
      auto statements = render_query(query);
      if (!statements) return statements.error().message;
      take_warnings();
      // A deferred error stops this query before any of its statements run, but earlier queries
      // have already been executed.
      if (pending) return pending;
      // Catches what the first check can't see, such as a single file with several statements, and
      // does so before the first one is sent. Once something has been executed the check would
      // come too late.
      if (executed == 0 && statements->size() > 1) {
        if (auto ok = check_sessions(*session, statements->size(), run.source_type); !ok) return ok.error().message;
      }
      if (auto e = execute(*statements)) return e;
    }
    return std::nullopt;
  }

  // Statements from all the queries are gathered into one list, so the checks below see the whole
  // binding before the first is executed.
  Error render_first() {
    std::vector<Statement> statements;
    for (const auto& query : run.binding.queries) {
      auto rendered = render_query(query);
      if (!rendered) return rendered.error().message;
      statements.insert(statements.end(), rendered->begin(), rendered->end());
    }
    // The queries go first here, and warnings are taken after both, so those raised by
    // destinations are shown too.
    if (auto e = render_destinations()) return e;
    take_warnings();
    if (!run.report.managed) {
      bool writes = false;
      // The rule also holds in dry runs and live checks. One refused statement in the last file is
      // enough to keep the first file from running.
      for (const auto& s : statements) {
        if (s.kind == sqlsplit::StatementKind::Other) {
          // Masking comes before shortening: cutting to 60 characters first could leave part of a
          // secret that no longer matches and would be printed.
          return fmt::format(
              "{}:{}: unmanaged report `{}` may only run SELECT/WITH or CREATE [OR REPLACE] TEMP|TEMPORARY "
              "TABLE|VIEW, but found `{}`; nothing was run — rewrite the statement, or give the report a YAML to "
              "declare it",
              s.file.generic_string(), s.line, run.report.name, qel_protocol::util::summarize(secrets::mask(s.sql), 60));
        }
        // One temporary object anywhere makes the whole run writable, since all statements share
        // the session.
        writes = writes || s.kind == sqlsplit::StatementKind::TempSetup;
      }
      std::lock_guard lock(session->mutex);
      // Read-only is asked for when nothing is created and the session isn't loaded yet, as it can
      // be if a template ran a query. `select 1` gives true; `create temp table t as select 1;
      // select * from t` gives false.
      session->want_read_only(!writes && !session->loaded());
    }
    // Checked after the rule for unmanaged reports, so when a binding breaks both, the forbidden
    // statement is the error shown.
    if (pending) return pending;
    // Leaves before the session check, which is why a dry run can succeed without the source
    // plugin.
    if (run.options.dry_run) {
      run.ui.compiled(plan());
      return std::nullopt;
    }
    if (statements.size() > 1) {
      if (auto ok = check_sessions(*session, statements.size(), run.source_type); !ok) return ok.error().message;
    }
    if (run.options.live) {
      if (auto ok = live_check(run.ui, *session, statements, run.source_type); !ok) return ok.error().message;
      return std::nullopt;
    }
    if (auto e = make_spool_dir()) return e;
    return execute(statements);
  }

  // The counter goes on across calls, because a managed run calls this once per query. With one
  // statement in the first query and two in the second the numbers are 0, then 1 and 2; starting
  // again at 0 would reuse a spool file's number.
  Error execute(const std::vector<Statement>& statements) {
    for (const auto& statement : statements) {
      auto ok = execute_statement(run.ui, *session, run.run_dir, executed++, statement, run.options.preview,
                                  run.produced);
      if (!ok) return ok.error().message;
    }
    return std::nullopt;
  }

  // The source is closed first, as everything from here on works from the spooled results. Names
  // have to be settled before formatting uses them.
  Error output() {
    {
      std::lock_guard lock(session->mutex);
      session->close();
    }
    if (auto e = name_result_sets()) return e;
    if (auto e = format_outputs()) return e;
    // Every output is written: the spool goes while the files are delivered.
    run.removal.remove(run.target_dir, run.run_dir / ".spool");
    // The order matters: drift found by the check stops the delivery, and a failed delivery leaves
    // the old snapshot, so the next run still compares with the old schema. A preview skips all
    // three and so can't change the snapshot.
    if (!run.options.preview) {
      if (auto e = check_schema_drift()) return e;
      if (auto e = deliver()) return e;
      return write_snapshot();
    }
    run.delivery = "preview: not delivered";
    run.ui.step(true, "Preview", fmt::format("not delivered; output stays in {}", rel(run.project.root, run.run_dir)),
                std::nullopt);
    return std::nullopt;
  }

  // The output steps: result-set and file names, formatting, the
  // schema-drift check, delivery and the snapshot.
  Delivery delivery_context() const { return {run.project, run.options.target, run.target, run.run_dir}; }

  // Fills `run.destinations`, which the file names and the plan are derived from, so it has to run
  // before either. The full qualification reaches the free function; the bare name would find this
  // member.
  Error render_destinations() {
    auto dests = qel_core::run::render_destinations(run.binding.output, run.report.file.generic_string(), *templates);
    if (!dests) return dests.error().message;
    run.destinations = std::move(*dests);
    return std::nullopt;
  }
  Error name_result_sets() {
    auto named = qel_core::run::name_result_sets(run.binding.queries, run.binding.output.format, run.produced);
    if (!named) return named.error().message;
    return std::nullopt;
  }
  Error format_outputs() {
    const std::string file = file_names(run.options, run.report.name, run.binding.output, run.destinations);
    // Template values render without a session: they can't run queries.
    MakeValueRenderer values = [this] {
      return make_templates(TemplateSetup{run, nullptr, run.ui.sql_log(), connections});
    };
    return format(Formatting{run.project, run.report, run.binding.output, run.produced, run.run_dir, file, values},
                  run.ui, run.outputs);
  }
  Error check_schema_drift() {
    return check_drift(run.schema_dir, run.produced, run.options.accept_schema_change,
                       rel(run.project.root, run.run_dir), run.ui, run.drift);
  }
  Error deliver() {
    return qel_core::run::deliver(delivery_context(), run.destinations, run.outputs, run.deliveries, run.delivery,
                                  run.ui);
  }
  Error write_snapshot() {
    auto written = qel_core::run::write_snapshot(run.schema_dir, run.produced);
    if (!written) return fmt::format("can't write the schema snapshot: {}", written.error().message);
    return std::nullopt;
  }
  // Called after failures as well, so it has to cope with results, outputs and deliveries that are
  // empty or partly filled.
  std::string summary_line() const {
    return qel_core::run::summary_line({run.produced, run.outputs, run.deliveries, run.delivery,
                                        run.options.preview.has_value(), !run.binding.output.destinations.empty()});
  }

  // Needs rendered destinations and the resolved target, so it comes at the end of a dry run's
  // rendering. It describes paths under the run folder without creating them.
  BindingPlan plan() {
    BindingPlan plan;
    plan.report = run.report.name;
    plan.set = run.binding.set;
    for (const auto& query : run.binding.queries)
      plan.compiled.push_back(rel(run.project.root, run.compiled_dir / (query.query + ".sql")));
    plan.profile = run.binding.profile.value_or("");
    plan.source_type = run.source_type;
    plan.target = run.target;
    plan.format = run.binding.output.format;
    plan.output = rel(run.project.root,
                      run.run_dir / file_names(run.options, run.report.name, run.binding.output, run.destinations));
    plan.destinations = planned_destinations(delivery_context(), run.destinations);
    plan.schedules = run.binding.schedules;
    return plan;
  }

  /// Renders one query to its compiled file and splits it into statements.
  result::Result<std::vector<Statement>> render_query(const project::QueryEntry& query) {
    const std::string path = query.path.generic_string();
    // The name becomes a file name in the compiled folder, so it is checked before anything is
    // read or written.
    if (auto e = unsafe_component("query", query.query)) return result::fail(*e);
    // Binary mode keeps the line endings as they are in the file.
    std::ifstream in(run.project.root / query.path, std::ios::binary);
    if (!in) return result::fail("{}: {}", path, std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    auto rendered = templates->render(path, text.str());
    if (!rendered) return tl::unexpected(rendered.error());

    // The file shows the secrets masked; the source gets the real text.
    const std::string masked = secrets::mask(*rendered);
    // Written again by every render: no wait for the disk.
    if (auto written = replace_file::write(run.compiled_dir / (query.query + ".sql"), masked, std::nullopt,
                                           replace_file::Durability::Readers);
        !written)
      return tl::unexpected(written.error());
    // Reported before the checks on statements, so a query can be shown as rendered and then fail.
    run.ui.step(false, "Rendered", path, std::nullopt);

    // Splits the unmasked text, since these pieces are what the source receives. Line numbers
    // therefore count lines of the rendered text, which can differ from the template's when it
    // expands to several lines.
    const auto pieces = sqlsplit::split(*rendered);
    // Without a tab an empty file is fine: the list comes back empty and nothing is executed.
    if (query.tab && pieces.empty()) {
      return result::fail("{}: `{}` makes a tab but has no statements; add a query, or `tab: false` if it's meant to "
                          "be empty",
                          path, query.query);
    }
    std::vector<Statement> statements;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& piece = pieces[i];
      const auto rest = sqlsplit::strip_leading_comments(piece.sql);
      // What was stripped is a prefix, so the difference in length gives exactly the skipped
      // comments and blanks.
      const auto skipped = std::string_view(piece.sql).substr(0, piece.sql.size() - rest.size());
      Statement s;
      s.query = query.query;
      s.file = query.path;
      s.line = piece.line + static_cast<std::uint64_t>(std::count(skipped.begin(), skipped.end(), '\n'));
      s.sql = piece.sql;
      s.kind = sqlsplit::classify(piece.sql);
      const bool last = i + 1 == pieces.size();
      // In a file with two statements the first gets false and the second true; with the tab flag
      // off neither result is kept.
      s.keeps_result = query.tab && last;
      if (s.kind == sqlsplit::StatementKind::Read && !last && query.tab && !pending) {
        pending = fmt::format(
            "{}:{}: `{}` has more than one SELECT, but one .sql file makes one tab (from its last statement); put "
            "each tab's query in its own .sql file and list each in `queries:`",
            path, s.line, query.query);
      }
      statements.push_back(std::move(s));
    }
    return statements;
  }
};

// Turns the outcome of the steps into a status, then does the finishing work on success and
// failure alike.
BindingOutcome BindingRun::run(const MakeTemplates& make_templates) {
  Error error;
  std::string detail;
  {
    Sequence sequence{*this, make_templates, nullptr, nullptr, nullptr, std::nullopt, 0};
    error = sequence.all();
    detail = sequence.summary_line();
    // Leaving this scope releases the templates, the call-backs and the
    // session; a source process still running ends with its handle.
  }
  // An interrupt replaces whatever the steps returned, even success, so a stopped run isn't
  // reported as complete.
  if (const auto signal = qel_protocol::host::interrupted())
    error = qel_protocol::util::interrupted_by(*signal) + "; the run stopped here";
  Status status = Status::Success;
  if (error) {
    status = Status::Error;
  } else if (options.live) {
    status = Status::Checked;
  } else if (options.dry_run) {
    status = Status::DryRun;
  }
  // A name that would lead out of target/ gets no file written or removed.
  const bool safe = !unsafe_component("report", report.name) && !unsafe_component("Set", label_);
  // Written after the scope above has ended, so the error includes an interrupt and the sequence
  // has let go of its session.
  if (safe && !options.dry_run && !options.live) write_results(status, error);
  // Removals begun earlier have to finish before the last cleanup and before the caller gets the
  // outcome.
  removal.wait();
  // Applies to dry runs and live checks too, clearing a spool that an earlier run left behind.
  if (safe) remove_below_target(target_dir, run_dir / ".spool");

  BindingOutcome outcome;
  outcome.report = report.name;
  outcome.binding = label_;
  outcome.set = binding.set;
  outcome.status = status;
  outcome.error = error;
  // Lists each output that was written, whether or not it was delivered.
  for (const auto& [path, delivered] : outputs) outcome.files.push_back(path);
  outcome.detail = std::move(detail);
  outcome.schedule = options.schedule;
  outcome.schedule_vars = schedule_vars;
  outcome.vars = resolved_vars;
  outcome.timezone = std::string(timezone->name());
  // Taken last, so the time includes writing the results and waiting for removals.
  outcome.elapsed = std::chrono::steady_clock::now() - started;
  return outcome;
}

}  // namespace qel_core::run
