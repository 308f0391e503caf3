#pragma once
// The template environment: registered functions, filters, tests, globals
// and named templates, and the compiled `Template` handle. Build an
// environment once, register everything, add the named templates, then
// compile and render any number of times.
//
//   jinja::Environment env;
//   env.set_keep_trailing_newline(true);
//   env.add_function("twice", [](std::int64_t n) { return n * 2; });
//   env.add_global("answer", 42);
//   (void)env.add_template("macros", "{% macro hi(n) %}hi {{ n }}{% endmacro %}");
//   auto t = env.template_from_named_str("q.sql", "{% from 'macros' import hi %}{{ hi(twice(answer)) }}");
//   auto out = t->render();  // "hi 84"
//
// Registration is not thread-safe; once done, the environment may be shared
// by threads that compile and render concurrently.

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jinja/args.h"
#include "jinja/ast.h"
#include "jinja/error.h"
#include "jinja/value.h"

namespace jinja {

class Environment;

namespace detail {
// A parsed template; shared by the handles and by the macros it defines.
struct Compiled {
  std::string name;
  std::shared_ptr<const ast::Body> body;
  const Environment* env;
  // The body is shared with other environments (a `ParsedTemplate`): the
  // filters and tests its nodes name are looked up in `env` each time
  // rather than remembered on the node.
  bool shared_body = false;
  // The size of the last output, to reserve the next one up front.
  mutable std::atomic<std::size_t> output_hint{0};
};
}  // namespace detail

/// A template parsed once, to be added to any number of environments (the
/// macro files of a project, shared by the renderer of every binding).
/// Immutable; may be shared between threads.
class ParsedTemplate {
 public:
  const std::string& name() const { return name_; }

 private:
  friend class Environment;
  std::string name_;
  std::shared_ptr<const ast::Body> body_;
};

/// A compiled template. Cheap to copy; must not outlive its environment.
class Template {
 public:
  const std::string& name() const { return code_->name; }
  /// Renders with `context` as the template's variables.
  Expected<std::string> render(const ValueMap& context = {}) const;
  /// Evaluates the top level with an empty context (output discarded) and
  /// returns what it defines: its macros and top-level `set` names, in order.
  Expected<ValueMap> exports() const;
  /// Calls the macro `name` that the template's top level defines; returns its output.
  Expected<Value> call_macro(std::string_view name, const Args& args) const;

  /// The engine's compiled form.
  const std::shared_ptr<const detail::Compiled>& code() const { return code_; }

 private:
  friend class Environment;
  explicit Template(std::shared_ptr<const detail::Compiled> code) : code_(std::move(code)) {}
  std::shared_ptr<const detail::Compiled> code_;
};

class Environment {
 public:
  /// An environment with the built-in filters, tests and globals (built
  /// once per process and shared by every environment).
  Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  /// When false (the default), one newline at the end of a template is dropped.
  void set_keep_trailing_newline(bool keep) { keep_trailing_newline_ = keep; }
  /// How many statements and expressions one render (with what it renders
  /// in turn) may run before it fails; bounds templates that recurse widely.
  void set_step_limit(std::uint64_t steps) { step_limit_ = steps; }
  std::uint64_t step_limit() const { return step_limit_; }
  /// A flag that, once true, ends a render at its next step with "render
  /// interrupted" (a host that was asked to stop); borrowed, and must
  /// outlive the environment. None by default.
  void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
  const std::atomic<bool>* stop_flag() const { return stop_; }

  /// Registers a function callable as `name(...)`; see args.h for the typed parameters.
  template <class F>
  void add_function(std::string name, F f) {
    add_function_impl(std::move(name), make_function(std::move(f)));
  }
  /// Registers `value|name(...)`: the callable's first parameter is the value.
  template <class F>
  void add_filter(std::string name, F f) {
    pure_filters_.erase(name);
    filters_[std::move(name)] = make_function(std::move(f));
  }
  /// Registers `value is name(...)`: the callable's first parameter is the value; its result's truth counts.
  template <class F>
  void add_test(std::string name, F f) {
    tests_[std::move(name)] = make_function(std::move(f));
  }
  void add_global(std::string name, Value value) { globals_[std::move(name)] = std::move(value); }

  /// Compiles `source` and keeps it as the named template (replacing one of the same name).
  Expected<void> add_template(std::string name, std::string_view source);
  /// Parses `source` with this environment's settings, for `add_template`
  /// in this or other environments with the same settings.
  Expected<ParsedTemplate> parse_template(std::string name, std::string_view source) const;
  /// Keeps a template parsed before as the named template, without parsing it again.
  void add_template(std::string name, const ParsedTemplate& parsed);
  /// A named template; ErrorKind::TemplateNotFound when there is none.
  Expected<Template> get_template(std::string_view name) const;
  /// Compiles a template that is not kept in the environment.
  Expected<Template> template_from_named_str(std::string name, std::string_view source) const;
  Expected<std::string> render_str(std::string_view source, const ValueMap& context = {}) const;

  // Looked up by the renderer; null when not registered.
  const Value* global(std::string_view name) const;
  const Function* filter(std::string_view name) const;
  const Function* test(std::string_view name) const;
  /// Whether `name` is still the engine's own filter without side effects,
  /// which compiling may evaluate ahead of time on constant arguments.
  bool is_pure_filter(std::string_view name) const;

 private:
  struct Prototype {};
  explicit Environment(Prototype);
  void add_function_impl(std::string name, Function f);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using NameMap = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

  bool keep_trailing_newline_ = false;
  std::uint64_t step_limit_ = 100'000'000;
  const std::atomic<bool>* stop_ = nullptr;
  NameMap<Value> globals_;
  NameMap<Function> filters_;
  NameMap<Function> tests_;
  std::set<std::string, std::less<>> pure_filters_;
  std::map<std::string, std::shared_ptr<const detail::Compiled>, std::less<>> templates_;
  // The built-ins, looked up after this environment's own registrations;
  // null in the one environment that holds them.
  const Environment* builtins_ = nullptr;
};

/// Parses `source` without rendering it. The error, if any, carries the line
/// (0 when unknown) and the message.
Expected<void> check_syntax(std::string_view source, std::string_view name);

}  // namespace jinja
