/*
 * Checks both outcomes of a `Result`: a digit comes back as its value, another character as a
 * formatted error text.
 */
#include "result/result.h"

#include <gtest/gtest.h>

namespace {

result::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return result::fail("`{}` is not a digit", c);
  return c - '0';
}

TEST(Result, CarriesValueOrFormattedMessage) {
  EXPECT_EQ(parse_digit('7').value(), 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "`x` is not a digit");
}

}  // namespace
