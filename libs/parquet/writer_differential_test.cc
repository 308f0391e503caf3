// The writer on one thread and on several: the same batches of every type,
// under row groups cut by rows, by bytes and by both, small pages and small
// dictionaries, must give the same file byte for byte; a failure on some
// rows, or in writing, must come with the same message after the same
// bytes.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "columnar/io.h"
#include "parquet/tests/oracle.h"
#include "parquet/writer.h"
#include "testsupport/no_threads.h"
#include "testsupport/temp_dir.h"

namespace parquet {
namespace {

// Keeps what is written in memory; refuses a write that would go past
// `limit` bytes, as a full disk would.
class Sink : public columnar::io::OutputStream {
 public:
  explicit Sink(std::size_t limit) : limit_(limit) {}
  result::Result<void> write(std::span<const std::byte> bytes) override {
    if (bytes_.size() + bytes.size() > limit_) return result::fail("No space left on device");
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  int64_t position() const override { return static_cast<int64_t>(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t limit_;
  std::string bytes_;
};

struct Written {
  std::string bytes;
  std::optional<std::string> error;
  bool operator==(const Written&) const = default;
};

Written write(const std::vector<columnar::RecordBatch>& batches, WriterOptions options, unsigned workers,
              std::size_t limit = SIZE_MAX) {
  Sink sink(limit);
  options.workers = workers;
  auto writer = FileWriter::open(sink, batches.front().schema(), options);
  if (!writer) return {sink.bytes(), writer.error().message};
  for (const auto& batch : batches) {
    if (auto ok = writer->write(batch); !ok) return {sink.bytes(), ok.error().message};
  }
  if (auto ok = writer->close(); !ok) return {sink.bytes(), ok.error().message};
  return {sink.bytes(), std::nullopt};
}

// Batches of 0 to 900 rows, then one past the slice size of 65,536 rows.
std::vector<columnar::RecordBatch> batches() {
  std::mt19937 random(20261218);
  std::vector<columnar::RecordBatch> out;
  int64_t first = 0;
  for (int i = 0; i < 30; ++i) {
    const int64_t rows = random() % 7 == 0 ? 0 : 1 + random() % 900;
    out.push_back(testing::every_type(first, rows));
    first += rows;
  }
  out.push_back(testing::every_type(first, 70000));
  return out;
}

// `batch` with a null at row `row` of the non-nullable column `i32` and a
// decimal too wide for `dec9` at the same row: the first column fails.
columnar::RecordBatch with_bad_row(const columnar::RecordBatch& batch, int64_t row) {
  columnar::Int32Builder i32;
  columnar::Decimal128Builder dec9(batch.schema()->field(12)->type());
  const auto& good_i32 = static_cast<const columnar::Int32Array&>(*batch.column(2));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    r == row ? i32.append_null() : i32.append(good_i32.value(r));
    dec9.append(columnar::Decimal128(r == row ? 1000000000 : r));
  }
  auto columns = batch.columns();
  columns[2] = i32.finish();
  columns[12] = dec9.finish();
  return *columnar::RecordBatch::make(batch.schema(), batch.num_rows(), columns);
}

WriterOptions limits(int64_t group_rows, int64_t group_bytes, int64_t page_bytes, int64_t dictionary_bytes) {
  WriterOptions options;
  options.row_group_rows = group_rows;
  options.row_group_bytes = group_bytes;
  options.page_bytes = page_bytes;
  options.dictionary_bytes = dictionary_bytes;
  return options;
}

TEST(WriterDifferential, SeveralThreadsWriteWhatOneWrites) {
  const auto all = batches();
  const WriterOptions cases[] = {
      limits(500, int64_t{1} << 40, 2000, 1 << 20),   // groups cut by rows, slices cut short
      limits(1 << 20, 30000, 4000, 3000),             // by bytes, dictionaries falling back
      limits(1700, 60000, 1 << 20, 1 << 20),          // by both
      WriterOptions{},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(fmt::format("groups of {} rows or {} bytes", options.row_group_rows, options.row_group_bytes));
    const Written one = write(all, options, 1);
    ASSERT_FALSE(one.error) << *one.error;
    for (unsigned workers : {3u, 8u}) {
      SCOPED_TRACE(fmt::format("{} workers", workers));
      EXPECT_TRUE(write(all, options, workers) == one) << "the files differ";
    }
  }
  // Every closed chunk that waits goes to the temporary file, whose space
  // is reused from group to group: the same file again.
  testsupport::TempDir spill_dir;
  for (const auto& options : {cases[0], cases[1]}) {
    auto spilling = options;
    spilling.spill_folder = spill_dir.path().string();
    spilling.waiting_chunk_bytes = 0;
    EXPECT_TRUE(write(all, spilling, 8) == write(all, options, 1)) << "the files differ when chunks wait on disk";
    EXPECT_TRUE(write(all, spilling, 1) == write(all, options, 1)) << "the files differ when chunks wait on disk";
  }
  EXPECT_TRUE(std::filesystem::is_empty(spill_dir.path())) << "the temporary file is left under a name";
  // Both readers read the file of many small groups that eight threads wrote.
  testsupport::TempDir dir;
  const auto path = dir.file("eight.parquet");
  {
    std::ofstream(path, std::ios::binary) << write(all, cases[2], 8).bytes;
  }
  const auto read = testing::run_oracle("read " + path);
  const auto want = testing::canonical_columns(all, all.front().num_columns());
  for (int c = 0; c < all.front().num_columns(); ++c) {
    EXPECT_EQ(read["hyparquet"]["columns"][c], want[c]);
    EXPECT_EQ(read["parquet_wasm"]["columns"][c], want[c]);
  }
}

TEST(WriterDifferential, AFailureComesAfterTheSameBytes) {
  auto all = batches();
  all[20] = with_bad_row(all[20], all[20].num_rows() / 2);
  const auto options = limits(700, 30000, 2000, 3000);
  const Written one = write(all, options, 1);
  ASSERT_TRUE(one.error);
  EXPECT_EQ(*one.error, "column `i32` is declared non-nullable but holds a null");
  EXPECT_GT(one.bytes.size(), 30000u);  // row groups before it
  for (unsigned workers : {3u, 8u}) EXPECT_TRUE(write(all, options, workers) == one) << workers << " workers";

  const Written full = write(batches(), options, 1, 50000);
  ASSERT_TRUE(full.error);
  EXPECT_EQ(*full.error, "No space left on device");
  for (unsigned workers : {3u, 8u}) EXPECT_TRUE(write(batches(), options, workers, 50000) == full) << workers;

  // Where no thread can be started, the calling thread does the work and
  // writes the same; the child's exit status tells.
  const auto options_many = limits(500, 30000, 2000, 3000);
  const Written want = write(batches(), options_many, 1);
  EXPECT_EXIT(std::_Exit(testsupport::forbid_threads() && write(batches(), options_many, 4) == want ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace parquet
