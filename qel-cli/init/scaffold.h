#pragma once
// The starter project: a project file, the plugin declarations, one managed
// example report with its SQL, empty macros/ and templates/ folders and a
// .gitignore, written into a new or empty folder. `qel new` writes it from
// its arguments, `qel init` with the destinations its questions set up.
//
//   auto written = scaffold(dir, {project_name(dir), "warehouse", "postgres", {}});
//   if (!written) printer.error(written.error().message);

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel-cli/output/printer.h"
#include "result/result.h"

namespace qel_cli::init {

struct Scaffold {
  std::string name;     // the project's name
  std::string profile;  // the source profile reports use by default
  std::string source;   // the source plugin the project declares
  /// (destination plugin, destination profile) pairs, in order; empty for `new`.
  std::vector<std::pair<std::string, std::string>> destinations;
};

/// Writes the seven files and returns their paths. Fails with "{} already
/// exists and isn't empty" (a hidden file counts), the listing's error text,
/// "can't create {}: {}" or "can't write {}: {}"; files written before a
/// failure stay.
[[nodiscard]] result::Result<std::vector<std::filesystem::path>> scaffold(
    const std::filesystem::path& dir, const Scaffold& project);

/// The project name a folder suggests: its last component with ASCII letters
/// lowered, digits kept and every other character one "_" ("My Reports" →
/// my_reports, "2024-Q1" → 2024_q1); "my_reports" for a root, ".", "..".
std::string project_name(const std::filesystem::path& dir);

/// `qel new DIR --profile P --source S`: writes the project and says so;
/// the exit status.
int new_project(const std::filesystem::path& dir, std::string_view profile,
                std::string_view source, output::Printer& printer);

}  // namespace qel_cli::init
