#include "jinja/lexer.h"

#include <gtest/gtest.h>

namespace jinja::lexer {
namespace {

std::string describe(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    switch (t.kind) {
      case Tok::Data: out += "D(" + t.text + ")"; break;
      case Tok::VariableStart: out += "{{"; break;
      case Tok::VariableEnd: out += "}}"; break;
      case Tok::BlockStart: out += "{%"; break;
      case Tok::BlockEnd: out += "%}"; break;
      case Tok::Ident: out += "I(" + t.text + ")"; break;
      case Tok::String: out += "S(" + t.text + ")"; break;
      case Tok::Integer: out += "N(" + t.text + ")"; break;
      case Tok::Float: out += "F(" + t.text + ")"; break;
      case Tok::Operator: out += "O(" + t.text + ")"; break;
      case Tok::Eof: out += "$"; break;
    }
    out += std::to_string(t.line) + " ";
  }
  return out;
}

TEST(Lexer, Tokens) {
  struct Case {
    std::string_view source, want;
  };
  const Case cases[] = {
      {"a {{ x }} b", "D(a )1 {{1 I(x)1 }}1 D( b)1 $1 "},
      {"{% if a >= 1_000 %}", "{%1 I(if)1 I(a)1 O(>=)1 N(1000)1 %}1 $1 "},
      {"{{ 1.5e3 ~ 'q\\n' // 2 ** 3 }}", "{{1 F(1.5e3)1 O(~)1 S(q\n)1 O(//)1 N(2)1 O(**)1 N(3)1 }}1 $1 "},
      {"{{ {'a': {'b': 1}} }}", "{{1 O({)1 S(a)1 O(:)1 O({)1 S(b)1 O(:)1 N(1)1 O(})1 O(})1 }}1 $1 "},
      {"x{# c\n#}\ny", "D(x)1 D(\ny)2 $3 "},
      {"a  {{- 1 -}}  \n b", "D(a)1 {{1 N(1)1 }}1 D(b)2 $2 "},
      {"a\n  {%- if x -%}\n  b", "D(a)1 {%2 I(if)2 I(x)2 %}2 D(b)3 $3 "},
      {"{% raw %}{{ x }}{% endraw %}", "D({{ x }})1 $1 "},
      {"{%- raw -%}  x  {%- endraw -%}  y", "D(x)1 D(y)1 $1 "},
      {"{{ é名 }}", "{{1 I(é名)1 }}1 $1 "},
      {"{{ '\\u00e9\\ud83d\\ude00' }}", "{{1 S(é😀)1 }}1 $1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto tokens = tokenize(c.source, {.keep_trailing_newline = true});
    ASSERT_TRUE(tokens) << tokens.error().to_string();
    EXPECT_EQ(describe(*tokens), c.want);
  }
}

TEST(Lexer, TrailingNewline) {
  EXPECT_EQ(describe(*tokenize("a\n", {})), "D(a)1 $1 ");
  EXPECT_EQ(describe(*tokenize("a\n", {.keep_trailing_newline = true})), "D(a\n)1 $2 ");
  EXPECT_EQ(describe(*tokenize("a\n\n", {})), "D(a\n)1 $2 ");
}

TEST(Lexer, Errors) {
  struct Case {
    std::string_view source;
    ErrorKind kind;
    std::string_view message;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"a\n{# open", ErrorKind::SyntaxError, "unexpected end of comment", 2},
      {"{% raw %}\nx", ErrorKind::SyntaxError, "unexpected end of raw block", 2},
      {"{{ 'abc }}", ErrorKind::SyntaxError, "unexpected end of string", 1},
      {"{{ '\\q' }}", ErrorKind::BadEscape, "bad string escape", 1},
      {"{{ '\\udc00' }}", ErrorKind::BadEscape, "bad string escape", 1},
      {"\n{{ a $ b }}", ErrorKind::SyntaxError, "unexpected character", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto tokens = tokenize(c.source, {});
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().kind(), c.kind);
    EXPECT_EQ(tokens.error().message(), c.message);
    EXPECT_EQ(tokens.error().line(), c.line);
  }
}

}  // namespace
}  // namespace jinja::lexer
