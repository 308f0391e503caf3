#pragma once
// Cutting a rendered SQL script into the statements a source runs one at a
// time, and sorting a statement by its first words. The scanner knows exactly
// the forms of SQL that can hide a ";" (quoted strings and identifiers,
// PostgreSQL escape strings, dollar-quoted bodies, line comments and nested
// block comments) and nothing else of SQL.
//
//   for (const auto& st : qel_core::sqlsplit::split(script))
//     if (qel_core::sqlsplit::classify(st.sql) == StatementKind::Read) ...
//
// Pure functions: safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel_core::sqlsplit {

/// One statement of a script.
struct Statement {
  /// From its first to its last non-white-space character, without the ";"
  /// that ends it; comments inside that span, leading ones included, stay.
  std::string sql;
  /// 1-based line of its first non-white-space character (which may start a
  /// comment), counting line feeds only.
  std::size_t line = 0;
  friend bool operator==(const Statement&, const Statement&) = default;
};

enum class StatementKind {
  Read,       ///< begins with "select", or "with" and modifies no data
  TempSetup,  ///< creates a temporary table or view
  Other,
};

/// The statements of `script` in order. A ";" inside a quoted section, an
/// escape string (E'...', backslash escapes honoured), a dollar-quoted body or
/// a comment ends nothing; an unclosed one runs to the end of the script. Empty
/// and comment-only pieces give no statement. Never fails.
[[nodiscard]] std::vector<Statement> split(std::string_view script);

/// What follows the leading white space, "--" comments and (nested) "/* */"
/// comments of `text`: a view into `text`. An unclosed block comment takes the
/// rest. Never fails.
[[nodiscard]] std::string_view strip_leading_comments(std::string_view text);

/// The kind of a statement from its first words, after leading comments,
/// white space and "(". Never fails.
[[nodiscard]] StatementKind classify(std::string_view sql);

}  // namespace qel_core::sqlsplit
