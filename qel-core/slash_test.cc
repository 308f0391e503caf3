/*
 * Checks the text form of paths, first the plain conversion with malformed UTF-8, then the
 * replacement of the project directory. The second part changes a process-wide setting, so its
 * steps depend on their order.
 */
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
  // The literals are split after some hex escapes because a following "b" would be read as another
  // hex digit.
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

TEST(Shown, PathsBelowTheProjectAsWritten) {
  // Has to come before the first set_shown_root call, while no root is stored.
  EXPECT_EQ(shown("/srv/reports/profiles.yml"), "/srv/reports/profiles.yml");  // nothing set: slash
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/srv/reports/profiles.yml", "./profiles.yml"},
      {"/srv/reports/qel_deps/plugins", "./qel_deps/plugins"},
      {"/srv/reports", "."},
      {"/srv/reports2/a.csv", "/srv/reports2/a.csv"},  // not below it
      {"/srv/other/a.csv", "/srv/other/a.csv"},
      {"relative/a.csv", "relative/a.csv"},
  };
  set_shown_root("/srv/reports", ".");
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shown(std::filesystem::path(std::string(path))), want);
  }
  // The trailing slash in the written form must not be doubled when the rest is appended.
  set_shown_root("/srv/reports", "../reports/");
  EXPECT_EQ(shown("/srv/reports/a/two.csv"), "../reports/a/two.csv");
  // Empty paths switch the replacement off again, so later tests in this process see plain slash
  // behaviour.
  set_shown_root({}, {});
  EXPECT_EQ(shown("/srv/reports/profiles.yml"), "/srv/reports/profiles.yml");
}

}  // namespace
}  // namespace qel_core
