#include "jinja/render.h"

#include <atomic>
#include <cstring>
#include <typeinfo>

#include "jinja/builtins.h"
#include "jinja/limits.h"
#include "jinja/ops.h"

namespace jinja::render {
namespace {

using ast::Body;
using ast::Expr;
using ast::Stmt;
using ast::Target;

thread_local int t_depth = 0;
// Statements and expressions run by the outermost render on this thread and
// everything it renders in turn: a template that recurses too widely (a
// macro calling itself twice per level) stops instead of running for ages.
thread_local std::uint64_t t_steps = 0;

// Counts one level of nesting for as long as it lives.
class DepthGuard {
 public:
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
  bool exceeded() const { return t_depth > kMaxRenderDepth; }
};

tl::unexpected<Error> too_deep() { return fail(ErrorKind::InvalidOperation, "recursion limit exceeded"); }

Error out_of_steps() { return Error(ErrorKind::InvalidOperation, "render exceeded its step limit"); }
Error stopped() { return Error(ErrorKind::InvalidOperation, "render interrupted"); }

// A scope of variables. Scopes on the C++ stack point at their parent;
// a macro's closure scope lives on the heap, shared by the macro values.
struct Frame {
  std::vector<std::pair<std::string, Value>> vars;
  const Frame* parent = nullptr;
  std::shared_ptr<Frame> keep;  // keeps `parent` alive when it is a closure

  // Names are short and mostly differ in their first letter: test that
  // before comparing whole texts.
  static bool same(const std::string& k, std::string_view name) {
    if (k.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (k[i] != name[i]) return false;
    return true;
  }
  const Value* find(std::string_view name) const {
    for (const Frame* f = this; f; f = f->parent)
      for (const auto& [k, v] : f->vars)
        if (same(k, name)) return &v;
    return nullptr;
  }
  template <class V>
  void set(std::string_view name, V&& value) {
    for (auto& [k, v] : vars) {
      if (same(k, name)) {
        v = std::forward<V>(value);
        return;
      }
    }
    vars.emplace_back(std::string(name), std::forward<V>(value));
  }
};

class Interpreter;

// The object as a `T` when it is exactly one; the engine's own object
// classes are final, so comparing types is enough and cheaper than a cast.
template <class T>
T* object_as(Object* o) {
  return o && typeid(*o) == typeid(T) ? static_cast<T*>(o) : nullptr;
}

class FunctionObject final : public Object {
 public:
  FunctionObject(std::string name, Function f) : name_(std::move(name)), f_(std::move(f)) {}
  Expected<Value> call(State& state, const Args& args) const override { return f_(state, args); }
  Expected<void> render(std::string& out) const override {
    out += "<function " + name_ + ">";
    return {};
  }

 private:
  std::string name_;
  Function f_;
};

// A macro sees the scope it was defined in. A macro defined at a template's
// top level lives in that scope itself, so it holds the scope weakly (a
// strong hold would be a reference cycle that is never freed); the copies
// that leave the template as its exports hold it strongly instead.
struct Closure {
  std::shared_ptr<Frame> strong;
  std::weak_ptr<Frame> weak;
  std::shared_ptr<Frame> get() const { return strong ? strong : weak.lock(); }
};

class MacroObject final : public Object, public std::enable_shared_from_this<MacroObject> {
 public:
  MacroObject(std::shared_ptr<const detail::Compiled> code, std::shared_ptr<const ast::MacroDecl> decl,
              Closure closure)
      : code_(std::move(code)), decl_(std::move(decl)), closure_(std::move(closure)) {}
  /// This macro with a strong hold on its scope.
  Value exported() const {
    if (closure_.strong) return Value(std::static_pointer_cast<Object>(std::const_pointer_cast<MacroObject>(shared_from_this())));
    return Value(std::make_shared<MacroObject>(code_, decl_, Closure{closure_.weak.lock(), {}}));
  }
  Expected<Value> call(State& state, const Args& args) const override;
  Expected<void> render(std::string& out) const override {
    out += "<macro " + decl_->name + ">";
    return {};
  }

 private:
  friend class Interpreter;
  std::shared_ptr<const detail::Compiled> code_;
  std::shared_ptr<const ast::MacroDecl> decl_;
  Closure closure_;
};

// What `import ... as` binds: the imported template's definitions.
class ModuleObject final : public Object {
 public:
  explicit ModuleObject(Module module) : module_(std::move(module)) {}
  Shape shape() const override { return Shape::Map; }
  std::optional<Value> get_item(const Value& key) const override {
    if (const Value* v = module_.exports.find(key)) return *v;
    return std::nullopt;
  }
  std::optional<Value> get_attr(std::string_view name) const override {
    if (const Value* v = module_.exports.find(name)) return *v;
    return std::nullopt;
  }
  std::optional<ValueList> iterate() const override {
    ValueList keys;
    for (const auto& [k, v] : module_.exports) keys.push_back(k);
    return keys;
  }
  Expected<Value> call_method(State& state, std::string_view name, const Args& args) const override {
    if (const Value* v = module_.exports.find(std::string_view(name)); v && v->object()) return v->object()->call(state, args);
    return fail(ErrorKind::UnknownMethod, "module has no method named " + std::string(name));
  }
  Expected<void> render(std::string& out) const override {
    out += module_.output;
    return {};
  }

 private:
  Module module_;
};

// The `loop` variable of a for loop; the loop advances it in place.
class LoopObject final : public Object {
 public:
  // `list` is a list value: the loop object shares it, as it may outlive
  // the loop (`{% set ns.last = loop %}`, a macro defined in the body).
  explicit LoopObject(Value list) { start(std::move(list)); }
  /// Begins a loop over `list`; a finished loop object nobody kept is reused.
  void start(Value list) {
    list_ = std::move(list);
    items_ = list_.list();
    index_ = 0;
    last_changed_.reset();
  }
  Shape shape() const override { return Shape::Map; }
  std::optional<Value> get_attr(std::string_view name) const override {
    const ValueList& items = *items_;
    const std::size_t n = items.size();
    // Looked up on every use of `loop.…`: dispatch on the first letter and
    // compare against fixed lengths, which compiles to a few loads.
    auto is = [name]<std::size_t N>(const char (&word)[N]) {
      return name.size() == N - 1 && std::memcmp(name.data(), word, N - 1) == 0;
    };
    switch (name.empty() ? '\0' : name[0]) {
      case 'i':
        if (is("index")) return Value(index_ + 1);
        if (is("index0")) return Value(index_);
        break;
      case 'f':
        if (is("first")) return Value(index_ == 0);
        break;
      case 'l':
        if (is("last")) return Value(index_ + 1 == n);
        if (is("length")) return Value(n);
        break;
      case 'r':
        if (is("revindex")) return Value(n - index_);
        if (is("revindex0")) return Value(n - index_ - 1);
        break;
      case 'd':
        if (is("depth")) return Value(1);
        if (is("depth0")) return Value(0);
        break;
      case 'p':
        if (is("previtem")) return index_ > 0 ? items[index_ - 1] : Value();
        break;
      case 'n':
        if (is("nextitem")) return index_ + 1 < n ? items[index_ + 1] : Value();
        break;
      default: break;
    }
    return std::nullopt;
  }
  std::optional<Value> get_item(const Value& key) const override {
    if (const std::string* s = key.string()) return get_attr(*s);
    return std::nullopt;
  }
  Expected<Value> call_method(State&, std::string_view name, const Args& args) const override {
    if (name == "cycle") {
      if (args.positional.empty()) return Value();
      return args.positional[index_ % args.positional.size()];
    }
    if (name == "changed") {
      Value now(args.positional);
      bool changed = !last_changed_ || !(*last_changed_ == now);
      last_changed_ = std::move(now);
      return Value(changed);
    }
    return fail(ErrorKind::UnknownMethod, "loop has no method named " + std::string(name));
  }
  Expected<void> render(std::string& out) const override {
    out += "<loop " + std::to_string(index_) + "/" + std::to_string(items_->size()) + ">";
    return {};
  }
  void advance(std::size_t index) { index_ = index; }

 private:
  Value list_;
  const ValueList* items_ = nullptr;  // the list of `list_`
  std::size_t index_ = 0;
  mutable std::optional<Value> last_changed_;
};

class Interpreter final : public State {
 public:
  explicit Interpreter(std::shared_ptr<const detail::Compiled> code)
      : own_code_(std::move(code)), step_limit_(own_code_->env->step_limit()), stop_(own_code_->env->stop_flag()) {}

  const Environment& env() const override { return *code()->env; }
  const std::string& template_name() const override { return code()->name; }

  Expected<Value> call(const Value& callee, const Args& args) override {
    switch (callee.kind()) {
      case Value::Kind::Object: return callee.object()->call(*this, args);
      case Value::Kind::Undefined: return tl::unexpected(callee.undefined_error());
      case Value::Kind::Invalid: return tl::unexpected(*callee.error());
      default:
        return fail(ErrorKind::InvalidOperation,
                    "value of type " + std::string(callee.type_name()) + " is not callable");
    }
  }

  // Counts one step; false when the render must end: past its step limit,
  // or asked to stop by whoever set the environment's stop flag.
  bool step() { return ++t_steps <= step_limit_ && !(stop_ && stop_->load(std::memory_order_relaxed)); }
  Error step_failure() const { return t_steps > step_limit_ ? out_of_steps() : stopped(); }

  // Runs the whole template into `out` with `context` as its variables.
  Expected<void> run(std::string& out, const ValueMap& context) {
    if (t_depth == 0) t_steps = 0;
    DepthGuard guard;
    if (guard.exceeded()) return too_deep();
    top_ = std::make_shared<Frame>();
    for (const auto& [k, v] : context)
      if (const std::string* s = k.string()) top_->set(*s, v);
    frame_ = top_.get();
    out_ = &out;
    return exec(*code()->body);
  }

  // The top level's names, macros holding their scope strongly.
  ValueMap top_level() const {
    ValueMap m;
    m.reserve(top_->vars.size());
    for (const auto& [k, v] : top_->vars) {
      const auto* macro = object_as<MacroObject>(v.object());
      m.append(Value(k), macro ? macro->exported() : v);  // a scope's names are unique
    }
    return m;
  }

  /// Runs a macro; its output is the result, or goes straight to `sink` when given.
  Expected<Value> call_macro(const MacroObject& macro, const Args& args, std::string* sink = nullptr);

 private:
  // Adds where the failure happened, unless an inner place is already known.
  [[gnu::cold, gnu::noinline]] tl::unexpected<Error> at(Error e, std::uint32_t line) const {
    e.set_place_if_unset(code()->name, line);
    return tl::unexpected(std::move(e));
  }

  const Value* lookup(std::string_view name) const {
    if (const Value* v = frame_->find(name)) return v;
    return env().global(name);
  }

  // The value of a lookup `e` that found nothing (`found` null) or an
  // undefined value: one that names what was looked up, unless it already
  // names where it came from (`{% set y = run.nope %}{{ y }}` names run.nope).
  [[gnu::cold, gnu::noinline]] static Value named(const Value* found, const Expr& e) {
    if (found && found->undefined_what()) return *found;
    if (std::string path = path_text(e); !path.empty()) return Value::undefined_named("`" + path + "`");
    if (e.kind == Expr::Kind::GetAttr) return Value::undefined_named("attribute `" + e.name + "`");
    return Value();
  }

  // A lookup as written: `a`, `a.b`, `a.b["k"]`, `a[0]`; empty for anything
  // else (a call, a computed key).
  static std::string path_text(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Name: return e.name;
      case Expr::Kind::GetAttr: {
        std::string base = path_text(*e.a);
        return base.empty() ? base : base + "." + e.name;
      }
      case Expr::Kind::GetItem: {
        if (e.b->kind != Expr::Kind::Const) return {};
        std::string base = path_text(*e.a);
        return base.empty() ? base : base + "[" + e.b->value.to_repr() + "]";
      }
      default: return {};
    }
  }

  // ---- statements ----

  Expected<void> exec(const Body& body) {
    DepthGuard guard;
    if (guard.exceeded()) return too_deep();
    for (const Stmt& s : body) {
      // Text is most of a template's statements: write it without a call.
      if (s.kind == Stmt::Kind::Text && t_steps < step_limit_) {
        ++t_steps;
        out_->append(s.text);
      } else if (auto ok = exec_stmt(s); !ok) {
        return ok;
      }
      // The output, or the text a block captures, stays bounded however
      // often a loop writes.
      if (out_->size() > kMaxStringBytes) [[unlikely]]
        return at(output_too_long(), s.line);
    }
    return {};
  }

  Expected<void> exec_stmt(const Stmt& s) {
    if (!step()) return at(step_failure(), s.line);
    switch (s.kind) {
      case Stmt::Kind::Text: out_->append(s.text); return {};
      case Stmt::Kind::Emit: return emit(s);
      case Stmt::Kind::If: {
        auto cond = eval_truth(*s.expr);
        if (!cond) return tl::unexpected(cond.error());
        return exec(*cond ? s.body : s.else_body);
      }
      case Stmt::Kind::For: return exec_for(s);
      default: return exec_other(s);
    }
  }

  // The statements that run less often than text, output, `if` and `for`;
  // kept apart so that the hot dispatch stays small.
  [[gnu::noinline]] Expected<void> exec_other(const Stmt& s) {
    switch (s.kind) {
      case Stmt::Kind::Text:
      case Stmt::Kind::Emit:
      case Stmt::Kind::If:
      case Stmt::Kind::For: return exec_stmt(s);
      case Stmt::Kind::Set: {
        auto v = eval(*s.expr);
        if (!v) return tl::unexpected(v.error());
        return assign(s.target, std::move(*v), s.line);
      }
      case Stmt::Kind::SetBlock: {
        auto text = capture(s.body);
        if (!text) return tl::unexpected(text.error());
        Value v(std::move(*text));
        if (s.expr) {
          auto filtered = eval_filter(*s.expr, &v);
          if (!filtered) return tl::unexpected(filtered.error());
          v = std::move(*filtered);
        }
        return assign(s.target, std::move(v), s.line);
      }
      case Stmt::Kind::Macro:
        frame_->set(s.macro->name, Value(std::make_shared<MacroObject>(*code_, s.macro, closure())));
        return {};
      case Stmt::Kind::CallBlock: {
        auto v = eval_call(*s.expr, Value(std::make_shared<MacroObject>(*code_, s.macro, closure())));
        if (!v) return tl::unexpected(v.error());
        if (auto ok = v->display(*out_); !ok) return at(ok.error(), s.line);
        return {};
      }
      case Stmt::Kind::Import: {
        auto module = import(s);
        if (!module) return tl::unexpected(module.error());
        frame_->set(s.name, Value(std::make_shared<ModuleObject>(std::move(*module))));
        return {};
      }
      case Stmt::Kind::FromImport: {
        auto module = import(s);
        if (!module) return tl::unexpected(module.error());
        for (const auto& [name, alias] : s.names) {
          const Value* v = module->exports.find(std::string_view(name));
          frame_->set(alias, v ? *v : Value());
        }
        return {};
      }
      case Stmt::Kind::FilterBlock: {
        auto text = capture(s.body);
        if (!text) return tl::unexpected(text.error());
        Value body(std::move(*text));
        auto v = eval_filter(*s.expr, &body);
        if (!v) return tl::unexpected(v.error());
        if (auto ok = v->display(*out_); !ok) return at(ok.error(), s.line);
        return {};
      }
      case Stmt::Kind::With: {
        LocalFrame local(*this, frame_);
        Frame& scope = local.frame;
        Frame* outer = frame_;
        frame_ = &scope;
        Expected<void> result;
        for (const auto& [target, expr] : s.assignments) {
          auto v = eval(*expr);
          if (!v) {
            result = tl::unexpected(v.error());
            break;
          }
          if (result = assign(target, std::move(*v), s.line); !result) break;
        }
        if (result) result = exec(s.body);
        frame_ = outer;
        return result;
      }
    }
    return {};
  }

  [[gnu::noinline]] Expected<void> emit(const Stmt& s) {
    const Expr& e = *s.expr;
    if (e.kind == Expr::Kind::Cond || e.kind == Expr::Kind::Call) return emit_special(e);
    return emit_value(e);
  }

  Expected<void> emit_value(const Expr& e) {
    Value scratch;
    auto v = eval_ref(e, scratch);
    if (!v) return tl::unexpected(v.error());
    if (const std::string* text = (*v)->string()) {
      out_->append(*text);
      return {};
    }
    if (auto ok = (*v)->display(*out_); !ok) return at(ok.error(), e.line);
    return {};
  }

  // Output that is printed differently from its value.
  [[gnu::noinline]] Expected<void> emit_special(const Expr& e) {
    // `{{ a if c }}` with c false prints nothing, though the value is undefined.
    if (e.kind == Expr::Kind::Cond && !e.c) {
      auto v = eval(e);
      if (!v) return tl::unexpected(v.error());
      if (v->is_undefined()) return {};
      if (auto ok = v->display(*out_); !ok) return at(ok.error(), e.line);
      return {};
    }
    // `{{ macro(...) }}` writes the macro's output in place rather than
    // building a string to print.
    if (e.kind == Expr::Kind::Call && e.a->kind == Expr::Kind::Name) {
      const Value* f = lookup(e.a->name);
      if (const auto* macro = f ? object_as<MacroObject>(f->object()) : nullptr) {
        auto keep = f->shared_object();
        PooledArgs args(*this);
        if (auto ok = eval_args(e, nullptr, *args); !ok) return tl::unexpected(ok.error());
        DepthGuard guard;
        if (guard.exceeded()) return at(too_deep().value(), e.line);
        auto r = call_macro(*macro, *args, out_);
        if (!r) return at(std::move(r.error()), e.line);
        return {};
      }
    }
    return emit_value(e);
  }

  Expected<std::string> capture(const Body& body) {
    std::string text;
    std::string* outer = out_;
    out_ = &text;
    auto ok = exec(body);
    out_ = outer;
    if (!ok) return tl::unexpected(ok.error());
    return text;
  }

  Closure closure() {
    if (frame_ == top_.get()) return Closure{nullptr, top_};
    // Inside a nested scope: the macro keeps the variables visible now.
    auto snapshot = std::make_shared<Frame>();
    for (const Frame* f = frame_; f; f = f->parent)
      for (const auto& [k, v] : f->vars)
        if (!snapshot->find(k)) snapshot->vars.emplace_back(k, v);
    return Closure{std::move(snapshot), {}};
  }

  Expected<Module> import(const Stmt& s) {
    auto name = eval(*s.expr);
    if (!name) return tl::unexpected(name.error());
    const std::string* text = name->string();
    if (!text) return at(Error(ErrorKind::InvalidOperation, "template name must be a string"), s.line);
    auto t = env().get_template(*text);
    if (!t)
      return at(Error(ErrorKind::TemplateNotFound, "tried to include non-existing template \"" + *text + "\""), s.line);
    auto module = evaluate(t->code());
    if (!module) return at(module.error(), s.line);
    return module;
  }

  template <class V>
  Expected<void> assign(const Target& t, V&& v, std::uint32_t line) {
    switch (t.kind) {
      case Target::Kind::Name: frame_->set(t.name, std::forward<V>(v)); return {};
      case Target::Kind::Attr: {
        const Value* ns = lookup(t.name);
        auto* target = object_as<builtins::Namespace>(ns ? ns->object() : nullptr);
        if (!target) return at(Error(ErrorKind::InvalidOperation, "can only assign to namespaces"), line);
        target->set(t.attr, Value(std::forward<V>(v)));
        return {};
      }
      case Target::Kind::Tuple: {
        // A list is unpacked in place; its value holds it while we assign.
        ValueList owned;
        const ValueList* items = v.list();
        if (!items) {
          auto all = unpack_items(v);
          if (!all) return at(all.error(), line);
          owned = std::move(*all);
          items = &owned;
        }
        if (items->size() != t.items.size())
          return at(Error(ErrorKind::CannotUnpack, "sequence of wrong length (expected " + std::to_string(t.items.size()) +
                                                       ", got " + std::to_string(items->size()) + ")"),
                    line);
        for (std::size_t i = 0; i < t.items.size(); ++i)
          if (auto ok = assign(t.items[i], (*items)[i], line); !ok) return ok;
        return {};
      }
    }
    return {};
  }

  Expected<ValueList> unpack_items(const Value& v) {
    if (auto* o = v.object()) {
      if (auto items = o->iterate(); items && o->shape() == Object::Shape::Seq) return std::move(*items);
    }
    if (v.is_undefined()) return tl::unexpected(v.undefined_error());
    return tl::unexpected(Error(ErrorKind::CannotUnpack, "value is not a sequence"));
  }

  Expected<ValueList> iterate(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Undefined: return tl::unexpected(v.undefined_error());
      case Value::Kind::Invalid: return tl::unexpected(*v.error());
      case Value::Kind::None: return ValueList{};
      case Value::Kind::List: return *v.list();
      case Value::Kind::Map: {
        ValueList keys;
        keys.reserve(v.map()->size());
        for (const auto& [k, _] : *v.map()) keys.push_back(k);
        return keys;
      }
      case Value::Kind::String: {
        if (*v.length() > kMaxListItems) return tl::unexpected(list_too_long());
        ValueList chars;
        const std::string& s = *v.string();
        for (std::size_t i = 0; i < s.size();) {
          std::size_t n = 1;
          while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
          chars.emplace_back(s.substr(i, n));
          i += n;
        }
        return chars;
      }
      case Value::Kind::Object:
        if (auto items = v.object()->iterate()) return std::move(*items);
        return tl::unexpected(Error(ErrorKind::InvalidOperation, "object is not iterable"));
      default:
        return tl::unexpected(
            Error(ErrorKind::InvalidOperation, std::string(v.type_name()) + " is not iterable"));
    }
  }

  [[gnu::noinline]] Expected<void> exec_for(const Stmt& s) {
    Value scratch;
    auto seq = eval_ref(*s.expr, scratch);
    if (!seq) return tl::unexpected(seq.error());
    // A list is looped over as it is (shared, not copied); anything else is
    // first turned into one.
    Value list;
    if ((*seq)->list()) {
      list = *seq == &scratch ? std::move(scratch) : **seq;
    } else {
      auto all = iterate(**seq);
      if (!all) return at(all.error(), s.expr->line);
      list = Value(std::move(*all));
    }
    LocalFrame local(*this, frame_);
    Frame& scope = local.frame;
    Frame* outer = frame_;
    frame_ = &scope;
    auto result = run_loop(s, std::move(list), scope);
    frame_ = outer;
    return result;
  }

  Expected<void> run_loop(const Stmt& s, Value list, Frame& scope) {
    if (s.cond) {
      ValueList kept;
      for (const auto& item : *list.list()) {
        scope.vars.clear();
        if (auto ok = assign(s.target, item, s.line); !ok) return ok;
        auto keep = eval_truth(*s.cond);
        if (!keep) return tl::unexpected(keep.error());
        if (*keep) kept.push_back(item);
      }
      list = Value(std::move(kept));
    }
    const ValueList& items = *list.list();
    if (items.empty()) {
      scope.vars.clear();
      return exec(s.else_body);
    }
    std::shared_ptr<LoopObject> loop;
    if (spare_loop_ && spare_loop_.use_count() == 1) {
      loop = std::move(spare_loop_);
      loop->start(std::move(list));
    } else {
      loop = std::make_shared<LoopObject>(std::move(list));
    }
    auto result = run_iterations(s, items, scope, loop);
    // Once the loop's variables are gone, a loop object nobody kept (in a
    // namespace, a macro's scope) serves the next loop.
    scope.vars.clear();
    if (loop.use_count() == 1) spare_loop_ = std::move(loop);
    return result;
  }

  Expected<void> run_iterations(const Stmt& s, const ValueList& items, Frame& scope,
                                const std::shared_ptr<LoopObject>& loop) {
    Value loop_value(std::static_pointer_cast<Object>(loop));
    // The first iteration creates the loop's variables; later ones drop
    // what the body set and overwrite them in place.
    std::size_t base = 0;
    // A plain name target keeps its place among the loop's variables (the
    // body only adds after them): later iterations write it there directly.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t target_at = kNone;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Every iteration is a step, also of a loop whose body does nothing.
      if (!step()) return at(step_failure(), s.line);
      loop->advance(i);
      if (i == 0) {
        scope.vars.clear();
        scope.vars.emplace_back("loop", loop_value);
        if (auto ok = assign(s.target, items[i], s.line); !ok) return ok;
        base = scope.vars.size();
        if (s.target.kind == Target::Kind::Name)
          for (std::size_t k = 0; k < base; ++k)
            if (scope.vars[k].first == s.target.name) target_at = k;
      } else {
        scope.vars.resize(base);
        if (target_at != kNone) scope.vars[target_at].second = items[i];
        else if (auto ok = assign(s.target, items[i], s.line); !ok) return ok;
      }
      if (auto ok = exec(s.body); !ok) return ok;
    }
    return {};
  }

  // ---- expressions ----

  Expected<bool> eval_truth(const Expr& e) {
    if (e.kind == Expr::Kind::Not) {
      // `not x` (as in `if not loop.last`): the checks of evaluating it,
      // without making a value in between.
      DepthGuard guard;
      if (guard.exceeded()) return at(too_deep().value(), e.line);
      if (!step()) return at(step_failure(), e.line);
      Value scratch;
      auto r = eval_ref(*e.a, scratch);
      if (!r) return at(std::move(r.error()), e.line);
      if (const Error* err = (*r)->error()) return at(*err, e.line);
      return !(*r)->is_true();
    }
    if (e.kind == Expr::Kind::Binary && (e.op == ast::BinOp::Eq || e.op == ast::BinOp::Ne)) {
      // `a == b` (as in `if r == 'north'`): compared in place, with the
      // checks of evaluating it.
      DepthGuard guard;
      if (guard.exceeded()) return at(too_deep().value(), e.line);
      if (!step()) return at(step_failure(), e.line);
      Value s1, s2;
      auto a = eval_ref(*e.a, s1);
      if (!a) return at(std::move(a.error()), e.line);
      auto b = eval_ref(*e.b, s2);
      if (!b) return at(std::move(b.error()), e.line);
      return (**a == **b) == (e.op == ast::BinOp::Eq);
    }
    Value scratch;
    auto r = eval_ref(e, scratch);
    if (!r) return tl::unexpected(r.error());
    const Value* v = *r;
    if (v->is_undefined()) return at(v->undefined_error(), e.line);
    if (const Error* err = v->error()) return at(*err, e.line);
    return v->is_true();
  }

  // Evaluates `e` without copying what it names: the result points at a
  // variable, a constant, an item of a variable's map, or else at `scratch`,
  // which receives the computed value. Expressions can't assign variables,
  // so the pointer stays valid while the caller evaluates other operands.
  Expected<const Value*> eval_ref(const Expr& e, Value& scratch) {
    switch (e.kind) {
      case Expr::Kind::Const: return &e.value;
      case Expr::Kind::Name: {
        const Value* v = lookup(e.name);
        if (v && !v->is_undefined()) return v;
        scratch = named(v, e);
        return &scratch;
      }
      case Expr::Kind::GetAttr: {
        Value inner;
        auto obj = eval_ref(*e.a, inner);
        if (!obj) return at(std::move(obj.error()), e.line);
        if (const ValueMap* m = (*obj)->map(); m && *obj != &inner) {
          const Value* v = m->find(std::string_view(e.name));
          if (v && !v->is_undefined()) return v;
          scratch = named(v, e);
          return &scratch;
        }
        auto v = get_attr(**obj, e.name);
        if (!v) return at(std::move(v.error()), e.line);
        scratch = v->is_undefined() ? named(&*v, e) : std::move(*v);
        return &scratch;
      }
      case Expr::Kind::Filter: {
        // As eval() would, one call level shallower.
        DepthGuard guard;
        if (guard.exceeded()) return at(too_deep().value(), e.line);
        if (!step()) return at(step_failure(), e.line);
        auto v = eval_filter(e, nullptr);
        if (!v) return at(std::move(v.error()), e.line);
        scratch = std::move(*v);
        return &scratch;
      }
      default: {
        auto v = eval(e);
        if (!v) return tl::unexpected(std::move(v.error()));
        scratch = std::move(*v);
        return &scratch;
      }
    }
  }

  [[gnu::always_inline]] Expected<Value> eval(const Expr& e) {
    // Constants and names (most arguments) get the same depth and step
    // checks inline, without the call.
    if (e.kind == Expr::Kind::Const || e.kind == Expr::Kind::Name) {
      if (t_depth >= kMaxRenderDepth) return at(too_deep().value(), e.line);
      if (!step()) return at(step_failure(), e.line);
      if (e.kind == Expr::Kind::Const) return e.value;
      const Value* v = lookup(e.name);
      if (v && !v->is_undefined()) [[likely]]
        return *v;
      return named(v, e);
    }
    return eval_node(e);
  }

  [[gnu::noinline]] Expected<Value> eval_node(const Expr& e) {
    DepthGuard guard;
    if (guard.exceeded()) return at(too_deep().value(), e.line);
    if (!step()) return at(step_failure(), e.line);
    auto v = eval_inner(e);
    if (!v) return at(std::move(v.error()), e.line);
    return v;
  }

  [[gnu::always_inline]] Expected<Value> eval_inner(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Const: return e.value;
      case Expr::Kind::Name: {
        const Value* v = lookup(e.name);
        if (v && !v->is_undefined()) return *v;
        return named(v, e);
      }
      case Expr::Kind::List: {
        ValueList items;
        items.reserve(e.items.size());
        for (const auto& item : e.items) {
          auto v = eval(*item);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return Value(std::move(items));
      }
      case Expr::Kind::Map: {
        ValueMap map;
        for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
          auto k = eval(*e.items[i]);
          if (!k) return k;
          auto v = eval(*e.items[i + 1]);
          if (!v) return v;
          map.set(std::move(*k), std::move(*v));
        }
        return Value(std::move(map));
      }
      case Expr::Kind::GetAttr: {
        Value scratch;
        auto obj = eval_ref(*e.a, scratch);
        if (!obj) return tl::unexpected(std::move(obj.error()));
        auto v = get_attr(**obj, e.name);
        if (v && v->is_undefined()) return named(&*v, e);
        return v;
      }
      case Expr::Kind::GetItem: {
        Value s1, s2;
        auto obj = eval_ref(*e.a, s1);
        if (!obj) return tl::unexpected(std::move(obj.error()));
        auto key = eval_ref(*e.b, s2);
        if (!key) return tl::unexpected(std::move(key.error()));
        auto v = get_item(**obj, **key);
        if (v && v->is_undefined()) return named(&*v, e);
        return v;
      }
      case Expr::Kind::Slice: return eval_slice(e);
      case Expr::Kind::Call: {
        auto r = eval_call(e, Value());
        if (r && r->string() && r->string()->size() > kMaxStringBytes) [[unlikely]]
          return tl::unexpected(string_too_long());
        return r;
      }
      case Expr::Kind::Filter: return eval_filter(e, nullptr);
      case Expr::Kind::Test: {
        auto r = eval_test(e);
        if (!r) return tl::unexpected(r.error());
        return Value(*r != e.negated);
      }
      case Expr::Kind::Neg:
      case Expr::Kind::Pos: {
        auto v = eval(*e.a);
        if (!v) return v;
        if (e.kind == Expr::Kind::Pos) {
          if (!v->is_number()) return fail(ErrorKind::InvalidOperation);
          return v;
        }
        return ops::negate(*v);
      }
      case Expr::Kind::Not: {
        Value scratch;
        auto v = eval_ref(*e.a, scratch);
        if (!v) return tl::unexpected(std::move(v.error()));
        if (const Error* err = (*v)->error()) return tl::unexpected(*err);
        return Value(!(*v)->is_true());
      }
      case Expr::Kind::And:
      case Expr::Kind::Or: {
        auto left = eval(*e.a);
        if (!left) return left;
        if (left->is_undefined()) return tl::unexpected(left->undefined_error());
        if (const Error* err = left->error()) return tl::unexpected(*err);
        if (left->is_true() == (e.kind == Expr::Kind::Or)) return left;
        return eval(*e.b);
      }
      case Expr::Kind::Binary: {
        Value s1, s2;
        auto a = eval_ref(*e.a, s1);
        if (!a) return tl::unexpected(std::move(a.error()));
        auto b = eval_ref(*e.b, s2);
        if (!b) return tl::unexpected(std::move(b.error()));
        return ops::binary(e.op, **a, **b);
      }
      case Expr::Kind::Cond: {
        auto cond = eval_truth(*e.a);
        if (!cond) return tl::unexpected(cond.error());
        if (*cond) return eval(*e.b);
        if (e.c) return eval(*e.c);
        return Value();
      }
    }
    return Value();
  }

  Expected<Value> get_attr(const Value& obj, std::string_view name) {
    switch (obj.kind()) {
      case Value::Kind::Undefined: return tl::unexpected(obj.undefined_error());
      case Value::Kind::Invalid: return tl::unexpected(*obj.error());
      case Value::Kind::Map: {
        const Value* v = obj.map()->find(name);
        return v ? *v : Value();
      }
      case Value::Kind::Object: {
        auto v = obj.object()->get_attr(name);
        return v ? std::move(*v) : Value();
      }
      default: return Value();
    }
  }

  Expected<Value> get_item(const Value& obj, const Value& key) {
    switch (obj.kind()) {
      case Value::Kind::Undefined: return tl::unexpected(obj.undefined_error());
      case Value::Kind::Invalid: return tl::unexpected(*obj.error());
      case Value::Kind::Map: {
        const Value* v = obj.map()->find(key);
        return v ? *v : Value();
      }
      case Value::Kind::List: {
        auto i = key.to_i128();
        const auto& items = *obj.list();
        if (!i || key.kind() == Value::Kind::Float) return Value();
        __int128 n = static_cast<__int128>(items.size());
        __int128 at = *i < 0 ? *i + n : *i;
        if (at < 0 || at >= n) return Value();
        return items[static_cast<std::size_t>(at)];
      }
      case Value::Kind::String: {
        auto i = key.to_i128();
        if (!i) return Value();
        // The character at a code-point index, found without listing them all.
        const std::string& s = *obj.string();
        __int128 n = static_cast<__int128>(*obj.length());
        __int128 at = *i < 0 ? *i + n : *i;
        if (at < 0 || at >= n) return Value();
        std::size_t b = 0;
        for (__int128 k = 0; k < at; ++k)
          for (++b; b < s.size() && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80;) ++b;
        std::size_t e = b + 1;
        while (e < s.size() && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ++e;
        return Value(s.substr(b, e - b));
      }
      case Value::Kind::Object: {
        auto v = obj.object()->get_item(key);
        return v ? std::move(*v) : Value();
      }
      default: return Value();
    }
  }

  Expected<Value> eval_slice(const Expr& e) {
    auto obj = eval(*e.a);
    if (!obj) return obj;
    std::optional<__int128> parts[3];
    const ast::ExprPtr* exprs[3] = {&e.b, &e.c, &e.d};
    for (int i = 0; i < 3; ++i) {
      if (!*exprs[i]) continue;
      auto v = eval(**exprs[i]);
      if (!v) return v;
      if (v->is_none()) continue;
      auto n = v->to_i128();
      if (!n) return fail(ErrorKind::InvalidOperation, "slice indices must be integers");
      parts[i] = *n;
    }
    __int128 step = parts[2].value_or(1);
    if (step == 0) return fail(ErrorKind::InvalidOperation, "cannot slice by step size of 0");
    bool is_string = obj->string() != nullptr;
    if (!is_string && !obj->list() && !obj->object()) {
      if (obj->is_undefined()) return tl::unexpected(obj->undefined_error());
      if (obj->is_none()) return Value();
      return fail(ErrorKind::InvalidOperation, "value of type " + std::string(obj->type_name()) + " cannot be sliced");
    }
    // A list is sliced in place; strings and objects are listed first.
    ValueList listed;
    const ValueList* items = obj->list();
    if (!items) {
      auto all = iterate(*obj);
      if (!all) return tl::unexpected(all.error());
      listed = std::move(*all);
      items = &listed;
    }
    __int128 n = static_cast<__int128>(items->size());
    auto clamp = [&](std::optional<__int128> idx, __int128 fallback, __int128 lo, __int128 hi) {
      if (!idx) return fallback;
      __int128 i = *idx < 0 ? *idx + n : *idx;
      return i < lo ? lo : i > hi ? hi : i;
    };
    ValueList out;
    if (step > 0) {
      __int128 begin = clamp(parts[0], 0, 0, n), stop = clamp(parts[1], n, 0, n);
      if (stop > begin) out.reserve(static_cast<std::size_t>((stop - begin + step - 1) / step));
      for (__int128 i = begin, end = stop; i < end; i += step)
        out.push_back((*items)[static_cast<std::size_t>(i)]);
    } else {
      for (__int128 i = clamp(parts[0], n - 1, -1, n - 1), end = clamp(parts[1], -1, -1, n - 1); i > end; i += step)
        out.push_back((*items)[static_cast<std::size_t>(i)]);
    }
    if (!is_string) return Value(std::move(out));
    std::string text;
    for (const auto& c : out) text += *c.string();
    return Value(std::move(text));
  }

  // Fills `args` (empty, from the pool) with the call's arguments, `first` leading.
  Expected<void> eval_args(const Expr& e, Value* first, Args& args) {
    if (const std::size_t n = e.items.size() + (first ? 1 : 0); args.positional.capacity() < n) args.positional.reserve(n);
    if (first) args.positional.push_back(std::move(*first));
    for (const auto& item : e.items) {
      auto v = eval(*item);
      if (!v) return tl::unexpected(v.error());
      args.positional.push_back(std::move(*v));
    }
    for (const auto& [name, expr] : e.kwargs) {
      auto v = eval(*expr);
      if (!v) return tl::unexpected(v.error());
      args.keyword.emplace_back(name, std::move(*v));
    }
    return {};
  }

  // A scope on the C++ stack. Its variable list comes from those of scopes
  // that ended before, so that entering a loop or a macro call costs no
  // allocation once the render is warm.
  class LocalFrame {
   public:
    [[gnu::always_inline]] LocalFrame(Interpreter& in, const Frame* parent) : in_(in) {
      if (!in_.spare_vars_.empty()) {
        frame.vars.swap(in_.spare_vars_.back());
        in_.spare_vars_.pop_back();
      }
      frame.parent = parent;
    }
    [[gnu::always_inline]] ~LocalFrame() {
      frame.vars.clear();
      in_.spare_vars_.emplace_back().swap(frame.vars);
    }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    Frame frame;

   private:
    Interpreter& in_;
  };

  // Argument lists are reused across the calls of one render, so that a
  // call costs no allocation once the pool is warm. Calls nest (an argument
  // may call in turn) and end in reverse order, so the lists form a stack.
  class PooledArgs {
   public:
    [[gnu::always_inline]] explicit PooledArgs(Interpreter& in) : in_(in) {
      if (in_.args_used_ == in_.args_pool_.size()) [[unlikely]]
        in_.grow_args_pool();
      args_ = in_.args_pool_[in_.args_used_++].get();
    }
    [[gnu::always_inline]] ~PooledArgs() {
      args_->positional.clear();
      if (!args_->keyword.empty()) args_->keyword.clear();
      --in_.args_used_;
    }
    Args& operator*() { return *args_; }
    Args* operator->() { return args_; }

   private:
    Interpreter& in_;
    Args* args_;
  };

  [[gnu::noinline]] void grow_args_pool() { args_pool_.push_back(std::make_unique<Args>()); }

  // A call; `caller` is the body of a call block, passed as keyword `caller`.
  Expected<Value> eval_call(const Expr& e, Value caller) {
    const Expr& callee = *e.a;
    PooledArgs args(*this);
    if (auto ok = eval_args(e, nullptr, *args); !ok) return tl::unexpected(ok.error());
    if (!caller.is_undefined()) args->keyword.emplace_back("caller", std::move(caller));
    DepthGuard guard;
    if (guard.exceeded()) return too_deep();
    if (callee.kind == Expr::Kind::Name) {
      const Value* f = lookup(callee.name);
      if (!f || f->is_undefined()) return fail(ErrorKind::UnknownFunction, callee.name + " is unknown");
      return call(*f, *args);
    }
    if (callee.kind == Expr::Kind::GetAttr) {
      auto obj = eval(*callee.a);
      if (!obj) return obj;
      return call_method(*obj, callee.name, *args);
    }
    auto f = eval(callee);
    if (!f) return f;
    return call(*f, *args);
  }

  Expected<Value> call_method(const Value& obj, const std::string& name, const Args& args) {
    switch (obj.kind()) {
      case Value::Kind::Undefined: return tl::unexpected(obj.undefined_error());
      case Value::Kind::Invalid: return tl::unexpected(*obj.error());
      case Value::Kind::Object: return obj.object()->call_method(*this, name, args);
      case Value::Kind::Map:
        if (const Value* f = obj.map()->find(std::string_view(name)); f && f->object()) return call(*f, args);
        break;
      default: break;
    }
    return fail(ErrorKind::UnknownMethod, std::string(obj.type_name()) + " has no method named " + name);
  }

  // A filter chain node; `input` replaces the innermost operand when the
  // chain is the filter of a block (whose operand is null).
  Expected<Value> eval_filter(const Expr& e, const Value* input) {
    Value operand;
    if (e.a) {
      auto v = e.a->kind == Expr::Kind::Filter && !e.a->a ? eval_filter(*e.a, input) : eval(*e.a);
      if (!v) return v;
      operand = std::move(*v);
    } else if (input) {
      operand = *input;
    }
    // A node remembers its filter, unless its body runs in other environments too.
    const bool cache = !code()->shared_body;
    auto f = cache ? static_cast<const Function*>(e.resolved.load(std::memory_order_relaxed)) : nullptr;
    if (!f) {
      f = env().filter(e.name);
      if (!f) return at(Error(ErrorKind::UnknownFilter, "filter " + e.name + " is unknown"), e.line);
      if (cache) e.resolved.store(f, std::memory_order_relaxed);
    }
    PooledArgs args(*this);
    if (e.items.empty() && e.kwargs.empty()) args->positional.push_back(std::move(operand));
    else if (auto ok = eval_args(e, &operand, *args); !ok) return tl::unexpected(ok.error());  // moves the operand
    auto r = (*f)(*this, *args);
    if (!r) return at(r.error(), e.line);
    if (const std::string* text = r->string(); text && text->size() > kMaxStringBytes) [[unlikely]]
      return at(string_too_long(), e.line);
    return r;
  }

  Expected<bool> eval_test(const Expr& e) {
    auto v = eval(*e.a);  // moved into the arguments below
    if (!v) return tl::unexpected(v.error());
    const bool cache = !code()->shared_body;
    auto f = cache ? static_cast<const Function*>(e.resolved.load(std::memory_order_relaxed)) : nullptr;
    if (!f) {
      f = env().test(e.name);
      if (!f) return fail(ErrorKind::UnknownTest, "test " + e.name + " is unknown");
      if (cache) e.resolved.store(f, std::memory_order_relaxed);
    }
    PooledArgs args(*this);
    if (auto ok = eval_args(e, &*v, *args); !ok) return tl::unexpected(ok.error());
    auto r = (*f)(*this, *args);
    if (!r) return tl::unexpected(r.error());
    return r->is_true();
  }

  const detail::Compiled* code() const { return code_->get(); }

  std::shared_ptr<const detail::Compiled> own_code_;
  // The step limit of the environment whose code runs (looked up once per
  // template switch rather than on every step).
  std::uint64_t step_limit_;
  const std::atomic<bool>* stop_;  // the environment's stop flag, or null
  // The template whose code runs: this one, or a called macro's (whose
  // object outlives the call).
  const std::shared_ptr<const detail::Compiled>* code_ = &own_code_;
  std::shared_ptr<Frame> top_;
  Frame* frame_ = nullptr;
  std::vector<std::unique_ptr<Args>> args_pool_;
  std::vector<decltype(Frame::vars)> spare_vars_;
  std::shared_ptr<LoopObject> spare_loop_;
  std::size_t args_used_ = 0;
  std::string* out_ = nullptr;
};

Expected<Value> Interpreter::call_macro(const MacroObject& macro, const Args& args, std::string* sink) {
  DepthGuard guard;
  if (guard.exceeded()) return too_deep();
  const ast::MacroDecl& decl = *macro.decl_;
  std::shared_ptr<Frame> closure = macro.closure_.get();
  LocalFrame local(*this, closure.get());
  Frame& scope = local.frame;
  if (args.positional.size() > decl.params.size()) return fail(ErrorKind::TooManyArguments);
  // Where each parameter's value comes from; most macros have few parameters.
  const Value* given_inline[8] = {};
  std::vector<const Value*> given_heap;
  const Value** given = given_inline;
  if (decl.params.size() > 8) {
    given_heap.assign(decl.params.size(), nullptr);
    given = given_heap.data();
  }
  for (std::size_t i = 0; i < args.positional.size(); ++i) given[i] = &args.positional[i];
  const Value* caller = nullptr;
  for (const auto& [name, value] : args.keyword) {
    auto it = std::find(decl.params.begin(), decl.params.end(), name);
    if (it != decl.params.end()) {
      auto& slot = given[static_cast<std::size_t>(it - decl.params.begin())];
      if (slot) return fail(ErrorKind::TooManyArguments, "duplicate argument `" + name + "`");
      slot = &value;
    } else if (name == "caller") {
      caller = &value;
    } else {
      return fail(ErrorKind::TooManyArguments, "unknown keyword argument `" + name + "`");
    }
  }

  const auto* saved_code = code_;
  Frame* saved_frame = frame_;
  std::string* saved_out = out_;
  code_ = &macro.code_;
  const std::uint64_t saved_limit = step_limit_;
  const std::atomic<bool>* saved_stop = stop_;
  step_limit_ = env().step_limit();
  stop_ = env().stop_flag();
  frame_ = &scope;
  std::string text;
  out_ = sink ? sink : &text;
  Expected<void> result;
  scope.vars.reserve(decl.params.size() + 1);
  for (std::size_t i = 0; i < decl.params.size() && result; ++i) {
    if (given[i]) {
      scope.vars.emplace_back(decl.params[i], *given[i]);
    } else if (decl.defaults[i]) {
      auto v = eval(*decl.defaults[i]);
      if (!v) result = tl::unexpected(v.error());
      else scope.vars.emplace_back(decl.params[i], std::move(*v));
    } else {
      scope.vars.emplace_back(decl.params[i], Value());
    }
  }
  if (caller) scope.vars.emplace_back("caller", *caller);
  if (result) result = exec(decl.body);
  code_ = saved_code;
  step_limit_ = saved_limit;
  stop_ = saved_stop;
  frame_ = saved_frame;
  out_ = saved_out;
  if (!result) return tl::unexpected(result.error());
  if (sink) return Value();
  return Value(std::move(text));
}

Expected<Value> MacroObject::call(State& state, const Args& args) const {
  return static_cast<Interpreter&>(state).call_macro(*this, args);
}

}  // namespace

Expected<std::string> render(const std::shared_ptr<const detail::Compiled>& code, const ValueMap& context) {
  Interpreter interp(code);
  std::string out;
  out.reserve(code->output_hint.load(std::memory_order_relaxed));
  if (auto ok = interp.run(out, context); !ok) return tl::unexpected(ok.error());
  code->output_hint.store(out.size(), std::memory_order_relaxed);
  return out;
}

Expected<Module> evaluate(const std::shared_ptr<const detail::Compiled>& code) {
  Interpreter interp(code);
  Module module;
  if (auto ok = interp.run(module.output, {}); !ok) return tl::unexpected(ok.error());
  module.exports = interp.top_level();
  return module;
}

Expected<Value> call(const std::shared_ptr<const detail::Compiled>& code, const Value& callee, const Args& args) {
  if (t_depth == 0) t_steps = 0;
  Interpreter interp(code);
  return interp.call(callee, args);
}

Value function_value(std::string name, Function f) {
  return Value(std::make_shared<FunctionObject>(std::move(name), std::move(f)));
}

}  // namespace jinja::render
