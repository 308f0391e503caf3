/*
 * Pins the exact JSON, debug and error texts of the protocol messages, so a change in key order,
 * defaults or wording shows up as a failed comparison. Most tests walk a table of JSON literals:
 * each is parsed, read by from_json, and the outcome compared with to_json or the expected error.
 * The tests share nothing but the parse helper and can run in any order.
 */
#include "qel-protocol/msg.h"

#include <gtest/gtest.h>

namespace qel_protocol::msg {
namespace {

// The readers take a Json value, not text, so the number cases also rest on how the JSON reader
// classes a literal: `5.0` stays floating point.
Json parse(std::string_view text) { return Json::parse(text); }

// Every worked form reads and writes back byte for byte.
TEST(Messages, WorkedFormsRoundTrip) {
  // Each text must already be in the writer's own form, without spaces and with keys in its order,
  // because bytes are compared. The first write case gives `b` before `a` inside options, which
  // pins that a map keeps its order.
  const char* requests[] = {
      R"({"type":"execute","sql":"select 1"})",
      R"({"type":"execute","sql":"select 1","row_limit":100})",
      R"({"type":"deliver","local_path":"out/r.csv","connection":{},"options":{}})",
      R"({"type":"hello","min_version":0,"max_version":0,"core_version":"0.0.1-alpha-6"})",
      R"({"type":"describe"})",
      R"({"type":"write","path":"p","format":"xlsx","options":{"b":1,"a":[1.5,null]},"result_sets":[{"name":"S","query":"q","result_index":1,"anchor":"B2","header":false}],"template":{"x":"y"}})",
      R"({"type":"write","path":"p","format":"csv","options":{},"result_sets":[]})",
      R"({"type":"deliver","files":[{"local_path":"a"},{"local_path":"b","remote_path":"c"}],"connection":{"k":"v"},"options":{}})",
      R"({"type":"open","connection":{"host":"db"},"read_only":true})",
      R"({"type":"load","name":"regions"})",
      R"({"type":"result_set_end"})",
  };
  for (const char* text : requests) {
    SCOPED_TRACE(text);
    auto read = Request::from_json(parse(text));
    // The ASSERT ends the whole test at the first text that does not read, as there is no message
    // to write back; a wrong round trip fails only its own text.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->to_json(), text);
  }
  // Empty lists are not treated alike: files and connection_fields are written even when empty,
  // while warnings and option_fields are left out. The row count 18446744073709551615 is 2^64 - 1,
  // the largest u64, so it would not survive a pass through a signed or floating type.
  const char* responses[] = {
      R"({"type":"validated","errors":[]})",
      R"({"type":"no_result"})",
      R"({"type":"no_result","rows_affected":3})",
      R"({"type":"written","files":["out/r.csv"]})",
      R"({"type":"written","files":[],"warnings":["w"]})",
      R"({"type":"hello","protocol_version":0,"kind":"destination","name":"s3","version":"1","capabilities":["multi_file","validate"]})",
      R"({"type":"describe","connection_fields":[]})",
      R"({"type":"describe","connection_fields":[{"name":"host","description":"","required":true,"secret":false,"default":"localhost","same_as_source":"postgres"}],"option_fields":[{"name":"o","type":"any","description":"","required":false}]})",
      R"({"type":"describe","connection_fields":[{"name":"port","description":"","required":false,"secret":false,"min":1.0,"max":65535.0},{"name":"mode","description":"","required":false,"secret":false,"choices":["a","b"]}]})",
      R"({"type":"loaded","relation":"pg_temp.r","rows":2})",
      R"({"type":"loaded","relation":"r","rows":2,"warning":"w"})",
      R"({"type":"error","message":"boom"})",
      R"({"type":"version_mismatch","min_version":0,"max_version":0})",
      R"({"type":"ok"})",
      R"({"type":"result","columns":["a","b"]})",
      R"({"type":"result_end","rows":18446744073709551615})",
      R"({"type":"delivered","location":"s3://b/k"})",
  };
  for (const char* text : responses) {
    SCOPED_TRACE(text);
    auto read = Response::from_json(parse(text));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->to_json(), text);
  }
}

TEST(Messages, ConnectionFieldNewWritesFourKeys) {
  // The second inner list is option_fields; being empty, it is missing from the text. The two
  // flags are written although false, whereas bounds, choices and a default appear only when set.
  Response r{Response::Describe{{ConnectionField("host", "the server")}, {}}};
  EXPECT_EQ(r.to_json(),
            R"({"type":"describe","connection_fields":[{"name":"host","description":"the server","required":false,"secret":false}]})");
}

// What a plugin declares of a setting's values is held against the value
// as profiles.yml gives it; values that only count as absent, or that are
// rendered later, pass.
TEST(Messages, ConnectionFieldProblems) {
  ConnectionField port("port", "");
  port.min = 1;
  port.max = 65535;
  ConnectionField mode("sslmode", "");
  mode.choices = {"disable", "prefer", "require"};
  ConnectionField at_least("timeout", "");
  at_least.min = 0;
  const ConnectionField free("host", "");
  // The rows refer to the fields above instead of copying them, so those locals must outlive the
  // table. A value is JSON text: with inner quotes it is a string, without them a number.
  struct Case {
    const ConnectionField& field;
    const char* value;
    std::optional<std::string> problem;
  };
  // Digits in a string count as a number, even after a plus sign, but a lone plus or an inner
  // space does not, and `5433.0` is refused although its value is whole. Digits past 64 bits must
  // come back unchanged in the message. A choice holding a control character is shown as a JSON
  // string instead of in backticks.
  const Case cases[] = {
      {port, "5432", std::nullopt},
      {port, R"("5433")", std::nullopt},
      {port, R"("+5433")", std::nullopt},
      {port, "65535", std::nullopt},
      {port, "null", std::nullopt},
      {port, R"("")", std::nullopt},
      {port, R"("{{ env_var('PGPORT') }}")", std::nullopt},
      {port, "0", "`port` must be a whole number from 1 to 65535, not `0`"},
      {port, "70000", "`port` must be a whole number from 1 to 65535, not `70000`"},
      {port, "-1", "`port` must be a whole number from 1 to 65535, not `-1`"},
      {port, "5432.5", "`port` must be a whole number from 1 to 65535, not `5432.5`"},
      {port, "5433.0", "`port` must be a whole number from 1 to 65535, not `5433.0`"},
      {port, R"("54 32")", "`port` must be a whole number from 1 to 65535, not `54 32`"},
      {port, R"("+")", "`port` must be a whole number from 1 to 65535, not `+`"},
      {port, R"("99999999999999999999999")",
       "`port` must be a whole number from 1 to 65535, not `99999999999999999999999`"},
      {port, "true", "`port` must be a whole number from 1 to 65535, not `true`"},
      {at_least, "-3", "`timeout` must be a whole number of at least 0, not `-3`"},
      {mode, R"("require")", std::nullopt},
      {mode, R"("")", std::nullopt},
      {mode, R"("requir")", "`sslmode` must be one of `disable`, `prefer`, `require`, not `requir`"},
      {mode, R"("Require")", "`sslmode` must be one of `disable`, `prefer`, `require`, not `Require`"},
      {mode, "1", "`sslmode` must be one of `disable`, `prefer`, `require`, not `1`"},
      {mode, R"("a\u001bb")", "`sslmode` must be one of `disable`, `prefer`, `require`, not \"a\\u001bb\""},
      {free, "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.field.problem(parse(c.value)), c.problem);
  }
}

TEST(Messages, DebugTexts) {
  // The extra parentheses are for the macro: the preprocessor splits its arguments at commas
  // inside braces, so an initializer with more than one value must be wrapped. Load, Finish and Ok
  // below need none.
  EXPECT_EQ((Request{Request::Hello{0, 0, "0.0.1-alpha-6"}}.debug()),
            R"(Hello { min_version: 0, max_version: 0, core_version: "0.0.1-alpha-6" })");
  EXPECT_EQ((Request{Request::Execute{"select 1", 100}}.debug()), R"(Execute { sql: "select 1", row_limit: Some(100) })");
  EXPECT_EQ(Request::from_json(parse(R"({"type":"open","connection":{"host":"db","port":5432},"read_only":true})"))->debug(),
            R"(Open { connection: {"host": String("db"), "port": Number(5432)}, read_only: true })");
  // The absent header prints as None, though to_json would leave it out. In C++ the member is
  // template_value, since `template` is a keyword, but both texts call it template.
  EXPECT_EQ(Request::from_json(parse(R"({"type":"write","path":"out/r.xlsx","format":"xlsx","options":{},"result_sets":[{"name":"Sales","query":"sales","result_index":1,"anchor":"B2"}]})"))->debug(),
            R"(Write { path: "out/r.xlsx", format: "xlsx", options: {}, result_sets: [ResultSetMeta { name: "Sales", query: "sales", result_index: 1, anchor: Some("B2"), header: None }], template: None })");
  EXPECT_EQ((Request{Request::Deliver{"out/r.csv", {}, {}, Json::object(), Json::object()}}.debug()),
            R"(Deliver { local_path: Some("out/r.csv"), remote_path: None, files: [], connection: {}, options: {} })");
  EXPECT_EQ(Request{Request::Load{"regions"}}.debug(), R"(Load { name: "regions" })");
  EXPECT_EQ(Request{Request::Finish{}}.debug(), "Finish");
  EXPECT_EQ(Request{Request::ResultSetEnd{}}.debug(), "ResultSetEnd");
  EXPECT_EQ(Response{Response::Ok{}}.debug(), "Ok");
  EXPECT_EQ((Response{Response::Written{{"out/r.csv"}, {}}}.debug()), R"(Written { files: ["out/r.csv"], warnings: [] })");
  // The JSON reader first turns the path's escapes into raw characters, and debug then escapes
  // them again in its own form. The nested options show that an inner array or object names its
  // kind while the outermost map does not.
  EXPECT_EQ(Request::from_json(parse(R"({"type":"write","path":"a\"\\\t\r\n\u0000\u0001\u007f","format":"f","options":{"k":[null,true,1.5,{"z":"y"}]},"result_sets":[{"name":"A","query":"a","result_index":1},{"name":"B","query":"b","result_index":2,"header":true}],"template":null})"))->debug(),
            R"(Write { path: "a\"\\\t\r\n\0\u{1}\u{7f}", format: "f", options: {"k": Array [Null, Bool(true), Number(1.5), Object {"z": String("y")}]}, result_sets: [ResultSetMeta { name: "A", query: "a", result_index: 1, anchor: None, header: None }, ResultSetMeta { name: "B", query: "b", result_index: 2, anchor: None, header: Some(true) }], template: None })");
}

TEST(Messages, ReadingIsStrict) {
  struct Case {
    const char* json;
    const char* want;  // nullptr: reads
  };
  // A number of the wrong kind is an invalid type (1.5); one of the right kind but out of range is
  // an invalid value (-1, or 4294967296, one past the u32 limit). The optional row_limit may be
  // null, but files may only be missing. Unknown keys are ignored, and type need not come first.
  // In the array form the tag leads and lengths are counted after it, so ["execute"] has length 0
  // of 2.
  const Case requests[] = {
      {R"({"type":"execute","sql":"s","row_limit":null})", nullptr},
      {R"({"type":"execute","sql":"s","row_limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"execute","sql":"s","row_limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"execute","sql":"s","row_limit":"10"})", "invalid type: string \"10\", expected u64"},
      {R"({"type":"execute","row_limit":5})", "missing field `sql`"},
      {R"({"type":"open","connection":{}})", "missing field `read_only`"},
      {R"({"type":"open","connection":{},"read_only":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"deliver","connection":{}})", nullptr},
      {R"({"type":"deliver"})", "missing field `connection`"},
      {R"({"type":"deliver","connection":{},"files":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"deliver","connection":{},"files":[{"remote_path":"x"}]})", "missing field `local_path`"},
      {R"({"type":"deliver","connection":{},"files":[7]})", "invalid type: integer `7`, expected struct DeliveryFile"},
      {R"({"type":"write","path":"p","format":"f","options":{},"result_sets":[{"name":"n","query":"q","result_index":5.0}]})",
       "invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"write","path":"p","format":"f","options":[],"result_sets":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"close","extra":true})", nullptr},
      {R"({"sql":"s","type":"check"})", nullptr},
      {R"({"type":"Close"})",
       "unknown variant `Close`, expected one of `hello`, `describe`, `validate`, `open`, `execute`, `check`, "
       "`write`, `result_set_end`, `finish`, `deliver`, `load`, `close`"},
      {R"({"type":"hello","min_version":4294967296,"max_version":0,"core_version":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"sql":"s"})", "missing field `type`"},
      {R"("close")", "invalid type: string \"close\", expected internally tagged enum Request"},
      {R"(null)", "invalid type: null, expected internally tagged enum Request"},
      {R"([])", "missing field `type`"},
      {R"(["execute","s",10])", nullptr},
      {R"(["execute"])", "invalid length 0, expected struct variant Request::Execute with 2 elements"},
      {R"(["close",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.json);
    auto got = Request::from_json(parse(c.json));
    if (c.want) {
      // This has to be an ASSERT, since the next line reads an error that exists only after a
      // failed read.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
  // A bad value comes before missing fields: `sources` is reported although protocol_version and
  // version are absent too. The length expected of the array form counts optional fields, so
  // ["loaded","r"] holds one of three, the warning included.
  const Case responses[] = {
      {R"({"type":"hello","protocol_version":0,"kind":"source","name":"n","version":"v"})", nullptr},
      {R"({"type":"hello","protocol_version":0,"kind":"source","name":"n","version":"v","capabilities":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"hello","kind":"sources","name":"n"})",
       "unknown variant `sources`, expected one of `source`, `format`, `destination`"},
      {R"({"type":"hello","kind":"source","version":"v"})", "missing field `protocol_version`"},
      {R"({"type":"result_end","rows":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"result_end","rows":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"version_mismatch","min_version":4294967296,"max_version":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"Ok"})",
       "unknown variant `Ok`, expected one of `hello`, `version_mismatch`, `describe`, `validated`, `ok`, "
       "`result`, `result_end`, `no_result`, `written`, `delivered`, `loaded`, `error`"},
      {R"({})", "missing field `type`"},
      {R"(["result_end",5])", nullptr},
      {R"(["loaded","r"])", "invalid length 1, expected struct variant Response::Loaded with 3 elements"},
      {R"({"type":"describe","connection_fields":[{"name":"a"},{"description":"b"}]})", "missing field `name`"},
      {R"({"type":"no_result","rows_affected":null})", nullptr},
      {R"({"rows":1,"type":"result_end","options":{}})", nullptr},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Response"},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(c.json);
    auto got = Response::from_json(parse(c.json));
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
}

TEST(Messages, DefaultsOfReadFields) {
  auto deliver = Request::from_json(parse(R"({"type":"deliver","connection":{"a":1}})"));
  ASSERT_TRUE(deliver);
  const auto* d = deliver->get<Request::Deliver>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->files.empty());
  EXPECT_EQ(d->options, Json::object());
  // The two defaults are written differently: options comes back as an empty map the input did not
  // have, while the empty files list is left out.
  EXPECT_EQ(deliver->to_json(), R"({"type":"deliver","connection":{"a":1},"options":{}})");

  auto write = Request::from_json(parse(R"({"type":"write","path":"p","format":"f","options":{},"result_sets":[],"template":null})"));
  ASSERT_TRUE(write);
  // An explicit null reads as no template, not as a template holding null.
  EXPECT_FALSE(write->get<Request::Write>()->template_value.has_value());

  auto field = ConnectionField::from_json(parse(R"({"name":"user","default":null})"));
  ASSERT_TRUE(field);
  // A null default counts as none, so the field equals one made from its name alone.
  EXPECT_EQ(*field, ConnectionField("user", ""));
  // The name key comes twice and the last one wins. A default of 0 is a real value and must not be
  // taken for an absent one.
  auto zero = ConnectionField::from_json(parse(R"({"name":"n","default":0,"name":"m"})"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->name, "m");
  EXPECT_EQ(zero->default_value, Json(0));
  // Presence decides what is written, not the value: a limit of 0 is kept.
  EXPECT_EQ((Request{Request::Execute{"s", 0}}.to_json()), R"({"type":"execute","sql":"s","row_limit":0})");
  EXPECT_EQ(Request{Request::Close{}}.tag(), "close");
}

}  // namespace
}  // namespace qel_protocol::msg
