/*
 * Runs `qel plugin list` against plugin directories built in scratch space and compares the output
 * exactly. One test mixes the real CSV plugin with two shell scripts that exit at once. The other
 * checks which directory is named when nothing is installed.
 */
#include "qel-cli/app/plugin_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-cli/output/layout.h"
#include "qel-cli/tests/run_program.h"

namespace qel_cli::app {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const fs::path kCsv = fs::path(QEL_BINARY_DIR) / "plugins" / "format-csv" / "qel-format-csv";

// The script is started by its path, so it needs the execute permission that mode 0755 gives.
void executable(const fs::path& path, const std::string& script) {
  write_file(path, script);
  fs::permissions(path, fs::perms(0755));
}

TEST(PluginList, OneRowPerPluginEvenWhenBroken) {
  const auto dir = scratch_dir();
  const auto plugins = dir / "plugins";
  // copy_file doesn't create parent directories, so they must exist first.
  fs::create_directories(plugins / "format/csv/1.2.0");
  fs::copy_file(kCsv, plugins / "format/csv/1.2.0/qel-format-csv");
  // This one lies directly in the plugin directory with no version folder, which is why its
  // version is shown as "?".
  executable(plugins / "qel-source-broken", "#!/bin/sh\nexit 0\n");
  executable(plugins / "destination/gone/0.9.0/qel-destination-gone", "#!/bin/sh\nexit 3\n");

  const auto ran = run_qel({"plugin", "list"}, dir, {{"QEL_PLUGINS_DIR", plugins.string()}});
  EXPECT_EQ(ran.status, 0);
  const auto lines = output::split_lines(ran.out);
  // The header and three plugins. This must be an ASSERT, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u) << ran.out;
  const auto csv_path = (plugins / "format/csv/1.2.0/qel-format-csv").string();
  const auto broken_path = (plugins / "qel-source-broken").string();
  const auto gone_path = (plugins / "destination/gone/0.9.0/qel-destination-gone").string();
  // Columns as wide as their widest cell, the header included.
  const std::string broken = "error: plugin `qel-source-broken` exited unexpectedly (exit status: 0)";
  const std::string gone = "error: plugin `qel-destination-gone` exited unexpectedly (exit status: 3)";
  const auto row = [&](std::string_view kind, std::string_view name, std::string_view version,
                       std::string_view protocol, std::string_view path) {
    // The widths are those of the longest cells: "destination" is 11, "broken" 6 and
    // "0.0.1-alpha-6" 13. The protocol column takes its width from `gone`, the longer of the two
    // error texts. The path comes last and isn't padded.
    return fmt::format("{:<11}  {:<6}  {:<13}  {:<{}}  {}", kind, name, version, protocol, gone.size(), path);
  };
  EXPECT_EQ(lines[0], row("KIND", "NAME", "VERSION", "PROTOCOL", "PATH"));
  EXPECT_EQ(lines[1], row("source", "broken", "?", broken, broken_path));
  // The folder says 1.2.0, but the plugin started, so the version it reported itself is shown.
  EXPECT_EQ(lines[2], row("format", "csv", "0.0.1-alpha-6", "v0", csv_path));
  EXPECT_EQ(lines[3], row("destination", "gone", "0.9.0", gone, gone_path));
  // Checks that no line ends in padding.
  for (const auto line : lines) EXPECT_EQ(line, output::trim_end(line));
}

TEST(PluginList, NothingInstalled) {
  const auto dir = scratch_dir();
  // Inside a project without QEL_PLUGINS_DIR: the project's own plugins.
  write_file(dir / "qel_project.yml", "name: p\n");
  const auto inside = run_qel({"plugin", "list"}, dir, {{"QEL_PLUGINS_DIR", std::nullopt}});
  EXPECT_EQ(inside.status, 0);
  EXPECT_EQ(inside.out, "No plugins installed in ./qel_deps/plugins\n");

  // Outside one: the shared cache under the home directory.
  fs::remove(dir / "qel_project.yml");
  // HOME points into the scratch directory, so plugins installed on the machine can't affect the
  // result.
  const auto outside =
      run_qel({"plugin", "list"}, dir, {{"QEL_PLUGINS_DIR", ""}, {"HOME", (dir / "home").string()}});
  EXPECT_EQ(outside.out, fmt::format("No plugins installed in {}\n", (dir / "home/.qel/plugins").string()));
}

}  // namespace
}  // namespace qel_cli::app
