#include "parquet/rle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parquet::rle {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Rle, EncodesRunsAndPackedGroups) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    int bit_width;
    std::string want;
  };
  std::vector<uint32_t> mixed = {1, 0, 1};
  mixed.insert(mixed.end(), 13, 1);
  std::vector<uint32_t> short_run = {2, 3};
  short_run.insert(short_run.end(), 9, 5);
  const Case cases[] = {
      // The format's own example: 0..7 packed at width 3.
      {"bit-packed example", {0, 1, 2, 3, 4, 5, 6, 7}, 3, bytes({0x03, 0x88, 0xC6, 0xFA})},
      {"one run", std::vector<uint32_t>(10, 1), 1, bytes({0x14, 0x01})},
      {"run of a two-byte value", std::vector<uint32_t>(300, 513), 10, bytes({0xD8, 0x04, 0x01, 0x02})},
      // Three literals borrow five of the run's values to fill a group of
      // eight; the run keeps its other eight.
      {"literals before a run", mixed, 1, bytes({0x03, 0xFD, 0x10, 0x01})},
      // A run that would fall under eight after lending stays packed.
      {"short run packed", short_run, 3, bytes({0x05, 0x5A, 0xDB, 0xB6, 0x6D, 0x01, 0x00})},
      {"padded last group", {1, 1, 0}, 1, bytes({0x03, 0x03})},
      {"nothing", {}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append(out, c.values, c.bit_width);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Rle, PacksBooleansAndSizesIndices) {
  std::string out;
  const std::vector<uint8_t> bits = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
  append_bits(out, bits);
  EXPECT_EQ(out, bytes({0x0D, 0x03}));
  const std::pair<std::size_t, int> widths[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}};
  for (auto [size, width] : widths) EXPECT_EQ(bit_width_for(size), width) << size;
}

}  // namespace
}  // namespace parquet::rle
