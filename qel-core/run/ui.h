#pragma once
// The engine's only way to report: it never prints. The command line's
// console printer implements `Ui` for `run` and `compile`; `validate` has a
// silent one. Every operation is called from the engine's thread; a `LogSink`
// is also called from the plugin host's reader threads.
//
//   ui.plan(pairs.size());
//   ui.binding_start(report.name, binding.set);
//   ui.step(true, "Executed", "reports/a.sql:1 (12 rows)", elapsed);
//   ui.binding_end(outcome);

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/run/outcome.h"
#include "result/result.h"

namespace qel_core::run {

/// (plugin name, standard-error line) or (label, SQL text). Copies are handles
/// to one sink; whatever it writes to, it locks itself.
using LogSink = std::function<void(std::string_view name, std::string_view text)>;

/// A chosen Set name, none for all Sets, or why no choice was made.
using SetChoice = result::Result<std::optional<std::string>>;

class Ui {
 public:
  virtual ~Ui() = default;

  /// The number of (report, binding) pairs about to run; called once.
  virtual void plan(std::size_t count);
  virtual void binding_start(std::string_view report, const std::optional<std::string>& set);
  virtual void binding_vars(const std::optional<std::string>& schedule,
                            const std::optional<Json>& schedule_vars, const Json& vars);
  /// `important` steps show at normal verbosity, the rest are detail.
  virtual void step(bool important, std::string_view verb, std::string_view message,
                    std::optional<std::chrono::nanoseconds> elapsed) = 0;
  virtual void warn(std::string_view text) = 0;
  virtual void binding_end(const BindingOutcome& outcome);
  virtual void compiled(const BindingPlan& plan) = 0;
  virtual SetChoice choose_set(std::string_view report, const std::vector<std::string>& names) = 0;
  virtual LogSink plugin_log() = 0;
  virtual LogSink sql_log();
};

}  // namespace qel_core::run
