#include "jinja/builtins.h"

#include <gtest/gtest.h>

#include "jinja/environment.h"

namespace jinja {
namespace {

// Cases the reference engine can't check for us: it keeps maps sorted by key,
// where this engine keeps them in insertion order.
TEST(Builtins, InsertionOrderedMaps) {
  Environment env;
  struct Case {
    std::string_view source, want;
  };
  const Case cases[] = {
      {"{{ {'b': 1, 'a': 2} }}", "{\"b\": 1, \"a\": 2}"},
      {"{{ {'b': 1, 'a': 2}|items }}", "[[\"b\", 1], [\"a\", 2]]"},
      {"{{ {'b': 1, 'a': 2}|dictsort }}", "[[\"a\", 2], [\"b\", 1]]"},
      {"{{ {'b': 1, 'a': 2}|dictsort(by='value', reverse=true) }}", "[[\"a\", 2], [\"b\", 1]]"},
      {"{{ {'b': 1, 'a': [1, 'x']}|tojson }}", "{\"b\":1,\"a\":[1,\"x\"]}"},
      {"{% for k in {'z': 1, 'y': 2} %}{{ k }}{% endfor %}", "zy"},
      {"{{ dict(b=1, a=2) }}|{{ namespace(b=1, a=2) }}", "{\"b\": 1, \"a\": 2}|{\"b\": 1, \"a\": 2}"},
      {"{% set ns = namespace() %}{% set ns.x = 1 %}{% set ns.y = ns.x + 1 %}{{ ns.y }}", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = env.render_str(c.source);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(Builtins, FailuresNameTheProblem) {
  Environment env;
  struct Case {
    std::string_view source, want;
  };
  const Case cases[] = {
      {"{{ range(200000) }}", "invalid operation: range has too many elements (in <string>:1)"},
      {"{{ range(1, 5, 0) }}", "invalid operation: cannot create range with step of 0 (in <string>:1)"},
      {"{{ [1]|batch(0) }}", "invalid operation: count cannot be 0 (in <string>:1)"},
      {"{{ [1]|map('nope') }}", "unknown filter: filter nope is unknown (in <string>:1)"},
      {"{{ [1]|select('nope')|list }}", "unknown test: test nope is unknown (in <string>:1)"},
      {"{% set x = 1 %}{% set x.y = 2 %}", "invalid operation: can only assign to namespaces (in <string>:1)"},
      {"{{ 'ab' * 1000000000 }}", "invalid operation: result of repetition is too large (in <string>:1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = env.render_str(c.source);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.want);
  }
}

TEST(Builtins, UnicodeText) {
  Environment env;
  EXPECT_EQ(*env.render_str("{{ 'éa'|upper }}|{{ 'ÉA'|lower }}|{{ 'élan vital'|title }}|{{ '\u00a0x\u2003'|trim }}"),
            "ÉA|éa|Élan Vital|x");
  EXPECT_EQ(*env.render_str("{{ 'ab'|tojson }}|{{ '<\\u0001>'|tojson }}"), "\"ab\"|\"\\u003c\\u0001\\u003e\"");
}

}  // namespace
}  // namespace jinja
