/*
 * Replaces constant parts of a parsed template with their values, so that rendering need not
 * compute them again. The walk changes the tree in place and folds children before their parent,
 * which lets constants grow upward from the leaves. An expression that would fail or give
 * undefined is left as it was, so its error arises at render time and only if that code runs.
 */
#include "jinja/fold.h"

#include "jinja/environment.h"
#include "jinja/ops.h"
#include "jinja/render.h"

namespace jinja::fold {
namespace {

using ast::Expr;
using ast::ExprPtr;
using ast::Stmt;

// Folding calls filters that never look at the render state.
class NoState final : public State {
 public:
  explicit NoState(const Environment& env) : env_(env) {}
  const Environment& env() const override { return env_; }
  const std::string& template_name() const override { return name_; }
  // A filter that did call back would get this error, and its expression would stay unfolded.
  Expected<Value> call(const Value&, const Args&) override { return fail(ErrorKind::InvalidOperation); }

 private:
  const Environment& env_;
  std::string name_;
};

// An absent child is null and does not count as constant.
bool is_const(const ExprPtr& e) { return e && e->kind == Expr::Kind::Const; }

class Folder {
 public:
  explicit Folder(const Environment& env) : env_(env), state_(env) {}

  void body(ast::Body& b) {
    for (Stmt& s : b) stmt(s);
  }

 private:
  void stmt(Stmt& s) {
    expr(s.expr);
    expr(s.cond);
    body(s.body);
    body(s.else_body);
    if (s.macro) {
      for (auto& d : s.macro->defaults) expr(d);
      body(s.macro->body);
    }
    // Only the assigned values are folded; the targets are left alone.
    for (auto& [target, value] : s.assignments) expr(value);
  }

  void expr(ExprPtr& e) {
    if (!e) return;
    // In 1 + 2 * 3 the product becomes 6 first, and the sum then has two constants and becomes 7.
    expr(e->a);
    expr(e->b);
    expr(e->c);
    expr(e->d);
    for (auto& item : e->items) expr(item);
    for (auto& [name, value] : e->kwargs) expr(value);
    if (auto v = evaluate(*e)) {
      // The node stays where it is, so its parent's pointer remains valid; the operands are
      // released once their result is held in `v`.
      e->kind = Expr::Kind::Const;
      e->value = std::move(*v);
      e->a.reset();
      e->b.reset();
      e->c.reset();
      e->d.reset();
      e->items.clear();
      e->kwargs.clear();
    }
  }

  std::optional<Value> evaluate(const Expr& e) {
    auto all_const = [](const std::vector<ExprPtr>& items) {
      return std::all_of(items.begin(), items.end(), is_const);
    };
    switch (e.kind) {
      case Expr::Kind::List: {
        if (!all_const(e.items)) return std::nullopt;
        ValueList items;
        for (const auto& item : e.items) items.push_back(item->value);
        return Value(std::move(items));
      }
      case Expr::Kind::Binary: {
        if (!is_const(e.a) || !is_const(e.b)) return std::nullopt;
        return ok(ops::binary(e.op, e.a->value, e.b->value));
      }
      case Expr::Kind::Neg:
        if (!is_const(e.a)) return std::nullopt;
        return ok(ops::negate(e.a->value));
      case Expr::Kind::Filter: {
        // The environment must list the filter as pure, since its result is computed once and
        // reused in every render. Any keyword argument rules folding out.
        if (!is_const(e.a) || !all_const(e.items) || !e.kwargs.empty() || !env_.is_pure_filter(e.name))
          return std::nullopt;
        const Function* f = env_.filter(e.name);
        Args args;
        // A filter receives its input as the first positional argument, ahead of those in
        // brackets.
        args.positional.push_back(e.a->value);
        for (const auto& item : e.items) args.positional.push_back(item->value);
        return ok((*f)(state_, args));
      }
      // Other kinds stay as they are, even when all their children are constant.
      default: return std::nullopt;
    }
  }

  static std::optional<Value> ok(Expected<Value> v) {
    // A call can succeed and still return a value that carries an error, so both levels are
    // checked.
    if (!v || v->is_undefined() || v->error()) return std::nullopt;
    return std::move(*v);
  }

  const Environment& env_;
  NoState state_;
};

}  // namespace

void fold_constants(ast::Body& body, const Environment& env) { Folder(env).body(body); }

}  // namespace jinja::fold
