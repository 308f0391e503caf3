#include "in_order/shelf.h"

#include <string>

#include <gtest/gtest.h>

namespace in_order {
namespace {

TEST(Shelf, AGivenBackBufferComesBackEmptyWithItsMemory) {
  Shelf<std::string> shelf;
  std::string buffer = shelf.take();
  EXPECT_TRUE(buffer.empty());
  buffer.assign(1000, 'x');
  const char* memory = buffer.data();
  shelf.give_back(std::move(buffer));
  std::string again = shelf.take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(shelf.take().empty());  // none spare: a new one
}

}  // namespace
}  // namespace in_order
