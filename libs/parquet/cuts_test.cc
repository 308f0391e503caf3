#include "parquet/cuts.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace parquet {
namespace {

TEST(Cuts, AGroupEndsAfterTheSliceThatFillsItByRowsOrBytes) {
  Cuts cuts(/*columns=*/2, /*row_group_rows=*/10, /*row_group_bytes=*/1000);
  const auto take = [&](int64_t slice, int64_t bytes0, int64_t bytes1) {
    const auto before = cuts.wait(slice, 0);
    EXPECT_EQ(cuts.wait(slice, 1).cut, before.cut);
    cuts.done(slice, 0, bytes0, false);
    cuts.done(slice, 1, bytes1, false);
    return before;
  };
  cuts.open(4, 100);
  EXPECT_FALSE(take(0, 50, 60).cut);
  cuts.open(4, 2000);  // may pass the bytes: settled when both are done
  EXPECT_FALSE(take(1, 500, 600).cut);
  cuts.open(3, 10);
  EXPECT_TRUE(take(2, 5, 5).cut);  // 1,100 bytes after slice 1
  EXPECT_EQ(cuts.group_rows(), 3);
  cuts.open(5, 10);
  EXPECT_FALSE(take(3, 5, 5).cut);
  cuts.open(2, 10);  // the tenth row
  EXPECT_FALSE(take(4, 5, 5).cut);
  cuts.open(1, 10);
  EXPECT_TRUE(take(5, 5, 5).cut);
  EXPECT_EQ(cuts.group_rows(), 1);
}

TEST(Cuts, AColumnGoesOnWhereTheGroupSurelyDoes) {
  Cuts cuts(2, 1000, 1000);
  cuts.open(1, 10);
  cuts.open(1, 10);
  cuts.done(0, 0, 5, false);
  // Column 1 hasn't taken slice 0, yet column 0 may take slice 1.
  auto next = std::async(std::launch::async, [&] { return cuts.wait(1, 0); });
  const bool went_on = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!went_on) cuts.abandon();
  EXPECT_TRUE(went_on);
  EXPECT_FALSE(next.get().cut);
}

TEST(Cuts, AFailureReachesTheSlicesAfterIt) {
  Cuts cuts(2, 1000, 10);
  cuts.open(1, 100);  // may pass the bytes
  cuts.done(0, 0, 1, true);
  cuts.done(0, 1, 1, false);
  cuts.open(1, 100);
  EXPECT_TRUE(cuts.wait(1, 0).failed);
  cuts.abandon();
  EXPECT_EQ(cuts.group_rows(), 0);
}

}  // namespace
}  // namespace parquet
