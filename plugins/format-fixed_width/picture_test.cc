/*
 * Pins down which PIC clauses are read and which are refused, with one table of accepted clauses
 * and two lists of refused ones. Accepted clauses are compared as whole Picture values, refused
 * ones by their exact message, which separates clauses with wrong syntax from those that are too
 * wide.
 */
#include "plugins/format-fixed_width/picture.h"

#include <gtest/gtest.h>

namespace qel_format_fixed_width {
namespace {

TEST(Picture, ReadsTextAndNumberClauses) {
  struct Case {
    std::string_view clause;
    Picture want;
  };
  // The text cases name just `text` and `width`, so the comparison also checks that the number
  // fields keep their defaults. "X(5" is accepted without its closing parenthesis, and "V99" shows
  // that no digit is needed before the marker.
  const Case cases[] = {
      {"X(20)", {.text = true, .width = 20}},
      {"x(3)", {.text = true, .width = 3}},
      {"  X(5)X(3) ", {.text = true, .width = 8}},
      {"X(5", {.text = true, .width = 5}},
      {"X(+5)", {.text = true, .width = 5}},
      {"XXX", {.text = true, .width = 3}},
      {"9(7)V99", {.text = false, .width = 9, .decimals = 2, .implied_point = true, .is_signed = false}},
      {"S9(5)V99", {.text = false, .width = 7, .decimals = 2, .implied_point = true, .is_signed = true}},
      {"s9(5)v99", {.text = false, .width = 7, .decimals = 2, .implied_point = true, .is_signed = true}},
      {"9(5).99", {.text = false, .width = 8, .decimals = 2, .implied_point = false, .is_signed = false}},
      {"9(4)", {.text = false, .width = 4, .decimals = 0, .implied_point = true, .is_signed = false}},
      {"9(3)V9(2)", {.text = false, .width = 5, .decimals = 2, .implied_point = true, .is_signed = false}},
      {"V99", {.text = false, .width = 2, .decimals = 2, .implied_point = true, .is_signed = false}},
      {"9(1000000)", {.text = false, .width = 1000000, .decimals = 0, .implied_point = true, .is_signed = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clause);
    auto got = picture(c.clause);
    // Ends the test here on a failure, since `*got` below needs a value.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Picture, RefusesWhatIsNoClauseQuotingItAsWritten) {
  // White space is ignored around the clause but not inside the parentheses. "9V9V9" has two
  // markers, "99X" mixes digits with text, and "V" and "S" have no digits. The twenty nines
  // overflow 64 bits while being read, so they land here and not with the clauses that are too
  // wide.
  for (std::string_view clause : {"X()", "X(0)", "X(-1)", "X( 5)", "X(5 )", "SX(3)", "9V9V9", "9.9V9", "99X", "V",
                                  "S", "", " ", "9(99999999999999999999)", "Z(3)", "9(3)B"}) {
    SCOPED_TRACE(clause);
    auto got = picture(clause);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              fmt::format("`picture` `{}` isn't a PIC clause like X(20), 9(7)V99 or S9(5)V99", clause));
  }
  // Counts beyond any record are refused before anything is sized by them.
  for (std::string_view clause : {"9(999999999999)", "X(1000001)", "X(999999)X(2)", "9(999999)V99"}) {
    SCOPED_TRACE(clause);
    auto got = picture(clause);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              fmt::format("`picture` `{}` is wider than the limit of 1000000 characters", clause));
  }
}

}  // namespace
}  // namespace qel_format_fixed_width
