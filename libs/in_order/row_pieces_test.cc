#include "in_order/row_pieces.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"

namespace in_order {
namespace {

columnar::RecordBatch numbers(int64_t first, int64_t rows) {
  columnar::Int64Builder n;
  for (int64_t r = first; r < first + rows; ++r) n.append(r);
  return *columnar::RecordBatch::make(columnar::schema({columnar::field("n", columnar::int64())}), rows, {n.finish()});
}

// Each piece's rows as "row number:value" texts, consumed in order.
TEST(ShareRows, PiecesCoverEveryRowOnceInOrderWithTheirNumbers) {
  const std::vector<columnar::RecordBatch> batches = {numbers(1, 100), numbers(101, 0), numbers(101, 37)};
  for (const Sharing sharing : {Sharing{1, std::size_t{1} << 20}, Sharing{4, 64}, Sharing{3, 1}}) {
    std::size_t next = 0;
    std::vector<std::string> seen;
    auto read = share_rows<std::vector<std::string>>(
        [&]() -> result::Result<std::optional<columnar::RecordBatch>> {
          if (next == batches.size()) return std::nullopt;
          return batches[next++];
        },
        sharing,
        [](const RowPiece& piece) {
          std::vector<std::string> texts;
          const auto& values = static_cast<const columnar::Int64Array&>(*piece.batch->column(0));
          uint64_t row = piece.row;
          for (int64_t r = piece.begin; r < piece.end; ++r) texts.push_back(fmt::format("{}:{}", ++row, values.value(r)));
          return texts;
        },
        [&](std::vector<std::string>& texts) {
          seen.insert(seen.end(), texts.begin(), texts.end());
          return true;
        });
    ASSERT_TRUE(read);
    ASSERT_EQ(seen.size(), 137u);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], fmt::format("{}:{}", i + 1, i + 1));
  }
}

TEST(ShareRows, AStreamFailureComesBackAfterThePiecesBeforeIt) {
  int calls = 0;
  int64_t consumed = 0;
  auto read = share_rows<int64_t>(
      [&]() -> result::Result<std::optional<columnar::RecordBatch>> {
        if (calls++ == 0) return numbers(1, 50);
        return result::fail("the stream broke");
      },
      Sharing{2, 16}, [](const RowPiece& piece) { return piece.end - piece.begin; },
      [&](int64_t& rows) {
        consumed += rows;
        return true;
      });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the stream broke");
  EXPECT_EQ(consumed, 50);
}

}  // namespace
}  // namespace in_order
