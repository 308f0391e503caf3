/*
 * Builds the errors a plugin conversation can end with and turns them into text. Every factory
 * goes through `make` and fills just the fields its kind uses, leaving the others at their
 * defaults. `to_string` picks the wording by `kind` and reads those same fields, so a factory and
 * its case must change together.
 */
#include "qel-protocol/host/host_error.h"

#include <fmt/core.h>
#include <fmt/format.h>

namespace qel_protocol::host {

namespace {

HostError make(HostError::Case kind, std::string name, std::string detail = {}) {
  HostError error;
  error.kind = kind;
  error.name = std::move(name);
  error.detail = std::move(detail);
  return error;
}

}  // namespace

HostError HostError::spawn(std::string name, std::string system_error) {
  return make(Case::Spawn, std::move(name), std::move(system_error));
}
// Without an exit status the text says that the plugin closed its output, not that it exited.
HostError HostError::crashed(std::string name, std::optional<std::string> exit_status,
                             std::vector<std::string> log_lines) {
  HostError error = make(Case::Crashed, std::move(name));
  error.exit_status = std::move(exit_status);
  error.log_lines = std::move(log_lines);
  return error;
}
HostError HostError::protocol(std::string name, std::string text) {
  return make(Case::Protocol, std::move(name), std::move(text));
}
// Four integers of one type follow each other, so a swapped pair still compiles and turns the
// advice in the text around. A plugin that named a single version passes it as both ends of its
// range.
HostError HostError::incompatible(std::string name, std::uint32_t core_min, std::uint32_t core_max,
                                  std::uint32_t plugin_min, std::uint32_t plugin_max) {
  HostError error = make(Case::Incompatible, std::move(name));
  error.core_min = core_min;
  error.core_max = core_max;
  error.plugin_min = plugin_min;
  error.plugin_max = plugin_max;
  return error;
}
HostError HostError::timeout(std::string name, std::string waiting_for) {
  return make(Case::Timeout, std::move(name), std::move(waiting_for));
}
// `found` comes first among the arguments, but it's `expected` that goes into `detail`.
HostError HostError::unexpected(std::string name, std::string found, std::string expected) {
  HostError error = make(Case::Unexpected, std::move(name), std::move(expected));
  error.found = std::move(found);
  return error;
}
HostError HostError::plugin(std::string name, std::string message) {
  return make(Case::Plugin, std::move(name), std::move(message));
}
HostError HostError::invalid_arrow(std::string name, std::string text) {
  return make(Case::InvalidArrow, std::move(name), std::move(text));
}

std::string HostError::to_string() const {
  switch (kind) {
    case Case::Spawn:
      return fmt::format("can't start plugin `{}`: {}", name, detail);
    case Case::Crashed: {
      std::string text = exit_status ? fmt::format("plugin `{}` exited unexpectedly ({})", name, *exit_status)
                                     : fmt::format("plugin `{}` closed its output unexpectedly", name);
      // Each line gets its own line break and two spaces; with no lines kept, the text ends after
      // the first sentence.
      if (!log_lines.empty()) text += fmt::format("; its last log lines:\n  {}", fmt::join(log_lines, "\n  "));
      return text;
    }
    case Case::Protocol:
      return fmt::format("plugin `{}` broke the protocol: {}", name, detail);
    case Case::Incompatible:
      // The side that is behind is told to update: plugin 1..=1 against core 2..=3 gives "the
      // plugin", plugin 4..=4 gives "QEL".
      return fmt::format("plugin `{}` speaks protocol versions {}..={}, but this QEL core speaks {}..={}; update {}", name,
                         plugin_min, plugin_max, core_min, core_max, plugin_max < core_min ? "the plugin" : "QEL");
    case Case::Timeout:
      return fmt::format("plugin `{}` didn't answer in time (waiting for {})", name, detail);
    case Case::Unexpected:
      return fmt::format("plugin `{}` sent {} where {} was expected", name, found, detail);
    case Case::Plugin:
      return detail;
    case Case::InvalidArrow:
      return fmt::format("plugin `{}` sent invalid Arrow data: {}", name, detail);
  }
  // Reached only if `kind` holds none of the listed values.
  return detail;
}

}  // namespace qel_protocol::host
