/*
 * Checks that a returned string is lent out again emptied but with its allocation intact, and that
 * six threads sharing a shelf of two never hold more than two buffers at once.
 */
#include "in_order/shelf.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace in_order {
namespace {

TEST(Shelf, AGivenBackBufferComesBackEmptyWithItsMemory) {
  Shelf<std::string> shelf;
  std::string buffer = shelf.take();
  EXPECT_TRUE(buffer.empty());
  // A thousand characters exceed the storage inside the string object, so the text is on the heap
  // and moving the string carries its address along for the comparison below.
  buffer.assign(1000, 'x');
  const char* memory = buffer.data();
  shelf.give_back(std::move(buffer));
  std::string again = shelf.take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(shelf.take().empty());  // none spare: a new one
}

TEST(Shelf, LendsOutNoMoreThanItsMostAtOnce) {
  Shelf<std::string> shelf(2);
  std::atomic<int> out{0};
  std::atomic<int> most_out{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string buffer = shelf.take();
        const int now = ++out;
        int seen = most_out.load();
        // A failed exchange reloads `seen`, so the loop ends once this count is stored or a higher
        // one is found.
        while (now > seen && !most_out.compare_exchange_weak(seen, now)) {
        }
        buffer.assign(100, 'x');
        // Counted out before the buffer goes back; otherwise the next taker could be counted
        // alongside this thread, giving 3.
        --out;
        shelf.give_back(std::move(buffer));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most_out.load(), 2);
  EXPECT_GE(most_out.load(), 1);
}

}  // namespace
}  // namespace in_order
