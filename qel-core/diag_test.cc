/*
 * Pins what a Diagnostics list drops, counts and sorts, and how one Diagnostic is rendered as text
 * and as JSON. Apart from the two entries in EmptyList, entries come from make, which fixes the
 * code, so they differ just in the arguments a test varies.
 */
#include "qel-core/diag.h"

#include <gtest/gtest.h>

namespace qel_core::diag {
namespace {

Diagnostic make(Severity s, std::optional<std::filesystem::path> file,
                std::optional<std::uint64_t> line, std::string message = "m",
                std::optional<PluginRef> plugin = std::nullopt) {
  return {s, "invalid-field", std::move(message), std::move(file), line, std::move(plugin)};
}

TEST(Diagnostics, DropsExactDuplicatesOnly) {
  Diagnostics d;
  // These five name one file: a doubled slash, an inner "." and a trailing slash make no
  // difference. The == of std::filesystem::path would tell the last two apart, so the duplicate
  // check can't rest on it alone.
  d.push(make(Severity::Error, "reports/a.yml", 3));
  d.push(make(Severity::Error, "reports/a.yml", 3));
  d.push(make(Severity::Error, "reports//a.yml", 3));
  d.push(make(Severity::Error, "reports/./a.yml", 3));
  d.push(make(Severity::Error, "reports/a.yml/", 3));
  EXPECT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.error_count(), 1u);

  // Each of these eight differs from the first entry in one field, so all are kept: 1 + 8 = 9, one
  // of them a warning. The two plugin refs share a name and differ in kind.
  d.push(make(Severity::Error, "./reports/a.yml", 3));  // a leading "." counts
  d.push(make(Severity::Error, "reports/a.yml", std::nullopt));
  d.push(make(Severity::Error, "reports/a.yml", 4));
  d.push(make(Severity::Warning, "reports/a.yml", 3));
  d.push(make(Severity::Error, "reports/a.yml", 3, "other"));
  d.push(make(Severity::Error, "reports/a.yml", 3, "m", PluginRef{qel_protocol::Kind::Format, "xlsx"}));
  d.push(make(Severity::Error, "reports/a.yml", 3, "m", PluginRef{qel_protocol::Kind::Destination, "xlsx"}));
  d.push(make(Severity::Error, std::nullopt, 3));
  EXPECT_EQ(d.items.size(), 9u);
  EXPECT_EQ(d.warning_count(), 1u);
  EXPECT_EQ(d.error_count(), 8u);
}

TEST(Diagnostics, EmptyList) {
  Diagnostics d;
  EXPECT_FALSE(d.has_errors());
  EXPECT_TRUE(d.sorted().empty());
  d.warning("unknown-folder", "qel_project.yml", 1, "w");
  EXPECT_FALSE(d.has_errors());
  d.error("invalid-field", std::nullopt, std::nullopt, "e");
  EXPECT_TRUE(d.has_errors());
}

TEST(Diagnostics, SortsByFileLineSeverityKeepingPushOrder) {
  Diagnostics d;
  d.push(make(Severity::Warning, "reports/a.yml", 2, "w2"));
  d.push(make(Severity::Error, "reports/a-b.yml", 1, "ab"));
  d.push(make(Severity::Error, "reports/a/x.yml", 9, "ax"));
  d.push(make(Severity::Error, "reports/a.yml", 2, "e2-first"));
  d.push(make(Severity::Error, "reports/a.yml", 2, "e2-second"));
  d.push(make(Severity::Error, "reports/a.yml", std::nullopt, "noline"));
  d.push(make(Severity::Warning, std::nullopt, std::nullopt, "nofile"));
  d.push(make(Severity::Error, std::nullopt, 5, "nofile-line"));
  // Entries without a file come first, then a missing line before a numbered one, then errors
  // before warnings, then push order. Paths compare by component: "a" sorts before "a-b.yml", so
  // "ax" precedes "ab", although as plain strings '-' sorts before '/'.
  std::vector<std::string> order;
  for (const auto* x : d.sorted()) order.push_back(x->message);
  EXPECT_EQ(order, (std::vector<std::string>{"nofile", "nofile-line", "ax", "ab", "noline",
                                             "e2-first", "e2-second", "w2"}));
  EXPECT_EQ(d.items.front().message, "w2");  // items keep push order
}

TEST(Diagnostic, TextForms) {
  EXPECT_EQ(to_text(make(Severity::Error, "qel_project.yml", 4, "`vars` must be a map")),
            "error[invalid-field]: qel_project.yml:4: `vars` must be a map");
  EXPECT_EQ(to_text(make(Severity::Warning, "x.yml", std::nullopt, "ignored")),
            "warning[invalid-field]: x.yml: ignored");
  // Without a file the text form leaves out the line; the JSON form below keeps it.
  EXPECT_EQ(to_text(make(Severity::Error, std::nullopt, 7, "no file")),
            "error[invalid-field]: no file");
}

TEST(Diagnostic, JsonForm) {
  auto j = to_json(make(Severity::Error, std::nullopt, 7, "no file"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(),
            R"({"severity":"error","code":"invalid-field","message":"no file","file":null,"line":7})");
  // The plugin is set here but does not show up in the JSON.
  j = to_json(make(Severity::Warning, std::nullopt, std::nullopt, "x",
                   PluginRef{qel_protocol::Kind::Source, "postgres"}));
  EXPECT_EQ(j->dump(),
            R"({"severity":"warning","code":"invalid-field","message":"x","file":null,"line":null})");
  j = to_json(make(Severity::Error, "reports/a.yml", 1));
  EXPECT_EQ((*j)["file"], "reports/a.yml");
  // The byte 0xff can't occur in UTF-8, so this path has no JSON string and to_json returns an
  // error.
  auto bad = to_json(make(Severity::Error, std::filesystem::path("bad\xff.yml"), 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qel_core::diag
