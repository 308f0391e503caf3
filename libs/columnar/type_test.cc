/*
 * Pins the observable contract of the type and schema objects: the display text of a type,
 * equality between types, equality between schemas, and field lookup by name. Types come from the
 * factory functions and are held through shared handles, so comparisons dereference the right-hand
 * side. The tests share no state and can run in any order.
 */
#include "columnar/type.h"

#include <gtest/gtest.h>

namespace columnar {
namespace {

// These texts are stored in schema snapshots and compared on every later
// run: a change here reports drift for every existing project.
TEST(DataType, DisplayTextsAreFrozen) {
  // Pairs a type with its expected text. Parameters are part of the text, so a type family appears
  // here once per unit, zone or width that matters.
  struct Case {
    DataTypePtr type;
    const char* text;
  };
  const Case cases[] = {
      {null(), "Null"},
      {boolean(), "Boolean"},
      {int8(), "Int8"},
      {int16(), "Int16"},
      {int32(), "Int32"},
      {int64(), "Int64"},
      {uint8(), "UInt8"},
      {uint16(), "UInt16"},
      {uint32(), "UInt32"},
      {uint64(), "UInt64"},
      {float32(), "Float32"},
      {float64(), "Float64"},
      {utf8(), "Utf8"},
      {large_utf8(), "LargeUtf8"},
      {binary(), "Binary"},
      {large_binary(), "LargeBinary"},
      {date32(), "Date32"},
      {date64(), "Date64"},
      {time32(TimeUnit::Second), "Time32(Second)"},
      {time32(TimeUnit::Millisecond), "Time32(Millisecond)"},
      {time64(TimeUnit::Microsecond), "Time64(Microsecond)"},
      {time64(TimeUnit::Nanosecond), "Time64(Nanosecond)"},
      {timestamp(TimeUnit::Second), "Timestamp(Second, None)"},
      {timestamp(TimeUnit::Millisecond), "Timestamp(Millisecond, None)"},
      {timestamp(TimeUnit::Microsecond), "Timestamp(Microsecond, None)"},
      {timestamp(TimeUnit::Nanosecond), "Timestamp(Nanosecond, None)"},
      {timestamp(TimeUnit::Microsecond, "UTC"), "Timestamp(Microsecond, Some(\"UTC\"))"},
      {timestamp(TimeUnit::Nanosecond, "Europe/Paris"),
       "Timestamp(Nanosecond, Some(\"Europe/Paris\"))"},
      {decimal128(38, 10), "Decimal128(38, 10)"},
      {decimal128(10, 2), "Decimal128(10, 2)"},
      {dictionary(int32(), utf8()), "Dictionary(Int32, Utf8)"},
      {dictionary(int8(), large_utf8()), "Dictionary(Int8, LargeUtf8)"},
      {float16(), "Float16"},
      {duration(TimeUnit::Millisecond), "Duration(Millisecond)"},
      {interval(IntervalUnit::YearMonth), "Interval(YearMonth)"},
      {interval(IntervalUnit::DayTime), "Interval(DayTime)"},
      {interval(IntervalUnit::MonthDayNano), "Interval(MonthDayNano)"},
      {fixed_size_binary(16), "FixedSizeBinary(16)"},
      {decimal256(76, 10), "Decimal256(76, 10)"},
  };
  // A failure prints both strings, which is enough to find the case without a trace of its index.
  for (const auto& c : cases) EXPECT_EQ(c.type->to_string(), c.text);
}

// The first line is the positive case; the others change a parameter or the type itself and expect
// inequality. A zone that is present on one side and absent on the other counts as a difference.
TEST(DataType, EqualityLooksAtParameters) {
  EXPECT_TRUE(timestamp(TimeUnit::Microsecond, "UTC")->equals(*timestamp(TimeUnit::Microsecond, "UTC")));
  EXPECT_FALSE(timestamp(TimeUnit::Microsecond, "UTC")->equals(*timestamp(TimeUnit::Microsecond)));
  EXPECT_FALSE(timestamp(TimeUnit::Microsecond)->equals(*timestamp(TimeUnit::Millisecond)));
  EXPECT_FALSE(decimal128(10, 2)->equals(*decimal128(10, 3)));
  // Both hold 32-bit integers, so equality can't rest on the storage width.
  EXPECT_FALSE(int32()->equals(*date32()));
  // The index type of a dictionary counts, even when the value type is the same.
  EXPECT_FALSE(dictionary(int32(), utf8())->equals(*dictionary(int16(), utf8())));
  EXPECT_FALSE(duration(TimeUnit::Second)->equals(*duration(TimeUnit::Nanosecond)));
  EXPECT_FALSE(interval(IntervalUnit::DayTime)->equals(*interval(IntervalUnit::YearMonth)));
  EXPECT_FALSE(fixed_size_binary(4)->equals(*fixed_size_binary(5)));
  // The scale is 2 on both sides; width and precision differ.
  EXPECT_FALSE(decimal256(40, 2)->equals(*decimal128(38, 2)));
}

// Only a carries metadata. The default comparison ignores it, and passing true makes the same pair
// unequal.
TEST(Schema, ComparesFieldsAndOptionallyMetadata) {
  auto a = schema({field("id", int64(), false)}, {{"k", "v"}});
  auto b = schema({field("id", int64(), false)});
  EXPECT_TRUE(a->equals(*b));
  EXPECT_FALSE(a->equals(*b, /*check_metadata=*/true));
  // The last argument of field differs, and that alone makes the schemas unequal without the
  // metadata check.
  EXPECT_FALSE(a->equals(*schema({field("id", int64(), true)})));
  // Positions count from 0, and an unknown name gives -1 instead of an error.
  EXPECT_EQ(a->field_index("id"), 0);
  EXPECT_EQ(a->field_index("nope"), -1);
}

}  // namespace
}  // namespace columnar
