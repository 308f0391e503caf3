#include "qel-protocol/frame_buffers.h"

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "qel-protocol/frame.h"

namespace qel_protocol::frame {
namespace {

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// An A frame whose payload is `size` bytes of `fill`.
std::string arrow_frame(std::size_t size, char fill) {
  return be32(static_cast<std::uint32_t>(size + 1)) + "A" + std::string(size, fill);
}

std::string_view payload_text(const Frame& frame) {
  const auto& payload = std::get<Frame::Arrow>(frame.value).payload;
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

TEST(BodyPool, LargeBodiesAreUsedAgain) {
  constexpr std::size_t kLarge = 1 << 20;
  const std::string input = arrow_frame(kLarge, 'a') + arrow_frame(kLarge - 100, 'b') + arrow_frame(kLarge, 'c') +
                            arrow_frame(2 * kLarge, 'd') + arrow_frame(100, 'e') + arrow_frame(kLarge, 'f');
  io::MemorySource source(input);
  io::BufferedReader reader(source);
  BodyPool pool(1);
  const std::byte* first_body = nullptr;
  {
    auto a = read_frame(reader, &pool);
    ASSERT_TRUE(a);
    EXPECT_EQ(payload_text(*a), std::string(kLarge, 'a'));
    first_body = std::get<Frame::Arrow>(a->value).payload.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first_body) % 64, 0u);
  }
  // The first frame is gone: the second and third take its body.
  auto b = read_frame(reader, &pool);
  ASSERT_TRUE(b);
  EXPECT_EQ(payload_text(*b), std::string(kLarge - 100, 'b'));
  EXPECT_EQ(std::get<Frame::Arrow>(b->value).payload.data(), first_body);
  EXPECT_EQ(pool.allocations(), 1u);
  // While `b` lives, the next one needs a body of its own.
  auto c = read_frame(reader, &pool);
  ASSERT_TRUE(c);
  EXPECT_EQ(payload_text(*c), std::string(kLarge, 'c'));
  EXPECT_EQ(pool.allocations(), 2u);
  EXPECT_EQ(payload_text(*b), std::string(kLarge - 100, 'b'));
  b = c = tl::unexpected(FrameError{FrameError::Eof, {}});  // one body shelved, the other freed (keep 1)
  // A larger frame than any shelved body replaces it.
  auto d = read_frame(reader, &pool);
  ASSERT_TRUE(d);
  EXPECT_EQ(payload_text(*d), std::string(2 * kLarge, 'd'));
  EXPECT_EQ(pool.allocations(), 3u);
  // Small frames never touch the pool.
  auto e = read_frame(reader, &pool);
  ASSERT_TRUE(e);
  EXPECT_EQ(payload_text(*e), std::string(100, 'e'));
  EXPECT_EQ(pool.allocations(), 3u);
  d = tl::unexpected(FrameError{FrameError::Eof, {}});
  auto f = read_frame(reader, &pool);
  ASSERT_TRUE(f);
  EXPECT_EQ(pool.allocations(), 3u);
}

TEST(BodyPool, FramesOutliveThePool) {
  const std::string input = arrow_frame(kPooledBodySize, 'x');
  io::MemorySource source(input);
  io::BufferedReader reader(source);
  std::optional<Frame> kept;
  {
    BodyPool pool(4);
    auto got = read_frame(reader, &pool);
    ASSERT_TRUE(got);
    kept = std::move(*got);
  }
  EXPECT_EQ(payload_text(*kept), std::string(kPooledBodySize, 'x'));
}

columnar::RecordBatch batch_of(std::int64_t rows, const std::string& text) {
  columnar::Int64Builder ids;
  columnar::StringBuilder names;
  for (std::int64_t i = 0; i < rows; ++i) {
    ids.append(i);
    if (i % 3 == 0) {
      names.append_null();
    } else {
      names.append(text + std::to_string(i));
    }
  }
  auto schema = columnar::schema({columnar::field("id", columnar::int64()), columnar::field("name", columnar::utf8())});
  return *columnar::RecordBatch::make(schema, rows, {ids.finish(), names.finish()});
}

// Each batch encodes to exactly the bytes of `encode_batch`, large after
// small and small after large, reusing one allocation.
TEST(BatchEncoder, SameBytesAsEncodeBatch) {
  BatchEncoder encoder;
  const columnar::RecordBatch batches[] = {batch_of(10, "a"), batch_of(50000, "a longer text "), batch_of(0, ""),
                                           batch_of(3, "short")};
  for (const auto& batch : batches) {
    SCOPED_TRACE(batch.num_rows());
    auto fresh = encode_batch(batch);
    ASSERT_TRUE(fresh);
    auto reused = encoder.encode(batch);
    ASSERT_TRUE(reused);
    ASSERT_EQ(reused->size(), fresh->size());
    EXPECT_TRUE(std::equal(reused->begin(), reused->end(), fresh->span().begin()));
  }
}

}  // namespace
}  // namespace qel_protocol::frame
