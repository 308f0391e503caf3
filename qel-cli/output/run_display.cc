// The printer as the run's `Ui`: what each report of the engine becomes on
// the console, in the JSON events and in the log file.

#include <fmt/format.h>

#include "qel-cli/output/layout.h"
#include "qel-cli/output/printer.h"
#include "qel-cli/output/set_prompt.h"
#include "qel-core/secrets.h"
#include "qel-core/slash.h"

namespace qel_cli::output {

namespace {

using qel_core::run::BindingOutcome;
using qel_core::run::Status;

// "sales [monthly]", or just "sales" for a report without a set.
std::string label(std::string_view report, const std::optional<std::string>& set) {
  return set ? fmt::format("{} [{}]", report, *set) : std::string(report);
}

// Keeps the key in the event with a null value, so readers find the same members each time.
Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

struct Ending {
  std::string_view verb;
  Tone tone;
  bool success;
};

// The verb, colour and success of each status; a dry run and a check count as successes. The
// switch has no default so that a compiler can warn about a status left out, and a value outside
// the enum ends up as a failure.
Ending ending(Status status) {
  switch (status) {
    case Status::Success:
      return {"Succeeded", Tone::Green, true};
    case Status::Error:
      return {"Failed", Tone::Red, false};
    case Status::DryRun:
      return {"Compiled", Tone::Green, true};
    case Status::Checked:
      return {"Checked", Tone::Green, true};
  }
  return {"Failed", Tone::Red, false};
}

}  // namespace

void Printer::plan(std::size_t count) {
  with([&](Inner& inner) {
    // Taken before the early returns, so the start time is also set for JSON and quiet runs.
    inner.started = std::chrono::steady_clock::now();
    const auto text = bindings_text(count);
    inner.file_log("INFO", fmt::format("Running {}", text));
    if (inner.json) {
      inner.event(Json{{"event", "plan"}, {"bindings", count}});
      return;
    }
    if (inner.verbosity == Verbosity::Quiet) return;
    inner.print(Tone::Blue, "Running", text);
    // A dumb terminal can't redraw a line in place.
    if (inner.console.err_tty && !inner.console.dumb && count > 0) {
      // Stopped explicitly, because choose_set() may hold another reference to the old bar;
      // dropping this one alone would then leave its ticker drawing.
      if (inner.bar) inner.bar->finish_and_clear();
      inner.bar = ProgressBar::start(inner.console.err, count, inner.color, inner.console.utf8);
    }
  });
}

void Printer::binding_start(std::string_view report, const std::optional<std::string>& set) {
  with([&](Inner& inner) {
    // Set before the bar takes its text from it. step() and warn() name the binding by it until
    // binding_end() clears it.
    inner.context = label(report, set);
    inner.file_log("INFO", "Started");
    if (inner.bar) inner.bar->set_message(inner.context);
    if (inner.json) {
      inner.event(Json{{"event", "binding_start"}, {"report", report}, {"set", or_null(set)}});
    } else if (inner.verbosity == Verbosity::Debug) {
      inner.print(Tone::Blue, "Started", inner.context);
    }
  });
}

void Printer::binding_vars(const std::optional<std::string>& schedule,
                           const std::optional<Json>& schedule_vars, const Json& vars) {
  with([&](Inner& inner) {
    if (schedule) {
      // A schedule without variables is logged as `{}`, while the event below says null, which
      // keeps "none given" apart from "given but empty".
      inner.file_log("INFO", fmt::format("Schedule {} vars {}", *schedule,
                                         compact(schedule_vars.value_or(Json::object()))));
    }
    inner.file_log("INFO", fmt::format("Vars {}", compact(vars)));
    // The event is written at each verbosity; the text form needs Debug.
    if (inner.json) {
      inner.event(Json{{"event", "binding_vars"},
                       {"schedule", or_null(schedule)},
                       {"schedule_vars", schedule_vars.value_or(Json(nullptr))},
                       {"vars", vars}});
    } else if (inner.verbosity == Verbosity::Debug) {
      inner.print(Tone::Blue, "Vars", inner.styled("2", compact(vars)));
    }
  });
}

void Printer::step(bool important, std::string_view verb, std::string_view message,
                   std::optional<std::chrono::nanoseconds> elapsed) {
  with([&](Inner& inner) {
    // The bar follows every step, even those that the verbosity keeps off the console.
    if (inner.bar) inner.bar->set_message(fmt::format("{} · {} {}", inner.context, verb, message));
    if (inner.json) {
      inner.file_log("DEBUG", fmt::format("{} {}", verb, message));
      if (!inner.shows(important)) return;
      inner.event(
          Json{{"event", "step"},
               {"binding", inner.context},
               {"verb", verb},
               {"message", message},
               {"elapsed_ms", elapsed ? Json(qel_core::run::millis(*elapsed)) : Json(nullptr)}});
      return;
    }
    const auto label = elapsed ? timing(*elapsed) : std::string();
    // The same text is built twice: plain for the log file, which must not get colour codes, and
    // with a dimmed time for the console. An untimed step has no time part in either.
    const auto plain = elapsed ? fmt::format("{} {}", label, message) : std::string(message);
    inner.file_log(important ? "INFO" : "DEBUG", fmt::format("{} {}", verb, plain));
    // Checked after logging, so the log file also has the steps the console leaves out.
    if (!inner.shows(important)) return;
    inner.print(Tone::Cyan, verb,
                elapsed ? fmt::format("{} {}", inner.styled("2", label), message) : plain);
  });
}

void Printer::warn(std::string_view text) {
  with([&](Inner& inner) {
    inner.file_log("WARN", text);
    // With Quiet a warning still becomes a JSON event; only the text line is dropped.
    if (inner.json) {
      inner.event(Json{{"event", "warning"}, {"binding", inner.context}, {"message", text}});
    } else if (inner.verbosity != Verbosity::Quiet) {
      inner.print(Tone::Yellow, "Warning", text);
    }
  });
}

void Printer::binding_end(const BindingOutcome& outcome) {
  with([&](Inner& inner) {
    const auto name = label(outcome.report, outcome.set);
    const auto [verb, tone, success] = ending(outcome.status);
    // The conditional yields the counter itself, not a copy, so the increment reaches the shared
    // state. It runs before the format and verbosity are looked at, which keeps the totals
    // complete in quiet runs.
    ++(success ? inner.succeeded : inner.failed);
    if (inner.bar) inner.bar->inc();
    // A failed binding reports its error in place of the detail, in the log as well as in the text
    // line.
    const auto& log_text = outcome.error ? *outcome.error : outcome.detail;
    inner.file_log(outcome.error ? "ERROR" : "INFO",
                   fmt::format("{} in {} {}", verb, time_text(outcome.elapsed), log_text));
    // Cleared ahead of both returns below, so a warning that comes between bindings doesn't carry
    // the name of the last one.
    inner.context.clear();
    if (inner.json) {
      // Starts as an array so that a binding without files gives `[]` and not null.
      Json files = Json::array();
      for (const auto& file : outcome.files) files.push_back(qel_core::shown(file));
      Json event = Json::object();
      // The JSON type keeps insertion order, and "event" has to be the first key, so the order of
      // these assignments is the order in the output.
      event["event"] = "binding_end";
      event["report"] = outcome.report;
      event["set"] = or_null(outcome.set);
      event["status"] = qel_core::run::word(outcome.status);
      event["elapsed_ms"] = qel_core::run::millis(outcome.elapsed);
      event["error"] = or_null(outcome.error);
      event["summary"] = outcome.detail;
      event["files"] = std::move(files);
      event["schedule"] = or_null(outcome.schedule);
      event["schedule_vars"] = outcome.schedule_vars.value_or(Json(nullptr));
      event["vars"] = outcome.vars;
      event["timezone"] = outcome.timezone;
      inner.event(std::move(event));
      return;
    }
    // Quiet lets only failures through, judged by the status and not by whether an error text is
    // present.
    if (inner.verbosity == Verbosity::Quiet && outcome.status != Status::Error) return;
    const auto message = fmt::format("{} {}  {}", inner.styled("2", timing(outcome.elapsed)),
                                     inner.styled("1", name), log_text);
    // With an empty detail the format would leave two spaces at the end of the line.
    inner.print(tone, verb, trim_end(message));
  });
}

void Printer::compiled(const qel_core::run::BindingPlan& plan) {
  with([&](Inner& inner) {
    for (const auto& file : plan.compiled) inner.file_log("INFO", fmt::format("Compiled {}", file));
    if (inner.json) {
      inner.event(Json{{"event", "compiled"}, {"plan", qel_core::run::to_json(plan)}});
      return;
    }
    // Printed without a look at the verbosity, so Quiet shows these lines too. The JSON format
    // instead gets a single event with the whole plan, even when it lists no files.
    for (const auto& file : plan.compiled) inner.print(Tone::Green, "Compiled", file);
  });
}

qel_core::run::SetChoice Printer::choose_set(std::string_view report,
                                             const std::vector<std::string>& names) {
  // The lock is held only to find the bar and the streams: a prompt waiting
  // for its answer must not block the plugin log callbacks.
  const auto [bar, console] =
      with([](Inner& inner) { return std::pair(inner.bar, inner.console); });
  // Because hiding nests, a log line written during the prompt can hide and show the bar in turn
  // without bringing it back over the question.
  if (bar) bar->hide();
  const auto write_err = [fd = console.err](std::string_view text) { write_fd(fd, text); };
  // A stream without a buffer fails on the first read, so a console without input looks to the
  // prompt like input that has ended.
  std::istream no_input(nullptr);
  auto chosen = ask_set(console.in ? *console.in : no_input, write_err, report, names);
  if (bar) bar->show();
  return chosen;
}

qel_core::run::LogSink Printer::plugin_log() {
  // The sink holds its own handle on the shared state, so it keeps working after the Printer it
  // came from is gone.
  return [printer = *this](std::string_view plugin, std::string_view line) {
    printer.with([&](Inner& inner) {
      constexpr std::string_view kInfo = "info: ";
      // "info: building" from plugin `x` becomes "Waiting  [x] building" and is shown without
      // Debug. The match is exact and only at the start of the line; other lines go to the log
      // file and reach the console only with Debug.
      if (line.substr(0, kInfo.size()) == kInfo) {
        inner.line(Tone::Blue, "Waiting", fmt::format("[{}] {}", plugin, line.substr(kInfo.size())),
                   true);
        return;
      }
      const auto message = fmt::format("[{}] {}", plugin, line);
      inner.file_log("DEBUG", message);
      if (inner.verbosity != Verbosity::Debug) return;
      if (inner.json) {
        inner.event(Json{{"event", "plugin_log"}, {"plugin", plugin}, {"message", line}});
      } else {
        inner.print(Tone::Blue, "Plugin", inner.styled("2", message));
      }
    });
  };
}

qel_core::run::LogSink Printer::sql_log() {
  return [printer = *this](std::string_view label, std::string_view sql) {
    printer.with([&](Inner& inner) {
      // SQL goes to the log file alone, at every verbosity. It is masked while still in one piece,
      // before sql_entry() works on it.
      inner.file_log("DEBUG", sql_entry(label, qel_core::secrets::mask(std::string(sql))));
    });
  };
}

}  // namespace qel_cli::output
