/*
 * Builds throwaway project trees on disk and compares what the walk and a full load make of them.
 * The fixture gives every test a fresh temporary directory and deletes it afterwards. A test
 * writes its files first, then calls `Loader::discover` for the walk alone or `load` for all the
 * phases, and compares lists in which order counts. Tests that load point `profiles_dir` at the
 * tree itself, so the profiles of whoever runs them play no part.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "qel-core/project/loader.h"

namespace qel_core::project {
namespace {

namespace fs = std::filesystem;

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern must be a mutable string.
    std::string pattern = (fs::temp_directory_path() / "qel_walk_XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  // Parent folders come first because ofstream doesn't create them. The temporary stream closes at
  // the end of its statement, so the text is on disk before a load reads it.
  void write(const std::string& rel, const std::string& text = "") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // `joined` is for `d.yaml`, whose paths start with the root. The relative path is worked out
  // from the text alone, so a link keeps its own name instead of its target's.
  std::vector<std::string> rel(const std::vector<fs::path>& paths, bool joined = false) {
    std::vector<std::string> out;
    for (const auto& p : paths)
      out.push_back(joined ? p.lexically_relative(root_).generic_string() : p.generic_string());
    return out;
  }
  fs::path root_;
};

using Strings = std::vector<std::string>;

TEST_F(Tree, WalkOrderSkipsAndSorting) {
  for (const char* f :
       {"qel_project.yml", "profiles.yml", "dependencies.yml", "config/profiles.yml", "b.yaml",
        "a.yml", ".env.yml", ".git/config.yml", "reports/.old/q.yml", "reports/.old/q.sql",
        "reports/logs/a.sql", "logs/a.sql", "logs/x.yml", "target/x.yml", "qel_deps/p/x.yml",
        "lookups/regions.yml", "lookups/sub/codes.csv", "lookups/README", "macros/m.sql",
        "macros/deep/n.sql", "reports/macros/m.sql", "queries/x.sql", "reports/A.SQL",
        "reports/B.sql", "reports/a.sql", "reports/a-b/x.sql", "reports/a/x.sql",
        "reports/a/b/report.yml", "reports/x.sql.txt", "notes.YML"})
    write(f);
  fs::create_directories(root_ / "reports/empty");
  // Links are entries of their own and never entered.
  fs::create_directories(root_ / "elsewhere/reports");
  write("elsewhere/reports/outside.sql");
  // `linked` must not turn up among the folders, nor outside.sql among the SQL files, while the
  // file link below is listed as YAML.
  fs::create_directory_symlink(root_ / "elsewhere/reports", root_ / "reports/linked");
  fs::create_symlink(root_ / "a.yml", root_ / "reports/link.yml");

  Discovered d = Loader::discover(root_);
  EXPECT_EQ(rel(d.yaml, true), (Strings{"a.yml", "b.yaml", "config/profiles.yml",
                                        "dependencies.yml", "reports/a/b/report.yml",
                                        "reports/link.yml"}));
  // Names are compared within one directory, not as whole paths: `a` sorts before `a-b`, though
  // `reports/a-b/x.sql` is less than `reports/a/x.sql` as a string because `-` precedes `/`.
  EXPECT_EQ(rel(d.sql), (Strings{"reports/B.sql", "reports/a/x.sql", "reports/a-b/x.sql",
                                 "reports/a.sql", "reports/logs/a.sql", "reports/macros/m.sql"}));
  EXPECT_EQ(rel(d.macros), (Strings{"macros/deep/n.sql", "macros/m.sql"}));
  EXPECT_EQ(rel(d.lookups), (Strings{"lookups/README", "lookups/regions.yml",
                                     "lookups/sub/codes.csv"}));
  EXPECT_EQ(d.folders, (std::vector<Strings>{{"a"}, {"a", "b"}, {"a-b"}, {"empty"}, {"logs"},
                                             {"macros"}}));
}

TEST_F(Tree, LoadCarriesMacrosAndFolders) {
  write("qel_project.yml", "name: demo\n");
  write("macros/b.sql");
  write("macros/a.sql");
  // A folder with neither SQL nor YAML in it still counts as a report folder.
  write("reports/fin/notes.txt");
  LoadOptions options;
  options.profiles_dir = root_;
  auto loaded = load(root_, options);
  ASSERT_TRUE(loaded.project);
  EXPECT_EQ(rel(loaded.project->macros), (Strings{"macros/a.sql", "macros/b.sql"}));
  EXPECT_EQ(loaded.project->folders, (std::vector<Strings>{{"fin"}}));
  EXPECT_EQ(loaded.project->root, root_);
  EXPECT_TRUE(loaded.diagnostics.items.empty());
}

TEST_F(Tree, ALocalPackageInsideTheProjectIsNoPartOfIt) {
  write("qel_project.yml", "name: demo\n");
  write("dependencies.yml", "packages:\n  - local: libs/p4\n  - local: macros/shared\n");
  for (const char* package : {"libs/p4", "macros/shared"}) {
    write(std::string(package) + "/qel_package.yml", "name: " + fs::path(package).filename().string() + "\n");
    write(std::string(package) + "/macros/m.sql", "{% macro m() %}1{% endmacro %}\n");
    write(std::string(package) + "/reports/r.yml", "name: r\n");
  }
  write("macros/own.sql");

  Discovered d = Loader::discover(root_);
  EXPECT_EQ(rel(d.yaml, true), (Strings{"dependencies.yml"}));
  EXPECT_EQ(rel(d.macros), (Strings{"macros/own.sql"}));
  LoadOptions options;
  options.profiles_dir = root_;
  auto loaded = load(root_, options);
  // Each r.yml names a report without `queries`, so taking it as a fragment of this project would
  // raise this code in `merge_reports`.
  for (const auto& item : loaded.diagnostics.items) EXPECT_NE(item.code, "missing-queries") << item.message;
}

TEST_F(Tree, UnreadableYamlIsOneDiagnostic) {
  write("qel_project.yml", "name: demo\n");
  write("config/ok.yml", "monthly: {profile: p}\n");
  fs::create_directories(root_ / "dir.yml");  // a directory is walked, not read
  fs::create_symlink(root_ / "missing.yml", root_ / "config/dangling.yml");
  LoadOptions options;
  options.profiles_dir = root_;
  auto loaded = load(root_, options);
  // ASSERT rather than EXPECT, because the next check indexes the first item.
  ASSERT_EQ(loaded.diagnostics.items.size(), 1u);
  EXPECT_EQ(diag::to_text(loaded.diagnostics.items[0]),
            "error[io-error]: config/dangling.yml: cannot read file: No such file or directory");
  // The unreadable file doesn't stop its neighbour: config/ok.yml still gives its one Set.
  EXPECT_EQ(loaded.project->sets.size(), 1u);
}

}  // namespace
}  // namespace qel_core::project
