// Feeds arbitrary bytes to the parser and, when they parse, to the
// renderer: neither may crash, hang or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jinja/environment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static jinja::Environment* env = [] {
    auto* e = new jinja::Environment();
    e->set_step_limit(200'000);  // keeps each input fast under the sanitizer
    (void)e->add_template("m", "{% macro f(x, y=1) %}{{ x }}{{ caller() if caller is defined }}{% endmacro %}{% set v = [1, 'a'] %}");
    return e;
  }();
  std::string_view source(reinterpret_cast<const char*>(data), size);
  (void)jinja::check_syntax(source, "fuzz");
  if (auto t = env->template_from_named_str("fuzz", source)) (void)t->render();
  return 0;
}
