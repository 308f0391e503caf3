/*
 * Feeds JSON literals to read_payload in two ways: one test checks the fields and defaults of
 * payloads it accepts, the other walks a table of malformed payloads and compares the exact error
 * text. Each literal is well-formed JSON that Json::parse takes first, so a failure expected here
 * comes from the payload reader and not from the parser.
 */
#include "plugins/format-xlsx/templates/payload.h"

#include <gtest/gtest.h>

namespace qel_format_xlsx::templates {
namespace {

using qel_protocol::Json;

TEST(Payload, ReadsObjectsAndPositionalArrays) {
  auto payload = read_payload(Json::parse(R"({
    "file": "t.xlsx", "unknown": 1,
    "bindings": [
      {"sheet": "S", "cell": "$B$2", "value": "{{ x }}", "query": null, "columns": null},
      {"sheet": "S", "query": "q", "result_index": 2, "anchor": "C3", "header": false, "columns": []},
      ["T", "q", null, null, null, ["a", "a"], "A1", null, "n"]
    ],
    "values": {"S!$B$2": "42"}
  })"));
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->file, "t.xlsx");
  // An assertion that ends the test, because the indexing below needs all three bindings to exist.
  ASSERT_EQ(payload->bindings.size(), 3u);
  const auto& value = payload->bindings[0];
  EXPECT_EQ(value.cell, "$B$2");
  // The template text itself isn't compared; being present is what makes this a value binding.
  EXPECT_TRUE(value.value);
  EXPECT_EQ(value.query, "");
  EXPECT_EQ(value.result_index, 1u);
  EXPECT_TRUE(value.header);
  EXPECT_FALSE(value.columns);
  const auto& block = payload->bindings[1];
  EXPECT_EQ(block.result_index, 2u);
  EXPECT_FALSE(block.header);
  EXPECT_EQ(block.columns, std::vector<std::string>{});  // none at all, unlike absent
  // Positional elements follow the declaration order of Binding, so index 5 is `columns` and index
  // 8 is `column`. The nulls at 2, 3, 4 and 7 stand for absent fields, and the repeated "a" is
  // kept, not merged.
  const auto& positional = payload->bindings[2];
  EXPECT_EQ(positional.sheet, "T");
  EXPECT_EQ(positional.columns, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(positional.column, "n");
  EXPECT_EQ(payload->values.at("S!$B$2"), "42");

  // A payload array may stop after `file`, leaving bindings and values empty. A binding array may
  // not: the two-element one in the refusals below is turned down for its length.
  auto only_file = read_payload(Json::parse(R"(["t.xlsx"])"));
  ASSERT_TRUE(only_file);
  EXPECT_TRUE(only_file->bindings.empty());
  EXPECT_TRUE(only_file->values.empty());
}

TEST(Payload, RefusalsInTheReadersWords) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", "missing field `file`"},
      {R"({"file": null})", "invalid type: null, expected a string"},
      {R"({"file": "t", "bindings": null})", "invalid type: null, expected a sequence"},
      {R"({"file": "t", "values": null})", "invalid type: null, expected a map"},
      {R"({"file": "t", "values": {"S!A1": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"file": "t", "bindings": [{"shete": "S"}]})", "missing field `sheet`"},
      {R"({"file": "t", "bindings": [{"sheet": 5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"file": "t", "bindings": [{"sheet": "S", "header": "yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"file": "t", "bindings": [{"sheet": "S", "result_index": -1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"file": "t", "bindings": [{"sheet": "S", "result_index": 1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"file": "t", "bindings": [{"sheet": "S", "columns": [1]}]})", "invalid type: integer `1`, expected a string"},
      {R"({"file": "t", "bindings": [3]})", "invalid type: integer `3`, expected struct Binding"},
      {R"({"file": "t", "bindings": [["S", "q"]]})", "invalid length 2, expected struct Binding with 9 elements"},
      {R"(["t", [], {}, 4])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Payload with 3 elements"},
      {R"("t.xlsx")", "invalid type: string \"t.xlsx\", expected struct Payload"},
  };
  for (const auto& c : cases) {
    // Names the JSON of the failing row, since all cases share the same assertions.
    SCOPED_TRACE(c.json);
    auto payload = read_payload(Json::parse(c.json));
    // Must stop the test on an accepted payload, as there would be no error to read on the next
    // line.
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, c.want);
  }
}

}  // namespace
}  // namespace qel_format_xlsx::templates
