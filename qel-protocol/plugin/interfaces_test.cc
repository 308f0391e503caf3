/*
 * Checks the connection lookups against one object holding each kind of value, then the delivery a
 * destination inherits. Two small destinations serve for the latter: one overrides `deliver` and
 * echoes its arguments, the other leaves it out, so the text that comes back shows which path the
 * call took.
 */
#include "qel-protocol/plugin/interfaces.h"

#include <gtest/gtest.h>

namespace qel_protocol::plugin {
namespace {

TEST(Connection, Helpers) {
  const Json c = Json::parse(R"({"a":"yes","b":"Yes","c":1,"d":"","e":true,"f":"true","g":"1","h":null})");
  EXPECT_EQ(conn_bool(c, "a"), true);
  // The comparison is case-sensitive, so "Yes" is a definite false, as is the empty text in `d`.
  // The number 1 and null give none.
  EXPECT_EQ(conn_bool(c, "b"), false);
  EXPECT_EQ(conn_bool(c, "c"), std::nullopt);
  EXPECT_EQ(conn_bool(c, "d"), false);
  EXPECT_EQ(conn_bool(c, "e"), true);
  EXPECT_EQ(conn_bool(c, "f"), true);
  EXPECT_EQ(conn_bool(c, "g"), true);
  EXPECT_EQ(conn_bool(c, "h"), std::nullopt);
  EXPECT_EQ(conn_bool(c, "missing"), std::nullopt);
  EXPECT_EQ(conn_str(c, "a"), "yes");
  EXPECT_EQ(conn_str(c, "d"), std::nullopt);
  EXPECT_EQ(conn_str(c, "c"), std::nullopt);
  EXPECT_EQ(conn_required(c, "a"), "yes");
  // A number, an empty text and an absent key all end in the same message.
  for (const char* key : {"c", "d", "missing"}) {
    EXPECT_EQ(conn_required(c, key).error().message, fmt::format("the profile output needs a `{}` field", key));
  }
}

// Echoes its arguments as text, with "-" for an absent remote path, so a test can see exactly what
// was passed on.
class OneFile : public Destination {
 public:
  std::vector<msg::ConnectionField> connection_fields() override { return {}; }
  result::Result<std::string> deliver(const std::string& local, const std::optional<std::string>& remote,
                                      const Json& connection) override {
    return local + "->" + remote.value_or("-") + " " + compact(connection);
  }
};

class Nothing : public Destination {
 public:
  std::vector<msg::ConnectionField> connection_fields() override { return {}; }
};

TEST(Destination, ProvidedDeliveryTakesOneFile) {
  OneFile one;
  const Json connection = Json::parse(R"({"k":"v"})");
  // The options `{"o":1}` leave no trace in the result, because the default passes on only the two
  // paths and the connection.
  EXPECT_EQ(one.deliver_files({{{"a.csv", "b.csv"}}, connection, Json::parse(R"({"o":1})")}), "a.csv->b.csv {\"k\":\"v\"}");
  EXPECT_EQ(one.deliver_files({{{"a", {}}, {"b", {}}}, connection, {}}).error().message,
            "this destination takes one file per delivery");
  // The single file gets past the count check, so the error comes from the inherited `deliver`.
  Nothing nothing;
  EXPECT_EQ(nothing.deliver_files({{{"a", {}}}, connection, {}}).error().message,
            "this destination doesn't implement `deliver`");
}

}  // namespace
}  // namespace qel_protocol::plugin
