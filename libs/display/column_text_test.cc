#include "display/column_text.h"

#include <gtest/gtest.h>

#include "columnar/builder.h"

namespace display {
namespace {

TEST(ColumnText, DateTimeSeparatorIsASetting) {
  columnar::TimestampBuilder at(columnar::timestamp(columnar::TimeUnit::Microsecond));
  at.append(1700000000000005);
  const auto column = at.finish();
  struct Case {
    Style style;
    std::string_view want;
  };
  const Case cases[] = {{{}, "2023-11-14 22:13:20.000005"}, {{'T'}, "2023-11-14T22:13:20.000005"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = ColumnText::make(column, c.style);
    ASSERT_TRUE(text);
    std::string out;
    ASSERT_TRUE(text->append(0, out));
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace display
