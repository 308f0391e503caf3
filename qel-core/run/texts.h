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
#include <utility>

namespace qel_core::run {

/// Decimal digits with a comma between groups of three, from the right.
std::string thousands(std::uint64_t n);

/// `path` relative to `base` when it lies below it, else whole; with forward
/// slashes either way.
std::string rel(const std::filesystem::path& base, const std::filesystem::path& path);

/// Stem and extension (with its dot) at the last dot; a name without a dot,
/// or whose only dot leads it (".env"), has no extension.
std::pair<std::string, std::string> split_ext(const std::string& name);

}  // namespace qel_core::run
