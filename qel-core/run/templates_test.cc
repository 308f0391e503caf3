#include "qel-core/run/templates.h"

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

// Renders "{{ x }}" as "X"; "{{ fail }}" fails.
class Upper : public Templates {
 public:
  result::Result<std::string> render(const std::string& name, const std::string& text) override {
    if (text == "{{ fail }}") return result::fail("{}:1: no", name);
    std::string out = text;
    // Replaces the first match alone: seven characters give way to one X.
    if (auto at = out.find("{{ x }}"); at != std::string::npos) out.replace(at, 7, 1, 'X');
    return out;
  }
  std::vector<std::string> take_warnings() override { return {}; }
};

TEST(RenderJson, RendersEveryStringAndKeepsTheRest) {
  Upper templates;
  const Json value = Json::parse(R"({"path": "out/{{ x }}.csv", "n": 2, "list": ["{{ x }}", true, null], "z": {"a": "b"}})");
  auto got = render_json(templates, "reports/r.yml", value);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->dump(), R"({"path":"out/X.csv","n":2,"list":["X",true,null],"z":{"a":"b"}})");
  // The failing string sits in an array inside an object, so its error has to climb two levels of
  // recursion unchanged.
  auto failed = render_json(templates, "reports/r.yml", Json{{"a", Json::array({"{{ fail }}"})}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reports/r.yml:1: no");
}

}  // namespace
}  // namespace qel_core::run
