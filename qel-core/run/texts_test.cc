#include "qel-core/run/texts.h"

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

TEST(Texts, Thousands) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {18446744073709551615u, "18,446,744,073,709,551,615"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(thousands(n), want) << n;
}

TEST(Texts, RelativePaths) {
  EXPECT_EQ(rel("/p", "/p/target/run/a/default"), "target/run/a/default");
  EXPECT_EQ(rel("/p/", "/p/target"), "target");
  EXPECT_EQ(rel("/p", "/q/x"), "/q/x");
  EXPECT_EQ(rel("/p", "/pp/x"), "/pp/x");
  EXPECT_EQ(rel("/p", "/q\\x"), "/q/x");
}

TEST(Texts, SplitExtension) {
  EXPECT_EQ(split_ext("archive.tar.gz"), (std::pair<std::string, std::string>{"archive.tar", ".gz"}));
  EXPECT_EQ(split_ext("README"), (std::pair<std::string, std::string>{"README", ""}));
  EXPECT_EQ(split_ext(".env"), (std::pair<std::string, std::string>{".env", ""}));
}

}  // namespace
}  // namespace qel_core::run
