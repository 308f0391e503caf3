/*
 * Checks which Arrow types `describe` turns away, with the exact message, and how decimals map to
 * Parquet widths. The refusal test builds one schema per type; the decimal test first checks
 * `decimal_byte_width` alone, then the descriptors built for three precisions.
 */
#include "parquet/schema.h"

#include <gtest/gtest.h>

namespace parquet {
namespace {

TEST(Schema, RefusesTypesWithoutAFaithfulParquetForm) {
  using namespace columnar;
  const DataTypePtr refused[] = {null(), int8(), uint8(), uint16(), uint32(), uint64(), large_utf8(),
                                 large_binary(), date64(), time32(TimeUnit::Millisecond),
                                 time64(TimeUnit::Nanosecond), timestamp(TimeUnit::Millisecond, "UTC"),
                                 timestamp(TimeUnit::Nanosecond), dictionary(int32(), utf8()),
                                 duration(TimeUnit::Microsecond), interval(IntervalUnit::MonthDayNano),
                                 fixed_size_binary(4), decimal256(40, 2), float16()};
  for (const auto& type : refused) {
    SCOPED_TRACE(type->to_string());
    // The accepted column comes first, so a message that named the first field, not the offending
    // one, would fail here.
    auto got = describe(*columnar::schema({field("ok", int64()), field("c", type)}));
    // Leaves the test at the first accepted type, since `got.error()` below needs a failed result.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "column `c` has type " + type->to_string() + ", which can't be written to Parquet");
  }
}

TEST(Schema, DecimalsTakeTheNarrowestWidth) {
  using namespace columnar;
  // Precision -> bytes of the narrowest two's complement holding 10^p - 1.
  const std::pair<int, int> widths[] = {{1, 1},   {2, 1},   {3, 2},   {4, 2},   {9, 4},   {10, 5},  {18, 8},
                                        {19, 9},  {20, 9},  {21, 9},  {22, 10}, {28, 12}, {29, 13}, {31, 13},
                                        {32, 14}, {35, 15}, {36, 16}, {38, 16}};
  // Nine digits reach 999,999,999, below 2^31, hence 4 bytes; ten digits pass it and need 5.
  for (auto [precision, bytes] : widths) EXPECT_EQ(decimal_byte_width(precision), bytes) << precision;

  auto columns = describe(*columnar::schema({field("a", decimal128(9, 2)), field("b", decimal128(10, 0)),
                                             field("c", decimal128(19, 19), /*nullable=*/false)}));
  ASSERT_TRUE(columns);
  EXPECT_EQ((*columns)[0].physical, PhysicalType::Int32);
  // Five bytes would hold ten digits, but up to 18 digits take a plain integer type.
  EXPECT_EQ((*columns)[1].physical, PhysicalType::Int64);
  EXPECT_EQ((*columns)[2].physical, PhysicalType::FixedLenByteArray);
  EXPECT_EQ((*columns)[2].element.type_length, 9);
  EXPECT_EQ((*columns)[2].element.repetition, Repetition::Required);
}

}  // namespace
}  // namespace parquet
