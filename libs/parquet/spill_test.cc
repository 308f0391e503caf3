/*
 * Follows chunks through `keep` and `write` against a small budget and compares where each one
 * waited, and what reaches an in-memory sink, with the expected offsets and bytes.
 */
#include "parquet/spill.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace parquet {
namespace {

class Sink : public columnar::io::OutputStream {
 public:
  result::Result<void> write(std::span<const std::byte> bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  int64_t position() const override { return static_cast<int64_t>(bytes_.size()); }
  std::string bytes_;
};

// The other members keep their defaults, so the chunk starts out in memory with `offset` -1.
ChunkBytes chunk(std::vector<std::string> pieces) { return ChunkBytes{std::move(pieces)}; }

TEST(Spill, ChunksPastTheBudgetWaitInAnUnnamedFileWhoseSpaceIsReused) {
  testsupport::TempDir dir;
  Spill spill(dir.path().string(), 6);
  auto first = chunk({"dict", "ab"});    // 6 bytes: within the budget
  auto second = chunk({"page", "xyz"});  // past it: to the file
  auto third = chunk({"more"});
  ASSERT_TRUE(spill.keep(first));
  ASSERT_TRUE(spill.keep(second));
  ASSERT_TRUE(spill.keep(third));
  EXPECT_EQ(first.offset, -1);
  EXPECT_EQ(second.offset, 0);
  EXPECT_TRUE(second.pieces.empty());
  // The second chunk, 4 + 3 bytes, took offsets 0 to 6.
  EXPECT_EQ(third.offset, 7);
  // The spilled bytes exist, yet the folder lists no file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  Sink sink;
  ASSERT_TRUE(spill.write(first, sink));
  ASSERT_TRUE(spill.write(second, sink));
  ASSERT_TRUE(spill.write(third, sink));
  EXPECT_EQ(sink.bytes_, "dictabpagexyzmore");
  // The file emptied: the next chunk past the budget takes its start again.
  auto fourth = chunk({"0123456789"});
  // Ten bytes pass the budget of 6 on their own, even with nothing else waiting.
  ASSERT_TRUE(spill.keep(fourth));
  EXPECT_EQ(fourth.offset, 0);
  ASSERT_TRUE(spill.write(fourth, sink));
  EXPECT_EQ(sink.bytes_, "dictabpagexyzmore0123456789");
}

TEST(Spill, WithoutAFolderEveryChunkWaitsInMemory) {
  // A budget of 0 would send any non-empty chunk to the file; without a file the budget doesn't
  // count.
  Spill spill("", 0);
  auto only = chunk({"page"});
  ASSERT_TRUE(spill.keep(only));
  EXPECT_EQ(only.offset, -1);
  Sink sink;
  ASSERT_TRUE(spill.write(only, sink));
  EXPECT_EQ(sink.bytes_, "page");
}

}  // namespace
}  // namespace parquet
