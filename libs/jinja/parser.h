#pragma once
// Turns template source into a syntax tree (see ast.h). Any input, however
// broken or deeply nested, gives either a tree or a syntax error with a
// line: nesting deeper than `kMaxDepth` is refused rather than recursed into.
//
//   auto body = jinja::parser::parse("{% if x %}y{% endif %}", "t.sql", {});

#include <string_view>

#include "jinja/ast.h"
#include "jinja/error.h"
#include "jinja/lexer.h"

namespace jinja::parser {

inline constexpr int kMaxDepth = 150;

/// The errors carry `name` and the line of the fault.
Expected<ast::Body> parse(std::string_view source, std::string_view name, const lexer::Options& options);

}  // namespace jinja::parser
