#include "parquet/column_writer.h"

#include <random>

#include <gtest/gtest.h>

#include "parquet/tests/oracle.h"

namespace parquet {
namespace {

// The bound a writer counts on to let the columns run apart: whatever a
// column held, appending an array grows its buffered bytes by no more.
// Every type, slices of 0 to 3,000 rows, small and large pages and
// dictionaries (so pages close, dictionaries fall back and chunks end in
// between).
TEST(GrowthBound, NoAppendGrowsAColumnPastIt) {
  std::mt19937 random(7);
  const auto schema = testing::every_type(0, 0).schema();
  auto columns = describe(*schema);
  ASSERT_TRUE(columns);
  for (const ColumnLimits limits : {ColumnLimits{100, 300}, ColumnLimits{2000, 3000}, ColumnLimits{}}) {
    for (const auto& descriptor : *columns) {
      SCOPED_TRACE(fmt::format("{}, pages of {}, dictionaries of {}", descriptor.name, limits.page_bytes,
                               limits.dictionary_bytes));
      const int c = schema->field_index(descriptor.name);
      ColumnWriter column(descriptor, limits);
      Gathered gathered;
      PageBuffers buffers;
      int64_t first = 0;
      for (int i = 0; i < 40; ++i) {
        const int64_t rows = random() % 5 == 0 ? 0 : static_cast<int64_t>(random() % 3000);
        // Repeats now and then, so that dictionaries and RLE runs pay.
        const auto batch = testing::every_type(random() % 3 == 0 ? 0 : first, rows);
        first += rows;
        const auto& array = *batch.column(c);
        const int64_t before = column.buffered_bytes();
        ASSERT_TRUE(column.append(array, gathered, buffers));
        EXPECT_LE(column.buffered_bytes() - before, growth_bound(descriptor, limits, array)) << "slice " << i;
        for (const PagePtr& page : column.take_closed()) compress(*page, buffers);
        if (i % 9 == 8) {
          ClosedChunk closed = column.finish_chunk(buffers);
          for (const PagePtr& page : column.take_closed()) compress(*page, buffers);
          (void)complete(std::move(closed));
        }
      }
    }
  }
}

}  // namespace
}  // namespace parquet
