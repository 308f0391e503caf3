#pragma once
// Why a conversation with a plugin failed. Every text but a plugin's own
// message names the plugin:
//
//   plugin `qel-source-pg` exited unexpectedly (exit status: 3); its last log lines:
//     FATAL: password authentication failed
//
// A HostError is plain data: thread-compatible.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel_protocol::host {

struct HostError {
  enum class Case : std::uint8_t { Spawn, Crashed, Protocol, Incompatible, Timeout, Unexpected, Plugin, InvalidArrow };

  Case kind = Case::Plugin;
  std::string name;    // the plugin's executable file name
  std::string detail;  // Spawn: system error; Protocol, InvalidArrow: what was wrong; Timeout: what was awaited;
                       // Unexpected: what was expected; Plugin: the message
  std::string found;   // Unexpected: what arrived, in backticks, or "Arrow data"
  std::optional<std::string> exit_status;  // Crashed, when the exit was seen
  std::vector<std::string> log_lines;      // Crashed: the last lines of standard error, oldest first
  std::uint32_t core_min = 0, core_max = 0, plugin_min = 0, plugin_max = 0;  // Incompatible

  static HostError spawn(std::string name, std::string system_error);
  static HostError crashed(std::string name, std::optional<std::string> exit_status, std::vector<std::string> log_lines);
  static HostError protocol(std::string name, std::string text);
  static HostError incompatible(std::string name, std::uint32_t core_min, std::uint32_t core_max,
                                std::uint32_t plugin_min, std::uint32_t plugin_max);
  static HostError timeout(std::string name, std::string waiting_for);
  static HostError unexpected(std::string name, std::string found, std::string expected);
  static HostError plugin(std::string name, std::string message);
  static HostError invalid_arrow(std::string name, std::string text);

  std::string to_string() const;
};

}  // namespace qel_protocol::host
