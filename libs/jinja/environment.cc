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

Expected<Value> Template::call_macro(std::string_view name, const Args& args) const {
  auto module = render::evaluate(code_);
  if (!module) return tl::unexpected(module.error());
  const Value* macro = module->exports.find(name);
  if (!macro || macro->is_undefined())
    return fail(ErrorKind::UnknownFunction, std::string(name) + " is unknown");
  return render::call(code_, *macro, args);
}

Environment::Environment() {
  builtins::register_all(*this);
  for (const char* name : {"upper", "lower", "title", "capitalize", "replace", "trim", "length", "count", "first",
                           "last", "list", "int", "float", "string", "round", "abs", "join", "sort", "unique",
                           "items", "dictsort", "batch", "indent", "tojson"})
    pure_filters_.insert(name);
}

void Environment::add_function_impl(std::string name, Function f) {
  Value v = render::function_value(name, std::move(f));
  globals_[std::move(name)] = std::move(v);
}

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
  fold::fold_constants(*body, *this);
  auto code = std::make_shared<detail::Compiled>();
  code->name = std::move(name);
  code->body = std::move(*body);
  code->env = this;
  return Template(std::move(code));
}

Expected<std::string> Environment::render_str(std::string_view source, const ValueMap& context) const {
  auto t = template_from_named_str("<string>", source);
  if (!t) return tl::unexpected(t.error());
  return t->render(context);
}

const Value* Environment::global(std::string_view name) const {
  auto it = globals_.find(name);
  return it == globals_.end() ? nullptr : &it->second;
}

const Function* Environment::filter(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}

const Function* Environment::test(std::string_view name) const {
  auto it = tests_.find(name);
  return it == tests_.end() ? nullptr : &it->second;
}

Expected<void> check_syntax(std::string_view source, std::string_view name) {
  auto body = parser::parse(source, name, {});
  if (!body) return tl::unexpected(body.error());
  return {};
}

}  // namespace jinja
