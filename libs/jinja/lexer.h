#pragma once
// Splits template source into tokens: template text between tags, the
// markers of `{{ }}` and `{% %}` (comments and raw blocks are resolved here),
// and the tokens inside them. Every token carries its 1-based line.
//
//   auto tokens = jinja::lexer::tokenize("Hi {{ name }}!", {});
//   // Data("Hi "), VariableStart, Ident(name), VariableEnd, Data("!"), Eof

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/error.h"

namespace jinja::lexer {

enum class Tok : std::uint8_t {
  Data,           // template text; `text` holds it
  VariableStart,  // {{
  VariableEnd,    // }}
  BlockStart,     // {%
  BlockEnd,       // %}
  Ident,
  String,  // `text` holds the decoded string
  Integer,
  Float,
  Operator,  // `text` holds the operator: + - * / // % ** ~ ( ) [ ] { } , . : | = == != < <= > >=
  Eof,
};

struct Token {
  Tok kind;
  std::uint32_t line;
  std::string text;
};

struct Options {
  /// When false, one newline at the very end of the source is dropped.
  bool keep_trailing_newline = false;
};

/// Fails with ErrorKind::SyntaxError (or BadEscape) and the line of the fault.
Expected<std::vector<Token>> tokenize(std::string_view source, const Options& options);

}  // namespace jinja::lexer
