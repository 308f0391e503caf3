#pragma once
// Problems found while loading a project. Loading never stops at the first
// problem: every check pushes a `Diagnostic` onto the one `Diagnostics` list of
// the load and goes on; the caller decides what stops (`has_errors`).
//
//   Diagnostics diags;
//   diags.error("invalid-field", "qel_project.yml", 3, "`vars` must be a map");
//   for (const Diagnostic* d : diags.sorted()) fmt::print("{}\n", to_text(*d));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-protocol/kind.h"
#include "result/result.h"

namespace qel_core::diag {

enum class Severity { Error, Warning };  // errors sort first

std::string_view word(Severity severity);

/// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF):
/// texts that reach the JSON forms must pass it.
bool valid_utf8(std::string_view s);

struct PluginRef {
  qel_protocol::Kind kind;
  std::string name;
  friend bool operator==(const PluginRef&, const PluginRef&) = default;
};

struct Diagnostic {
  Severity severity = Severity::Error;
  std::string_view code;  // one of the fixed codes, always a literal
  std::string message;
  std::optional<std::filesystem::path> file;
  std::optional<std::uint64_t> line;
  std::optional<PluginRef> plugin;  // shown in neither form
};

/// Equal when all six fields are; files compare component by component, so
/// reports//a.yml and reports/./a.yml equal reports/a.yml.
bool same(const Diagnostic& a, const Diagnostic& b);

/// "error[code]: file:line: message"; a line without a file is not shown.
std::string to_text(const Diagnostic& d);

/// {"severity", "code", "message", "file", "line"}; fails when the file path
/// is not valid UTF-8.
result::Result<nlohmann::ordered_json> to_json(const Diagnostic& d);

/// Single-threaded: one list per load.
class Diagnostics {
 public:
  /// Appends `d` unless an equal diagnostic is already held.
  void push(Diagnostic d);
  void error(std::string_view code, std::optional<std::filesystem::path> file,
             std::optional<std::uint64_t> line, std::string message);
  void warning(std::string_view code, std::optional<std::filesystem::path> file,
               std::optional<std::uint64_t> line, std::string message);

  bool has_errors() const;
  std::size_t error_count() const;
  std::size_t warning_count() const;

  /// Print order: stable by (file, line, severity), absent file and line first.
  /// The pointers live as long as the list is not changed.
  std::vector<const Diagnostic*> sorted() const;

  std::vector<Diagnostic> items;  // push order; callers may rewrite messages
};

}  // namespace qel_core::diag
