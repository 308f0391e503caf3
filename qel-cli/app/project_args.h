#pragma once
// The options `validate`, `run` and `compile` share: where the project and
// its profiles are, whether plugins may be installed, which target, which
// forced variables and which time zone.
//
//   auto options = args.load_options();        // for project::load
//   auto zone = args.run_timezone(std::getenv("QEL_TIMEZONE"));

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel-core/project/model.h"
#include "result/result.h"

namespace qel_cli::app {

struct ProjectArgs {
  std::filesystem::path project_dir = ".";
  std::optional<std::filesystem::path> profiles_dir;
  bool no_auto_install = false;
  std::optional<std::string> target;
  std::vector<std::pair<std::string, std::string>> vars;  // command-line order
  std::optional<std::string> timezone;

  /// The loader's options; a name given twice keeps its last value.
  qel_core::project::LoadOptions load_options() const;

  /// `--timezone` as given (even empty), else a non-empty, valid UTF-8
  /// `QEL_TIMEZONE` (`env`, may be null), else none.
  std::optional<std::string> run_timezone(const char* env) const;
};

/// One `--var` value: the name before the first "=", trimmed and not empty,
/// and everything after it unchanged.
result::Result<std::pair<std::string, std::string>> parse_var(std::string_view text);

/// `dir` made absolute from the working directory, without "." and ".."
/// steps or a trailing separator. Plugins run in the project directory,
/// so every path handed to them must not depend on qel's own.
std::filesystem::path absolute_dir(const std::filesystem::path& dir);

/// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace qel_cli::app
