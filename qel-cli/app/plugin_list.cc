/*
 * Chooses the plugin directory for the current directory, discovers what is installed there and
 * prints one table row per plugin. plugin_list does the choosing and printing, while plugin_rows
 * starts each plugin to learn its version and protocol. A plugin that fails to start becomes a row
 * with the error in it, so one failure doesn't hide the others.
 */
#include "qel-cli/app/plugin_list.h"

#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "qel-cli/output/layout.h"
#include "qel-protocol/host/process.h"
#include "qel-protocol/kind.h"

namespace qel_cli::app {

namespace {

// The table is the command's output, not a report: no masking, no JSON.
void print_plain(std::string_view line) {
  // A string_view need not end in a null byte, so the length is passed explicitly.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

std::vector<std::vector<std::string>> plugin_rows(const std::vector<qel_core::plugins::InstalledPlugin>& plugins) {
  std::vector<std::vector<std::string>> rows{{"KIND", "NAME", "VERSION", "PROTOCOL", "PATH"}};
  for (const auto& plugin : plugins) {
    std::string version;
    std::string protocol;
    auto started = qel_protocol::host::PluginProcess::start(plugin.path, [](std::string_view, std::string_view) {});
    if (started) {
      version = started->info().version;
      protocol = fmt::format("v{}", started->info().protocol_version);
      started->close();
    } else {
      // Without a handshake the version falls back to the one discovery found, such as 0.9.0 from
      // the directory name, or "?" if there was none.
      version = plugin.version ? plugin.version->to_string() : "?";
      protocol = fmt::format("error: {}", started.error().to_string());
    }
    rows.push_back({std::string(plugin.kind.word()), plugin.name, std::move(version), std::move(protocol),
                    plugin.path.string()});
  }
  return rows;
}

int plugin_list(output::Printer& printer) {
  std::error_code ec;
  std::optional<std::filesystem::path> project;
  // The error_code overload doesn't throw: a path that can't be examined counts as no project.
  if (std::filesystem::is_regular_file("qel_project.yml", ec)) project = std::filesystem::path(".");
  const auto dir = qel_core::plugins::plugins_dir(project);
  if (!dir) {
    printer.error(dir.error().message);
    return 0;
  }
  const auto plugins = qel_core::plugins::discover(*dir);
  if (plugins.empty()) {
    print_plain(fmt::format("No plugins installed in {}", dir->string()));
    return 0;
  }
  for (const auto& line : output::table_lines(plugin_rows(plugins))) print_plain(line);
  std::fflush(stdout);
  return 0;
}

}  // namespace qel_cli::app
