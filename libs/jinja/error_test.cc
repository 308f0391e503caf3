/*
 * Checks the fixed kind texts, how errors print with and without detail and place, and that a
 * cause chain survives copying.
 */
#include "jinja/error.h"

#include <gtest/gtest.h>

namespace jinja {
namespace {

TEST(Error, KindTextsAndDisplay) {
  EXPECT_STREQ(kind_text(ErrorKind::UndefinedError), "undefined value");
  EXPECT_STREQ(kind_text(ErrorKind::SyntaxError), "syntax error");
  EXPECT_STREQ(kind_text(ErrorKind::UnknownMethod), "unknown method");
  EXPECT_STREQ(kind_text(ErrorKind::WriteFailure), "failed to write output");
  EXPECT_STREQ(kind_text(ErrorKind::BadSerialization), "could not serialize to value");

  Error bare(ErrorKind::UndefinedError);
  EXPECT_EQ(bare.message(), "undefined value");
  EXPECT_EQ(bare.to_string(), "undefined value");
  Error placed(ErrorKind::InvalidOperation, "boom");
  placed.set_place_if_unset("q.sql", 3);
  placed.set_place_if_unset("outer.sql", 9);  // the first place wins
  EXPECT_EQ(placed.to_string(), "invalid operation: boom (in q.sql:3)");
}

TEST(Error, CauseChain) {
  Error inner(ErrorKind::UndefinedError);
  inner.set_place("macros", 12);
  Error outer(ErrorKind::InvalidOperation, "ref failed");
  // with_cause returns the outer error, so the place set next belongs to it and not to `inner`.
  outer.with_cause(inner).set_place("q.sql", 2);
  // The copy has its own data but shares the cause object.
  Error copy = outer;
  EXPECT_EQ(copy.innermost().name(), "macros");
  EXPECT_EQ(copy.innermost().line(), 12u);
  EXPECT_EQ(copy.innermost().message(), "undefined value");
  EXPECT_EQ(copy.line(), 2u);
  // Compares addresses: innermost hands out the stored cause itself, not a copy.
  EXPECT_EQ(&outer.innermost(), outer.cause().get());
}

}  // namespace
}  // namespace jinja
