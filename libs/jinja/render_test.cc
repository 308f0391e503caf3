#include "jinja/render.h"

#include <atomic>

#include <gtest/gtest.h>

namespace jinja {
namespace {

// Scoping and control flow that the templates of a project lean on.
TEST(Render, Scoping) {
  Environment env;
  ASSERT_TRUE(env.add_template("lib", "{% set shared = 'lib' %}{% macro who() %}{{ shared }}{% endmacro %}"));
  struct Case {
    std::string_view source, want;
  };
  const Case cases[] = {
      // a loop body's assignments stay in the loop
      {"{% set x = 0 %}{% for i in [1, 2] %}{% set x = i %}{% endfor %}{{ x }}", "0"},
      // an iteration does not see what the previous one set
      {"{% for i in [1, 2] %}{% if i == 1 %}{% set y = 5 %}{% endif %}{{ y is defined }}{% endfor %}", "truefalse"},
      // `if` is no scope
      {"{% if true %}{% set z = 3 %}{% endif %}{{ z }}", "3"},
      // macros see their template's top level, not the caller's variables
      {"{% from 'lib' import who %}{% set shared = 'caller' %}{{ who() }}", "lib"},
      {"{% macro m() %}{{ outer is defined }}{% endmacro %}{% for outer in [1] %}{{ m() }}{% endfor %}", "false"},
      // a macro defined in a loop keeps what it saw there
      {"{% for v in ['a'] %}{% macro m() %}{{ v }}{% endmacro %}{{ m() }}{% endfor %}", "a"},
      {"{% macro m(n) %}{{ n }}{{ caller(n + 1) }}{% endmacro %}{% call(k) m(1) %}[{{ k }}]{% endcall %}", "1[2]"},
      {"{% with a = 1 %}{% with b = a + 1 %}{{ a }}{{ b }}{% endwith %}{% endwith %}", "12"},
      {"{% for i in range(3) %}{{ loop.changed(i // 2) }}{% endfor %}", "truefalsetrue"},
      // the loop variable is written in place each iteration: a body that
      // reassigns it, adds variables after it only sometimes, or shadows it
      // in an inner loop must not disturb the next iteration
      {"{% for c in [1, 2, 3] %}{% set c = c * 10 %}{{ c }},{% endfor %}", "10,20,30,"},
      {"{% for c in [1, 2, 3, 4] %}{% if c is even %}{% set a = c %}{% set b = c %}{{ a }}{{ b }}{% endif %}"
       "{{ c }}{% endfor %}",
       "12223444"},
      {"{% for c in [1, 2] %}{% for c in [c * 10, c * 10 + 1] %}{{ c }} {% endfor %}{{ c }};{% endfor %}",
       "10 11 1;20 21 2;"},
      {"{% for k, v in {'a': 1, 'b': 2}|items %}{{ k }}{{ v }}{% endfor %}", "a1b2"},
      {"{% for v in ['a', 'b'] %}{% macro m() %}{{ v }}{% endmacro %}{{ m() }}{% endfor %}", "ab"},
      {"{% for c in 'xyz' if c != 'y' %}{{ c }}{{ loop.index }}{% endfor %}", "x1z2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = env.render_str(c.source);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, c.want);
  }
}

// A `loop` object may outlive its loop (kept in a namespace, or seen by a
// macro defined in the body). It must still describe that loop's items,
// even once the list it looped over (a computed one) is gone and other
// lists have been made since.
TEST(Render, LoopObjectOutlivesItsLoop) {
  Environment env;
  auto out = env.render_str(
      "{% set ns = namespace() %}{% for x in range(3) %}{% set ns.l = loop %}{% endfor %}"
      "{% set other = range(7) %}{{ ns.l.length }}/{{ ns.l.previtem }}/{{ ns.l.revindex }}");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "3/1/1");
  // A finished loop's object serves the next loop only when nobody kept it;
  // either way each loop starts afresh.
  out = env.render_str(
      "{% set ns = namespace() %}{% for x in range(3) %}{% set ns.l = loop %}{% endfor %}"
      "{% for y in range(5) %}{% for z in [1] %}{% endfor %}{% endfor %}{{ ns.l.length }}{{ ns.l.index }}|"
      "{% for i in [1, 1] %}{{ loop.changed(i) }}{% endfor %}{% for i in [1] %}{{ loop.changed(i) }}"
      "{{ loop.index }}{{ loop.length }}{% endfor %}");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "33|truefalsetrue11");
}

TEST(Render, StatePassesCallsThrough) {
  Environment env;
  env.add_function("apply", [](State& state, const Value& f, const Rest& rest) {
    return state.call(f, Args{rest.values, {}});
  });
  env.add_function("where", [](State& state) { return state.template_name(); });
  auto t = env.template_from_named_str("t.sql", "{% macro twice(x) %}{{ x }}{{ x }}{% endmacro %}{{ apply(twice, 'ab') }} {{ where() }}");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->render(), "abab t.sql");
  auto bad = env.render_str("{{ apply(3) }}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "value of type number is not callable");
}

}  // namespace
}  // namespace jinja

namespace jinja {
namespace {

TEST(Render, ConstantsFoldedAtCompileTimeBehaveTheSame) {
  Environment env;
  // Folded: operators and the engine's own filters on constants.
  EXPECT_EQ(*env.render_str("{{ 2 * 100 }}|{{ 'ab'|upper ~ 'c' }}|{{ [3, 1]|sort|last }}|{{ -(1 + 1) }}"), "200|ABc|3|-2");
  // A failing constant still fails at render time, on its own line.
  auto bad = env.render_str("ok\n{{ 1 // 0 }}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line(), 2u);
  // A filter the host replaced is not evaluated ahead of time.
  int calls = 0;
  env.add_filter("upper", [&calls](const std::string& s) {
    ++calls;
    return s + "!";
  });
  auto t = env.template_from_named_str("t", "{{ 'a'|upper }}");
  ASSERT_TRUE(t);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*t->render(), "a!");
  EXPECT_EQ(calls, 1);
}

// Using an undefined value names what the template looked up, wherever the
// use is: printing, a test of truth, a loop, an operand, a filter's input.
TEST(Render, UndefinedValuesNameWhatWasLookedUp) {
  Environment env;
  env.add_global("run", Value(ValueMap{}));
  struct Case {
    std::string_view source, want;
  };
  const Case cases[] = {
      {"{{ regoin }}", "undefined value: `regoin` is undefined (in <string>:1)"},
      {"a\n{{ run.nope }}", "undefined value: `run.nope` is undefined (in <string>:2)"},
      {"{{ run.nope.deeper }}", "undefined value: `run.nope` is undefined (in <string>:1)"},
      {"{{ run['k'] }}", "undefined value: `run[\"k\"]` is undefined (in <string>:1)"},
      {"{{ [1][5] }}", "undefined value (in <string>:1)"},
      {"{{ range(2)|first|string ~ x.y }}", "undefined value: `x` is undefined (in <string>:1)"},
      {"{{ (range(1)|first).nope }}", "undefined value: attribute `nope` is undefined (in <string>:1)"},
      {"{% if regoin == 'north' or flag %}{% endif %}", "undefined value: `flag` is undefined (in <string>:1)"},
      {"{% for r in regions %}{% endfor %}", "undefined value: `regions` is undefined (in <string>:1)"},
      {"{{ regoin|int }}", "undefined value: `regoin` is undefined (in <string>:1)"},
      {"{% set y = run.nope %}{{ y }}", "undefined value: `run.nope` is undefined (in <string>:1)"},
      {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}", "undefined value: `a` is undefined (in <string>:1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = env.render_str(c.source);
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().to_string(), c.want);
  }
  // Tests and defaults still see a plain undefined value.
  EXPECT_EQ(*env.render_str("{{ regoin is defined }}|{{ run.nope|default('d') }}|{{ regoin is undefined }}"),
            "false|d|true");
}

// Whatever a template builds stays bounded: a string or list that doubles
// in a loop, a filter that multiplies its input, text written in a loop.
TEST(Render, WhatATemplateBuildsIsBounded) {
  Environment env;
  struct Case {
    std::string_view source, want;
  };
  const std::string string_error = "invalid operation: string exceeds the size limit of 64 MiB";
  const std::string list_error = "invalid operation: list exceeds the limit of 1000000 items";
  const std::string output_error = "invalid operation: output exceeds the size limit of 64 MiB";
  const std::pair<std::string_view, std::string> cases[] = {
      {"{% set ns = namespace(s='ab') %}\n{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       string_error + " (in <string>:2)"},
      {"{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
       string_error + " (in <string>:1)"},
      {"{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       list_error + " (in <string>:1)"},
      {"{{ [1, 2] * 1000000 }}", list_error + " (in <string>:1)"},
      {"{{ (['x' * 60000000] * 10)|join }}", string_error + " (in <string>:1)"},
      {"{{ ('x' * 1000000)|replace('x', 'y' * 1000) }}", string_error + " (in <string>:1)"},
      {"{{ ('x' * 1000)|replace('', 'y' * 1000000) }}", string_error + " (in <string>:1)"},
      {"{{ ['x' * 60000000] * 3 }}", string_error + " (in <string>:1)"},
      {"{{ (['x' * 40000000] * 3)|tojson }}", string_error + " (in <string>:1)"},
      {"{{ [[[1]]]|tojson(indent=60000000) }}", string_error + " (in <string>:1)"},
      {"{{ (['x' * 40000000] * 3)|pprint }}", string_error + " (in <string>:1)"},
      {"{{ 'a\\nb'|indent(4000000000) }}", string_error + " (in <string>:1)"},
      {"{{ [1]|batch(1000000000000, 0) }}", list_error + " (in <string>:1)"},
      {"{{ [1]|slice(4000000000) }}", list_error + " (in <string>:1)"},
      {"{{ ('x' * 2000000)|list|length }}", list_error + " (in <string>:1)"},
      {"{% set big = 'x' * 1000000 %}\n{% for i in range(100) %}\n{{ big }}{% endfor %}", output_error + " (in <string>:3)"},
      {"{% set t %}{% for i in range(100000) %}{{ 'x' * 1000 }}{% endfor %}{% endset %}", output_error + " (in <string>:1)"},
  };
  for (const auto& [source, want] : cases) {
    SCOPED_TRACE(source);
    auto out = env.render_str(source);
    ASSERT_FALSE(out) << out->size();
    EXPECT_EQ(out.error().to_string(), want);
  }
  // Just under the bounds everything works, and a long string is still indexed.
  EXPECT_EQ(*env.render_str("{{ ('x' * 67108864)|length }}|{{ ([1] * 1000000)|length }}|{{ ('é' * 2000000)[1999999] }}"),
            "67108864|1000000|é");
}

// Every loop iteration counts against the step limit, also one with an
// empty body, so that nested empty loops can't run for ever.
TEST(Render, EveryLoopIterationIsAStep) {
  Environment env;
  env.set_step_limit(5000);
  auto nested = env.render_str("{% for i in range(100) %}{% for j in range(100) %}{% endfor %}{% endfor %}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string(), "invalid operation: render exceeded its step limit (in <string>:1)");
  EXPECT_FALSE(env.render_str("{% for i in range(6000) %}{% endfor %}"));
  EXPECT_TRUE(env.render_str("{% for i in range(4000) %}{% endfor %}"));
}

// A host asked to stop sets the environment's stop flag: the render ends at
// its next step, in a loop, between filter calls, inside a macro.
TEST(Render, AStopFlagEndsTheRenderAtItsNextStep) {
  Environment env;
  std::atomic<bool> stop{false};
  env.set_stop_flag(&stop);
  int calls = 0;
  env.add_function("tick", [&](int at) {
    if (++calls == at) stop = true;
    return calls;
  });
  const char* templates[] = {
      "{% for i in range(100000) %}{{ tick(10) }}{% endfor %}",
      "{{ 'x'|replace('x', tick(1)|string)|replace('1', 'y')|upper }}",
      "{% macro m() %}{% for i in range(100000) %}{{ tick(7) }}{% endfor %}{% endmacro %}{{ m() }}",
  };
  for (const char* source : templates) {
    SCOPED_TRACE(source);
    stop = false;
    calls = 0;
    auto rendered = env.render_str(source);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().to_string(), "invalid operation: render interrupted (in <string>:1)");
    EXPECT_LE(calls, 10);
  }
  stop = false;
  EXPECT_EQ(*env.render_str("{{ 'ab'|replace('a', 'c') }}"), "cb");
}

}  // namespace
}  // namespace jinja
