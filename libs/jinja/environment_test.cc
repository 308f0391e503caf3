/*
 * Runs small templates through Environment and compares the exact rendered text, or the kind,
 * place and message of the error. Most tests share a fixture whose constructor registers host
 * functions, a filter, a test, a host object and two templates. Its render helper turns a failure
 * into text, so success and failure can both be compared as strings. The tests outside the fixture
 * use default settings or build environments of their own, since they lower limits or compare two
 * environments.
 */
#include "jinja/environment.h"

#include <gtest/gtest.h>

#include "jinja/render.h"

namespace jinja {
namespace {

// A row-like host object: a sequence with named items and one method.
class Pair final : public Object {
 public:
  Shape shape() const override { return Shape::Seq; }
  // A string key picks an item by name and an integer 0 or 1 picks it by position, so "left" and 0
  // both give 1. nullopt means there is no such item. The key "secret" is different: the lookup
  // succeeds and returns a value that carries an error.
  std::optional<Value> get_item(const Value& key) const override {
    if (const std::string* s = key.string()) {
      if (*s == "left") return Value(1);
      if (*s == "right") return Value("r");
      if (*s == "secret") return Value::from_error(Error(ErrorKind::InvalidOperation, "no secrets here"));
      return std::nullopt;
    }
    if (auto i = key.to_i64(); i && *i >= 0 && *i < 2) return *i == 0 ? Value(1) : Value("r");
    return std::nullopt;
  }
  // Must agree with the positions in get_item: item 0 is 1 and item 1 is "r".
  std::optional<ValueList> iterate() const override { return ValueList{1, "r"}; }
  Expected<Value> call_method(State&, std::string_view name, const Args& args) const override {
    if (name != "swap") return fail(ErrorKind::UnknownMethod, "pair has no method named " + std::string(name));
    const Value* sep = args.find_keyword("sep");
    // Without a string `sep` the separator is a comma, so swap() gives "r,1" and swap(sep=';')
    // gives "r;1". Positional arguments are ignored.
    return Value("r" + (sep && sep->string() ? *sep->string() : std::string(",")) + "1");
  }
};

class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    // The trailing newline test expects "hi you\n"; under the default setting that last newline
    // would be dropped.
    env.set_keep_trailing_newline(true);
    env.add_global("pair", Value(std::make_shared<Pair>()));
    // A missing, none or undefined `b` arrives as an empty optional and counts as 10, so add(1) is
    // 11 while add(1, 2) is 3.
    env.add_function("add", [](std::int64_t a, std::optional<std::int64_t> b) { return a + b.value_or(10); });
    // Kw makes `role` reachable by keyword only; a second positional argument is rejected as one
    // too many.
    env.add_function("label", [](const std::string& name, Kw<"role", std::optional<std::string>> role) {
      return name + "/" + role->value_or("none");
    });
    env.add_function("fail_with", [](const std::string& text) -> Expected<Value> {
      return fail(ErrorKind::InvalidOperation, text);
    });
    // A failed lookup is passed on unchanged. A failed render becomes the cause of a new error,
    // which keeps the inner template's name and line reachable through innermost().
    env.add_function("render_named", [](State& state, const std::string& name) -> Expected<Value> {
      auto t = state.env().get_template(name);
      if (!t) return tl::unexpected(t.error());
      auto out = t->render();
      if (!out) return tl::unexpected(Error(ErrorKind::InvalidOperation, "nested render failed").with_cause(out.error()));
      return Value(*out);
    });
    // Rest collects what follows the macro name and hands it on as positional arguments, with no
    // keywords. The macro is taken from the exports of `tmpl` but runs through the calling state.
    env.add_function("call_named", [](State& state, const std::string& tmpl, const std::string& macro,
                                      const Rest& rest) -> Expected<Value> {
      auto t = state.env().get_template(tmpl);
      if (!t) return tl::unexpected(t.error());
      auto exports = t->exports();
      if (!exports) return tl::unexpected(exports.error());
      const Value* m = exports->find(macro);
      if (!m) return fail(ErrorKind::UndefinedError, "no macro " + macro);
      return state.call(*m, Args{rest.values, {}});
    });
    env.add_filter("suffix", [](const std::string& s, const std::string& tail) { return s + tail; });
    env.add_test("short", [](const std::string& s) { return s.size() < 3; });
    // Exports two names, the macro and `n`; the exports test relies on that count.
    EXPECT_TRUE(env.add_template("lib", "{% macro shout(x) %}{{ x|upper }}!{% endmacro %}\n{% set n = 7 %}"));
    EXPECT_TRUE(env.add_template("bad", "line 1\n{{ missing }}\n"));
  }

  // Gives the output, or "ERR " and the error's text with its place. Source passed this way goes
  // by the name <string> in errors.
  std::string render(std::string_view source) {
    auto out = env.render_str(source);
    return out ? *out : "ERR " + out.error().to_string();
  }

  Environment env;
};

TEST_F(Fixture, TypedArgumentsAreCheckedBeforeTheCall) {
  struct Case {
    std::string_view source, want;
  };
  // Each row pairs a template with its whole output or its whole error text. In the first row none
  // and the undefined `nope` both count as an absent argument, so both give 1 + 10. An unknown
  // keyword is reported as too many arguments, with its name in the detail.
  const Case cases[] = {
      {"{{ add(1) }}|{{ add(1, 2) }}|{{ add(1, none) }}|{{ add(1, nope) }}", "11|3|11|11"},
      {"{{ add() }}", "ERR missing argument (in <string>:1)"},
      {"{{ add(1, 2, 3) }}", "ERR too many arguments (in <string>:1)"},
      {"{{ add(1, c=2) }}", "ERR too many arguments: unknown keyword argument `c` (in <string>:1)"},
      {"{{ add('x') }}", "ERR invalid operation: cannot convert string to i64 (in <string>:1)"},
      {"{{ label('a') }}|{{ label('a', role='src') }}", "a/none|a/src"},
      {"{{ label('a', 'src') }}", "ERR too many arguments (in <string>:1)"},
      {"{{ 'ab'|suffix('c') }}|{{ 'ab' is short }}|{{ 'abc' is short }}", "abc|true|false"},
  };
  for (const auto& c : cases) {
    // Shows which template failed, since all rows share one expectation.
    SCOPED_TRACE(c.source);
    EXPECT_EQ(render(c.source), c.want);
  }
}

TEST_F(Fixture, HostObjectsAnswerTheObjectProtocol) {
  // Printing the whole object quotes its strings, as in [1, "r"], while an item printed alone is a
  // bare r.
  EXPECT_EQ(render("{{ pair }}|{{ pair.left }}|{{ pair['right'] }}|{{ pair[1] }}|{{ pair|length }}|{{ pair|join('-') }}"),
            "[1, \"r\"]|1|r|r|2|1-r");
  EXPECT_EQ(render("{{ pair.swap() }}|{{ pair.swap(sep=';') }}|{% for x in pair %}{{ x }}{% endfor %}"), "r,1|r;1|1r");
  // The nullopt from get_item turns into undefined here, not into an error.
  EXPECT_EQ(render("{{ pair.nothing is defined }}"), "false");
  EXPECT_EQ(render("{{ pair.other() }}"), "ERR unknown method: pair has no method named other (in <string>:1)");
  EXPECT_EQ(render("{{ pair() }}"), "ERR invalid operation: object is not callable (in <string>:1)");
}

// A value that carries an error can be stored and tested; printing it or reading an attribute of
// it brings the error out.
TEST_F(Fixture, ErrorValuesFailOnlyWhereUsed) {
  EXPECT_EQ(render("{% set s = pair.secret %}{{ s is defined }}|{{ s|default('x') is defined }}"), "true|true");
  EXPECT_EQ(render("a\n{{ pair.secret }}"), "ERR invalid operation: no secrets here (in <string>:2)");
  EXPECT_EQ(render("{{ pair.secret.x }}"), "ERR invalid operation: no secrets here (in <string>:1)");
}

TEST_F(Fixture, FunctionsCanRenderOtherTemplatesAndCallMacros) {
  EXPECT_EQ(render("{{ call_named('lib', 'shout', 'hi') }}"), "HI!");
  auto failed = env.render_str("x\n\n{{ render_named('bad') }}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().line(), 3u);
  EXPECT_EQ(failed.error().message(), "nested render failed");
  // Refers into the cause chain of `failed`, which must stay alive while `inner` is used.
  const Error& inner = failed.error().innermost();
  EXPECT_EQ(inner.name(), "bad");
  EXPECT_EQ(inner.line(), 2u);
  EXPECT_EQ(inner.message(), "`missing` is undefined");
}

TEST_F(Fixture, ExportsAndMacroCallsFromTheHost) {
  auto t = env.get_template("lib");
  ASSERT_TRUE(t);
  auto exports = t->exports();
  ASSERT_TRUE(exports);
  ASSERT_EQ(exports->size(), 2u);
  EXPECT_EQ(exports->find("n")->as_int(), 7);
  // The host calls the macro directly, with no calling template; its output comes back as a string
  // value.
  auto out = t->call_macro("shout", Args{{Value("a")}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out->string(), "A!");
  EXPECT_FALSE(t->call_macro("nothing", {}));
  auto missing = env.get_template("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::TemplateNotFound);
}

TEST_F(Fixture, ErrorsInsideImportedMacrosCarryTheirPlace) {
  ASSERT_TRUE(env.add_template("m", "{% macro boom() %}\nok\n{{ fail_with('inner') }}{% endmacro %}"));
  auto out = env.template_from_named_str("q.sql", "{% from 'm' import boom %}\n{{ boom() }}");
  ASSERT_TRUE(out);
  auto r = out->render();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name(), "m");
  EXPECT_EQ(r.error().line(), 3u);
  EXPECT_EQ(r.error().message(), "inner");
}

TEST_F(Fixture, ContextVariablesAndTrailingNewline) {
  ValueMap ctx;
  ctx.set("who", "you");
  auto t = env.template_from_named_str("t", "hi {{ who }}\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->render(ctx), "hi you\n");
  // A fresh environment has the default setting, so the single final newline is dropped.
  Environment plain;
  EXPECT_EQ(*plain.render_str("a\n"), "a");
}

TEST(CheckSyntax, ReportsLineAndMessage) {
  // `x` and `y` need no values, as nothing is rendered.
  EXPECT_TRUE(check_syntax("{% if x %}{{ y }}{% endif %}", "t"));
  auto bad = check_syntax("a\nb\n{% if x %}\n", "t.sql");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SyntaxError);
  EXPECT_EQ(bad.error().name(), "t.sql");
  EXPECT_EQ(bad.error().line(), 3u);  // default settings drop the final newline
  EXPECT_EQ(bad.error().message(), "unexpected end of input, expected end of block");
}

// Input that nests or recurses too deeply must come back as an ordinary error instead of
// overflowing the stack, and runaway work must stop at the step limit.
TEST(Limits, DeepNestingFailsCleanly) {
  Environment env;
  std::string deep_expr = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  auto r = env.render_str(deep_expr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SyntaxError);
  std::string deep_blocks;
  for (int i = 0; i < 3000; ++i) deep_blocks += "{% if true %}";
  r = env.render_str(deep_blocks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SyntaxError);
  r = env.render_str("{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  env.set_step_limit(100000);
  // Each level calls the next twice, so f(60) would make 2^61 - 1 calls while never nesting more
  // than 61 deep. That leaves the step limit, not the recursion limit, to stop it.
  r = env.render_str("{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(60) }}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "render exceeded its step limit");
  // Adding the template works because its import runs only at render time. Then each load starts
  // another, and the recursion limit that stops macros stops this too.
  ASSERT_TRUE(env.add_template("self", "{% import 'self' as me %}x"));
  r = env.render_str("{% import 'self' as s %}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(Engine, UnicodeIdentifiersAndWideIntegers) {
  Environment env;
  EXPECT_EQ(*env.render_str("{% set é = 1 %}{% set 名前 = 'n' %}{{ é }}{{ 名前 }}"), "1n");
  // 2^64 - 1 is beyond the signed 64-bit range and would lose digits as a double, so the exact
  // output shows that unsigned integers are kept as such.
  EXPECT_EQ(*env.render_str("{{ 18446744073709551615 }}|{{ 18446744073709551615 - 1 }}"),
            "18446744073709551615|18446744073709551614");
  // One more than 2^64 - 1 fails, both as a literal and as a sum, instead of wrapping round to 0.
  EXPECT_FALSE(env.render_str("{{ 18446744073709551616 }}"));
  EXPECT_FALSE(env.render_str("{{ 18446744073709551615 + 1 }}"));
  EXPECT_EQ(*env.render_str("{% set a, b = (1, 2) %}{{ a }}{{ b }}"), "12");
}

// A template parsed once runs in every environment it is added to, each
// with its own functions and filters, however the others used it before.
TEST(Environment, ParsedTemplatesAreSharedBetweenEnvironments) {
  Environment first, second;
  first.add_filter("shout", [](const std::string& s) { return s + "!"; });
  second.add_filter("shout", [](const std::string& s) { return s + "?"; });
  first.add_global("who", Value("first"));
  second.add_global("who", Value("second"));
  // The macro refers to `shout` and `who` by name, and both must resolve in the environment that
  // runs it, not in the one that parsed it.
  auto parsed = first.parse_template("lib", "{% macro m(x) %}{{ x|shout }} {{ who }} {{ x is string }}{% endmacro %}");
  ASSERT_TRUE(parsed);
  first.add_template("lib", *parsed);
  second.add_template("lib", *parsed);
  // The second round runs the template in `first` again after `second` has used it, which would
  // expose anything one environment left behind in the shared tree.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(*first.render_str("{% from 'lib' import m %}{{ m('a') }}"), "a! first true");
    EXPECT_EQ(*second.render_str("{% from 'lib' import m %}{{ m('a') }}"), "a? second true");
  }
  auto broken = first.parse_template("bad", "{% if %}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::SyntaxError);
}

}  // namespace
}  // namespace jinja
