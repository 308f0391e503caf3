/*
 * Feeds `ask_set` a string as its input and collects what it writes, then checks the choice, the
 * error or the questions asked. The cases cover the menu text, accepted and refused answers, Sets
 * that share a word with the "all" answers, and input that ends without a choice.
 */
#include "qel-cli/output/set_prompt.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qel_cli::output {
namespace {

struct Asked {
  qel_core::run::SetChoice choice;
  std::string said;
};

Asked ask(const std::string& answers, const std::vector<std::string>& names) {
  std::istringstream in(answers);
  std::string said;
  auto choice = ask_set(
      in, [&](std::string_view text) { said += text; }, "sales", names);
  return {std::move(choice), std::move(said)};
}

TEST(SetPrompt, ShowsTheMenuThenAsks) {
  const auto asked = ask("2\n", {"monthly", "weekly"});
  EXPECT_EQ(asked.said,
            "Report `sales` has several Sets:\n  1) monthly\n  2) weekly\n  a) all\nWhich one? ");
}

// In the long case 3 and 0 lie outside the two Sets, the empty line and "+" have no digits, "-1"
// has a sign that is not taken, and "All" and "Weekly" differ in case; only the eighth answer, 1,
// is accepted.
TEST(SetPrompt, Answers) {
  const std::vector<std::string> sets = {"monthly", "weekly"};
  const struct {
    std::string answers;
    std::optional<std::string> chosen;  // none: all Sets
    int questions;
  } cases[] = {
      {" 2 \n", "weekly", 1},
      {"+2\n", "weekly", 1},
      {"weekly\n", "weekly", 1},
      {"a\n", std::nullopt, 1},
      {"  all\t\n", std::nullopt, 1},
      {"3\n0\n\nAll\nWeekly\n-1\n+\n1\n", "monthly", 8},
      {"1", "monthly", 1},  // a last line without its newline still counts
  };
  for (const auto& c : cases) {
    const auto asked = ask(c.answers, sets);
    ASSERT_TRUE(asked.choice.has_value()) << c.answers;
    EXPECT_EQ(*asked.choice, c.chosen) << c.answers;
    std::size_t questions = 0;
    for (auto at = asked.said.find("Which one? "); at != std::string::npos;
         at = asked.said.find("Which one? ", at + 1)) {
      ++questions;
    }
    EXPECT_EQ(questions, static_cast<std::size_t>(c.questions)) << c.answers;
  }
}

TEST(SetPrompt, SetsNamedLikeTheAllAnswerOnlyByNumber) {
  // The dereferenced result is itself optional: nullopt here means all Sets, not a failure.
  EXPECT_EQ(*ask("a\n", {"a", "all"}).choice, std::nullopt);
  EXPECT_EQ(*ask("1\n", {"a", "all"}).choice, "a");
}

TEST(SetPrompt, EndOfInputChoosesNothing) {
  for (const std::string input : {"", "9\n"}) {
    const auto asked = ask(input, {"monthly", "weekly"});
    ASSERT_FALSE(asked.choice.has_value());
    EXPECT_EQ(asked.choice.error().message, "no Set chosen");
  }
}

}  // namespace
}  // namespace qel_cli::output
