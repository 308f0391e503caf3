/*
 * Turns calls on the `Ui` into text lines in `events`, and keeps the full outcomes and plans
 * beside them for tests that need more than the text. Answers to `choose_set` are queued by the
 * test before the run. SQL text goes to its own list, and plugin lines go to another one behind a
 * mutex. The sinks point back at the recorder, so it must outlive them.
 */
#pragma once
// A `Ui` that records every call as one line of text, in order, so tests can
// compare whole sequences. Plugin-log lines arrive from the host's threads
// and are kept apart.

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel-core/run/ui.h"

namespace qel_core::run::testing {

class RecordingUi : public Ui {
 public:
  std::vector<std::string> events;
  std::vector<std::string> sql;  // "label | text"
  std::vector<BindingOutcome> outcomes;
  std::vector<BindingPlan> plans;
  std::vector<SetChoice> answers;  // handed out by choose_set, in order
  // When set, a step that carries a duration is marked " (timed)". The duration itself is not
  // recorded, as it would differ between runs.
  bool steps_with_time = false;

  void plan(std::size_t count) override { events.push_back(fmt::format("plan {}", count)); }
  void binding_start(std::string_view report, const std::optional<std::string>& set) override {
    // "-" stands for a binding without a Set, so the line has the same number of words either way.
    events.push_back(fmt::format("start {} {}", report, set.value_or("-")));
  }
  void binding_vars(const std::optional<std::string>& schedule, const std::optional<Json>& schedule_vars,
                    const Json& vars) override {
    events.push_back(fmt::format("vars {} {} {}", schedule.value_or("-"),
                                 schedule_vars ? schedule_vars->dump() : "-", vars.dump()));
  }
  void step(bool important, std::string_view verb, std::string_view message,
            std::optional<std::chrono::nanoseconds> elapsed) override {
    // An important, timed step reads "step! Executed a.sql:1 (timed)" with `steps_with_time` on,
    // and without the last word when it is off.
    events.push_back(fmt::format("step{} {} {}{}", important ? "!" : "", verb, message,
                                 steps_with_time && elapsed ? " (timed)" : ""));
  }
  void warn(std::string_view text) override { events.push_back(fmt::format("warn {}", text)); }
  void binding_end(const BindingOutcome& outcome) override {
    events.push_back(fmt::format("end {} {} {}{}", outcome.report, outcome.binding, word(outcome.status),
                                 outcome.error ? ": " + *outcome.error : ""));
    outcomes.push_back(outcome);
  }
  void compiled(const BindingPlan& plan) override {
    events.push_back(fmt::format("compiled {}", plan.report));
    plans.push_back(plan);
  }
  SetChoice choose_set(std::string_view report, const std::vector<std::string>& names) override {
    events.push_back(fmt::format("choose {} {}", report, fmt::join(names, ",")));
    // A test that queued too few answers gets a failure here, not a made-up choice.
    if (answers.empty()) return result::fail("no answer");
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  LogSink plugin_log() override {
    return [this](std::string_view name, std::string_view line) {
      // Reader threads may call this sink while the test asks for `plugin_lines`, so both take the
      // lock.
      std::lock_guard lock(log_mutex_);
      plugin_lines_.push_back(fmt::format("{}: {}", name, line));
    };
  }
  LogSink sql_log() override {
    // Appends without the mutex, so this sink must run on the thread that reads `sql`.
    return [this](std::string_view label, std::string_view text) { sql.push_back(fmt::format("{} | {}", label, text)); };
  }
  /// Forgets everything recorded so far.
  void clear() {
    // Queued answers, plugin lines and the timing switch stay as they are.
    events.clear();
    sql.clear();
    outcomes.clear();
    plans.clear();
  }

  std::vector<std::string> plugin_lines() {
    std::lock_guard lock(log_mutex_);
    // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
    return plugin_lines_;
  }

 private:
  std::mutex log_mutex_;
  std::vector<std::string> plugin_lines_;
};

}  // namespace qel_core::run::testing
