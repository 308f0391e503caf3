/*
 * Plays scripted dialogues: `Dialogue` is given the typed lines, and the tests compare both the
 * collected answers and the exact prompts. Because an empty line accepts the default, the number
 * of line breaks in each script has to match the number of questions asked.
 */
#include "qel-cli/init/fields.h"

#include <gtest/gtest.h>

#include "qel-cli/tests/dialogue.h"

namespace qel_cli::init {
namespace {

using qel_protocol::msg::ConnectionField;
using testing_support::Dialogue;

ConnectionField field(std::string name, std::string description = "") {
  return ConnectionField(std::move(name), std::move(description));
}

TEST(EnvName, UpperCasedWithUnderscores) {
  EXPECT_EQ(env_name("my-db/password"), "MY_DB_PASSWORD");
  EXPECT_EQ(env_name("warehouse_2"), "WAREHOUSE_2");
  // Each accented letter takes two bytes in UTF-8, so a conversion byte by byte would give
  // "__N__".
  EXPECT_EQ(env_name("Ünï"), "_N_");
}

TEST(Connection, DefaultsAndPrompts) {
  auto host = field("host", "the server");
  host.required = true;
  auto port = field("port");
  port.default_value = 5432;
  auto ssl = field("ssl");
  ssl.default_value = true;
  auto password = field("password");
  password.secret = true;
  // A secret's declared default must not be shown, so the expected prompt has the `env_var()`
  // reference instead.
  password.default_value = "never offered";
  auto schema = field("schema", "left empty");
  schema.default_value = "";

  // Seven lines are typed: two empty ones that `host` rejects, then its value, then one empty line
  // each for `port`, `ssl`, `password` and `schema`.
  Dialogue d("\n\ndb.internal\n\n\n\n\n");
  const auto answers = connection(d.prompter(), "my-db", {host, port, ssl, password, schema}, std::nullopt);
  ASSERT_TRUE(answers) << answers.error().message;
  EXPECT_EQ(*answers, (Answers{{"host", "db.internal"},
                               {"port", "5432"},
                               {"ssl", "true"},
                               {"password", "{{ env_var('QEL_SECRET_MY_DB_PASSWORD') }}"}}));
  EXPECT_EQ(d.asked(),
            "  host (required)\n    the server\n    > "
            "    `host` is required.\n    > "
            "    `host` is required.\n    > "
            "  port\n    [5432] > "
            "  ssl\n    [true] > "
            "  password\n    [{{ env_var('QEL_SECRET_MY_DB_PASSWORD') }}] > "
            "  schema\n    left empty\n    > ");
}

TEST(Connection, ValuesOfTheSourceProfile) {
  auto host = field("host");
  host.same_as_source = "postgres";
  auto user = field("user");
  user.same_as_source = "postgres";
  user.secret = true;
  auto other = field("port");
  // The source is a postgres profile, so this field must not take over its port 5432 and falls
  // back to its own default, 1.
  other.same_as_source = "mysql";
  other.default_value = 1;
  const Answers source_answers = {{"host", "db"}, {"port", "5432"}};
  const SourceContext context{"postgres", "warehouse", &source_answers};

  Dialogue d("\n\n\n");
  const auto answers = connection(d.prompter(), "lake", {host, user, other}, context);
  ASSERT_TRUE(answers);
  // `user` isn't in the source profile: its secret default stands.
  EXPECT_EQ(*answers, (Answers{{"host", "db"}, {"user", "{{ env_var('QEL_SECRET_LAKE_USER') }}"}, {"port", "1"}}));
  EXPECT_EQ(d.asked(),
            "  host\n    Enter keeps the value from `warehouse`\n    [db] > "
            "  user\n    [{{ env_var('QEL_SECRET_LAKE_USER') }}] > "
            "  port\n    [1] > ");
}

TEST(Connection, EndOfInput) {
  auto host = field("host");
  host.required = true;
  auto port = field("port");
  port.default_value = 5432;
  {
    // Defaults carry the rest of the answers once input ends.
    Dialogue d("h\n");
    // The single line goes to `host`; `port` finds the input at its end and takes its default.
    const auto answers = connection(d.prompter(), "p", {host, port}, std::nullopt);
    ASSERT_TRUE(answers);
    EXPECT_EQ(*answers, (Answers{{"host", "h"}, {"port", "5432"}}));
  }
  // Covers both ways of having nothing to offer: no default at all, and an empty one, which would
  // satisfy the prompt but not the required field.
  for (const bool empty_default : {false, true}) {
    // A required field with nothing to offer ends the questions, never loops.
    if (empty_default) host.default_value = "";
    Dialogue d("");
    const auto answers = connection(d.prompter(), "p", {host}, std::nullopt);
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error().message, "input ended before setup finished");
  }
}

}  // namespace
}  // namespace qel_cli::init
