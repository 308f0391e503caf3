#pragma once
// The syntax tree of a template. Every node carries the 1-based line it
// starts on, so the renderer can say where a failure happened. Nodes are
// plain structs with a kind tag: one struct per family keeps the parser and
// the renderer's switch statements short.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/value.h"

namespace jinja::ast {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using Body = std::vector<Stmt>;

enum class BinOp : std::uint8_t {
  Add, Sub, Mul, Div, FloorDiv, Rem, Pow, Concat,
  Eq, Ne, Lt, Le, Gt, Ge, In, NotIn,
};

struct Expr {
  enum class Kind : std::uint8_t {
    Const,     // value
    Name,      // name
    List,      // items
    Map,       // items: key, value, key, value, ...
    GetAttr,   // a.name
    GetItem,   // a[b]
    Slice,     // a[b:c:d]; missing parts are null
    Call,      // a(items, kwargs)
    Filter,    // a|name(items, kwargs); a is null for the body of a filter block
    Test,      // a is name(items); negated
    Neg,       // -a
    Pos,       // +a
    Not,       // not a
    And,       // a and b
    Or,        // a or b
    Binary,    // a op b
    Cond,      // b if a else c; c may be null
  };
  Kind kind;
  std::uint32_t line;
  BinOp op = BinOp::Add;
  bool negated = false;
  Value value;
  std::string name;
  ExprPtr a, b, c, d;
  std::vector<ExprPtr> items;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  // Filter and Test: the registered callable, found on first use. The
  // environment never removes one, so the pointer stays valid.
  mutable std::atomic<const void*> resolved{nullptr};
};

/// What a `for`, `set` or `with` assigns to: a name, a tuple of targets, or
/// an attribute of a namespace object (`ns.x`).
struct Target {
  enum class Kind : std::uint8_t { Name, Tuple, Attr };
  Kind kind = Kind::Name;
  std::string name;  // the variable (Name, Attr)
  std::string attr;  // Attr
  std::vector<Target> items;
};

struct MacroDecl {
  std::string name;
  std::uint32_t line = 0;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // one per parameter; null when it has none
  Body body;
};

struct Stmt {
  enum class Kind : std::uint8_t {
    Text,         // text
    Emit,         // {{ expr }}
    If,           // expr, body, else_body
    For,          // target in expr [if cond]; body, else_body
    Set,          // target = expr
    SetBlock,     // target, optional filter (expr), body
    Macro,        // macro
    CallBlock,    // expr is the call; macro is `caller`
    Import,       // import expr as name
    FromImport,   // from expr import names
    FilterBlock,  // expr is the filter chain, body
    With,         // assignments, body
  };
  Kind kind;
  std::uint32_t line;
  std::string text;
  std::string name;
  ExprPtr expr, cond;
  Target target;
  Body body, else_body;
  std::shared_ptr<MacroDecl> macro;
  std::vector<std::pair<std::string, std::string>> names;  // (name, alias)
  std::vector<std::pair<Target, ExprPtr>> assignments;
};

}  // namespace jinja::ast
