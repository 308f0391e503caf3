/*
 * Turns the run options into an ordered list of report and binding pairs, then runs them one after
 * another and collects their outcomes. With a schedule the pairs are the bindings that list it;
 * otherwise the selector picks reports and `choose_bindings` picks from each. A bad schedule or
 * selector ends the run through `summary.error`, while a report whose bindings can't be chosen
 * becomes one failed outcome and the others go on. Choosing is finished before the first binding
 * starts, so questions about Sets come up front. `clean` stands apart and removes `target/` under
 * the project lock.
 */
#include "qel-core/run/driver.h"

#include <algorithm>

#include <fmt/format.h>

#include "qel-core/run/templates.h"
#include "qel-core/selector.h"
#include "qel-core/run/project_lock.h"
#include "qel-protocol/host/interrupt.h"

namespace qel_core::run {

namespace {

// Points into `project.reports`, so the project must outlive the pairs and its reports must not
// move. The binding is a copy, which lets a run override its profile without changing the project.
struct Pair {
  const project::Report* report;
  project::Binding binding;
};

/// The reports a run without `--schedule` takes, or the run-level error.
result::Result<std::vector<const project::Report*>> reports_for(const project::Project& project,
                                                                const RunOptions& options) {
  std::vector<const project::Report*> reports;
  // Without a selector a project with no reports gives an empty list and no error; a selector that
  // matches nothing is an error.
  if (!options.selector) {
    for (const auto& report : project.reports) reports.push_back(&report);
    return reports;
  }
  auto picked = selector::resolve(project, *options.selector);
  if (!picked) return result::fail(picked.error().text());
  reports = std::move(*picked);
  if (reports.empty()) return result::fail("selector `{}` matches no report", *options.selector);
  return reports;
}

/// `binding` under the name of a Set the report doesn't list: the Set's
/// profile and vars over the report's own settings, when the project has it.
project::Binding renamed_base(const project::Project& project, const project::Report& report, const std::string& set) {
  project::Binding copy = report.base;
  copy.set = set;
  // A name the project doesn't know either still yields the report's own settings under that name.
  if (auto def = project.sets.find(set); def != project.sets.end()) {
    if (def->second.profile) copy.profile = def->second.profile;
    // Vars merge key by key: own vars a=1, b=2 with Set vars b=3, c=4 give a=1, b=3, c=4.
    for (const auto& [key, value] : def->second.vars.items()) copy.vars[key] = value;
  }
  return copy;
}

// Holds one binding, or none when the report doesn't list the Set; `choose_bindings` uses the
// empty result to fall back to `renamed_base`.
std::vector<project::Binding> with_set(const project::Report& report, const std::string& name) {
  std::vector<project::Binding> out;
  if (const auto* binding = report.binding(name)) out.push_back(*binding);
  return out;
}

}  // namespace

// An explicit `--set` goes first, then a report without Sets takes its bindings as they are.
// Otherwise the report's default, the project's default, a sole Set and finally the user's answer
// are tried in that order.
result::Result<std::vector<project::Binding>> choose_bindings(const project::Project& project,
                                                              const project::Report& report,
                                                              const RunOptions& options, Ui& ui) {
  std::vector<project::Binding> chosen;
  // `all` is a reserved word here, so it is never looked up as the name of a Set.
  if (options.set && *options.set == "all") {
    chosen = report.bindings;
  } else if (options.set) {
    chosen = with_set(report, *options.set);
    if (chosen.empty()) chosen.push_back(renamed_base(project, report, *options.set));
  } else if (!report.has_sets) {
    chosen = report.bindings;
  } else {
    std::vector<std::string> names;
    for (const auto& binding : report.bindings)
      if (binding.set) names.push_back(*binding.set);
    std::optional<std::string> name;
    bool all = false;
    if (report.default_set) {
      name = report.default_set;
    } else if (project.default_set && std::find(names.begin(), names.end(), *project.default_set) != names.end()) {
      // The project's default counts only if this report lists it; otherwise the search goes on
      // with the next rule.
      name = project.default_set;
    } else if (names.size() == 1) {
      name = names.front();
    } else if (options.interactive) {
      auto answer = ui.choose_set(report.name, names);
      if (!answer) return tl::unexpected(answer.error());
      name = *answer;
      // An answer without a name means that the user chose all Sets.
      all = !name;
    } else {
      return result::fail(
          "report `{}` has several Sets ({}) and no `default_set`; declare `default_set:` or pass `--set <name>` or "
          "`--set all`",
          report.name, fmt::join(names, ", "));
    }
    chosen = all ? report.bindings : with_set(report, *name);
  }
  // Applied last, so `--profile` wins over a profile that came from the report or from a Set.
  if (options.profile)
    for (auto& binding : chosen) binding.profile = options.profile;
  return chosen;
}

RunSummary run(const project::Project& project, const RunOptions& options, Ui& ui,
               const MakeTemplates& make_templates) {
  RunSummary summary;
  std::vector<Pair> pairs;
  if (options.schedule) {
    // Tells an undeclared schedule, which is an error, from a declared one that no binding uses,
    // which gives an empty run.
    const bool declared = std::any_of(project.schedules.begin(), project.schedules.end(),
                                      [&](const auto& s) { return s.name == *options.schedule; });
    if (!declared) {
      summary.error = unknown_schedule(project, *options.schedule);
      return summary;
    }
    for (const auto& report : project.reports) {
      for (const auto& binding : report.bindings) {
        const auto& names = binding.schedules;
        if (std::find(names.begin(), names.end(), *options.schedule) == names.end()) continue;
        pairs.push_back({&report, binding});
        // This path doesn't go through `choose_bindings`, so the override has to be repeated here.
        if (options.profile) pairs.back().binding.profile = options.profile;
      }
    }
  } else {
    auto reports = reports_for(project, options);
    if (!reports) {
      summary.error = reports.error().message;
      return summary;
    }
    for (const auto* report : *reports) {
      auto chosen = choose_bindings(project, *report, options, ui);
      if (!chosen) {
        // No binding is known at this point, so a dash takes its place. The outcome is reported
        // without a `binding_start` and before `plan`.
        BindingOutcome failed;
        failed.report = report->name;
        failed.binding = std::string(1, '-');  // not a literal: g++ 12 warns falsely (-Wrestrict)
        failed.status = Status::Error;
        failed.error = chosen.error().message;
        ui.binding_end(failed);
        summary.outcomes.push_back(std::move(failed));
        continue;
      }
      for (auto& binding : *chosen) pairs.push_back({report, std::move(binding)});
    }
  }

  // Counts only the pairs that will be attempted: with three single-binding reports of which one
  // couldn't be chosen, the plan is 2.
  ui.plan(pairs.size());
  for (const auto& pair : pairs) {
    // A SIGINT or SIGTERM ends the run after the binding it interrupted.
    if (qel_protocol::host::interrupted()) break;
    ui.binding_start(pair.report->name, pair.binding.set);
    // The inner scope destroys `binding_run` before `binding_end` is called, so its cleanup is
    // over when the outcome is reported.
    BindingOutcome outcome = [&] {
      BindingRun binding_run(project, *pair.report, pair.binding, options, ui);
      return binding_run.run(make_templates);
    }();
    ui.binding_end(outcome);
    summary.outcomes.push_back(std::move(outcome));
  }
  return summary;
}

RunSummary run(const project::Project& project, const RunOptions& options, Ui& ui) {
  return run(project, options, ui, renderer_factory());
}

// Lists the declared names in their order, as in `valid names: daily, weekly`, and has its own
// wording for a project without schedules.
std::string unknown_schedule(const project::Project& project, std::string_view name) {
  if (project.schedules.empty()) {
    return fmt::format("no schedule `{}`: this project's schedules.yml declares none", name);
  }
  std::string names;
  for (const auto& schedule : project.schedules) {
    if (!names.empty()) names += ", ";
    names += schedule.name;
  }
  return fmt::format("no schedule `{}`; valid names: {}", name, names);
}

// True means something was removed, false that there was no `target/` to remove.
result::Result<bool> clean(const std::filesystem::path& project_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The project file is required first, so a wrong directory doesn't lose an unrelated folder
  // called `target`.
  if (!fs::is_regular_file(project_dir / "qel_project.yml", error))
    return result::fail("{} holds no qel_project.yml, so it is no qel project: its target/ is left alone",
                        project_dir.string());
  const auto target = project_dir / "target";
  // symlink_status: a link named target goes as the link, never followed.
  const auto status = fs::symlink_status(target, error);
  if (error || !fs::exists(status)) return false;
  const auto removal_failed = [](const std::error_code& e) { return result::fail("can't remove target/: {}", e.message()); };
  // Removing the link leaves the directory it points to untouched, and a dangling link goes this
  // way too.
  if (fs::is_symlink(status)) {
    if (!fs::remove(target, error) || error) return removal_failed(error);
    return true;
  }
  auto lock = ProjectLock::acquire(project_dir);
  if (!lock) return tl::unexpected(lock.error());
  // The lock file goes last, so no other command starts on a half-removed target/.
  for (fs::directory_iterator it(target, error), end; !error && it != end; it.increment(error)) {
    // The lock file lies directly in `target/`, so the loop meets it and has to step over it.
    if (it->path() == lock->path()) continue;
    fs::remove_all(it->path(), error);
    if (error) return removal_failed(error);
  }
  // The loop also ends when reading the directory fails; without this check a partial pass would
  // look complete.
  if (error) return removal_failed(error);
  fs::remove(lock->path(), error);
  // A plain `remove` takes only an empty directory, so a file that appeared in the meantime makes
  // this fail instead of being deleted.
  if (!error) fs::remove(target, error);
  if (error) return removal_failed(error);
  return true;
}

}  // namespace qel_core::run
