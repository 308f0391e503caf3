#pragma once
// The renderer: runs a compiled template's syntax tree. Host functions see
// it through `State`, which lets them call back into the engine: call a
// macro or any callable value, and reach the environment to compile and
// render other templates (nested renders share the recursion limit).
//
//   env.add_function("apply", [](jinja::State& state, jinja::Value f) {
//     return state.call(f, {});
//   });

#include <memory>
#include <string>

#include "jinja/environment.h"
#include "jinja/value.h"

namespace jinja {

/// Nesting depth (expressions, blocks, macro calls and nested renders on one
/// thread) past which rendering fails instead of recursing further.
inline constexpr int kMaxRenderDepth = 1000;

class State {
 public:
  virtual ~State() = default;
  virtual const Environment& env() const = 0;
  /// The template whose code runs now (inside a macro: the macro's template).
  virtual const std::string& template_name() const = 0;
  /// Calls a function, macro or callable object with `args`.
  virtual Expected<Value> call(const Value& callee, const Args& args) = 0;
};

namespace render {

Expected<std::string> render(const std::shared_ptr<const detail::Compiled>& code, const ValueMap& context);
/// The top level's definitions (macros and `set` names) and its output.
struct Module {
  ValueMap exports;
  std::string output;
};
Expected<Module> evaluate(const std::shared_ptr<const detail::Compiled>& code);
/// Calls `callee` from outside a render, as code of the template `code`.
Expected<Value> call(const std::shared_ptr<const detail::Compiled>& code, const Value& callee, const Args& args);
/// A callable value that runs `f`.
Value function_value(std::string name, Function f);

}  // namespace render
}  // namespace jinja
