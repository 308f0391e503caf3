/*
 * Pins down how values print, normalise, compare and survive a change of thread, and what the
 * binary operators return. The two table-driven tests run each case through `to_display` and
 * compare text, so the operator table leans on the printed forms checked first. Failures are part
 * of the contract too: they come back as errors with a kind or a message, which the tests read
 * directly.
 */
#include "jinja/value.h"

#include <thread>

#include <gtest/gtest.h>

#include "jinja/ops.h"

namespace jinja {
namespace {

TEST(Value, PrintedForms) {
  struct Case {
    Value value;
    std::string want;
  };
  ValueMap map;
  map.set("b", 1);
  // Strings inside a list or map print quoted and escaped, while a string printed by itself comes
  // out raw, as the "text" case shows.
  map.set("a", ValueList{Value::none(), "x\"y\n"});
  map.set("b", 2);  // keeps its first position
  const Case cases[] = {
      {Value::none(), "none"},
      {true, "true"},
      {std::int64_t{-7}, "-7"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.0, "1.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      // The shortest digits that read back as the number, not its exact binary expansion.
      {1e23, "100000000000000000000000.0"},
      {0.1, "0.1"},
      {-123456789.125, "-123456789.125"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-0.0, "-0.0"},
      {1.0 / 0.0, "inf"},
      {"text", "text"},
      {ValueList{1, "a", 2.5, false}, "[1, \"a\", 2.5, false]"},
      {Value(map), "{\"b\": 2, \"a\": [none, \"x\\\"y\\n\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = c.value.to_display();
    // A failed assertion ends the whole test, so later cases don't run; the trace names the one
    // that stopped it.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
}

TEST(Value, UndefinedAndErrorValuesFailWhenPrinted) {
  // A default-constructed value is undefined, which is distinct from none: none prints as "none".
  EXPECT_EQ(Value().to_display().error().kind(), ErrorKind::UndefinedError);
  auto bad = Value::from_error(Error(ErrorKind::InvalidOperation, "nope"));
  EXPECT_EQ(bad.to_display().error().message(), "nope");
  EXPECT_FALSE(bad.is_undefined());
}

TEST(Value, IntegersNormalise) {
  EXPECT_EQ(Value(std::uint64_t{5}).kind(), Value::Kind::Int);
  // 2^63 is one more than the largest signed 64-bit integer, so it stays unsigned, while 5 fits
  // and becomes Int.
  EXPECT_EQ(Value(std::uint64_t{1} << 63).kind(), Value::Kind::UInt);
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(std::uint64_t{1} << 63), Value(9223372036854775808.0));
  EXPECT_FALSE(Value("1") == Value(1));
}

TEST(Value, TruthLengthAndOrder) {
  EXPECT_FALSE(Value("").is_true());
  EXPECT_FALSE(Value(ValueList{}).is_true());
  EXPECT_TRUE(Value(ValueList{0}).is_true());
  EXPECT_FALSE(Value(0.0).is_true());
  // Length counts characters, not bytes: é takes two bytes in UTF-8, so these five characters take
  // six.
  EXPECT_EQ(Value("héllo").length(), 5u);
  // A number has no length at all, which differs from a length of zero.
  EXPECT_FALSE(Value(3).length());
  EXPECT_TRUE(total_order(Value::none(), Value(1)) < 0);
  EXPECT_TRUE(total_order(Value(1), Value("a")) < 0);
  EXPECT_TRUE(total_order(Value(ValueList{1, 2}), Value(ValueList{1, 3})) < 0);
  EXPECT_TRUE(total_order(Value(2), Value(2.0)) == 0);
}

// Payload blocks are recycled per thread: values made on one thread and
// dropped on another (more of them than a thread keeps), and threads that
// end with blocks kept, must leave every value intact.
TEST(Value, PayloadsCrossThreads) {
  std::vector<Value> made;
  std::thread maker([&] {
    for (int i = 0; i < 1000; ++i) {
      // Each round adds a string at an even index and a list at the odd one after it; the steps
      // below rely on this.
      made.emplace_back("text " + std::to_string(i) + std::string(i % 40, 'x'));
      made.emplace_back(ValueList{i, "a"});
    }
  });
  // Joining before anyone else touches `made` is what lets the threads share it without a lock.
  maker.join();
  std::thread dropper([&] {
    for (std::size_t i = 0; i < made.size(); i += 2) made[i] = Value();
    // New strings made after the drops would overwrite a surviving list if its block had been
    // handed out again.
    for (int i = 0; i < 300; ++i) Value scratch("again " + std::to_string(i));
  });
  dropper.join();
  for (std::size_t i = 1; i < made.size(); i += 2) {
    ASSERT_TRUE(made[i].list());
    // Round k put its list at index 2k + 1, so index 7 must hold 3.
    EXPECT_EQ(made[i].list()->at(0).as_int(), static_cast<std::int64_t>(i / 2));
  }
  made.clear();
  Value here(std::string(100, 'y'));  // larger than a block
  EXPECT_EQ(here.string()->size(), 100u);
}

TEST(Ops, Arithmetic) {
  using ast::BinOp;
  struct Case {
    BinOp op;
    Value a, b;
    std::string_view want;
  };
  // Integer division leaves a remainder that isn't negative: -7 is 2 * -4 + 1, and 7 is -2 * -3 +
  // 1, hence -3 where flooring would give -4. The float remainder keeps the dividend's sign
  // instead.
  const Case cases[] = {
      {BinOp::FloorDiv, -7, 2, "-4"},
      {BinOp::FloorDiv, 7, -2, "-3"},
      {BinOp::Rem, -7, 2, "1"},
      {BinOp::Rem, -1.5, 1, "-0.5"},
      {BinOp::Div, 4, 2, "2.0"},
      {BinOp::Pow, 2, 10, "1024"},
      {BinOp::Add, std::int64_t{INT64_MAX}, 1, "9223372036854775808"},
      {BinOp::Sub, std::uint64_t{18446744073709551615u}, 1, "18446744073709551614"},
      {BinOp::Mul, "ab", 2, "abab"},
      {BinOp::Concat, "a", 1.5, "a1.5"},
      {BinOp::In, "b", "abc", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = ops::binary(c.op, c.a, c.b);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r->to_display(), c.want);
  }
  EXPECT_EQ(ops::binary(BinOp::FloorDiv, 1, 0).error().to_string(), "invalid operation: unable to calculate 1 // 0");
  // 2^64 fits neither integer kind, and the sum fails rather than wrapping to 0 or turning into a
  // float.
  EXPECT_FALSE(ops::binary(BinOp::Add, std::uint64_t{18446744073709551615u}, 1));
  EXPECT_EQ(ops::binary(BinOp::Add, Value(), 1).error().to_string(),
            "invalid operation: tried to use + operator on unsupported types undefined and number");
}

}  // namespace
}  // namespace jinja
