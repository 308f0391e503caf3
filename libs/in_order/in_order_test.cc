#include "in_order/in_order.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/no_threads.h"

namespace in_order {
namespace {

struct Job {
  int number;
  int delay_us;
};

TEST(InOrder, ResultsComeInTheOrderOfTheJobsWithinTheLimits) {
  std::mt19937 random(7);
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<std::size_t> weight{0};
  std::atomic<std::size_t> most_weight{0};
  std::vector<int> seen;
  {
    InOrder<Job, int> pool(
        {.workers = 6, .jobs = 5, .weight = 40},
        [&](Job& job) {
          std::this_thread::sleep_for(std::chrono::microseconds(job.delay_us));
          return job.number;
        },
        [&](int& number) {
          seen.push_back(number);
          in_flight--;
          weight -= static_cast<std::size_t>(number % 20);
          return true;
        });
    for (int i = 0; i < 400; ++i) {
      // Counted before the job goes: the consumer may take it at once.
      const int now = ++in_flight;
      const std::size_t heavy = weight += static_cast<std::size_t>(i % 20);
      ASSERT_TRUE(pool.submit({i, static_cast<int>(random() % 300)}, static_cast<std::size_t>(i % 20)));
      most_in_flight = std::max(most_in_flight.load(), now);
      most_weight = std::max(most_weight.load(), heavy);
    }
    pool.finish();
    EXPECT_FALSE(pool.stopped());
  }
  ASSERT_EQ(seen.size(), 400u);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(seen[i], i);
  // One more than the limits: the job about to go is counted here before
  // `submit` waits for room.
  EXPECT_LE(most_in_flight.load(), 6);
  EXPECT_LE(most_weight.load(), 40u + 19u);
}

TEST(InOrder, AJobHeavierThanTheWholeWeightStillGoesAlone) {
  std::vector<int> seen;
  InOrder<int, int> pool({.workers = 2, .jobs = 4, .weight = 10}, [](int& n) { return n; },
                         [&](int& n) {
                           seen.push_back(n);
                           return true;
                         });
  ASSERT_TRUE(pool.submit(1, 3));
  ASSERT_TRUE(pool.submit(2, 100));
  ASSERT_TRUE(pool.submit(3, 3));
  pool.finish();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(InOrder, AStopDropsTheLaterJobsAndRefusesNewOnes) {
  std::vector<int> seen;
  std::atomic<int> worked{0};
  InOrder<int, int> pool({.workers = 3, .jobs = 3}, [&](int& n) {
    ++worked;
    return n;
  },
                         [&](int& n) {
                           seen.push_back(n);
                           return n != 10;
                         });
  int submitted = 0;
  for (int i = 0; i < 1000 && pool.submit(i, 1); ++i) ++submitted;
  pool.finish();
  EXPECT_TRUE(pool.stopped());
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen.back(), 10);
  // The submitter saw the stop within the window of jobs in flight.
  EXPECT_LE(submitted, 10 + 1 + 3);
  EXPECT_LE(worked.load(), submitted);
}

// In a child without threads: each job is done and consumed as it is
// submitted, and a stop refuses the next. The exit status tells.
int work_without_threads() {
  if (!testsupport::forbid_threads()) return 2;
  std::vector<int> seen;
  bool ok = true;
  InOrder<int, int> pool({.workers = 4, .jobs = 8}, [](int& n) { return n * 10; },
                         [&](int& n) {
                           seen.push_back(n);
                           return n != 30;
                         });
  for (int i = 0; i < 3; ++i) ok = ok && pool.submit(i, 1) && static_cast<int>(seen.size()) == i + 1;
  ok = ok && pool.submit(3, 1) && pool.stopped() && !pool.submit(4, 1);
  pool.finish();
  return ok && seen == std::vector<int>{0, 10, 20, 30} ? 0 : 1;
}

TEST(InOrder, WithoutThreadsEachJobIsDoneAndConsumedAsItComes) {
  EXPECT_EXIT(std::_Exit(work_without_threads()), ::testing::ExitedWithCode(0), "");
}

TEST(InOrder, NoJobsFinishAtOnce) {
  InOrder<int, int> pool({.workers = 4, .jobs = 8}, [](int& n) { return n; }, [](int&) { return true; });
  pool.finish();
  pool.finish();
  EXPECT_FALSE(pool.stopped());
}

}  // namespace
}  // namespace in_order
