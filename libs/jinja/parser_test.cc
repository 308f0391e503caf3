/*
 * Pins down what `parse` returns: the shape of the tree, the line each statement carries, and the
 * exact error for broken input. Each test parses a small template with default lexer options, then
 * walks the tree by index and child pointer. Fatal `ASSERT_` checks come before the steps that
 * rely on them, so a wrong shape ends the test instead of dereferencing a bad pointer.
 */
#include "jinja/parser.h"

#include <gtest/gtest.h>

namespace jinja::parser {
namespace {

using ast::Expr;
using ast::Stmt;

TEST(Parser, StatementsCarryTheirLines) {
  auto body = parse("a\n{% if x %}\n{{ y }}\n{% elif z %}{% else %}{% endif %}\n{% for k, v in m if v %}{% endfor %}",
                    "t", {});
  ASSERT_TRUE(body) << body.error().to_string();
  // The four are the text `a\n`, the `if`, the newline between the two blocks, and the `for`.
  ASSERT_EQ(body->size(), 4u);
  EXPECT_EQ((*body)[1].kind, Stmt::Kind::If);
  EXPECT_EQ((*body)[1].line, 2u);
  // Index 1, because the newline after `{% if x %}` is a text statement of its own at index 0.
  EXPECT_EQ((*body)[1].body[1].kind, Stmt::Kind::Emit);
  EXPECT_EQ((*body)[1].body[1].line, 3u);
  // An `elif` has no node kind of its own: it is an `If` nested as the first statement of the
  // outer one's `else_body`.
  const Stmt& elif = (*body)[1].else_body.at(0);
  EXPECT_EQ(elif.kind, Stmt::Kind::If);
  EXPECT_EQ(elif.line, 4u);
  const Stmt& loop = (*body)[3];
  EXPECT_EQ(loop.kind, Stmt::Kind::For);
  EXPECT_EQ(loop.line, 5u);
  EXPECT_EQ(loop.target.kind, ast::Target::Kind::Tuple);
  EXPECT_NE(loop.cond, nullptr);
}

TEST(Parser, ExpressionPrecedence) {
  // Groups as `a or (b and (not (c == (d + (e ~ (f * (g ** h)))))))`, so each check below steps
  // one operand further right.
  auto body = parse("{{ a or b and not c == d + e ~ f * g ** h }}", "t", {});
  ASSERT_TRUE(body);
  const Expr& e = *(*body)[0].expr;
  ASSERT_EQ(e.kind, Expr::Kind::Or);
  ASSERT_EQ(e.b->kind, Expr::Kind::And);
  ASSERT_EQ(e.b->b->kind, Expr::Kind::Not);
  const Expr& cmp = *e.b->b->a;
  ASSERT_EQ(cmp.op, ast::BinOp::Eq);
  ASSERT_EQ(cmp.b->op, ast::BinOp::Add);             // + binds looser than ~
  ASSERT_EQ(cmp.b->b->op, ast::BinOp::Concat);
  ASSERT_EQ(cmp.b->b->b->op, ast::BinOp::Mul);
  ASSERT_EQ(cmp.b->b->b->b->op, ast::BinOp::Pow);
}

TEST(Parser, ImportsAndMacros) {
  auto body = parse(
      "{% from 'm' import a, b as c, _p %}{% import 'm' as m %}"
      "{% macro f(x, y=1) %}{% endmacro %}{% call(z) f(1) %}{% endcall %}",
      "t", {});
  ASSERT_TRUE(body) << body.error().to_string();
  const Stmt& from = (*body)[0];
  ASSERT_EQ(from.names.size(), 3u);
  EXPECT_EQ(from.names[1], (std::pair<std::string, std::string>{"b", "c"}));
  EXPECT_EQ((*body)[1].name, "m");
  const auto& macro = *(*body)[2].macro;
  EXPECT_EQ(macro.params, (std::vector<std::string>{"x", "y"}));
  // `defaults` runs parallel to `params`; null marks a parameter without a default, which the
  // renderer binds to an undefined value when no argument is given.
  EXPECT_EQ(macro.defaults[0], nullptr);
  EXPECT_NE(macro.defaults[1], nullptr);
  // These are the parameters of the block's own body, from `call(z)`, not the argument passed to
  // `f`.
  EXPECT_EQ((*body)[3].macro->params, (std::vector<std::string>{"z"}));
}

TEST(Parser, SyntaxErrors) {
  struct Case {
    std::string_view source, message;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"{{ }}", "unexpected end of variable block", 1},
      {"a\n\n{% if x %}", "unexpected end of input, expected end of block", 3},
      {"a\nb\nc {{ x\n", "unexpected end of input, expected end of variable block", 3},
      {"a\n{{ x +\n  y\n\n\n", "unexpected end of input, expected end of variable block", 3},
      {"{% if x\n\n", "unexpected end of input, expected end of block", 1},
      {"{% for x %}", "unexpected end of block, expected in", 1},
      {"{% endfor %}", "unknown statement endfor", 1},
      {"{% set x = %}", "unexpected end of block", 1},
      {"{{ f(a=1, 2) }}", "non-keyword arg after keyword arg", 1},
      {"{{ 18446744073709551616 }}", "invalid integer (too large)", 1},
      {"{{ x.1 }}", "unexpected integer, expected identifier", 1},
      {"{% macro m(a=1, b) %}{% endmacro %}", "unexpected `)`, expected `=`", 1},
      {"{% if x %}\n{% endfor %}", "unknown statement endfor", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto body = parse(c.source, "t.sql", {});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), ErrorKind::SyntaxError);
    EXPECT_EQ(body.error().message(), c.message);
    EXPECT_EQ(body.error().line(), c.line);
    EXPECT_EQ(body.error().name(), "t.sql");
  }
}

// At 100000 levels, far past `kMaxDepth`, unbounded recursion would exhaust the stack and kill the
// test process, so returning an error at all is the main point.
TEST(Parser, NestingIsBounded) {
  for (std::string open : {"(", "[", "-", "not ", "{% if x %}", "{% for x in y %}"}) {
    SCOPED_TRACE(open);
    std::string source = open.starts_with("{%") ? "" : "{{ ";
    for (int i = 0; i < 100000; ++i) source += open;
    auto body = parse(source, "t", {});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), ErrorKind::SyntaxError);
  }
}

}  // namespace
}  // namespace jinja::parser
