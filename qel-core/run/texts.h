#pragma once
// Small texts the run engine shows: counts with thousands separators, paths
// relative to the project, and a file name's stem and extension.
//
//   thousands(1234567)                 // "1,234,567"
//   rel(project.root, run_dir)          // "target/run/sales/default"
//   split_ext("report.csv")            // {"report", ".csv"}
//
// Pure functions: safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qel_core::run {

/// Decimal digits with a comma between groups of three, from the right.
std::string thousands(std::uint64_t n);

/// `path` relative to `base` when it lies below it, else whole; with forward
/// slashes either way.
std::string rel(const std::filesystem::path& base, const std::filesystem::path& path);

/// A source's error for one statement, and the line of the .sql file it
/// points at.
struct ErrorAt {
  std::uint64_t line = 0;
  std::string message;
};

/// Reads the note " (at character N of the statement)" that ends a source's
/// error (N counts characters of `sql` from 1): the line is `first_line` (the
/// line of the statement's first character past its leading comments) plus
/// the line ends between there and character N, and the message loses the
/// note. Without the note: `first_line` and the message as it is.
ErrorAt locate_error(std::uint64_t first_line, std::string_view sql, std::string message);

/// Stem and extension (with its dot) at the last dot; a name without a dot,
/// or whose only dot leads it (".env"), has no extension.
std::pair<std::string, std::string> split_ext(const std::string& name);

}  // namespace qel_core::run
