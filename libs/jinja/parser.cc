/*
 * Turns template source into the tree of ast nodes by recursive descent, looking at most one token
 * past the current one. parse() tokenizes the source, moves the tokens into a Parser and runs it
 * once; parsing stops at the first error, which travels back up through the Expected results.
 * parse_body collects statements, and a statement with a body calls it again and then reads its
 * own closing keyword. Expressions pass through one method per precedence level, from parse_expr
 * (loosest) down to parse_primary, each taking its operands from the next tighter level. The
 * methods share a cursor that only moves forward and a depth counter that bounds recursion.
 */
#include "jinja/parser.h"

#include <charconv>
#include <cstdlib>

namespace jinja::parser {
namespace {

using ast::Body;
using ast::Expr;
using ast::ExprPtr;
using ast::Stmt;
using ast::Target;
using lexer::Tok;
using lexer::Token;

Stmt make_stmt(Stmt::Kind kind, std::uint32_t line) {
  Stmt s;
  s.kind = kind;
  s.line = line;
  return s;
}

// Holds the state of one parse. The name is kept as a view, so its storage must outlive the
// parser. Token references handed out by peek() and next() stay valid throughout, because the
// token vector is not changed after construction.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view name) : toks_(std::move(tokens)), name_(name) {}

  // Passing no end keywords makes end of input the normal way for the outermost body to finish.
  Expected<Body> run() {
    Body body;
    if (auto ok = parse_body(body, {}); !ok) return tl::unexpected(ok.error());
    return body;
  }

 private:
  // Nesting guard: every recursive construct takes one.
  struct Depth {
    // The constructor counts before the caller compares, so a construct tests `depth_ > kMaxDepth`
    // after its own level is included, and exactly kMaxDepth levels are accepted. The destructor
    // takes the level back on each return path, including the failing one.
    explicit Depth(Parser& p) : p_(p) { ++p_.depth_; }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  // Looking past the end yields the last token instead of reading out of range. This needs a
  // non-empty token list, since `size() - 1` would wrap around on an empty one.
  const Token& peek(std::size_t ahead = 0) const {
    std::size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  // Returns the current token and then advances, but stays on the last token. Reading at the end
  // therefore repeats that token, which is how loops come to see Eof again rather than run off the
  // vector.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  // Compares the whole operator text, so `=` does not match a `==` token. Callers rely on this to
  // tell a keyword argument from a comparison.
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::Operator && t.text == op;
  }
  // Keywords have no token kind of their own: they arrive as Ident tokens and are recognised by
  // their text at the places where the grammar allows them.
  bool is_ident(std::string_view word, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::Ident && t.text == word;
  }
  // Consumes the operator only on a match, so callers can use the result both as a test for an
  // optional part and as the step past it.
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_ident(std::string_view word) {
    if (!is_ident(word)) return false;
    next();
    return true;
  }

  // Words a token for error messages. Identifiers and operators are quoted with their text, while
  // literals are named only by type, which keeps long strings out of the message.
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::Data: return "template data";
      case Tok::VariableStart: return "start of variable block";
      case Tok::VariableEnd: return "end of variable block";
      case Tok::BlockStart: return "start of block";
      case Tok::BlockEnd: return "end of block";
      case Tok::Ident: return "`" + t.text + "`";
      case Tok::String: return "string";
      case Tok::Integer: return "integer";
      case Tok::Float: return "float";
      case Tok::Operator: return "`" + t.text + "`";
      case Tok::Eof: return "end of input";
    }
    return "token";
  }

  // Attaches the template name and line here, so errors raised while parsing already carry their
  // place when they reach parse().
  tl::unexpected<Error> error(std::string detail, std::uint32_t line) const {
    Error e(ErrorKind::SyntaxError, std::move(detail));
    e.set_place(std::string(name_), line);
    return tl::unexpected(std::move(e));
  }
  // Reports the token under the cursor, so it must be called before that token is consumed. `{% if
  // a b %}`, for example, gives "unexpected `b`, expected end of block".
  tl::unexpected<Error> unexpected(std::string_view expected) const {
    const Token& t = peek();
    if (t.kind == Tok::Eof) return error(fmt("unexpected end of input, expected ", expected), t.line);
    return error(fmt("unexpected ", describe(t), ", expected ", expected), t.line);
  }
  // Joins up to four pieces; the unused ones default to empty views and add nothing.
  static std::string fmt(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
    std::string s(a);
    s += b;
    s += c;
    s += d;
    return s;
  }
  tl::unexpected<Error> too_deep() const { return error("template exceeds maximum nesting depth", peek().line); }

  Expected<void> expect_op(std::string_view op) {
    if (skip_op(op)) return {};
    return unexpected(fmt("`", op, "`"));
  }
  // `what` only words the error. Keywords pass as identifiers here, since they share the Ident
  // kind.
  Expected<std::string> expect_ident(std::string_view what = "identifier") {
    if (peek().kind != Tok::Ident) return unexpected(what);
    return next().text;
  }
  Expected<void> expect_block_end() {
    if (peek().kind == Tok::BlockEnd) {
      next();
      return {};
    }
    return unexpected("end of block");
  }

  // ---- statements ----

  // Parses until one of `ends` opens a block (`{% end... %}`), leaving the
  // parser on that keyword; with no ends, until the end of input.
  Expected<void> parse_body(Body& body, std::initializer_list<std::string_view> ends) {
    // Bodies nest through statements rather than through expressions, so they need a guard of
    // their own.
    Depth depth(*this);
    if (depth_ > kMaxDepth) return too_deep();
    while (true) {
      const Token& t = peek();
      switch (t.kind) {
        case Tok::Eof:
          // With end keywords given, running out of input means a block was left open, and that is
          // an error. Without them it is the regular end of the template.
          if (ends.size() == 0) return {};
          return error("unexpected end of input, expected end of block", t.line);
        case Tok::Data: {
          Stmt s = make_stmt(Stmt::Kind::Text, t.line);
          s.text = next().text;
          body.push_back(std::move(s));
          break;
        }
        case Tok::VariableStart: {
          // Keeps the line of the opening token, so an expression spread over several lines is
          // reported where its block starts.
          std::uint32_t line = next().line;
          auto e = parse_expr();
          if (!e) return tl::unexpected(e.error());
          if (peek().kind != Tok::VariableEnd) return unexpected("end of variable block");
          next();
          Stmt s = make_stmt(Stmt::Kind::Emit, line);
          s.expr = std::move(*e);
          body.push_back(std::move(s));
          break;
        }
        case Tok::BlockStart: {
          // Looks one token past the block start, because the decision to stop depends on the
          // keyword. On a match only the block start is consumed, and the caller then tests the
          // keyword to choose between, say, `else` and `endif`.
          const Token& kw = peek(1);
          if (kw.kind == Tok::Ident)
            for (auto end : ends)
              if (kw.text == end) {
                next();
                return {};
              }
          // No end keyword matched, so this block is a nested statement. A stray `endif` or `else`
          // also lands here and is rejected by parse_statement as an unknown statement.
          next();
          auto s = parse_statement();
          if (!s) return tl::unexpected(s.error());
          body.push_back(std::move(*s));
          break;
        }
        default: return unexpected("template data");
      }
    }
  }

  // After a body ends on `keyword` (which parse_body left unread): consume it and the block end.
  Expected<void> end_block(std::string_view keyword) {
    if (!skip_ident(keyword)) return unexpected(fmt("`", keyword, "`"));
    return expect_block_end();
  }

  Expected<Stmt> parse_statement() {
    const Token& t = peek();
    if (t.kind != Tok::Ident) return unexpected("statement");
    // Copies the keyword and line before moving on; the parse_* methods start with the cursor just
    // after the keyword.
    std::string kw = t.text;
    std::uint32_t line = t.line;
    next();
    if (kw == "if") return parse_if(line);
    if (kw == "for") return parse_for(line);
    if (kw == "set") return parse_set(line);
    if (kw == "macro") return parse_macro(line);
    if (kw == "call") return parse_call_block(line);
    if (kw == "import") return parse_import(line);
    if (kw == "from") return parse_from_import(line);
    if (kw == "filter") return parse_filter_block(line);
    if (kw == "with") return parse_with(line);
    return error("unknown statement " + kw, line);
  }

  // Parses from the condition through the matching `endif`. An `elif` becomes a nested If that is
  // the sole entry of else_body: `if a … elif b … else … endif` gives If(a) whose else_body holds
  // If(b), and the final else belongs to If(b).
  Expected<Stmt> parse_if(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::If, line);
    auto cond = parse_expr();
    if (!cond) return tl::unexpected(cond.error());
    s.expr = std::move(*cond);
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    if (auto ok = parse_body(s.body, {"elif", "else", "endif"}); !ok) return tl::unexpected(ok.error());
    if (is_ident("elif")) {
      std::uint32_t elif_line = next().line;
      // Each `elif` is one more level of recursion, so a long chain counts against the same limit
      // as real nesting.
      Depth depth(*this);
      if (depth_ > kMaxDepth) return too_deep();
      auto nested = parse_if(elif_line);
      if (!nested) return nested;
      s.else_body.push_back(std::move(*nested));
      // Returns without calling end_block because the nested call has already consumed the single
      // `endif` that closes the whole chain.
      return s;
    }
    if (skip_ident("else")) {
      if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
      // Only `endif` ends this body, so an `elif` after `else` is rejected as an unknown
      // statement.
      if (auto ok = parse_body(s.else_body, {"endif"}); !ok) return tl::unexpected(ok.error());
    }
    if (auto ok = end_block("endif"); !ok) return tl::unexpected(ok.error());
    return s;
  }

  // One target: a name, `ns.attr` when allowed, or a parenthesised tuple
  // whose items are targets of their own (`(a, b)` is one tuple of two).
  Expected<Target> parse_target_item(bool allow_attr) {
    if (skip_op("(")) {
      Depth depth(*this);
      if (depth_ > kMaxDepth) return too_deep();
      Target t;
      t.kind = Target::Kind::Tuple;
      while (!is_op(")")) {
        // Attributes are refused inside parentheses whatever the caller allowed, so `ns.attr` can
        // only be a target at the top level.
        auto item = parse_target_item(false);
        if (!item) return item;
        t.items.push_back(std::move(*item));
        // Leaving the loop when no comma follows lets expect_op report a missing `)`, while a
        // comma followed by `)` is accepted as a trailing one.
        if (!skip_op(",")) break;
      }
      if (auto ok = expect_op(")"); !ok) return tl::unexpected(ok.error());
      return t;
    }
    auto name = expect_ident();
    if (!name) return tl::unexpected(name.error());
    Target t;
    t.name = *name;
    if (allow_attr && skip_op(".")) {
      auto attr = expect_ident();
      if (!attr) return tl::unexpected(attr.error());
      t.kind = Target::Kind::Attr;
      t.attr = *attr;
    }
    return t;
  }

  // Reads a comma-separated target list. A single item is returned as it is, without a tuple
  // around it; `a, (b, c)` becomes a tuple of a name and an inner tuple.
  Expected<Target> parse_target(bool allow_attr) {
    auto one = [&] { return parse_target_item(allow_attr); };
    auto first = one();
    if (!first || !is_op(",")) return first;
    Target tuple;
    tuple.kind = Target::Kind::Tuple;
    tuple.items.push_back(std::move(*first));
    while (skip_op(",")) {
      // Stops after a trailing comma when the next token cannot start a target, so `a, = x` yields
      // a tuple with one item.
      if (peek().kind != Tok::Ident && !is_op("(")) break;
      auto item = one();
      if (!item) return item;
      tuple.items.push_back(std::move(*item));
    }
    return tuple;
  }

  // Reads the target, the iterable, an optional `if` filter, the body and an optional `else` body.
  // Either keyword may end the first body, but only `endfor` ends the second.
  Expected<Stmt> parse_for(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::For, line);
    auto target = parse_target(false);
    if (!target) return tl::unexpected(target.error());
    s.target = std::move(*target);
    if (!skip_ident("in")) return unexpected("in");
    // Uses parse_or instead of parse_expr so that the `if` in `for x in xs if x > 1` is left for
    // the loop filter. parse_expr would take it as an inline conditional and give xs that
    // condition.
    auto iter = parse_or();
    if (!iter) return tl::unexpected(iter.error());
    s.expr = std::move(*iter);
    if (skip_ident("if")) {
      auto cond = parse_expr_no_if();
      if (!cond) return tl::unexpected(cond.error());
      s.cond = std::move(*cond);
    }
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    if (auto ok = parse_body(s.body, {"else", "endfor"}); !ok) return tl::unexpected(ok.error());
    if (skip_ident("else")) {
      if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
      if (auto ok = parse_body(s.else_body, {"endfor"}); !ok) return tl::unexpected(ok.error());
    }
    if (auto ok = end_block("endfor"); !ok) return tl::unexpected(ok.error());
    return s;
  }

  // The token after the target decides the form: `=` starts a plain assignment, and anything else
  // is read as a block set, whose value comes from the body up to `endset`.
  Expected<Stmt> parse_set(std::uint32_t line) {
    auto target = parse_target(true);
    if (!target) return tl::unexpected(target.error());
    if (skip_op("=")) {
      Stmt s = make_stmt(Stmt::Kind::Set, line);
      s.target = std::move(*target);
      auto value = parse_expr();
      if (!value) return tl::unexpected(value.error());
      s.expr = std::move(*value);
      if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
      return s;
    }
    Stmt s = make_stmt(Stmt::Kind::SetBlock, line);
    // The target was parsed before the form was known, so tuples and attributes have to be ruled
    // out here for the block form.
    if (target->kind != Target::Kind::Name) return error("block set needs a plain name", line);
    s.target = std::move(*target);
    if (is_op("|")) {
      // The operand is null because the value to filter is the body's output, which has no
      // expression node. The innermost filter of the chain is the one with the null operand.
      auto chain = parse_filter_chain(nullptr);
      if (!chain) return tl::unexpected(chain.error());
      s.expr = std::move(*chain);
    }
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    if (auto ok = parse_body(s.body, {"endset"}); !ok) return tl::unexpected(ok.error());
    if (auto ok = end_block("endset"); !ok) return tl::unexpected(ok.error());
    return s;
  }

  // Fills params and defaults in step, one entry each per parameter, with null standing for no
  // default. `(a, b=1)` gives params a, b and defaults null, 1.
  Expected<void> parse_params(ast::MacroDecl& m) {
    if (auto ok = expect_op("("); !ok) return ok;
    while (!is_op(")")) {
      auto name = expect_ident("parameter name");
      if (!name) return tl::unexpected(name.error());
      m.params.push_back(*name);
      if (skip_op("=")) {
        auto def = parse_expr();
        if (!def) return tl::unexpected(def.error());
        m.defaults.push_back(std::move(*def));
      } else {
        // Looking at the last default is enough: once one parameter has a default, each later one
        // must too, so `(a=1, b)` fails at the token after `b`.
        if (!m.defaults.empty() && m.defaults.back()) return unexpected("`=`");
        m.defaults.push_back(nullptr);
      }
      if (!skip_op(",")) break;
    }
    return expect_op(")");
  }

  // The name and parameters are read before the body, and the declaration is attached to the
  // statement only once `endmacro` has been consumed.
  Expected<Stmt> parse_macro(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::Macro, line);
    auto m = std::make_shared<ast::MacroDecl>();
    m->line = line;
    auto name = expect_ident("macro name");
    if (!name) return tl::unexpected(name.error());
    m->name = *name;
    if (auto ok = parse_params(*m); !ok) return tl::unexpected(ok.error());
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    if (auto ok = parse_body(m->body, {"endmacro"}); !ok) return tl::unexpected(ok.error());
    if (auto ok = end_block("endmacro"); !ok) return tl::unexpected(ok.error());
    s.macro = std::move(m);
    return s;
  }

  // Stores the body as a macro declaration named "caller" and the call itself as the statement's
  // expression. In `{% call(u) show(x) %}` the first parentheses are the parameters of the body,
  // and `show(x)` is the call.
  Expected<Stmt> parse_call_block(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::CallBlock, line);
    auto m = std::make_shared<ast::MacroDecl>();
    m->name = "caller";
    m->line = line;
    if (is_op("(")) {
      if (auto ok = parse_params(*m); !ok) return tl::unexpected(ok.error());
    }
    auto call = parse_expr();
    if (!call) return tl::unexpected(call.error());
    // The outermost node must be a call. `show(x)|upper` is rejected because the filter wraps the
    // call.
    if ((*call)->kind != Expr::Kind::Call) return error("expected call expression in call block", line);
    s.expr = std::move(*call);
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    if (auto ok = parse_body(m->body, {"endcall"}); !ok) return tl::unexpected(ok.error());
    if (auto ok = end_block("endcall"); !ok) return tl::unexpected(ok.error());
    s.macro = std::move(m);
    return s;
  }

  // The source is a full expression, so the template to import may be computed. The expression
  // ends at `as`, which is not an operator at any precedence level.
  Expected<Stmt> parse_import(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::Import, line);
    auto e = parse_expr();
    if (!e) return tl::unexpected(e.error());
    s.expr = std::move(*e);
    if (!skip_ident("as")) return unexpected("`as`");
    auto name = expect_ident();
    if (!name) return tl::unexpected(name.error());
    s.name = *name;
    skip_context_modifier();
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    return s;
  }

  // Accepts `with context` and `without context` and leaves no trace of them in the tree. Both
  // words must be present before anything is consumed, so a lone `with` stays for the caller to
  // judge.
  void skip_context_modifier() {
    if ((is_ident("with") || is_ident("without")) && is_ident("context", 1)) {
      next();
      next();
    }
  }

  Expected<Stmt> parse_from_import(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::FromImport, line);
    auto e = parse_expr();
    if (!e) return tl::unexpected(e.error());
    s.expr = std::move(*e);
    if (!skip_ident("import")) return unexpected("`import`");
    // The extra test keeps `with context` after a trailing comma from being read as an imported
    // name, while a name that is merely called `with` can still be imported.
    while (peek().kind == Tok::Ident && !((is_ident("with") || is_ident("without")) && is_ident("context", 1))) {
      std::string name = next().text;
      // Each entry is a pair of source name and local name, and the two are equal when no `as`
      // follows: `a, b as c` gives (a, a), (b, c).
      std::string alias = name;
      if (skip_ident("as")) {
        auto a = expect_ident();
        if (!a) return tl::unexpected(a.error());
        alias = *a;
      }
      s.names.emplace_back(std::move(name), std::move(alias));
      if (!skip_op(",")) break;
    }
    // Checked after the loop because an empty list and `import with context` both leave it without
    // having added a name.
    if (s.names.empty()) return unexpected("identifier");
    skip_context_modifier();
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    return s;
  }

  // The first filter follows the keyword directly, without a pipe, as in `{% filter upper|trim
  // %}`. Its operand is null since the body supplies the input.
  Expected<Stmt> parse_filter_block(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::FilterBlock, line);
    auto chain = parse_filter_chain(nullptr, /*leading_pipe=*/false);
    if (!chain) return tl::unexpected(chain.error());
    s.expr = std::move(*chain);
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    if (auto ok = parse_body(s.body, {"endfilter"}); !ok) return tl::unexpected(ok.error());
    if (auto ok = end_block("endfilter"); !ok) return tl::unexpected(ok.error());
    return s;
  }

  // Assignments keep their source order. A bare `{% with %}` is accepted with no assignments, and
  // a trailing comma is allowed because the loop tests for the block end first.
  Expected<Stmt> parse_with(std::uint32_t line) {
    Stmt s = make_stmt(Stmt::Kind::With, line);
    while (peek().kind != Tok::BlockEnd) {
      auto target = parse_target(false);
      if (!target) return tl::unexpected(target.error());
      if (auto ok = expect_op("="); !ok) return tl::unexpected(ok.error());
      auto value = parse_expr();
      if (!value) return tl::unexpected(value.error());
      s.assignments.emplace_back(std::move(*target), std::move(*value));
      if (!skip_op(",")) break;
    }
    if (auto ok = expect_block_end(); !ok) return tl::unexpected(ok.error());
    if (auto ok = parse_body(s.body, {"endwith"}); !ok) return tl::unexpected(ok.error());
    if (auto ok = end_block("endwith"); !ok) return tl::unexpected(ok.error());
    return s;
  }

  // ---- expressions ----

  static ExprPtr make(Expr::Kind kind, std::uint32_t line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // Handles the inline `value if cond else other`, the loosest level. The value is parsed before
  // the `if` is seen, so it moves into b while the condition goes into a; c stays null when there
  // is no `else`.
  Expected<ExprPtr> parse_expr() {
    Depth depth(*this);
    if (depth_ > kMaxDepth) return too_deep();
    auto e = parse_or();
    if (!e) return e;
    while (is_ident("if")) {
      std::uint32_t line = next().line;
      auto cond = parse_or();
      if (!cond) return cond;
      auto node = make(Expr::Kind::Cond, line);
      node->a = std::move(*cond);
      node->b = std::move(*e);
      if (skip_ident("else")) {
        auto other = parse_or();
        if (!other) return other;
        node->c = std::move(*other);
      }
      e = std::move(node);
    }
    return e;
  }

  Expected<ExprPtr> parse_expr_no_if() { return parse_or(); }

  // The binary levels share this shape: parse one operand, then fold each further one into the
  // left side. `a or b or c` becomes Or(Or(a, b), c), so the operators are left-associative.
  Expected<ExprPtr> parse_or() {
    auto left = parse_and();
    if (!left) return left;
    while (is_ident("or")) {
      std::uint32_t line = next().line;
      auto right = parse_and();
      if (!right) return right;
      auto node = make(Expr::Kind::Or, line);
      node->a = std::move(*left);
      node->b = std::move(*right);
      left = std::move(node);
    }
    return left;
  }

  Expected<ExprPtr> parse_and() {
    auto left = parse_not();
    if (!left) return left;
    while (is_ident("and")) {
      std::uint32_t line = next().line;
      auto right = parse_not();
      if (!right) return right;
      auto node = make(Expr::Kind::And, line);
      node->a = std::move(*left);
      node->b = std::move(*right);
      left = std::move(node);
    }
    return left;
  }

  // Sits above comparisons, so `not a == b` negates the result of the comparison.
  Expected<ExprPtr> parse_not() {
    if (is_ident("not")) {
      std::uint32_t line = next().line;
      // `not not x` recurses here without passing through parse_expr, so this level has to take
      // its own guard.
      Depth depth(*this);
      if (depth_ > kMaxDepth) return too_deep();
      auto inner = parse_not();
      if (!inner) return inner;
      auto node = make(Expr::Kind::Not, line);
      node->a = std::move(*inner);
      return node;
    }
    return parse_compare();
  }

  Expected<ExprPtr> parse_compare() {
    auto left = parse_math1();
    if (!left) return left;
    while (true) {
      ast::BinOp op;
      // Number of tokens the operator spans: two for `not in`, one for the others. A `not` without
      // a following `in` ends the comparison and is left unread.
      std::size_t width = 1;
      if (is_op("==")) op = ast::BinOp::Eq;
      else if (is_op("!=")) op = ast::BinOp::Ne;
      else if (is_op("<")) op = ast::BinOp::Lt;
      else if (is_op("<=")) op = ast::BinOp::Le;
      else if (is_op(">")) op = ast::BinOp::Gt;
      else if (is_op(">=")) op = ast::BinOp::Ge;
      else if (is_ident("in")) op = ast::BinOp::In;
      else if (is_ident("not") && is_ident("in", 1)) {
        op = ast::BinOp::NotIn;
        width = 2;
      } else {
        break;
      }
      std::uint32_t line = peek().line;
      for (std::size_t i = 0; i < width; ++i) next();
      auto right = parse_math1();
      if (!right) return right;
      left = binary(op, line, std::move(*left), std::move(*right));
    }
    return left;
  }

  static ExprPtr binary(ast::BinOp op, std::uint32_t line, ExprPtr a, ExprPtr b) {
    auto node = make(Expr::Kind::Binary, line);
    node->op = op;
    node->a = std::move(a);
    node->b = std::move(b);
    return node;
  }

  // Takes its operands from parse_concat, so `~` binds tighter than `+` and `-`: `a ~ b + c` is
  // `(a ~ b) + c`.
  Expected<ExprPtr> parse_math1() {
    auto left = parse_concat();
    if (!left) return left;
    while (is_op("+") || is_op("-")) {
      // The operator text has to be read before next() moves the cursor off it.
      auto op = peek().text == "+" ? ast::BinOp::Add : ast::BinOp::Sub;
      std::uint32_t line = next().line;
      auto right = parse_concat();
      if (!right) return right;
      left = binary(op, line, std::move(*left), std::move(*right));
    }
    return left;
  }

  Expected<ExprPtr> parse_concat() {
    auto left = parse_math2();
    if (!left) return left;
    while (is_op("~")) {
      std::uint32_t line = next().line;
      auto right = parse_math2();
      if (!right) return right;
      left = binary(ast::BinOp::Concat, line, std::move(*left), std::move(*right));
    }
    return left;
  }

  // The four operators share one level and group to the left: `7 // 2 * 2` is `(7 // 2) * 2`,
  // which is 6.
  Expected<ExprPtr> parse_math2() {
    auto left = parse_pow();
    if (!left) return left;
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const std::string& t = peek().text;
      auto op = t == "*" ? ast::BinOp::Mul : t == "/" ? ast::BinOp::Div : t == "//" ? ast::BinOp::FloorDiv : ast::BinOp::Rem;
      std::uint32_t line = next().line;
      auto right = parse_pow();
      if (!right) return right;
      left = binary(op, line, std::move(*left), std::move(*right));
    }
    return left;
  }

  // Groups to the left like the other levels, so `2 ** 3 ** 2` is `(2 ** 3) ** 2`, or 64. Signs
  // are already part of the operands, which makes `-2 ** 2` the square of -2.
  Expected<ExprPtr> parse_pow() {
    auto left = parse_unary();
    if (!left) return left;
    while (is_op("**")) {
      std::uint32_t line = next().line;
      auto right = parse_unary();
      if (!right) return right;
      left = binary(ast::BinOp::Pow, line, std::move(*left), std::move(*right));
    }
    return left;
  }

  // Unary signs bind to the primary alone: `-x|abs` is `(-x)|abs`, as in the engine we follow.
  Expected<ExprPtr> parse_unary() {
    auto e = parse_unary_only();
    if (!e) return e;
    if (auto ok = parse_postfix(*e); !ok) return tl::unexpected(ok.error());
    return parse_filters_and_tests(std::move(*e));
  }

  // Reads the signs and the primary without any postfix, so parse_unary can apply attributes,
  // calls and filters to the signed result. The guard covers sign chains such as `--x`, which
  // recurse only through this method.
  Expected<ExprPtr> parse_unary_only() {
    Depth depth(*this);
    if (depth_ > kMaxDepth) return too_deep();
    if (is_op("-") || is_op("+")) {
      bool neg = peek().text == "-";
      std::uint32_t line = next().line;
      auto inner = parse_unary_only();
      if (!inner) return inner;
      auto node = make(neg ? Expr::Kind::Neg : Expr::Kind::Pos, line);
      node->a = std::move(*inner);
      return node;
    }
    return parse_primary();
  }

  // Wraps `e` in place, one layer per pass, so `a.b[0](1)` ends as a Call on a GetItem on a
  // GetAttr. After a failure `e` may already have been moved from, and callers must drop it.
  Expected<void> parse_postfix(ExprPtr& e) {
    while (true) {
      if (is_op(".")) {
        std::uint32_t line = next().line;
        const Token& t = peek();
        if (t.kind != Tok::Ident) return unexpected("identifier");
        auto node = make(Expr::Kind::GetAttr, line);
        node->name = next().text;
        node->a = std::move(e);
        e = std::move(node);
      } else if (is_op("[")) {
        std::uint32_t line = next().line;
        auto r = parse_subscript(std::move(e), line);
        if (!r) return tl::unexpected(r.error());
        e = std::move(*r);
      } else if (is_op("(")) {
        std::uint32_t line = next().line;
        auto node = make(Expr::Kind::Call, line);
        node->a = std::move(e);
        if (auto ok = parse_call_args(*node); !ok) return ok;
        e = std::move(node);
      } else {
        return {};
      }
    }
  }

  // Takes ownership of the target and starts just after `[`. Each colon moves to the next of three
  // slots, which end up in b, c and d: `x[1:5]` fills the first two, and `x[::2]` fills only the
  // third, leaving the others null.
  Expected<ExprPtr> parse_subscript(ExprPtr target, std::uint32_t line) {
    ExprPtr parts[3];
    int part = 0;
    bool slice = false;
    while (!is_op("]")) {
      if (is_op(":")) {
        next();
        slice = true;
        // A third colon would step past the last slot, so it is refused before parts is indexed
        // again.
        if (++part > 2) return unexpected("`]`");
        continue;
      }
      // A filled slot means another expression followed without a colon between them, as in `x[1
      // 2]` or `x[1, 2]`.
      if (parts[part]) return unexpected("`]`");
      auto e = parse_expr();
      if (!e) return e;
      parts[part] = std::move(*e);
    }
    next();
    // `x[]` has neither index nor colon and is an error, whereas `x[:]` is a valid slice with its
    // three parts null.
    if (!slice && !parts[0]) return error("expected expression in subscript", line);
    auto node = make(slice ? Expr::Kind::Slice : Expr::Kind::GetItem, line);
    node->a = std::move(target);
    node->b = std::move(parts[0]);
    node->c = std::move(parts[1]);
    node->d = std::move(parts[2]);
    return node;
  }

  // After `(`: arguments up to and including `)`.
  Expected<void> parse_call_args(Expr& call) {
    // Shared by calls, filters and tests: positional arguments go to items and named ones to
    // kwargs. A trailing comma before `)` is accepted.
    while (!is_op(")")) {
      // An identifier counts as an argument name only when `=` comes right after it, so `f(a=1)`
      // is named and `f(a == 1)` is positional.
      if (peek().kind == Tok::Ident && is_op("=", 1)) {
        std::string name = next().text;
        next();
        auto value = parse_expr();
        if (!value) return tl::unexpected(value.error());
        call.kwargs.emplace_back(std::move(name), std::move(*value));
      } else {
        if (!call.kwargs.empty()) return error("non-keyword arg after keyword arg", peek().line);
        auto value = parse_expr();
        if (!value) return tl::unexpected(value.error());
        call.items.push_back(std::move(*value));
      }
      if (!skip_op(",")) break;
    }
    return expect_op(")");
  }

  // A chain of filters applied to `operand`; null operand for filter blocks.
  Expected<ExprPtr> parse_filter_chain(ExprPtr operand, bool leading_pipe = true) {
    bool first = true;
    // Without a leading pipe the first pass runs unconditionally and must find a filter name;
    // later passes need a `|` in either mode.
    while ((first && !leading_pipe) || is_op("|")) {
      if (!(first && !leading_pipe)) next();
      first = false;
      auto name = expect_ident("filter name");
      if (!name) return tl::unexpected(name.error());
      auto node = make(Expr::Kind::Filter, peek().line);
      node->name = *name;
      node->a = std::move(operand);
      if (skip_op("(")) {
        if (auto ok = parse_call_args(*node); !ok) return tl::unexpected(ok.error());
      }
      // The finished filter becomes the operand of the next, so in `x|a|b` the filter b is
      // outermost and applies last.
      operand = std::move(node);
    }
    return operand;
  }

  Expected<ExprPtr> parse_filters_and_tests(ExprPtr e) {
    while (true) {
      if (is_op("|")) {
        auto chained = parse_filter_chain(std::move(e));
        if (!chained) return chained;
        e = std::move(*chained);
        // Lets access continue on a filter's result: `xs|first.name` takes `name` from what
        // `first` returned. Tests get no such step.
        if (auto ok = parse_postfix(e); !ok) return tl::unexpected(ok.error());
      } else if (is_ident("is")) {
        std::uint32_t line = next().line;
        auto node = make(Expr::Kind::Test, line);
        // `is not` is stored as a flag on the test instead of a Not node around it.
        node->negated = skip_ident("not");
        auto name = expect_ident("test name");
        if (!name) return tl::unexpected(name.error());
        node->name = *name;
        node->a = std::move(e);
        if (skip_op("(")) {
          if (auto ok = parse_call_args(*node); !ok) return tl::unexpected(ok.error());
        } else if (starts_bare_test_arg()) {
          // A bare argument is one primary and nothing more, so `x is divisibleby 3 + 1` is `(x is
          // divisibleby 3) + 1`. A longer argument needs parentheses.
          auto arg = parse_primary();
          if (!arg) return arg;
          node->items.push_back(std::move(*arg));
        }
        e = std::move(node);
      } else {
        return e;
      }
    }
  }

  // `x is divisibleby 3`, `x is in [1, 2]`: a test may take one argument without parentheses.
  bool starts_bare_test_arg() const {
    const Token& t = peek();
    if (t.kind == Tok::Integer || t.kind == Tok::Float || t.kind == Tok::String) return true;
    if (t.kind == Tok::Operator) return t.text == "[" || t.text == "{";
    // These words continue the surrounding expression: in `x is defined and y` the `and` must be
    // left for parse_and. A sign does not start a bare argument either, so `x is eq -1` parses as
    // a subtraction.
    return t.kind == Tok::Ident && t.text != "and" && t.text != "or" && t.text != "not" && t.text != "if" &&
           t.text != "else" && t.text != "in" && t.text != "is";
  }

  Expected<ExprPtr> parse_primary() {
    Depth depth(*this);
    if (depth_ > kMaxDepth) return too_deep();
    const Token& t = peek();
    std::uint32_t line = t.line;
    switch (t.kind) {
      case Tok::Ident: {
        std::string word = next().text;
        // Starts out as a constant; any word other than the literal spellings turns the node into
        // a Name. The literals are matched in lower case and capitalised form only, so `TRUE` is a
        // name.
        auto node = make(Expr::Kind::Const, line);
        if (word == "true" || word == "True") node->value = true;
        else if (word == "false" || word == "False") node->value = false;
        else if (word == "none" || word == "None") node->value = Value::none();
        else {
          node->kind = Expr::Kind::Name;
          node->name = std::move(word);
        }
        return node;
      }
      case Tok::String: {
        // Adjacent string literals merge into one constant, so `"a" "b"` is `"ab"`.
        std::string text = next().text;
        while (peek().kind == Tok::String) text += next().text;
        auto node = make(Expr::Kind::Const, line);
        node->value = std::move(text);
        return node;
      }
      case Tok::Integer: {
        std::string digits = next().text;
        auto node = make(Expr::Kind::Const, line);
        // Literals are unsigned, with 18446744073709551615 as the largest. The minus in `-5` is
        // not part of the token but a Neg node built by parse_unary_only.
        std::uint64_t u;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        // Fails both on a value out of range and on characters that were not converted, so a
        // partly read number does not get through.
        if (ec != std::errc() || end != digits.data() + digits.size()) return error("invalid integer (too large)", line);
        node->value = u;
        return node;
      }
      case Tok::Float: {
        std::string text = next().text;
        auto node = make(Expr::Kind::Const, line);
        node->value = std::strtod(text.c_str(), nullptr);
        return node;
      }
      case Tok::Operator: {
        if (t.text == "(") return parse_paren(line);
        if (t.text == "[") return parse_list(line);
        if (t.text == "{") return parse_map(line);
        break;
      }
      default: break;
    }
    if (t.kind == Tok::Eof) return error("unexpected end of input", t.line);
    return error("unexpected " + describe(t), t.line);
  }

  // Parentheses either group or build a tuple, and a comma decides: `(a)` returns the inner
  // expression itself, `(a,)` a list of one, and `()` an empty list. Tuples use the same List kind
  // as bracketed lists.
  Expected<ExprPtr> parse_paren(std::uint32_t line) {
    next();
    auto tuple = make(Expr::Kind::List, line);
    if (skip_op(")")) return tuple;
    auto first = parse_expr();
    if (!first) return first;
    if (!is_op(",")) {
      if (auto ok = expect_op(")"); !ok) return tl::unexpected(ok.error());
      return first;
    }
    tuple->items.push_back(std::move(*first));
    while (skip_op(",")) {
      // After a trailing comma the `)` ends the tuple instead of starting another item.
      if (is_op(")")) break;
      auto item = parse_expr();
      if (!item) return item;
      tuple->items.push_back(std::move(*item));
    }
    if (auto ok = expect_op(")"); !ok) return tl::unexpected(ok.error());
    return tuple;
  }

  // parse_primary has only peeked at the opening bracket, so it is consumed here first;
  // parse_paren and parse_map do the same.
  Expected<ExprPtr> parse_list(std::uint32_t line) {
    next();
    auto list = make(Expr::Kind::List, line);
    while (!is_op("]")) {
      auto item = parse_expr();
      if (!item) return item;
      list->items.push_back(std::move(*item));
      if (!skip_op(",")) break;
    }
    if (auto ok = expect_op("]"); !ok) return tl::unexpected(ok.error());
    return list;
  }

  // Keys and values alternate in items, so `{"a": 1, "b": 2}` is stored as a, 1, b, 2 and the
  // count is even. Keys may be arbitrary expressions.
  Expected<ExprPtr> parse_map(std::uint32_t line) {
    next();
    auto map = make(Expr::Kind::Map, line);
    while (!is_op("}")) {
      auto key = parse_expr();
      if (!key) return key;
      if (auto ok = expect_op(":"); !ok) return tl::unexpected(ok.error());
      auto value = parse_expr();
      if (!value) return value;
      map->items.push_back(std::move(*key));
      map->items.push_back(std::move(*value));
      if (!skip_op(",")) break;
    }
    if (auto ok = expect_op("}"); !ok) return tl::unexpected(ok.error());
    return map;
  }

  std::vector<Token> toks_;
  // Index of the next unread token; next() keeps it below the size of toks_.
  std::size_t pos_ = 0;
  std::string_view name_;
  // Number of Depth guards alive right now, shared by statements and expressions, so mixed nesting
  // counts towards one limit.
  int depth_ = 0;
};

}  // namespace

Expected<ast::Body> parse(std::string_view source, std::string_view name, const lexer::Options& options) {
  auto tokens = lexer::tokenize(source, options);
  if (!tokens) {
    // A tokenizer error is copied so the template name can be added while its own line is kept;
    // parser errors get their place in Parser::error.
    Error e = tokens.error();
    e.set_place(std::string(name), e.line());
    return tl::unexpected(std::move(e));
  }
  return Parser(std::move(*tokens), name).run();
}

}  // namespace jinja::parser
