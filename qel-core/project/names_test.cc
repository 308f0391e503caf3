/*
 * Checks the name helpers on small literal inputs, covering accepted and rejected names, strict
 * string lists, removal of duplicates and selection of map entries.
 */
#include "qel-core/project/names.h"

#include <gtest/gtest.h>

namespace qel_core::project {
namespace {

TEST(Names, SafeNames) {
  for (std::string_view ok : {"sales", " ", "a.b", "Q1 report", "x..y", "ünïcode"})
    EXPECT_TRUE(is_safe_name(ok)) << ok;
  // The list type is spelled out because the elements mix literals with a string_view, which a
  // plain braced list cannot deduce. The view needs its length 3 to carry the NUL.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", ".hidden", "a/b", "/abs", "a\\b", "../x",
                               std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_safe_name(bad)) << bad;
}

TEST(Names, StringListAndDedup) {
  using yaml::Tagged;
  using yaml::Value;
  EXPECT_EQ(string_list(Value(yaml::Sequence{"a", Value(Tagged("!t", "b"))})),
            (std::vector<std::string>{"a", "b"}));
  // An empty sequence is a valid empty list, which differs from nullopt for a wrong type.
  EXPECT_EQ(string_list(Value(Tagged("!t", yaml::Sequence{}))), std::vector<std::string>{});
  EXPECT_EQ(string_list(Value(yaml::Sequence{"a", 1})), std::nullopt);
  EXPECT_EQ(string_list(Value("a")), std::nullopt);

  std::vector<std::string> tags{"b", "a", "b", "c", "a"};
  dedup(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Names, Pick) {
  yaml::Mapping map{{"queries", 1}, {yaml::Value(yaml::Tagged("!k", "sources")), 2},
                    {"formats", 3}, {"name", 4}};
  // The result follows the map's order, and a requested name that is absent adds nothing.
  auto picked = pick(map, {"sources", "formats", "destinations"});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(*yaml::key_text(picked[0]), "sources");
  EXPECT_EQ(*yaml::key_text(picked[1]), "formats");
}

}  // namespace
}  // namespace qel_core::project
