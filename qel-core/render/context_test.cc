/*
 * Pins down how connection fields are resolved and how JSON kinds map to template kinds. The first
 * test reads one made-up connection by several keys, comparing values, error kinds and full
 * message texts. The second converts one nested JSON text and then two single numbers.
 */
#include "qel-core/render/context.h"

#include <gtest/gtest.h>

namespace qel_core::render {
namespace {

// Two fields are there to provoke conflicts: `name` collides with a built-in name, and `password`
// is also listed as a secret.
Connection conn() {
  return Connection{
      "wh", "prod", "postgres", {{"host", "h"}, {"name", "n"}, {"password", "x"}, {"port", 1}}, {"password"}};
}

// Gives a fixed text when there is no value or no error, so a failed comparison prints that
// instead of following a null pointer.
std::string message(const std::optional<jinja::Value>& v) {
  return v && v->error() ? v->error()->message() : "(not an error)";
}

TEST(ConnectionField, FixedNamesWinAndSecretsAreRefused) {
  const Connection c = conn();
  EXPECT_EQ(connection_field(c, jinja::Value("name")), jinja::Value("prod"));
  EXPECT_EQ(connection_field(c, jinja::Value("type")), jinja::Value("postgres"));
  EXPECT_EQ(connection_field(c, jinja::Value("profile")), jinja::Value("wh"));
  EXPECT_EQ(connection_field(c, jinja::Value("host")), jinja::Value("h"));
  EXPECT_EQ(connection_field(c, jinja::Value(1)), std::nullopt);
  auto secret = connection_field(c, jinja::Value("password"));
  EXPECT_EQ(message(secret),
            "`password` of profile `wh` holds a secret, so templates can't read it (it would end up in compiled SQL "
            "and logs)");
  EXPECT_EQ(secret->error()->kind(), jinja::ErrorKind::InvalidOperation);
  auto missing = connection_field(c, jinja::Value("x"));
  // `name` is listed because the list is made from the fields, although reading it gives the
  // target. `password` is left out as a secret.
  EXPECT_EQ(message(missing), "profile `wh` (target `prod`) has no field `x`; it has: host, name, port");
  EXPECT_EQ(missing->error()->kind(), jinja::ErrorKind::UndefinedError);
  Connection bare{"wh", "prod", "postgres", nlohmann::ordered_json::object(), {}};
  EXPECT_EQ(message(connection_field(bare, jinja::Value("x"))),
            "profile `wh` (target `prod`) has no field `x`; it has: ");
}

TEST(JsonValue, ConvertsEachKind) {
  auto j = nlohmann::ordered_json::parse(R"({"z": 1, "a": [null, true, 1.5, -2, 18446744073709551615, "t"]})");
  jinja::Value v = json_value(j);
  ASSERT_NE(v.map(), nullptr);
  EXPECT_EQ(v.map()->begin()->first, jinja::Value("a"));  // keys sorted
  EXPECT_EQ(v.to_repr(), R"({"a": [none, true, 1.5, -2, 18446744073709551615, "t"], "z": 1})");
  // The kind follows the JSON type and not the value, so a whole number written as 3.0 stays a
  // float.
  EXPECT_EQ(json_value(nlohmann::ordered_json(3.0)).kind(), jinja::Value::Kind::Float);
  EXPECT_EQ(json_value(nlohmann::ordered_json(3)).kind(), jinja::Value::Kind::Int);
}

}  // namespace
}  // namespace qel_core::render
