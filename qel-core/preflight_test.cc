/*
 * Runs the static scanners over small templates and compares whole result vectors, so an extra,
 * missing or reordered match fails as surely as a wrong one. Most tests are tables of text and
 * expected matches, with SCOPED_TRACE naming the row that failed. The PrintTo overloads stand
 * outside the anonymous namespace, beside the types they print, where googletest finds them by
 * argument-dependent lookup. The last test covers the syntax check, which parses a template
 * without rendering it.
 */
#include "qel-core/preflight.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel_core::preflight {

// Name values in failure messages.
void PrintTo(const Occurrence& o, std::ostream* os) { *os << o.line << ": " << o.text; }
void PrintTo(const Call& c, std::ostream* os) {
  *os << c.line << ": " << (c.function == Function::Var ? "var " : "env_var ") << c.name
      << (c.has_default ? " (default)" : "");
}
void PrintTo(const MacroDef& m, std::ostream* os) { *os << m.name << " @" << m.body_offset << ": " << m.body; }

namespace {

// A match needs the start of the segment or a character that is neither a word character nor a dot
// before `ref`, which is what rejects `x.ref` and `myref`. The expected line is that of the quoted
// name, not of `ref`: in "line of the name" one line feed stands between the two, hence 2.
TEST(Refs, FindsQuotedRefsInsideSegments) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<Occurrence> want;
  };
  const Case cases[] = {
      {"one per segment", "select * from {{ ref('a') }}\njoin {{ref(\"b\")}}", {{"a", 1}, {"b", 2}}},
      {"blanks inside the call", "{{ ref (  'orders'  ) }}", {{"orders", 1}}},
      {"mixed quotes", "{{ ref('a\") }}", {{"a", 1}}},
      {"outside segments", "ref('a') -- {# ref('b') #}", {}},
      {"a method named ref", "{{ x.ref('a') }} {{ myref('b') }}", {}},
      {"not a literal", "{{ ref(name) }}", {}},
      {"in a statement segment", "{% set t = ref('t') %}", {{"t", 1}}},
      {"line of the name", "{{ ref(\n  'late'\n) }}", {{"late", 2}}},
      {"Unicode letter before ref blocks it", "{{ éref('a') }}", {}},
      {"Unicode space inside the call", "{{ ref(\u00a0'a'\u3000) }}", {{"a", 1}}},
      {"several in one segment", "{{ ref('a') ~ ref('b') }}", {{"a", 1}, {"b", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refs(c.text), c.want);
  }
}

TEST(Calls, FindsVarAndEnvVarWithQuotedNames) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<Call> want;
  };
  // The fourth group of VAR decides the last field: a "," after the name means a default follows,
  // a ")" means none. Blanks may stand before it, as in `'region' ,`. In `var(x ~ 'y')` no quote
  // follows the parenthesis, so the later literal does not count.
  const Case cases[] = {
      {"env_var with a default", "{{ env_var('HOST', 'localhost') }}", {{"HOST", Function::EnvVar, 1, true}}},
      {"env_var without one", "{{ env_var(\"HOST\") }}", {{"HOST", Function::EnvVar, 1, false}}},
      {"not a literal", "{{ env_var(host) }} {{ var(x ~ 'y') }}", {}},
      {"var on its line", "x\n{% if var('region' , 'eu') %}", {{"region", Function::Var, 2, true}}},
      {"quotes need not match", "{{ var('a\") }}", {{"a", Function::Var, 1, false}}},
      {"both in order", "{{ var('a') }}{{ env_var('B') ~ var('c') }}",
       {{"a", Function::Var, 1, false}, {"B", Function::EnvVar, 1, false}, {"c", Function::Var, 1, false}}},
      {"a method named var", "{{ x.var('a') }}", {}},
      {"outside segments", "var('a')", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls(c.text), c.want);
  }
}

TEST(CalledNames, ListsEveryCallInSegments) {
  // `f` lies outside the segments and `y` follows a dot, so neither is listed; `a` is called in
  // two segments and appears twice.
  EXPECT_EQ(called_names("select f(1) {{ a(1) + b (2) }} {% for x in range(3) %}{{ a() }}{{ x.y(1) }}{% endfor %}"),
            (std::vector<std::string>{"a", "b", "range", "a"}));
  // \w is Unicode: "é" is a word character, so it neither starts a name nor
  // stands before one.
  EXPECT_EQ(called_names("{{ déjà(1) }} {{ éa(2) }}"), (std::vector<std::string>{"déjà"}));
}

TEST(UnknownRunRefs, ReportsUnknownAttributes) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<Occurrence> want;
  };
  const Case cases[] = {
      {"known ones", "{{ run.report }} {{ run.date.month_start }} {{ run.now }} {{ run.date_format }}", {}},
      {"plain SQL is not looked at", "select run.report, run.nope", {}},
      {"preceded by a dot", "{{ x.run.foo }}", {}},
      {"unknown date attribute", "\n{{ run.date\n.last_month }} {{ run.date.last_month }}",
       {{"run.date.last_month", 3}}},
      {"unknown attribute", "{{ run.datee }}", {{"run.datee", 1}}},
      {"sub-attributes of now are not checked", "{{ run.now.hour }}", {}},
      {"in a statement segment", "x\n{% if run.mode == 'x' %}", {{"run.mode", 2}}},
      {"at the start of a segment text", "{{run.bad}}", {{"run.bad", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknown_run_refs(c.text), c.want);
  }
}

TEST(MacroDefs, FindsDefinitionsOverTheWholeText) {
  const std::string_view text =
      "{% macro one(a, b) %}select {{ a }}{% endmacro %}\n"
      "\n"
      "{%- macro two() -%}\nbody\n{%- endmacro -%}\n"
      "{% macro one() %}again{% endmacro %}";
  // The offset counts line feeds before the body, not those inside it: two precede the body of
  // `two`, whose own leading feed is left out. Five precede the second `one`: two before `two`,
  // one on each side of "body", and one after its endmacro.
  EXPECT_EQ(macro_defs(text), (std::vector<MacroDef>{
                                  {"one", "select {{ a }}", 0},
                                  {"two", "\nbody\n", 2},
                                  {"one", "again", 5},
                              }));
  // A definition needs its endmacro, and its name may not start with a digit; otherwise it yields
  // nothing at all, not a partial entry.
  EXPECT_EQ(macro_defs("{% macro open() %} never closed"), std::vector<MacroDef>{});
  EXPECT_EQ(macro_defs("{% macro 1bad() %}x{% endmacro %}"), std::vector<MacroDef>{});
}

TEST(Scanners, SurviveMalformedUtf8) {
  // \xC3 opens a two-byte sequence that the quote after it cannot complete. The stray bytes
  // between segments check that scanning carries on to the third one.
  const std::string text = "{{ ref('a') }} \xFF\xFE {{ ref('b\xC3') }} {{ ref('c') }}";
  // Malformed bytes match nothing, so the middle name is not found.
  EXPECT_EQ(refs(text), (std::vector<Occurrence>{{"a", 1}, {"c", 1}}));
}

TEST(Scanners, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock.
  std::vector<std::size_t> found(8);
  for (std::size_t t = 0; t < found.size(); ++t)
    threads.emplace_back([t, &found] { found[t] = unknown_run_refs("{{ run.x }}").size() + refs("{{ ref('y') }}").size(); });
  // The joins must come before the comparison, since they make the threads' writes visible here.
  // Each slot then holds 2: one unknown attribute plus one ref.
  for (auto& th : threads) th.join();
  EXPECT_EQ(found, std::vector<std::size_t>(8, 2));
}

TEST(CheckSyntax, GivesTheEnginesLineAndDescription) {
  // `x` is defined nowhere, yet the text passes, because names are not looked up when parsing.
  EXPECT_EQ(check_syntax("ok.sql", "select {{ 1 }}\n{% if x %}y{% endif %}\n"), std::nullopt);
  auto unclosed = check_syntax("bad.sql", "select 1\n{% if x %}\nfrom t\n");
  ASSERT_TRUE(unclosed);
  ASSERT_TRUE(unclosed->line);
  EXPECT_GE(*unclosed->line, 2u);
  EXPECT_FALSE(unclosed->message.empty());
  auto broken = check_syntax("bad.sql", "a\nb {{ 1 + }}");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->line, std::optional<std::size_t>(2));
}

}  // namespace
}  // namespace qel_core::preflight
