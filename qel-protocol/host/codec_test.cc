// What the host writes and reads on the wire: request texts in their fixed
// key order, and the describe reply's field lists with their defaults and
// failures, as the host's messages show them.

#include <gtest/gtest.h>

#include "qel-protocol/msg.h"

namespace qel_protocol::msg {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

// Compares exact text, so key order and left-out keys count. An absent optional loses its key,
// while an empty options object is still written as `{}`. Empty lists differ by request: `write`
// keeps `"result_sets":[]`, `deliver` drops `files`.
TEST(HostCodec, RequestTexts) {
  struct Case {
    Request request;
    std::string_view want;
  };
  Json options = Json::object();
  options["s"] = "q\"b\\/\x7f\x01\b\t\n\f\r é";
  // Must come out as `1.0`, not `1`, so that the number stays a float for the reader.
  options["f"] = 1.0;
  options["n"] = -3;
  // `z` before `a` shows that keys keep the order of insertion; sorted keys would fail the
  // `validate` case.
  options["o"] = {{"z", 1}, {"a", nullptr}};
  // In the second `write` case `S` sets anchor and header and has both keys, even with header
  // false; `T` sets neither and ends after `result_index`.
  const Case cases[] = {
      {Request{Request::Hello{0, 0, "0.0.1-alpha-6"}},
       R"({"type":"hello","min_version":0,"max_version":0,"core_version":"0.0.1-alpha-6"})"},
      {Request{Request::Describe{}}, R"({"type":"describe"})"},
      {Request{Request::ResultSetEnd{}}, R"({"type":"result_set_end"})"},
      {Request{Request::Finish{}}, R"({"type":"finish"})"},
      {Request{Request::Execute{"select 1", std::nullopt}}, R"({"type":"execute","sql":"select 1"})"},
      {Request{Request::Validate{options}},
       "{\"type\":\"validate\",\"options\":{\"s\":\"q\\\"b\\\\/\x7f\\u0001\\b\\t\\n\\f\\r é\",\"f\":1.0,\"n\":-3,"
       "\"o\":{\"z\":1,\"a\":null}}}"},
      {Request{Request::Write{"o.xlsx", "xlsx", Json::object(), {}, std::nullopt}},
       R"({"type":"write","path":"o.xlsx","format":"xlsx","options":{},"result_sets":[]})"},
      {Request{Request::Write{"o.xlsx", "xlsx", Json::object(),
                              {ResultSetMeta{"S", "q", 2, "B3", false}, ResultSetMeta{"T", "r", 1, {}, {}}},
                              Json::array({1})}},
       R"({"type":"write","path":"o.xlsx","format":"xlsx","options":{},"result_sets":[{"name":"S","query":"q","result_index":2,"anchor":"B3","header":false},{"name":"T","query":"r","result_index":1}],"template":[1]})"},
      {Request{Request::Deliver{"/a", std::nullopt, {}, Json::object(), Json::object()}},
       R"({"type":"deliver","local_path":"/a","connection":{},"options":{}})"},
      {Request{Request::Deliver{std::nullopt, std::nullopt, {DeliveryFile{"/a", "x"}, DeliveryFile{"/b", {}}}, Json::object(), Json::object()}},
       R"({"type":"deliver","files":[{"local_path":"/a","remote_path":"x"},{"local_path":"/b"}],"connection":{},"options":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Parsing both sides first would hide a change in key order, so the texts are compared as they
    // stand.
    EXPECT_EQ(c.request.to_json(), c.want);
  }
}

// A connection field reads with a name alone, an option field needs a type too. With both missing,
// the name is the one reported. Fields given as arrays are measured by length, so `["d"]` fails as
// length 1 where 8 elements are expected.
TEST(HostCodec, DescribeFieldLists) {
  struct Case {
    std::string_view json;  // the describe reply
    std::string_view want;  // the failure, or "" when it reads
  };
  // Null isn't treated alike everywhere: `"max":null` reads as no limit, but `"choices":null`
  // fails because a sequence is expected. The last case also shows that an unknown key such as `x`
  // is ignored.
  const Case cases[] = {
      {R"({"type":"describe","connection_fields":[{"name":"h"}]})", ""},
      {R"({"type":"describe","connection_fields":[{"name":"h","required":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"describe","connection_fields":[{"name":null}]})", "invalid type: null, expected a string"},
      {R"({"type":"describe","connection_fields":[5]})", "invalid type: integer `5`, expected struct ConnectionField"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[{"name":"d"}]})", "missing field `type`"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[{"description":"d"}]})", "missing field `name`"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[{"name":"d","type":"String"}]})",
       "unknown variant `String`, expected one of `string`, `char`, `boolean`, `integer`, `number`, `strings`, `list`, "
       "`map`, `any`"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[{"name":"d","type":"string","choices":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[{"name":"d","type":"string","choices":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[{"name":"d","type":"integer","min":"1"}]})",
       "invalid type: string \"1\", expected f64"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[["d"]]})",
       "invalid length 1, expected struct OptionField with 8 elements"},
      {R"({"type":"describe","connection_fields":[[]]})", "invalid length 0, expected struct ConnectionField with 9 elements"},
      {R"({"type":"describe","connection_fields":[{"name":"p","choices":"a"}]})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"describe","connection_fields":[{"name":"p","min":"1"}]})", "invalid type: string \"1\", expected f64"},
      {R"({"type":"describe","connection_fields":[],"option_fields":[{"name":"d","type":"strings","min":1,"max":null,"x":{}}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = Response::from_json(parse(c.json));
    if (c.want.empty()) {
      // The streamed message is evaluated only when the check fails, so `error()` isn't asked of a
      // reply that did read.
      EXPECT_TRUE(got) << got.error().message;
    } else {
      // Stops the test here, since the next line needs an error to look at.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
  // The table only shows that such a reply reads; this one looks at the values it leaves behind.
  auto read = Response::from_json(parse(
      R"({"type":"describe","connection_fields":[{"name":"h","default":false}],"option_fields":[{"name":"d","type":"strings","min":1,"max":null}]})"));
  ASSERT_TRUE(read);
  // Refers into `read`, which must stay alive for the checks below.
  const auto& describe = *read->get<Response::Describe>();
  // A default of false is a value of its own and must not be taken for a missing default.
  EXPECT_EQ(describe.connection_fields[0].default_value, Json(false));
  EXPECT_EQ(describe.connection_fields[0].description, "");
  EXPECT_EQ(describe.option_fields[0].type, options::OptionType::Strings);
  // The integer 1 on the wire is accepted where a float is expected.
  EXPECT_EQ(describe.option_fields[0].min, 1.0);
  EXPECT_FALSE(describe.option_fields[0].max);
  EXPECT_TRUE(describe.option_fields[0].choices.empty());
}

}  // namespace
}  // namespace qel_protocol::msg
