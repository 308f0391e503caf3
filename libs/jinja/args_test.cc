/*
 * Checks argument conversion by comparing results and error texts. Most tests pass a typed lambda
 * to `call`, which registers it in a fresh Environment and invokes the stored object, so wrapping,
 * conversion and the leftover check all take part. ManyKeywords also drives ArgReader directly, to
 * control which keywords are taken and in what order.
 */
#include "jinja/args.h"

#include <gtest/gtest.h>

#include "jinja/environment.h"
#include "jinja/render.h"

namespace jinja {
namespace {

// Calls a typed callable the way the engine does, outside any template.
template <class F>
Expected<Value> call(F f, Args args) {
  // Declared ahead of the state, which keeps a reference to it and so must not outlive it.
  Environment env;
  env.add_function("f", std::move(f));
  const Value* fn = env.global("f");
  // A minimal State: its `call` returns an undefined value, which is enough because the callables
  // under test never call back into the engine.
  struct NoState final : State {
    explicit NoState(const Environment& e) : e_(e) {}
    const Environment& env() const override { return e_; }
    const std::string& template_name() const override { return name_; }
    Expected<Value> call(const Value&, const Args&) override { return Value(); }
    const Environment& e_;
    std::string name_;
  } state(env);
  return fn->object()->call(state, args);
}

TEST(Args, ConversionAndChecks) {
  // Joins the three parameters into one string, with "-" for an absent text and "n" for an absent
  // or false flag, so a single comparison covers them all.
  auto f = [](std::int64_t a, std::optional<std::string> b, Kw<"flag", std::optional<bool>> flag) {
    return std::to_string(a) + "/" + b.value_or("-") + "/" + (flag->value_or(false) ? "y" : "n");
  };
  struct Case {
    Args args;
    std::string_view want;
  };
  // Each case lists positional values, then keywords. None and undefined count as not given for
  // the optional `b`, but an undefined value for the required `a` fails with its own error, not as
  // a missing argument.
  const Case cases[] = {
      {{{1}, {}}, "1/-/n"},
      {{{2, "x"}, {{"flag", true}}}, "2/x/y"},
      {{{3, Value::none()}, {}}, "3/-/n"},
      {{{4, Value()}, {}}, "4/-/n"},
      {{{5.0}, {}}, "5/-/n"},
      {{{}, {}}, "ERR missing argument"},
      {{{1, "x", 3}, {}}, "ERR too many arguments"},
      {{{1}, {{"other", 1}}}, "ERR too many arguments: unknown keyword argument `other`"},
      {{{"one"}, {}}, "ERR invalid operation: cannot convert string to i64"},
      {{{5.5}, {}}, "ERR invalid operation: cannot convert number to i64"},
      {{{Value()}, {}}, "ERR undefined value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = call(f, c.args);
    std::string got = r ? *r->to_display() : "ERR " + r.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Args, RangesRestAndKwargs) {
  auto narrow = [](std::uint32_t n) { return n; };
  EXPECT_EQ(call(narrow, {{7}, {}})->as_int(), 7);
  // Both this and 2^40 below are valid 64-bit integers; it is the limits of the 32-bit parameter
  // that refuse them.
  EXPECT_FALSE(call(narrow, {{-1}, {}}));
  EXPECT_FALSE(call(narrow, {{std::int64_t{1} << 40}, {}}));
  auto collect = [](const Value& first, const Rest& rest, const Kwargs& kw) {
    return first.to_repr() + ":" + std::to_string(rest.values.size()) + ":" + std::to_string(kw.values.size());
  };
  // The 1 goes to `first`, leaving 2 and 3 for `rest`; both keywords land in `kw`.
  EXPECT_EQ(*call(collect, {{1, 2, 3}, {{"a", 1}, {"b", 2}}})->string(), "1:2:2");
}

// "k7" for 7. Built by appending: g++ 12 warns falsely (-Wrestrict) on
// `"k" + std::to_string(i)`.
std::string fmt_key(int i) {
  std::string key = "k";
  key += std::to_string(i);
  return key;
}

// Which keywords a call used is tracked in a bit set with an overflow past
// 64: a keyword taken far down the list counts as used, one left over
// anywhere is reported.
TEST(Args, ManyKeywords) {
  Environment env;
  struct NoState final : State {
    explicit NoState(const Environment& e) : e_(e) {}
    const Environment& env() const override { return e_; }
    const std::string& template_name() const override { return name_; }
    Expected<Value> call(const Value&, const Args&) override { return Value(); }
    const Environment& e_;
    std::string name_;
  } state(env);
  Args args;
  // 130 keywords fill the 64-bit word and need 66 overflow slots.
  for (int i = 0; i < 130; ++i) args.keyword.emplace_back(fmt_key(i), i);
  // Covers the first and last bit of the word, the first two overflow slots and the last one; -1
  // skips nothing, so no leftover may be reported.
  for (int skip : {0, 63, 64, 65, 129, -1}) {
    SCOPED_TRACE(skip);
    detail::ArgReader reader{args, state};
    // Taken from the end, so the overflow vector is sized by a high index first and the lower ones
    // must still be marked correctly.
    for (int i = 129; i >= 0; --i) {
      if (i == skip) continue;
      const Value* v = reader.take_keyword(fmt_key(i));
      ASSERT_TRUE(v);
      EXPECT_EQ(v->as_int(), i);
    }
    auto left = reader.leftovers();
    if (skip < 0) {
      EXPECT_FALSE(left);
    } else {
      // Stops the test here when nothing was reported, since the next line dereferences `left`.
      ASSERT_TRUE(left);
      EXPECT_EQ(left->to_string(), "too many arguments: unknown keyword argument `" + fmt_key(skip) + "`");
    }
  }
  EXPECT_EQ(call([](Kw<"wanted", std::int64_t> w) { return *w; }, {{}, {{"wanted", 7}, {"late", 1}}})
                .error()
                .to_string(),
            "too many arguments: unknown keyword argument `late`");
}

// Text parameters taken by reference read a string argument in place and
// convert anything else to its printed form.
TEST(Args, TextByReference) {
  auto f = [](const std::string& a, const std::string& b) { return a + "|" + b; };
  // "x" is borrowed from the argument, while 12 needs a converted string held for the length of
  // the call. The next line swaps the two roles.
  EXPECT_EQ(*call(f, {{"x", 12}, {}})->string(), "x|12");
  EXPECT_EQ(*call(f, {{1.5, "y"}, {}})->string(), "1.5|y");
  EXPECT_EQ(call(f, {{"x"}, {}}).error().to_string(), "missing argument");
}

}  // namespace
}  // namespace jinja
