/*
 * Feeds each case's values to a fresh `StatisticsBuilder` one at a time and compares the bounds
 * and null count from `finish`, then checks that `reset` drops the minimum.
 */
#include "parquet/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace parquet {
namespace {

// The value's bytes as the machine holds them, the same form `load` reads back in the builder.
template <class T>
std::string le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(Statistics, BoundsFollowTheTypeOrder) {
  struct Case {
    const char* name;
    PhysicalType type;
    std::vector<std::string> values;
    // `nullopt`: that bound must be left out.
    std::optional<std::string> min, max;
  };
  // The type of each literal decides its width: a bare 1 would give `le` an int and four bytes,
  // hence `le<int64_t>`. Strings holding a zero byte pass their length, as a plain literal would
  // end at it.
  const Case cases[] = {
      {"signed int32", PhysicalType::Int32, {le(5), le(-3), le(7)}, le(-3), le(7)},
      {"signed int64", PhysicalType::Int64, {le<int64_t>(1), le<int64_t>(INT64_MIN)}, le<int64_t>(INT64_MIN),
       le<int64_t>(1)},
      {"NaN ignored", PhysicalType::Double, {le(NAN), le(2.0), le(-1.0), le(NAN)}, le(-1.0), le(2.0)},
      {"all NaN: no bounds", PhysicalType::Float, {le(NAN), le(NAN)}, std::nullopt, std::nullopt},
      {"zero minimum is -0.0", PhysicalType::Double, {le(0.0), le(1.0)}, le(-0.0), le(1.0)},
      {"zero maximum is +0.0", PhysicalType::Float, {le(-1.0f), le(-0.0f)}, le(-1.0f), le(0.0f)},
      // Byte strings compare as unsigned bytes: "é" (C3 A9) sorts after "z".
      {"unsigned bytes", PhysicalType::ByteArray, {"z", "\xC3\xA9", "a"}, "a", "\xC3\xA9"},
      // Fixed-length decimals are signed big-endian: FF00 is -256.
      {"signed big-endian", PhysicalType::FixedLenByteArray, {std::string("\x00\x05", 2), std::string("\xFF\x00", 2)},
       std::string("\xFF\x00", 2), std::string("\x00\x05", 2)},
      {"long byte strings left out", PhysicalType::ByteArray,
       {"b", std::string(StatisticsBuilder::kMaxBoundBytes + 1, 'z')}, "b", std::nullopt},
      {"booleans", PhysicalType::Boolean, {std::string(1, '\1'), std::string(1, '\0')}, std::string(1, '\0'),
       std::string(1, '\1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatisticsBuilder s(c.type);
    for (const auto& v : c.values) s.update(v);
    s.add_nulls(2);
    const auto got = s.finish();
    EXPECT_EQ(got.min_value, c.min);
    EXPECT_EQ(got.max_value, c.max);
    EXPECT_EQ(got.null_count, 2);
    s.reset();
    // `finish` itself clears nothing, so a minimum still here would carry over into the next
    // chunk.
    EXPECT_FALSE(s.finish().min_value);
  }
}

}  // namespace
}  // namespace parquet
