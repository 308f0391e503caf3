/*
 * Runs `discover` on small file trees written to a temporary directory and compares the resulting
 * lookups and the exact diagnostics. The fixture's `run` writes the files, clears `diags_` and
 * calls `discover`; `found` then turns the diagnostics of that latest run into strings. The cases
 * cover grouping and names, faulty configuration, and YAML files that carry their own rows.
 */
#include "qel-core/lookups/discover.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace qel_core::lookups {
namespace {

namespace fs = std::filesystem;

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qel-discover-XXXXXX").string();
    // `mkdtemp` replaces the trailing X's in place, so it needs the writable buffer of `tmpl`.
    root_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the files (path, text) and discovers them in the given order.
  std::map<std::string, Lookup> run(std::vector<std::pair<std::string, std::string>> files) {
    std::vector<std::string> paths;
    for (const auto& [path, text] : files) {
      fs::create_directories((root_ / path).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before
      // `discover` loads it.
      std::ofstream(root_ / path) << text;
      paths.push_back(path);
    }
    diags_ = {};
    return discover(root_, paths, diags_);
  }
  // "code file:line message" per diagnostic.
  std::vector<std::string> found() const {
    std::vector<std::string> out;
    for (const auto& d : diags_.items)
      out.push_back(std::string(d.code) + " " + (d.file ? d.file->generic_string() : "") +
                    (d.line ? std::string(1, ':').append(std::to_string(*d.line)) : std::string()) + " " + d.message);
    return out;
  }
  using Strings = std::vector<std::string>;
  fs::path root_;
  diag::Diagnostics diags_;
};

// Diagnostics follow the sorted stems, `2024_rates`, `Rates`, `a`, `b`, since digits sort before
// capitals and capitals before small letters.
TEST_F(Discover, NamesGroupsAndDuplicates) {
  auto l = run({{"lookups/Rates.CSV", "a\n"},
                {"lookups/2024_rates.csv", ""},
                {"lookups/notes.md", ""},
                {"lookups/a.csv", ""},
                {"lookups/a.md", ""},
                {"lookups/sub/a.json", ""},
                {"lookups/b.csv", ""},
                {"lookups/other/b.yml", "sheet: S\nload: temp_table\ncolumns: {x: integer, y: 5}\n"}});
  // `a.md` plays no part in making `a` a duplicate, yet it is listed and carries the error, being
  // the second file of the group.
  EXPECT_EQ(found(),
            (Strings{"invalid-lookup lookups/2024_rates.csv lookup name `2024_rates` must be "
                     "letters, digits and `_`, not starting with a digit",
                     "duplicate-lookup lookups/a.md lookup `a` is defined more than once: "
                     "lookups/a.csv, lookups/a.md, lookups/sub/a.json"}));
  // `Rates` and `b` remain; `b` pairs a table and a sidecar from different folders.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l["Rates"].file, "lookups/Rates.CSV");
  EXPECT_EQ(l["b"].sheet, "S");
  EXPECT_EQ(l["b"].load, LoadMode::TempTable);
  // `y: 5` has a type that isn't text, so it leaves no entry.
  EXPECT_EQ(l["b"].columns, (std::map<std::string, ColType>{{"x", ColType::Integer}}));
}

TEST_F(Discover, ConfigProblems) {
  auto l = run({{"lookups/c.csv", ""},
                {"lookups/c.yml", "rows: []\nextra: 1\nload: Inline\ncolumns:\n  amount: money\n"},
                {"lookups/d.csv", ""},
                {"lookups/d.yaml", "yes\n"},
                {"lookups/e.yml", "sheet: x\nrows: []\n"},
                {"lookups/f.yml", "42\n"},
                {"lookups/g.yml", "columns: {a: string}\n"},
                {"lookups/h.csv", ""},
                {"lookups/h.yml", "columns: [a]\n"}});
  EXPECT_EQ(found(),
            (Strings{
                "invalid-lookup lookups/c.yml:1 unknown key `rows` in lookup config (expected: "
                "columns, sheet, load)",
                "invalid-lookup lookups/c.yml:2 unknown key `extra` in lookup config (expected: "
                "columns, sheet, load)",
                "invalid-lookup lookups/c.yml:5 column `amount` has type `money`; use string, "
                "integer, number, boolean or date",
                "invalid-lookup lookups/c.yml:3 `load` must be auto, inline or temp_table",
                "invalid-lookup lookups/d.yaml a lookup config must be a map (`columns`, `sheet`, "
                "`load`)",
                "invalid-lookup lookups/e.yml:1 unknown key `sheet` in lookup config (expected: "
                "columns, sheet, load, rows)",
                "invalid-lookup lookups/f.yml a .yml lookup is a list of rows, or a map with "
                "`rows:` (and optional `columns`, `load`)",
                "invalid-lookup lookups/g.yml a .yml lookup written as a map needs `rows:`",
                "invalid-lookup lookups/h.yml:1 `columns` must map column names to types"}));
  // Each of the six names has at least one error, and one is enough to remove it.
  EXPECT_TRUE(l.empty());
}

TEST_F(Discover, YamlLookups) {
  auto l = run({{"lookups/list.yml", "- {code: 1, name: a}\n- {code: 2}\n"},
                {"lookups/map.yaml", "load: inline\nrows:\n  - {x: 1}\n"}});
  EXPECT_TRUE(found().empty());
  EXPECT_EQ(l["list"].file, "lookups/list.yml");
  // The second row lacks `name` and still passes, because `discover` stores rows without checking
  // their shape; `read` does that.
  EXPECT_EQ(l["list"].rows->dump(), R"([{"code":1,"name":"a"},{"code":2}])");
  EXPECT_EQ(l["map"].load, LoadMode::Inline);
  EXPECT_EQ(l["map"].rows->dump(), R"([{"x":1}])");
}

}  // namespace
}  // namespace qel_core::lookups
