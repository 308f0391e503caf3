/*
 * Tests how output layers merge, which texts are collected from JSON and how sheet names are read
 * from a real workbook. The merge test is a table: each case starts from builtin_output, applies
 * YAML layers in order and compares the resulting JSON, including key order, and the error text.
 * The workbook test runs a Python script to create its input, so it depends on an interpreter and
 * on openpyxl being installed.
 */
#include "qel-core/project/outputs.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/missing_peer.h"

namespace qel_core::project {
namespace {

namespace fs = std::filesystem;

// EXPECT is used because the ASSERT macros return without a value and so do not fit a function
// that returns one. When parsing fails, the failure is recorded and an empty mapping lets the test
// go on.
yaml::Mapping parse_map(const std::string& text) {
  diag::Diagnostics diags;
  auto file = yaml::YamlFile::parse(text, "t.yml", diags);
  EXPECT_TRUE(file && file->value.is_map()) << text;
  return file ? *file->value.as_map() : yaml::Mapping{};
}

TEST(MergeOutput, LayersOneAfterAnother) {
  // `want` is compared as text, so it fixes the order of keys as well as their values.
  struct Case {
    const char* what;
    std::vector<const char*> layers;  // laid over {format: csv} in order
    const char* want;                 // JSON of the result
    const char* error = nullptr;      // of the last layer
  };
  // In the first case the opening layer has no format, so its four keys are appended to `format:
  // csv`. The xlsx layer then removes format, delimiter and extension, and its own format lands
  // behind destination and template.
  const Case cases[] = {
      {"a new format drops the old options but not destination or template",
       {"{delimiter: ';', destination: {profile: s3}, template: {file: t.xlsx}, extension: txt}",
        "{format: xlsx}"},
       R"({"destination":{"profile":"s3"},"template":{"file":"t.xlsx"},"format":"xlsx"})"},
      {"the same format keeps them",
       {"{delimiter: ';'}", "{format: csv, quote: x}"},
       R"({"format":"csv","delimiter":";","quote":"x"})"},
      {"a destination without profile changes the inherited one in place",
       {"{destination: {profile: s3, path: a.csv}}", "{destination: {path: b.csv, acl: x}}"},
       R"({"format":"csv","destination":{"profile":"s3","path":"b.csv","acl":"x"}})"},
      {"another profile replaces the destination",
       {"{destination: {profile: s3, path: a.csv}}", "{destination: {profile: sftp}}"},
       R"({"format":"csv","destination":{"profile":"sftp"}})"},
      {"a profile where the inherited one has none replaces it",
       {"{destination: {path: a.csv}}", "{destination: {profile: s3}}"},
       R"({"format":"csv","destination":{"profile":"s3"}})"},
      {"a single inherited list item becomes the merged map",
       {"{destination: [{profile: s3, path: a}]}", "{destination: {path: b}}"},
       R"({"format":"csv","destination":{"profile":"s3","path":"b"}})"},
      {"a list item of another profile is replaced",
       {"{destination: [{profile: s3, path: a}]}", "{destination: {profile: sftp}}"},
       R"({"format":"csv","destination":{"profile":"sftp"}})"},
      {"two inherited destinations and no profile: unclear, nothing changes",
       {"{destination: [{profile: s3}, {profile: sftp}]}", "{destination: {path: b}}"},
       R"({"format":"csv","destination":[{"profile":"s3"},{"profile":"sftp"}]})",
       "this overrides `destination` with no `profile:`, but it inherits 2 destinations, so "
       "it's unclear which one to change; override the full list instead"},
      {"an overlay list always replaces",
       {"{destination: {profile: s3, path: a}}", "{destination: [{path: b}]}"},
       R"({"format":"csv","destination":[{"path":"b"}]})"},
  };
  for (const auto& c : cases) {
    // Adds the case's description to any failure below, which otherwise would show just the shared
    // line in the loop.
    SCOPED_TRACE(c.what);
    yaml::Mapping out = builtin_output();
    std::optional<std::string> error;
    // Each call overwrites `error`, so an error from an earlier layer would be lost; a case can
    // expect one from its last layer alone.
    for (const char* layer : c.layers) error = merge_output(out, parse_map(layer));
    EXPECT_EQ(yaml::to_json(yaml::Value(out)).dump(), c.want);
    EXPECT_EQ(error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
  }
}

TEST(JsonStrings, EveryTextDepthFirst) {
  auto j = Json::parse(R"({"a": ["x", {"b": "y"}], "c": 3, "d": null})");
  // The number and the null contribute nothing, and neither do the keys `a`, `b` and `c`.
  EXPECT_EQ(json_strings(j), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(json_strings(Json("one")), std::vector<std::string>{"one"});
}

// A workbook written by openpyxl, the reference writer.
TEST(TemplateSheets, NamesInWorkbookOrder) {
  const fs::path dir = fs::path(QEL_BINARY_DIR) / "template_sheets_test";
  fs::create_directories(dir);
  const fs::path book = dir / "t.xlsx";
  // 'A' is created last but inserted at index 0, so workbook order differs from creation order: A,
  // Summary, Data. The doubled backslash leaves the escape for Python to read.
  const std::string script = fmt::format(
      "import openpyxl\n"
      "wb = openpyxl.Workbook()\n"
      "wb.active.title = 'Summary'\n"
      "wb.create_sheet('Data \\u00e9')\n"
      "wb.create_sheet('A', 0)\n"
      "wb.save('{}')\n",
      book.string());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python starts.
  std::ofstream(dir / "make.py") << script;
  // Any non-zero status lands here, whether Python is absent, openpyxl cannot be imported or
  // saving fails.
  if (std::system(("/usr/bin/python3 " + (dir / "make.py").string()).c_str()) != 0)
    QEL_PEER_MISSING("openpyxl is not available");
  auto sheets = template_sheets(book);
  ASSERT_TRUE(sheets) << sheets.error().message;
  EXPECT_EQ(*sheets, (std::vector<std::string>{"A", "Summary", "Data \u00e9"}));

  // A file that exists but is no workbook and a path that does not exist must both come back as a
  // failed Result.
  std::ofstream(dir / "not.xlsx") << "plain text";
  EXPECT_FALSE(template_sheets(dir / "not.xlsx"));
  EXPECT_FALSE(template_sheets(dir / "missing.xlsx"));
}

}  // namespace
}  // namespace qel_core::project
