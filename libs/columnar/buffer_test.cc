/*
 * Checks the bit helpers against a plain bit-by-bit reading, and checks that Buffer slices share
 * memory and clamp their bounds and that a copied buffer starts aligned.
 */
#include "columnar/buffer.h"

#include <gtest/gtest.h>

namespace columnar {
namespace {

TEST(Bits, CopyAndCountAgreeWithBitByBitAtEveryOffset) {
  std::vector<std::byte> bitmap(24);
  for (std::size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = std::byte(static_cast<uint8_t>(i * 73 + 5));
  const int64_t total = static_cast<int64_t>(bitmap.size()) * 8;
  for (int64_t offset = 0; offset < 20; ++offset) {
    // Lengths sit below, on and above the byte and 64-bit word edges, where count_set changes
    // stride; the offsets cover every shift within a byte.
    for (int64_t length : {0, 1, 7, 8, 9, 63, 64, 65, 100}) {
      if (offset + length > total) continue;
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
      Buffer copy = bits::copy_range(bitmap.data(), offset, length);
      ASSERT_EQ(copy.size(), static_cast<std::size_t>(bits::bytes_for(length)));
      int64_t set = 0;
      for (int64_t i = 0; i < length; ++i) {
        ASSERT_EQ(bits::get(copy.data(), i), bits::get(bitmap.data(), offset + i)) << i;
        set += bits::get(bitmap.data(), offset + i);
      }
      // For length 9 the copy has 2 bytes, so bits 9 to 15 must read zero.
      for (int64_t i = length; i < bits::bytes_for(length) * 8; ++i)
        ASSERT_FALSE(bits::get(copy.data(), i)) << "padding bit " << i;
      EXPECT_EQ(bits::count_set(bitmap.data(), offset, length), set);
    }
  }
}

TEST(Buffer, SlicesShareAndClamp) {
  Buffer all = Buffer::copy_of(std::string_view("abcdef"));
  Buffer mid = all.slice(2, 3);
  EXPECT_EQ(mid.as_string_view(), "cde");
  EXPECT_EQ(mid.data(), all.data() + 2);
  EXPECT_EQ(all.slice(4, 100).as_string_view(), "ef");
  // Offset 10 is clamped to the size, 6, which leaves no bytes to take.
  EXPECT_TRUE(all.slice(10, 1).empty());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(all.data()) % kBufferAlignment, 0u);
}

}  // namespace
}  // namespace columnar
