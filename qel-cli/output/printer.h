#pragma once
// The console printer: the one channel through which `qel` reports. Text
// lines ("verb  message", the verb right-aligned in 10 columns) or, with
// `--log-format json`, one JSON event per line, all on standard output and
// all masked; the log file gets every message too once attached. It is also
// the run's `Ui`: progress bar, Set prompt, plugin and SQL logs.
//
//   Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Auto);
//   printer.line(Tone::Green, "Synced", "2 plugin(s) and 0 package(s); qel.lock is up to date");
//   printer.error("the project has 1 error(s); fix them before running (see `qel validate`)");
//
// A `Printer` is a cheap handle: copies share one state behind one mutex,
// which every operation holds for its whole length, so lines from the main
// thread and from plugin reader threads never mix.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qel-cli/output/console.h"
#include "qel-cli/output/log_file.h"
#include "qel-cli/output/progress.h"
#include "qel-core/diag.h"
#include "qel-core/run/ui.h"

namespace qel_cli::output {

enum class Verbosity { Quiet, Info, Debug };  // each shows more than the one before
enum class LogFormat { Text, Json };
enum class ColorChoice { Auto, Always, Never };
enum class Tone { Green, Red, Yellow, Cyan, Blue };

using Json = nlohmann::ordered_json;

/// The printer's shared state; its operations run with the printer's lock held.
struct Inner {
  std::string context;  // label of the running binding, empty outside one
  std::optional<LogFile> log;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<ProgressBar> bar;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  bool json = false;
  bool color = false;
  Verbosity verbosity = Verbosity::Info;
  Console console;

  /// Log-file line, verbosity gate, then a "line" event or a text line.
  void line(Tone tone, std::string_view verb, std::string_view message, bool important);
  /// One text line whatever the verbosity.
  void print(Tone tone, std::string_view verb, std::string_view message);
  /// Appends "ts" and writes `event` (whose first key is "event") as one line.
  void event(Json event);
  void file_log(std::string_view level, std::string_view message);
  /// Masks and writes one line to standard output with the bar hidden.
  void write_line(std::string_view text);

  bool shows(bool important) const;
  /// `text` in `style` (an SGR parameter list) when colour is on.
  std::string styled(std::string_view style, std::string_view text) const;
};

class Printer final : public qel_core::run::Ui {
 public:
  Printer(Verbosity verbosity, LogFormat format, ColorChoice color,
          Console console = Console::process());

  /// Attaches `logs/qel.log` under `root` (QEL_LOG_MAX_LINES sets its
  /// rotation); a log that can't be had is left out silently.
  void log_to(const std::filesystem::path& root);

  void line(Tone tone, std::string_view verb, std::string_view message);
  void detail(Tone tone, std::string_view verb, std::string_view message);
  void error(std::string_view message);
  void diag(const qel_core::diag::Diagnostic& diagnostic);
  void plan(const qel_core::run::BindingPlan& plan);
  /// Removes the bar and prints the "Finished" summary of `command`.
  void finish(std::string_view command);
  void log_params(const Json& params);

  // The run's Ui.
  void plan(std::size_t count) override;
  void binding_start(std::string_view report, const std::optional<std::string>& set) override;
  void binding_vars(const std::optional<std::string>& schedule,
                    const std::optional<Json>& schedule_vars, const Json& vars) override;
  void step(bool important, std::string_view verb, std::string_view message,
            std::optional<std::chrono::nanoseconds> elapsed) override;
  void warn(std::string_view text) override;
  void binding_end(const qel_core::run::BindingOutcome& outcome) override;
  void compiled(const qel_core::run::BindingPlan& plan) override;
  qel_core::run::SetChoice choose_set(std::string_view report,
                                      const std::vector<std::string>& names) override;
  qel_core::run::LogSink plugin_log() override;
  qel_core::run::LogSink sql_log() override;

  /// Runs `f` on the state with the lock held; for tests and the log callbacks.
  template <class F>
  auto with(F&& f) const {
    const std::lock_guard lock(shared_->mutex);
    return f(shared_->inner);
  }

 private:
  struct Shared {
    std::mutex mutex;
    Inner inner;
  };
  std::shared_ptr<Shared> shared_;
};

/// Masks `text` and writes it with a newline to standard output.
void println_stdout(std::string_view text);

/// "3 Bindings", "1 Binding".
std::string bindings_text(std::size_t count);

/// A copy of `value` with every string (keys included) masked; a secret that
/// needs escaping in JSON would slip past masking of the dumped line.
Json masked(const Json& value);

/// Compact JSON; text that isn't UTF-8 is replaced, never thrown at.
std::string compact(const Json& value);

}  // namespace qel_cli::output
