#pragma once
// `qel validate`: syncs packages, loads the project, makes sure the declared
// plugins are there and has them check their options, compiles every
// binding with the silent `Collect` Ui, and reports it all as text or as one
// JSON document; with `--live` it then has the source check every statement.
//
//   return validate(std::get<ValidateArgs>(cli.command), printer);   // 0 or 1

#include <string>
#include <vector>

#include "qel-cli/app/cli.h"
#include "qel-cli/output/printer.h"
#include "qel-core/diag.h"
#include "qel-core/run/outcome.h"
#include "qel-core/run/ui.h"

namespace qel_cli::app {

/// The Ui of validate's compile step: keeps every plan, shows nothing, and
/// answers a Set question with "all Sets".
class Collect final : public qel_core::run::Ui {
 public:
  void step(bool important, std::string_view verb, std::string_view message,
            std::optional<std::chrono::nanoseconds> elapsed) override;
  void warn(std::string_view text) override;
  void compiled(const qel_core::run::BindingPlan& plan) override;
  qel_core::run::SetChoice choose_set(std::string_view report, const std::vector<std::string>& names) override;
  qel_core::run::LogSink plugin_log() override;
  qel_core::run::LogSink sql_log() override;

  std::vector<qel_core::run::BindingPlan> plans;
};

int validate(const ValidateArgs& args, output::Printer& printer);

/// The compile step's findings: the run-level error as "invalid-selector",
/// each failed binding as "compile-failed", or "compile-needs-run" (a
/// warning) when only the database could have rendered it.
void compile_diagnostics(const qel_core::run::RunSummary& summary, qel_core::diag::Diagnostics& diags);

/// "Validation passed: 0 errors, 0 warnings" and the like.
std::string summary_line(const qel_core::diag::Diagnostics& diags);

}  // namespace qel_cli::app
