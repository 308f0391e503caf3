#include "qel-core/slash.h"

#include <gtest/gtest.h>

namespace qel_core {
namespace {

TEST(Slash, TurnsBackslashesAndKeepsTheRest) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {"backslashes", "reports\\sales\\q1.sql", "reports/sales/q1.sql"},
      {"forward slashes stay", "reports/./a//../b.sql", "reports/./a//../b.sql"},
      {"UTF-8 stays", "rapports\\été/ü.sql", "rapports/été/ü.sql"},
      {"a stray byte", "a\xFF" "b", "a\uFFFDb"},
      {"a truncated sequence is one replacement", "a\xE2\x82" "b", "a\uFFFDb"},
      {"a truncated sequence at the end", "a\xF0\x9F\x98", "a\uFFFD"},
      {"an overlong lead stands alone", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"a surrogate is malformed", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"a backslash after a bad byte", "\xE2\\x", "\uFFFD/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slash(std::filesystem::path(std::string(c.path))), c.want);
  }
}

}  // namespace
}  // namespace qel_core
