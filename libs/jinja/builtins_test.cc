/*
 * Renders one-line templates through an `Environment` and compares the complete output, or the
 * complete error text, with a literal string. The cases of most tests sit in tables that a loop
 * feeds to `render_str`, which compiles and renders in one call, so parse errors and render errors
 * come back the same way. The environments register nothing of their own, so lookups of filters,
 * tests and globals reach the shared built-ins.
 */
#include "jinja/builtins.h"

#include <gtest/gtest.h>

#include "jinja/environment.h"

namespace jinja {
namespace {

// Cases the reference engine can't check for us: it keeps maps sorted by key,
// where this engine keeps them in insertion order.
TEST(Builtins, InsertionOrderedMaps) {
  // One environment can serve the whole table because `render_str` stores no template, so no case
  // sees what an earlier one set.
  Environment env;
  struct Case {
    std::string_view source, want;
  };
  // Iterating a map yields its keys, which is why `min` gives a. In the `groupby` case the keys
  // are strings without an attribute x, so both land in one group under undefined, still in
  // insertion order.
  const Case cases[] = {
      {"{{ {'b': 1, 'a': 2} }}", "{\"b\": 1, \"a\": 2}"},
      {"{{ {'b': 1, 'a': 2}|items }}", "[[\"b\", 1], [\"a\", 2]]"},
      {"{{ {'b': 1, 'a': 2}|dictsort }}", "[[\"a\", 2], [\"b\", 1]]"},
      {"{{ {'b': 1, 'a': 2}|dictsort(by='value', reverse=true) }}", "[[\"a\", 2], [\"b\", 1]]"},
      {"{{ {'b': 1, 'a': [1, 'x']}|tojson }}", "{\"b\":1,\"a\":[1,\"x\"]}"},
      {"{% for k in {'z': 1, 'y': 2} %}{{ k }}{% endfor %}", "zy"},
      {"{{ {'b': 1, 'a': 2, 'c': 3}|reverse }}", "[\"c\", \"a\", \"b\"]"},
      {"{{ {'b': 1, 'a': 2}|min }}|{{ {'b': 1, 'a': 2}|groupby('x') }}", "a|[[undefined, [\"b\", \"a\"]]]"},
      {"{{ dict(b=1, a=2) }}|{{ namespace(b=1, a=2) }}", "{\"b\": 1, \"a\": 2}|{\"b\": 1, \"a\": 2}"},
      {"{% set ns = namespace() %}{% set ns.x = 1 %}{% set ns.y = ns.x + 1 %}{{ ns.y }}", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = env.render_str(c.source);
    // Stops before `*out` is read, since an error result holds no string. It ends the whole test,
    // so later cases do not run.
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(Builtins, FailuresNameTheProblem) {
  Environment env;
  struct Case {
    std::string_view source, want;
  };
  // The suffix `<string>:1` is the name `render_str` gives its source, plus the line. The repeated
  // string would need 2,000,000,000 bytes, far above 64 MiB (67,108,864).
  const Case cases[] = {
      {"{{ range(200000) }}", "invalid operation: range has too many elements (in <string>:1)"},
      {"{{ range(1, 5, 0) }}", "invalid operation: cannot create range with step of 0 (in <string>:1)"},
      {"{{ [1]|batch(0) }}", "invalid operation: count cannot be 0 (in <string>:1)"},
      {"{{ [1]|map('nope') }}", "unknown filter: filter nope is unknown (in <string>:1)"},
      {"{{ [1]|select('nope')|list }}", "unknown test: test nope is unknown (in <string>:1)"},
      {"{% set x = 1 %}{% set x.y = 2 %}", "invalid operation: can only assign to namespaces (in <string>:1)"},
      {"{{ 'ab' * 1000000000 }}", "invalid operation: string exceeds the size limit of 64 MiB (in <string>:1)"},
      // The reference engine sums in 128 bits; past 64 bits this engine fails rather than wrap.
      {"{{ [18446744073709551615, 1]|sum }}", "invalid operation: integer overflow in + (in <string>:1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = env.render_str(c.source);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.want);
  }
}

// The reference engine saturates at its 128-bit limit; a 64-bit engine
// can't follow it, and a silently wrong number would go into SQL.
TEST(Builtins, IntConversionOutOfRangeFails) {
  Environment env;
  struct Case {
    std::string_view source, want;
  };
  // The accepted range runs from -2^63 to 2^64-1, so 18446744073709551616.0, exactly 2^64, is the
  // first whole number too large. The text nan gets the message without "out of range", as it is
  // no number at all.
  const Case cases[] = {
      {"{{ '1e300'|int }}", "invalid operation: cannot convert \"1e300\" to an integer: out of range (in <string>:1)"},
      {"{{ 1e300|int }}", "invalid operation: cannot convert 1e300 to an integer: out of range (in <string>:1)"},
      {"{{ -1e19|int }}", "invalid operation: cannot convert -1e19 to an integer: out of range (in <string>:1)"},
      {"{{ 18446744073709551616.0|int }}",
       "invalid operation: cannot convert 1.8446744073709552e19 to an integer: out of range (in <string>:1)"},
      {"{{ '99999999999999999999'|int }}",
       "invalid operation: cannot convert \"99999999999999999999\" to an integer: out of range (in <string>:1)"},
      {"{{ 'nan'|int }}", "invalid operation: cannot convert \"nan\" to an integer (in <string>:1)"},
      {"{{ (1e308 * 10)|int }}", "invalid operation: cannot convert inf to an integer: out of range (in <string>:1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = env.render_str(c.source);
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().to_string(), c.want);
  }
  // The edges of the range still convert.
  EXPECT_EQ(*env.render_str("{{ '18446744073709551615'|int }}|{{ '-9223372036854775808'|int }}|{{ -9.2233720368547758e18|int }}|"
                            "{{ 1.8446744073709550e19|int }}|{{ '1e18'|int }}|{{ -1.9|int }}"),
            "18446744073709551615|-9223372036854775808|-9223372036854775808|18446744073709549568|1000000000000000000|-1");
}

TEST(Builtins, UnicodeText) {
  Environment env;
  EXPECT_EQ(*env.render_str("{{ 'éa'|upper }}|{{ 'ÉA'|lower }}|{{ 'élan vital'|title }}|{{ '\u00a0x\u2003'|trim }}"),
            "ÉA|éa|Élan Vital|x");
  // The doubled backslash hands the template the escape itself, which its string literal decodes
  // to one control character. `tojson` then escapes that character and both angle brackets.
  EXPECT_EQ(*env.render_str("{{ 'ab'|tojson }}|{{ '<\\u0001>'|tojson }}"), "\"ab\"|\"\\u003c\\u0001\\u003e\"");
}

}  // namespace
}  // namespace jinja
