/*
 * Compiles template text into shared, read-only code and looks up the names that code uses. Source
 * goes through the parser, then constant folding, and ends in a `Compiled` record that points back
 * to its environment; `Template` handles pass that record to the renderer. Lookups try the
 * environment's own tables first and then one process-wide set of built-ins. Registration should
 * come before compiling, because folding consults the filters known at that moment.
 */
#include "jinja/environment.h"

#include "jinja/builtins.h"
#include "jinja/fold.h"
#include "jinja/parser.h"
#include "jinja/render.h"

namespace jinja {

Expected<std::string> Template::render(const ValueMap& context) const { return render::render(code_, context); }

Expected<ValueMap> Template::exports() const {
  auto module = render::evaluate(code_);
  if (!module) return tl::unexpected(module.error());
  return std::move(module->exports);
}

// The top level is evaluated afresh on each call, so nothing set by an earlier call carries over.
// A name that is missing and one that is set to undefined give the same error.
Expected<Value> Template::call_macro(std::string_view name, const Args& args) const {
  auto module = render::evaluate(code_);
  if (!module) return tl::unexpected(module.error());
  const Value* macro = module->exports.find(name);
  if (!macro || macro->is_undefined())
    return fail(ErrorKind::UnknownFunction, std::string(name) + " is unknown");
  return render::call(code_, *macro, args);
}

// The names must be marked pure after `register_all`, because `add_filter` erases a name from
// `pure_filters_`. `builtins_` stays null here, which ends the fallback of the lookups.
Environment::Environment(Prototype) {
  builtins::register_all(*this);
  for (const char* name : {"upper", "lower", "title", "capitalize", "replace", "trim", "length", "count", "first",
                           "last", "list", "int", "float", "string", "round", "abs", "join", "sort", "unique",
                           "items", "dictsort", "batch", "indent", "tojson"})
    pure_filters_.insert(name);
}

Environment::Environment() {
  // Registering every built-in costs more than many small renders: do it
  // once. The table is never changed after, so threads may share it.
  static const Environment* const prototype = new Environment(Prototype{});
  builtins_ = prototype;
}

// An environment's own filter hides the built-in one here too. If it registers its own `upper`,
// the name is in `filters_` but not in `pure_filters_`, so the answer is false and the built-in's
// purity is not consulted.
bool Environment::is_pure_filter(std::string_view name) const {
  if (filters_.find(name) != filters_.end()) return pure_filters_.contains(name);
  return builtins_ && builtins_->is_pure_filter(name);
}

// Functions and globals share one table, so the later registration of a name replaces the earlier
// one.
void Environment::add_function_impl(std::string name, Function f) {
  Value v = render::function_value(name, std::move(f));
  globals_[std::move(name)] = std::move(v);
}

// If compiling fails, a template already kept under this name stays in place. Handles to a
// replaced template keep working, as they share ownership of its code.
Expected<void> Environment::add_template(std::string name, std::string_view source) {
  auto t = template_from_named_str(name, source);
  if (!t) return tl::unexpected(t.error());
  templates_[std::move(name)] = t->code_;
  return {};
}

Expected<Template> Environment::get_template(std::string_view name) const {
  auto it = templates_.find(name);
  if (it == templates_.end())
    return fail(ErrorKind::TemplateNotFound, "template \"" + std::string(name) + "\" does not exist");
  return Template(it->second);
}

Expected<Template> Environment::template_from_named_str(std::string name, std::string_view source) const {
  auto body = parser::parse(source, name, {.keep_trailing_newline = keep_trailing_newline_});
  if (!body) return tl::unexpected(body.error());
  // Folding changes the tree in place, so it has to run before the body is moved into a const
  // pointer.
  fold::fold_constants(*body, *this);
  auto code = std::make_shared<detail::Compiled>();
  code->name = std::move(name);
  code->body = std::make_shared<const ast::Body>(std::move(*body));
  code->env = this;
  return Template(std::move(code));
}

// The trailing newline setting is applied here, so the body keeps this environment's choice
// wherever it is added.
Expected<ParsedTemplate> Environment::parse_template(std::string name, std::string_view source) const {
  // Not folded: folding asks which filters are the engine's own, which
  // depends on the environment the body will run in.
  auto body = parser::parse(source, name, {.keep_trailing_newline = keep_trailing_newline_});
  if (!body) return tl::unexpected(body.error());
  ParsedTemplate parsed;
  parsed.name_ = std::move(name);
  parsed.body_ = std::make_shared<const ast::Body>(std::move(*body));
  return parsed;
}

// The key and the template's own name may differ: a body parsed as a.sql and added as m is found
// under m, but its `name()` is a.sql. Only the small record is new; the tree is shared.
void Environment::add_template(std::string name, const ParsedTemplate& parsed) {
  auto code = std::make_shared<detail::Compiled>();
  code->name = parsed.name_;
  code->body = parsed.body_;
  code->env = this;
  code->shared_body = true;
  templates_[std::move(name)] = std::move(code);
}

Expected<std::string> Environment::render_str(std::string_view source, const ValueMap& context) const {
  auto t = template_from_named_str("<string>", source);
  if (!t) return tl::unexpected(t.error());
  return t->render(context);
}

// The pointer refers to the table's own entry, so registering the name again changes the value
// behind it. The fallback goes one level deep, since the built-in environment has no `builtins_`.
const Value* Environment::global(std::string_view name) const {
  auto it = globals_.find(name);
  if (it != globals_.end()) return &it->second;
  return builtins_ ? builtins_->global(name) : nullptr;
}

const Function* Environment::filter(std::string_view name) const {
  auto it = filters_.find(name);
  if (it != filters_.end()) return &it->second;
  return builtins_ ? builtins_->filter(name) : nullptr;
}

const Function* Environment::test(std::string_view name) const {
  auto it = tests_.find(name);
  if (it != tests_.end()) return &it->second;
  return builtins_ ? builtins_->test(name) : nullptr;
}

// No environment is involved, so a filter or test name that nobody registered is not reported
// here.
Expected<void> check_syntax(std::string_view source, std::string_view name) {
  auto body = parser::parse(source, name, {});
  if (!body) return tl::unexpected(body.error());
  return {};
}

}  // namespace jinja
