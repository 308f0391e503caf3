/*
 * Renders progress lines, errors, diagnostics and the final summary as coloured text or as one
 * JSON object per line. The Printer methods pass a callable to `with`, which hands them the shared
 * Inner holding the settings, counters, progress bar and log. From there text goes through print
 * and JSON through event, and both end in write_line, which masks secrets and keeps the bar out of
 * the way. The log file is fed separately by file_log, so what it gets doesn't depend on the
 * verbosity. diag is the exception: it builds its text inside `with` and writes it afterwards.
 */
#include "qel-cli/output/printer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "qel-cli/output/layout.h"
#include "qel-core/secrets.h"

namespace qel_cli::output {

namespace {

std::string_view tone_style(Tone tone) {
  switch (tone) {
    case Tone::Green:
      return "1;32";
    case Tone::Red:
      return "1;31";
    case Tone::Yellow:
      return "1;33";
    case Tone::Cyan:
      return "1;36";
    case Tone::Blue:
      return "1;34";
  }
  return "1";
}

// JSON output stays free of escape sequences even with ColorChoice::Always. Always in turn
// overrides NO_COLOR, a dumb terminal and a pipe, which count only for Auto.
bool decide_color(ColorChoice choice, LogFormat format, const Console& console) {
  if (format == LogFormat::Json) return false;
  switch (choice) {
    case ColorChoice::Never:
      return false;
    case ColorChoice::Always:
      return true;
    case ColorChoice::Auto:
      return !console.no_color && !console.dumb && console.out_tty;
  }
  return false;
}

}  // namespace

std::string compact(const Json& value) {
  // An indent of -1 keeps the value on one line. The `replace` handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Masks the strings before they are serialised: JSON escaping turns a quote or line feed inside a
// secret into other bytes, and a search of the finished text would miss it. Object keys are masked
// too; numbers, booleans and null pass unchanged.
Json masked(const Json& value) {
  if (value.is_string()) return qel_core::secrets::mask(value.get<std::string>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(masked(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[qel_core::secrets::mask(key)] = masked(item);
    return out;
  }
  return value;
}

std::string bindings_text(std::size_t count) {
  return fmt::format("{} Binding{}", count, count == 1 ? "" : "s");
}

// Writes to descriptor 1 directly, whatever the Console of a Printer says, and applies neither
// layout nor escaping.
void println_stdout(std::string_view text) {
  write_fd(1, qel_core::secrets::mask(fmt::format("{}\n", text)));
}

// Inner ----------------------------------------------------------------------

bool Inner::shows(bool important) const {
  switch (verbosity) {
    case Verbosity::Quiet:
      return false;
    case Verbosity::Info:
      return important;
    case Verbosity::Debug:
      return true;
  }
  return false;
}

std::string Inner::styled(std::string_view style, std::string_view text) const {
  if (!color) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", style, text);
}

// Masks the assembled line once more, after callers have joined their pieces. The bar is hidden
// before the write and shown again after it, or the text would land in the middle of the bar.
void Inner::write_line(std::string_view text) {
  const auto masked_line = qel_core::secrets::mask(fmt::format("{}\n", text));
  if (bar) bar->hide();
  write_fd(console.out, masked_line);
  if (bar) bar->show();
}

void Inner::print(Tone tone, std::string_view verb, std::string_view message) {
  // Padded first and styled second: the escape bytes would otherwise count towards the 10 columns
  // and "Error" would lose its 5 leading spaces.
  const auto field = styled(tone_style(tone), fmt::format("{:>{}}", verb, kVerbWidth));
  // Masked before the layout indents its lines, so a secret that holds a
  // line feed is still found whole. Text from outside may bring its own
  // colours when ours are on, and no escape sequence at all otherwise.
  auto shown = layout_message(escape_controls(qel_core::secrets::mask(std::string(message)), color));
  if (!console.utf8) shown = ascii_marks(shown);
  write_line(fmt::format("{}  {}", field, shown));
}

// `ts` is set here, so a value the caller put under that key is overwritten.
void Inner::event(Json event) {
  event["ts"] = timestamp_now();
  write_line(compact(masked(event)));
}

void Inner::file_log(std::string_view level, std::string_view message) {
  if (log) log->write(level, context, message);
}

void Inner::line(Tone tone, std::string_view verb, std::string_view message, bool important) {
  // Logged before the verbosity check, so a quiet run still leaves its lines in the file.
  file_log(important ? "INFO" : "DEBUG", fmt::format("{} {}", verb, message));
  if (!shows(important)) return;
  if (json) {
    event(Json{{"event", "line"}, {"verb", verb}, {"message", message}});
  } else {
    print(tone, verb, message);
  }
}

// Printer --------------------------------------------------------------------

Printer::Printer(Verbosity verbosity, LogFormat format, ColorChoice color, Console console)
    : shared_(std::make_shared<Shared>()) {
  auto& inner = shared_->inner;
  // finish measures the elapsed time from here; a steady clock isn't affected by changes to the
  // system time.
  inner.started = std::chrono::steady_clock::now();
  inner.json = format == LogFormat::Json;
  inner.color = decide_color(color, format, console);
  inner.verbosity = verbosity;
  inner.console = console;
}

void Printer::log_to(const std::filesystem::path& root) {
  // Opened before entering `with`, so the shared state is touched only to store the finished log.
  // If attaching fails, the printer carries on with whatever log it had.
  auto log = LogFile::attach(root, std::getenv("QEL_LOG_MAX_LINES"));
  if (!log) return;
  with([&](Inner& inner) { inner.log = std::move(log); });
}

void Printer::line(Tone tone, std::string_view verb, std::string_view message) {
  with([&](Inner& inner) { inner.line(tone, verb, message, true); });
}

void Printer::detail(Tone tone, std::string_view verb, std::string_view message) {
  with([&](Inner& inner) {
    // In JSON mode a detail goes to the log alone and gives no event, even at Debug verbosity. As
    // text it is shown at Debug only.
    if (inner.json) {
      inner.file_log("DEBUG", fmt::format("{} {}", verb, message));
    } else {
      inner.line(tone, verb, message, false);
    }
  });
}

void Printer::error(std::string_view message) {
  with([&](Inner& inner) {
    inner.file_log("ERROR", message);
    if (inner.json) {
      inner.event(Json{{"event", "error"}, {"message", message}});
    } else {
      inner.print(Tone::Red, "Error", message);
    }
  });
}

// Doesn't look at the verbosity and adds no entry to the log file.
void Printer::diag(const qel_core::diag::Diagnostic& d) {
  const auto [text, fd] = with([&](Inner& inner) {
    if (inner.json) {
      Json event = Json::object();
      event["event"] = "diagnostic";
      event["severity"] = qel_core::diag::word(d.severity);
      event["code"] = d.code;
      // A missing file or line becomes null, so the event has the same keys each time.
      event["file"] = d.file ? Json(d.file->generic_string()) : Json(nullptr);
      event["line"] = d.line ? Json(*d.line) : Json(nullptr);
      event["message"] = qel_core::secrets::mask(d.message);
      event["ts"] = timestamp_now();
      return std::pair(compact(masked(event)), inner.console.out);
    }
    // Escaped with keep_colours off even when colour is on; the style is added below, after
    // escaping, and so survives it.
    auto shown = escape_controls(qel_core::secrets::mask(qel_core::diag::to_text(d)), false);
    if (!inner.console.utf8) shown = ascii_marks(shown);
    const auto head_end = shown.find("]: ");
    // Colours the head up to and including the first "]" that is followed by a colon and a space,
    // and leaves the rest plain. Text without that mark is printed uncoloured.
    if (inner.color && head_end != std::string::npos) {
      const auto style = d.severity == qel_core::diag::Severity::Error ? "1;31" : "1;33";
      shown = inner.styled(style, shown.substr(0, head_end + 1)) + shown.substr(head_end + 1);
    }
    return std::pair(std::move(shown), inner.console.out);
  });
  // Diagnostics come before any run, so no bar is there to hide.
  write_fd(fd, qel_core::secrets::mask(text + "\n"));
}

void Printer::plan(const qel_core::run::BindingPlan& plan) {
  with([&](Inner& inner) {
    inner.print(Tone::Cyan, "Binding",
                plan.set ? fmt::format("{} [{}]", plan.report, *plan.set) : plan.report);
    for (const auto& file : plan.compiled) inner.print(Tone::Green, "Compiled", file);
    const auto target_tone = [](std::string_view target) {
      return target == "dev" ? Tone::Blue : Tone::Yellow;
    };
    inner.print(target_tone(plan.target), "Source",
                fmt::format("{} ({}), target {}", plan.profile, plan.source_type, plan.target));
    inner.print(Tone::Blue, "Output", fmt::format("{} ({})", plan.output, plan.format));
    for (const auto& d : plan.destinations) {
      const auto target = d.target.value_or("");
      std::string message;
      // `kind` is tested first because both later branches dereference it; `path` is read only in
      // the last one.
      if (!d.kind) {
        message = fmt::format("{}: no `{}` target, so nothing is delivered", d.profile, target);
      } else if (!d.path) {
        message = fmt::format("{} ({}), target {}", d.profile, *d.kind, target);
      } else {
        message = fmt::format("{} ({}), target {} → {}", d.profile, *d.kind, target, *d.path);
      }
      // The verb follows `delivers` alone, whichever message was built above.
      if (d.delivers) {
        inner.print(target_tone(target), "Delivers", message);
      } else {
        inner.print(Tone::Blue, "Keeps", message);
      }
    }
    if (!plan.schedules.empty()) {
      inner.print(Tone::Blue, "Schedules", fmt::format("{}", fmt::join(plan.schedules, ", ")));
    }
  });
}

void Printer::finish(std::string_view command) {
  with([&](Inner& inner) {
    // The bar is taken out of `inner` before it is cleared. Left in place, it would be drawn again
    // by write_line after the summary.
    if (auto bar = std::exchange(inner.bar, nullptr)) bar->finish_and_clear();
    const auto elapsed = std::chrono::steady_clock::now() - inner.started;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto summary = fmt::format("'{}' in {} · {} succeeded, {} failed", command,
                                     time_text(seconds), inner.succeeded, inner.failed);
    // The log gets the summary in both formats, the console either the event or the text line.
    inner.file_log("INFO", fmt::format("Finished {}", summary));
    if (inner.json) {
      inner.event(Json{{"event", "finished"},
                       {"command", command},
                       {"succeeded", inner.succeeded},
                       {"failed", inner.failed},
                       {"elapsed_ms", static_cast<std::uint64_t>(seconds * 1000)}});
    } else {
      inner.print(inner.failed > 0 ? Tone::Red : Tone::Green, "Finished", summary);
    }
  });
}

// In text mode the parameters appear in the log only, not on the console.
void Printer::log_params(const Json& params) {
  with([&](Inner& inner) {
    inner.file_log("INFO", fmt::format("Parameters {}", compact(params)));
    if (inner.json) inner.event(Json{{"event", "run_parameters"}, {"parameters", params}});
  });
}

}  // namespace qel_cli::output
