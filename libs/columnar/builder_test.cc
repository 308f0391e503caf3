/*
 * Exercises the array builders by appending values and nulls, calling finish and inspecting the
 * arrays that come back. The cases cover bulk appends with and without validity bytes, reuse of a
 * builder after finish, the factory that picks a builder from a data type, and dictionary encoding
 * of strings. Several cases also run validate, so an array has to be consistent as a whole as well
 * as hold the expected values.
 */
#include "columnar/builder.h"

#include <gtest/gtest.h>

namespace columnar {
namespace {

TEST(Builder, BulkAppendTakesValidBytesAndLateNulls) {
  Int32Builder b;
  const int32_t values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint8_t valid[] = {1, 1, 0, 1, 1, 1, 1, 1, 1, 0};
  b.append_values(std::span(values), std::span(valid));
  b.append_values(std::span(values).first(3));
  // The first null after 13 valid values must keep all of them valid.
  Int32Builder late;
  late.append_values(std::span(values));
  late.append_values(std::span(values).first(3));
  late.append_null();
  auto a = std::static_pointer_cast<Int32Array>(b.finish());
  // Ten values plus three make 13 slots; the zero bytes at 2 and 9 are the two nulls, and slot 12
  // holds the third value of the second append.
  ASSERT_EQ(a->length(), 13);
  EXPECT_EQ(a->null_count(), 2);
  EXPECT_TRUE(a->is_null(2));
  EXPECT_TRUE(a->is_null(9));
  EXPECT_EQ(a->value(12), 3);
  auto l = late.finish();
  EXPECT_EQ(l->null_count(), 1);
  for (int64_t i = 0; i < 13; ++i) EXPECT_TRUE(l->is_valid(i)) << i;
  EXPECT_TRUE(l->is_null(13));
  EXPECT_TRUE(a->validate());
  EXPECT_TRUE(l->validate());
}

TEST(Builder, FinishResetsForReuse) {
  StringBuilder b;
  b.append("first");
  b.append_null();
  auto one = b.finish();
  EXPECT_EQ(b.length(), 0);
  b.append("second");
  auto two = std::static_pointer_cast<StringArray>(b.finish());
  ASSERT_EQ(two->length(), 1);
  EXPECT_EQ(two->null_count(), 0);
  EXPECT_EQ(two->value(0), "second");
  // The first array must keep its own contents while the same builder fills a second one.
  EXPECT_EQ(std::static_pointer_cast<StringArray>(one)->value(0), "first");
}

TEST(Builder, MakeBuilderCoversEveryType) {
  const DataTypePtr types[] = {
      null(),     boolean(),       int8(),       int16(),      int32(),
      int64(),    uint8(),         uint16(),     uint32(),     uint64(),
      float32(),  float64(),       utf8(),       large_utf8(), binary(),
      large_binary(), date32(),    date64(),     time32(TimeUnit::Millisecond),
      time64(TimeUnit::Nanosecond), timestamp(TimeUnit::Second, "UTC"), decimal128(12, 3),
      dictionary(int32(), utf8()),
  };
  for (const auto& type : types) {
    SCOPED_TRACE(type->to_string());
    auto b = make_builder(type);
    // Stops the test before the result is dereferenced when no builder exists for the type.
    ASSERT_TRUE(b) << b.error().message;
    (*b)->append_nulls(3);
    auto array = (*b)->finish();
    EXPECT_TRUE(array->type()->equals(*type));
    EXPECT_EQ(array->length(), 3);
    EXPECT_EQ(array->null_count(), 3);
    EXPECT_TRUE(array->validate());
  }
  // A dictionary type is accepted only for some index and value pairs; others give an error naming
  // the type.
  auto none = make_builder(dictionary(int16(), binary()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no builder for `Dictionary(Int16, Binary)`");
}

TEST(StringDictionaryBuilder, SharesEntriesOfEqualStrings) {
  StringDictionaryBuilder b;
  for (const char* s : {"b", "a", "b", "b"}) b.append(s);
  b.append_null();
  auto array = std::static_pointer_cast<DictionaryArray>(b.finish());
  EXPECT_EQ(array->dictionary()->length(), 2);
  // Entries are numbered by first appearance, so b, a, b, b becomes 0, 1, 0, 0; the null adds no
  // entry.
  EXPECT_EQ(array->value_index(2), 0);
  EXPECT_TRUE(array->is_null(4));
  EXPECT_TRUE(array->validate());
}

}  // namespace
}  // namespace columnar
