#pragma once
// The built-in filters, tests and globals every environment starts with,
// and the `namespace()` object, the one value templates may change
// (`{% set ns.total = ns.total + 1 %}`).

#include "jinja/value.h"

namespace jinja {

class Environment;

namespace builtins {

void register_all(Environment& env);

/// The mutable object `namespace(...)` returns.
class Namespace final : public Object {
 public:
  explicit Namespace(ValueMap values) : values_(std::move(values)) {}
  Shape shape() const override { return Shape::Map; }
  std::optional<Value> get_attr(std::string_view name) const override;
  std::optional<Value> get_item(const Value& key) const override;
  std::optional<ValueList> iterate() const override;
  void set(std::string_view name, Value value) {
    if (Value* slot = values_.find_mut(name)) *slot = std::move(value);
    else values_.set(Value(name), std::move(value));
  }

 private:
  ValueMap values_;
};

}  // namespace builtins
}  // namespace jinja
