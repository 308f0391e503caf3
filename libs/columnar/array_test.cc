/*
 * Exercises slicing, equality, dictionary decoding, validation and decimal formatting on small
 * arrays with known contents. Well-formed arrays come from builders through the helpers below,
 * while malformed ones are put together from raw buffers so that validation has something to
 * report. Most tests loop over a table of cases, and the trace or the compared text shows which
 * case failed.
 */
#include "columnar/array.h"

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "columnar/tests/sample_batch.h"

namespace columnar {
namespace {

// An empty optional becomes a null slot, so a case can be written as one list, for example `{1,
// std::nullopt}`. The two helpers after this follow the same rule.
ArrayPtr ints(std::initializer_list<std::optional<int64_t>> values) {
  Int64Builder b;
  for (auto v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

ArrayPtr strings(std::initializer_list<std::optional<std::string_view>> values) {
  StringBuilder b;
  for (auto v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

ArrayPtr bools(std::initializer_list<std::optional<bool>> values) {
  BooleanBuilder b;
  for (auto v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

TEST(Array, SlicesEqualFreshArraysOfTheirValues) {
  struct Case {
    const char* name;
    ArrayPtr whole;
    int64_t offset, length;
    ArrayPtr want;
  };
  // The bool case takes bits 5 to 10, which straddle two bytes in both the values and the validity
  // bitmap, so an offset applied to whole bytes would fail. The last two cases ask for more than
  // is left and rely on clamping.
  const Case cases[] = {
      {"ints", ints({1, 2, std::nullopt, 4, 5}), 2, 3, ints({std::nullopt, 4, 5})},
      {"strings", strings({"a", "bc", std::nullopt, "", "def"}), 1, 4,
       strings({"bc", std::nullopt, "", "def"})},
      {"bools off a byte boundary",
       bools({true, false, true, true, false, false, true, std::nullopt, false, true, true}), 5, 6,
       bools({false, true, std::nullopt, false, true, true})},
      {"clamped past the end", ints({1, 2, 3}), 2, 10, ints({3})},
      {"empty", ints({1, 2, 3}), 3, 1, ints({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slice = c.whole->slice(c.offset, c.length);
    // Equality is tried both ways round, since one side has an offset into larger buffers and the
    // other starts at zero.
    EXPECT_TRUE(slice->equals(*c.want));
    EXPECT_TRUE(c.want->equals(*slice));
    EXPECT_EQ(slice->null_count(), c.want->null_count());
    EXPECT_TRUE(slice->validate());
  }
  // These must differ for separate reasons: the values after the offset is applied, the null count
  // even though the other value is 0, and the type.
  EXPECT_FALSE(ints({1, 2, 3})->slice(1)->equals(*ints({1, 2})));
  EXPECT_FALSE(ints({1, std::nullopt})->equals(*ints({1, 0})));
  EXPECT_FALSE(ints({1})->equals(*strings({"1"})));
}

TEST(Array, SlicesOfSlicesKeepTypedAccessRight) {
  const RecordBatch batch = testing::sample_batch(40);
  // The offsets add up to 3 + 4 = 7, so position `i` of `inner` is row `7 + i` of the batch, and
  // `value(5)` below is row 12.
  const RecordBatch inner = batch.slice(3, 30).slice(4, 20);
  const RecordBatch direct = batch.slice(7, 20);
  EXPECT_TRUE(inner.equals(direct));
  auto text = std::static_pointer_cast<StringArray>(inner.column(inner.schema()->field_index("utf8")));
  EXPECT_EQ(text->value(5), "row-12-h\u00e9llo\u2713");
  EXPECT_TRUE(text->is_null(1));  // row 8
  EXPECT_TRUE(text->is_valid(3));
  auto dec = std::static_pointer_cast<Decimal128Array>(inner.column(inner.schema()->field_index("decimal")));
  EXPECT_EQ(dec->format_value(0), "-29999999999.9999999993");  // row 7: -3e20 + 7
}

TEST(DictionaryArray, ComparesDecodedValues) {
  auto dict_a = strings({"red", "green"});
  auto dict_b = strings({"green", "blue", "red"});
  Int32Builder ia, ib;
  // The two index lists differ but spell the same values, red, green, red, because the
  // dictionaries are ordered differently.
  for (int32_t v : {0, 1, 0}) ia.append(v);
  for (int32_t v : {2, 0, 2}) ib.append(v);
  auto type = dictionary(int32(), utf8());
  auto a = DictionaryArray::make(type, ia.finish(), dict_a);
  auto b = DictionaryArray::make(type, ib.finish(), dict_b);
  // Stops the test here on failure, as the lines below dereference both results.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->equals(**b));
  EXPECT_TRUE(static_cast<const DictionaryArray&>(**a).decode()->equals(*strings({"red", "green", "red"})));

  // With two entries the highest valid index is 1, so 2 is the first one out of range.
  Int32Builder bad;
  bad.append(2);
  auto out_of_range = DictionaryArray::make(type, bad.finish(), dict_a);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message,
            "dictionary index 2 at value 0 is out of range for 2 entries");
}

// Arrays assembled from raw buffers, as a reader would, with one fault each.
TEST(Array, ValidateNamesWhatIsWrong) {
  // Takes ints so that bytes above 0x7F, such as 0xC3, can be listed without narrowing errors.
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += static_cast<char>(x);
    return Buffer::copy_of(s);
  };
  // Writes 32-bit offsets, which suit `utf8` and `binary` but not their large variants.
  auto offsets = [](std::initializer_list<int32_t> v) {
    return Buffer::copy_of(std::as_bytes(std::span(v.begin(), v.size())));
  };
  // The array offset is always 0 here. `make_array` accepts faulty data because construction only
  // stores pointers, which leaves the fault for `validate` to find.
  auto make = [](DataTypePtr type, int64_t length, int64_t nulls, std::vector<Buffer> buffers) {
    return make_array(std::make_shared<ArrayData>(ArrayData{type, length, nulls, 0, std::move(buffers), nullptr}));
  };
  struct Case {
    const char* name;
    ArrayPtr array;
    const char* message;
  };
  // Each case passes the checks made before the one it targets. Two strings need three offsets, 12
  // bytes, so 8 are too few; nine bits need two bytes, so one is too few. Bitmap 0b101 marks the
  // middle of three values null, giving 1 null against the claimed 2. The missing buffer is
  // reported even for an array of length 0.
  const Case cases[] = {
      {"offsets decrease", make(utf8(), 2, 0, {{}, offsets({0, 3, 2}), bytes({'a', 'b', 'c'})}),
       "offsets decrease at value 1 (2 after 3)"},
      {"offset past the data", make(utf8(), 1, 0, {{}, offsets({0, 4}), bytes({'a'})}),
       "offset 4 is past the end of 1 bytes of data"},
      {"negative first offset", make(binary(), 1, 0, {{}, offsets({-1, 0}), bytes({'a'})}),
       "offset -1 is negative"},
      {"short offsets", make(utf8(), 2, 0, {{}, offsets({0, 1}), bytes({'a'})}),
       "offsets buffer of 8 bytes is too small for 2 values"},
      {"bad UTF-8", make(utf8(), 1, 0, {{}, offsets({0, 2}), bytes({0xC3, 0x28})}),
       "value 0 is not valid UTF-8"},
      {"overlong UTF-8", make(utf8(), 1, 0, {{}, offsets({0, 2}), bytes({0xC0, 0x80})}),
       "value 0 is not valid UTF-8"},
      {"surrogate", make(utf8(), 1, 0, {{}, offsets({0, 3}), bytes({0xED, 0xA0, 0x80})}),
       "value 0 is not valid UTF-8"},
      {"short values", make(int64(), 2, 0, {{}, bytes({1, 2, 3, 4, 5, 6, 7, 8})}),
       "Int64 values of 8 bytes are too small for 2 values"},
      {"null count off", make(int8(), 3, 2, {bytes({0b101}), bytes({1, 2, 3})}),
       "null count 2 doesn't match the validity bitmap (1 nulls)"},
      {"nulls without a bitmap", make(int8(), 1, 1, {{}, bytes({1})}),
       "null count 1 without a validity bitmap"},
      {"short bitmap", make(int8(), 9, 0, {bytes({0xFF}), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})}),
       "validity bitmap of 1 bytes is too small for 9 values"},
      {"short booleans", make(boolean(), 9, 0, {{}, bytes({0xFF})}),
       "boolean values of 1 bytes are too small for 9 values"},
      {"missing buffer", make(utf8(), 0, 0, {{}, offsets({0})}), "Utf8 array has 2 buffers, expected 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = c.array->validate();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, c.message);
  }
}

TEST(Decimal128, FormatsAtTheColumnScale) {
  __int128 min = static_cast<__int128>(1) << 127;  // wraps to the smallest value
  struct Case {
    Decimal128 value;
    int32_t scale;
    const char* text;
  };
  // Covers padding with zeros after the point (-5 at scale 3), a negative scale that appends zeros
  // (5 at -2 is 500), and the smallest value, whose magnitude doesn't fit in a signed 128-bit
  // integer.
  const Case cases[] = {
      {1250, 2, "12.50"},     {-5, 3, "-0.005"}, {0, 0, "0"},     {0, 2, "0.00"},
      {5, -2, "500"},         {-1234, 1, "-123.4"}, {7, 1, "0.7"},
      {min, 0, "-170141183460469231731687303715884105728"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_string(c.scale), c.text);
  // The high word counts multiples of 2^64 and is signed, so -1 and a low word of 5 give -2^64 +
  // 5.
  EXPECT_EQ(Decimal128::from_words(5, -1).value(), static_cast<__int128>(-(static_cast<__int128>(1) << 64)) + 5);
}

}  // namespace
}  // namespace columnar
