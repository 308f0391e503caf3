#pragma once
// The whole command line of `qel`, read once at start-up into `Cli`: five
// global options for the console and exactly one subcommand with its
// arguments. The declaration lives in cli.cc; the parser generates help,
// usage lines and usage errors from it.
//
//   auto cli = Cli::parse(args, std::cout, std::cerr);
//   if (!cli) return cli.error();   // help, version (0) or a usage error (2), already printed

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel-cli/app/project_args.h"
#include "qel-cli/output/printer.h"

namespace qel_cli::app {

inline constexpr std::string_view kVersion = QEL_RELEASE;  // set once, in the top CMakeLists.txt

struct ValidateArgs {
  std::vector<std::string> selector;
  std::vector<std::string> select;
  ProjectArgs project;
  bool json = false;
  bool live = false;
  std::optional<std::string> set;
};

struct RunArgs {
  std::vector<std::string> selector;
  std::vector<std::string> select;
  ProjectArgs project;
  std::optional<std::string> set;
  std::optional<std::string> schedule;
  std::optional<std::string> profile;
  std::optional<std::string> output_name;
  std::optional<std::string> output_path;
  bool dry_run = false;
  std::optional<std::uint64_t> preview;  // bare --preview: 100
  bool accept_schema_change = false;
};

struct CompileArgs {
  std::vector<std::string> selector;
  std::vector<std::string> select;
  ProjectArgs project;
  std::optional<std::string> set;
};

struct CleanArgs {
  std::filesystem::path project_dir = ".";
};

struct InitArgs {
  std::optional<std::filesystem::path> profiles_dir;
};

struct NewArgs {
  std::filesystem::path dir;
  std::string profile = "warehouse";
  std::string source = "postgres";
};

struct DepsArgs {
  std::filesystem::path project_dir = ".";
  std::optional<std::filesystem::path> profiles_dir;
};

struct PluginArgs {
  std::string plugin;
  std::filesystem::path project_dir = ".";
};

struct PluginList {};
struct PluginInstall {
  PluginArgs args;
};
struct PluginUpdate {
  PluginArgs args;
};
struct PluginRemove {
  PluginArgs args;
};
using PluginCommand = std::variant<PluginList, PluginInstall, PluginUpdate, PluginRemove>;

using Command = std::variant<ValidateArgs, RunArgs, CompileArgs, CleanArgs, InitArgs, NewArgs,
                             DepsArgs, PluginCommand>;

struct Cli {
  bool verbose = false;
  bool quiet = false;
  std::optional<output::Verbosity> log_level;
  output::LogFormat log_format = output::LogFormat::Text;
  output::ColorChoice color = output::ColorChoice::Auto;
  Command command;

  /// Reads `args` (the first is the program path). Help and the version go to
  /// `out` and give 0; usage errors, and a command line without a subcommand,
  /// go to `err` and give 2; nothing else of the program runs then. Help
  /// text wraps at `width` columns.
  static tl::expected<Cli, int> parse(const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err, std::size_t width = 80);

  /// `--log-level` when given, else debug for `-v`, quiet for `-q`, else info.
  output::Verbosity verbosity() const;
};

/// The run's one selector text: the `--select` words, else the positional
/// ones, joined by single spaces; none without words.
std::optional<std::string> selector_text(const std::vector<std::string>& select,
                                         const std::vector<std::string>& selector);

}  // namespace qel_cli::app
