/*
 * Runs `Prompter` on scripted input: a `Dialogue` supplies the lines, and `asked()` returns the
 * questions written so far. One test follows a single prompter past the end of its input, the
 * other gives each pick its own dialogue and checks the choice, the error and the number of
 * repeated questions.
 */
#include "qel-cli/init/prompter.h"

#include <gtest/gtest.h>

#include "qel-cli/tests/dialogue.h"

namespace qel_cli::init {
namespace {

using qel_protocol::Kind;
using testing_support::Dialogue;

// The third name is a number past the end of the list, so "7" can't be an index and is looked up
// as a name.
std::vector<IndexPlugin> plugins() {
  return {{Kind::Source, "postgres", "PostgreSQL", {}},
          {Kind::Source, "mysql", "MySQL", {}},
          {Kind::Source, "7", "a plugin named like a number", {}}};
}

// The pointers lead into `list`, which has to outlive them and keep its size.
std::vector<const IndexPlugin*> pointers(const std::vector<IndexPlugin>& list) {
  std::vector<const IndexPlugin*> out;
  for (const auto& p : list) out.push_back(&p);
  return out;
}

TEST(Prompter, ReadAndAsk) {
  Dialogue d("  spaced  \n\nlast");
  EXPECT_EQ(*d.prompter().ask("Name", "warehouse"), "spaced");
  EXPECT_EQ(*d.prompter().ask("Name", "warehouse"), "warehouse");  // Enter
  EXPECT_EQ(*d.prompter().ask("Target", ""), "last");              // no final line break
  // The last line was ended by the end of input, yet it was read in full; `ended` turns true at
  // the next read, which finds nothing.
  EXPECT_FALSE(d.prompter().ended());
  EXPECT_EQ(*d.prompter().ask("Target", "dev"), "dev");  // end of input
  EXPECT_TRUE(d.prompter().ended());
  const auto none = d.prompter().read(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "input ended before setup finished");
  // Four questions for five reads: `read` on its own writes none.
  EXPECT_EQ(d.asked(), "Name [warehouse]: Name [warehouse]: Target: Target [dev]: ");
}

TEST(Prompter, Pick) {
  const auto list = plugins();
  const auto items = pointers(list);
  struct Case {
    const char* input;
    bool many;
    std::vector<std::string> picked;  // empty with `error` for a failure
    int retries;
    const char* error = nullptr;
  };
  // In the long case seven answers are turned down before "3": 0 and 4 are outside 1 to 3, "MySQL"
  // differs in case, "1,2" is two picks, and "-1", "+" and the value past 64 bits are neither
  // numbers nor names. One bad piece voids the whole answer, so "1,x" doesn't keep the 1.
  const Case cases[] = {
      {"2\n", false, {"mysql"}, 0},
      {"+1\n", false, {"postgres"}, 0},
      {"mysql\n", false, {"mysql"}, 0},
      {"7\n", false, {"7"}, 0},  // a number past the list is taken as a name
      {"0\n4\nMySQL\n1,2\n-1\n+\n99999999999999999999\n3\n", false, {"7"}, 7},
      {"\n2\n", false, {"mysql"}, 1},
      {"", false, {}, 0, "input ended before setup finished"},
      {"\n", true, {}, 0},
      {"", true, {}, 0},
      {"3, 1\n", true, {"7", "postgres"}, 0},
      {"2,2\n", true, {"mysql", "mysql"}, 0},
      {",,1,\n", true, {"postgres"}, 0},
      {"1,x\n1\n", true, {"postgres"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dialogue d(c.input);
    const auto picked = d.prompter().pick("Source (number or name)", items, c.many);
    if (c.error) {
      ASSERT_FALSE(picked);
      EXPECT_EQ(picked.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(picked) << picked.error().message;
    std::vector<std::string> names;
    for (const auto* p : *picked) names.push_back(p->name);
    EXPECT_EQ(names, c.picked);
    const std::string asked = d.asked();
    // The list once, then one question per try.
    EXPECT_TRUE(asked.starts_with("  1) postgres           PostgreSQL\n"
                                  "  2) mysql              MySQL\n"
                                  "  3) 7                  a plugin named like a number\n"
                                  "Source (number or name): "))
        << asked;
    std::size_t retries = 0;
    for (auto at = asked.find("Please choose from the list.\n"); at != std::string::npos;
         at = asked.find("Please choose from the list.\n", at + 1)) {
      ++retries;
    }
    EXPECT_EQ(retries, static_cast<std::size_t>(c.retries));
  }
}

}  // namespace
}  // namespace qel_cli::init
