#pragma once
// Static scanners of template text: they read Jinja-flavoured SQL without
// rendering it and find the macros a file defines, its ref(), var() and
// env_var() calls, the names it calls and the run attributes it reads. All but
// `macro_defs` look only inside {{ }} and {% %} segments, running their
// pattern on each segment alone, so results come in segment order, then
// match order.
//
//   for (const auto& [name, line] : qel_core::preflight::refs(sql_text))
//     index.add_edge(file, name, line);
//
// Pure functions; the patterns are compiled once, on first use, and shared:
// safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel_core::preflight {

// The six patterns, in Perl syntax with Unicode \w and \s. "^" matches only at
// the start of the text scanned (a segment, or the whole text for MACRO).
/// Group 1: the referenced name.
inline constexpr std::string_view REF = R"((?:^|[^\w.])ref\s*\(\s*['"]([^'"]+)['"]\s*\))";
/// Group 1: the attribute; group 2: an optional sub-attribute.
inline constexpr std::string_view RUN = R"((?:^|[^\w.])run\.([A-Za-z_]\w*)(?:\.([A-Za-z_]\w*))?)";
/// Group 1: the function; 2: the opening quote; 3: the name; 4: "," or ")".
inline constexpr std::string_view VAR = R"((?:^|[^\w.])(env_var|var)\s*\(\s*(['"])([^'"]+)['"]\s*([,)]))";
/// Group 1: the called name.
inline constexpr std::string_view CALL = R"((?:^|[^\w.])([A-Za-z_]\w*)\s*\()";
/// Group 1: the macro name; group 2: its body.
inline constexpr std::string_view MACRO =
    R"((?s)\{%-?\s*macro\s+([A-Za-z_]\w*)\s*\(.*?%\}(.*?)\{%-?\s*endmacro\s*-?%\})";
/// A whole {{ }} or {% %} segment.
inline constexpr std::string_view SEGMENT = R"((?s)\{\{.*?\}\}|\{%.*?%\})";

/// One macro defined in a text.
struct MacroDef {
  std::string name;
  std::string body;
  std::size_t body_offset = 0;  ///< the number of line feeds before the body
  friend bool operator==(const MacroDef&, const MacroDef&) = default;
};

/// Which lookup a call makes.
enum class Function { Var, EnvVar };

/// One var() or env_var() call whose first argument is a quoted name.
struct Call {
  std::string name;
  Function function = Function::Var;
  std::size_t line = 0;  ///< 1-based
  bool has_default = false;  ///< a second argument follows the name
  friend bool operator==(const Call&, const Call&) = default;
};

/// A text found on a 1-based line.
struct Occurrence {
  std::string text;
  std::size_t line = 0;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

/// Every MACRO match over the whole text, in text order (a name defined twice
/// appears twice).
[[nodiscard]] std::vector<MacroDef> macro_defs(std::string_view text);

/// The names that segments call, duplicates kept.
[[nodiscard]] std::vector<std::string> called_names(std::string_view text);

/// The names of ref() calls with a quoted argument, each with the line of the
/// name.
[[nodiscard]] std::vector<Occurrence> refs(std::string_view text);

/// The var() and env_var() calls with a quoted first argument; the two quotes
/// need not match. A call whose argument is not a quoted literal is not found.
[[nodiscard]] std::vector<Call> calls(std::string_view text);

/// The `run.` attributes that are not known ("run.nope"), and the sub-attributes
/// of `run.date` that are not date attributes ("run.date.last_month"), each
/// with the line of the attribute after "run.". Sub-attributes of other
/// attributes are not checked.
[[nodiscard]] std::vector<Occurrence> unknown_run_refs(std::string_view text);

/// Why a template text does not parse: the engine's line, when it names one,
/// and its description of the error.
struct SyntaxProblem {
  std::optional<std::size_t> line;
  std::string message;
  friend bool operator==(const SyntaxProblem&, const SyntaxProblem&) = default;
};

/// Parses `text` as a template named `name` in a fresh environment with
/// default settings, without rendering it. Nothing when it parses.
[[nodiscard]] std::optional<SyntaxProblem> check_syntax(std::string_view name, std::string_view text);

}  // namespace qel_core::preflight
