#include "qel-core/project/loader.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qel_core::project {
namespace {

namespace fs = std::filesystem;

const fs::path kProjects = fs::path(QEL_SOURCE_DIR) / "qel-core/tests/projects";

// What a load prints: the sorted diagnostics, then the project's JSON (null
// when there is none), with the fixture's own directory written as <root>.
std::string describe(const fs::path& root, const Loaded& loaded) {
  std::string out;
  for (const auto* d : loaded.diagnostics.sorted()) out += diag::to_text(*d) + "\n";
  out += "--- project\n";
  if (loaded.project) {
    auto json = to_json(*loaded.project);
    out += json ? json->dump(2) : "error: " + json.error().message;
  } else {
    out += "null";
  }
  out += "\n";
  const std::string prefix = root.generic_string();
  for (std::size_t at; (at = out.find(prefix)) != std::string::npos;)
    out.replace(at, prefix.size(), "<root>");
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each folder under tests/projects is a project; expected.txt holds what
// loading it prints. QEL_UPDATE_EXPECTED=1 rewrites those files.
TEST(Load, FixtureProjects) {
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(kProjects))
    if (e.is_directory()) cases.push_back(e.path());
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty());
  const char* update = std::getenv("QEL_UPDATE_EXPECTED");
  for (const auto& root : cases) {
    SCOPED_TRACE(root.filename().string());
    LoadOptions options;
    options.profiles_dir = root;  // never the user's own ~/.qel
    std::string got = describe(root, load(root, options));
    if (update && std::string(update) == "1") std::ofstream(root / "expected.txt") << got;
    EXPECT_EQ(got, read(root / "expected.txt"));
  }
}

// The profile_refs project uses the source profiles wh (targets dev, prod)
// and alt (dev); broken is used but failed to load, so --target ignores it.
TEST(Load, TargetAgainstTheUsedProfiles) {
  const fs::path root = kProjects / "profile_refs";
  struct Case {
    const char* target;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"dev", {}},
      {"prod",
       {"warning[missing-target]: source profile `alt` has no `prod` target; its reports can't "
        "run with --target prod"}},
      {"qa",
       {"error[unknown-target]: target `qa` isn't defined by any referenced source profile "
        "(`alt`, `wh`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    LoadOptions options;
    options.profiles_dir = root;
    options.target = c.target;
    auto loaded = load(root, options);
    std::vector<std::string> got;
    for (const auto& d : loaded.diagnostics.items)
      if (d.code == "missing-target" || d.code == "unknown-target") got.push_back(diag::to_text(d));
    EXPECT_EQ(got, c.want);
  }
}

// Without profiles.yml where it was looked for, a project that names no
// profile loads clean, and one that does gets a single diagnostic naming
// where it looked.
TEST(Load, ProfilesMissingOnlyWhenSomethingIsUsed) {
  const fs::path root = fs::path(QEL_BINARY_DIR) / "profiles_missing_project";
  fs::remove_all(root);
  fs::create_directories(root / "home");
  std::ofstream(root / "qel_project.yml") << "name: p\n";
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("QEL_PROFILES_DIR");
  auto codes = [&](const Loaded& l) {
    std::vector<std::string> out;
    for (const auto& d : l.diagnostics.items) out.push_back(diag::to_text(d));
    return out;
  };
  EXPECT_EQ(codes(load(root, {})), std::vector<std::string>{});

  std::ofstream(root / "qel_project.yml") << "name: p\ndefault_profile: wh\n";
  EXPECT_EQ(codes(load(root, {})),
            std::vector<std::string>{
                "error[profiles-missing]: the project references profiles, but no profiles.yml "
                "was found in the project directory or at " +
                (root / "home/.qel/profiles.yml").generic_string()});
  fs::remove_all(root);
}

// A name taken from a file or folder name that isn't UTF-8 is converted as
// the path shown beside it is: each bad byte becomes U+FFFD.
TEST(Load, NamesFromFileNamesThatAreNotUtf8) {
  const fs::path root = fs::path(QEL_BINARY_DIR) / "not_utf8_names_project";
  fs::remove_all(root);
  fs::create_directories(root / "reports" / "f\xff");
  std::ofstream(root / "qel_project.yml") << "name: p\n";
  std::ofstream(root / "reports" / "a\xc0\xaf" "b.sql") << "select 1\n";
  std::ofstream(root / "reports" / "f\xff" / "q.sql") << "select 2\n";
  std::ofstream(root / "reports" / "f\xff" / "r.yml") << "queries: [q]\n";
  auto loaded = load(root, {});
  std::vector<std::string> names;
  ASSERT_TRUE(loaded.project);
  for (const auto& report : loaded.project->reports) names.push_back(report.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a\uFFFD\uFFFDb", "f\uFFFD"}));
  for (const auto& d : loaded.diagnostics.items) {
    if (d.code != "unmanaged-report") continue;
    EXPECT_TRUE(diag::to_text(d).starts_with(
        "warning[unmanaged-report]: reports/a\uFFFD\uFFFDb.sql: `a\uFFFD\uFFFDb` is an unmanaged report"))
        << diag::to_text(d);
  }
  fs::remove_all(root);
}

// SQL files that refer to each other as a ladder of 40 diamonds: 2^40 paths
// from the top file to the bottom one, where one cycle closes.
TEST(Load, RefLadderOfDiamondsLoadsQuickly) {
  const fs::path root = fs::path(QEL_BINARY_DIR) / "ref_ladder_project";
  fs::remove_all(root);
  fs::create_directories(root / "reports");
  std::ofstream(root / "qel_project.yml") << "name: ladder\n";
  auto sql = [&](const std::string& name, const std::vector<std::string>& refs) {
    std::ofstream out(root / "reports" / (name + ".sql"));
    out << "select 1\n";
    for (const auto& r : refs) out << "union all select * from {{ ref('" << r << "') }}\n";
  };
  const int rungs = 40;
  for (int i = 0; i < rungs; ++i) {
    std::string top = fmt::format("d{:02}", i), next = fmt::format("d{:02}", i + 1);
    sql(top, {"l" + top, "r" + top});
    sql("l" + top, {next});
    sql("r" + top, {next});
  }
  sql(fmt::format("d{:02}", rungs), {"z"});
  sql("z", {fmt::format("d{:02}", rungs)});
  LoadOptions options;
  options.profiles_dir = root;
  auto loaded = load(root, options);
  std::vector<std::string> cycles;
  for (const auto& d : loaded.diagnostics.items)
    if (d.code == "ref-cycle") cycles.push_back(diag::to_text(d));
  EXPECT_EQ(cycles, std::vector<std::string>{
                        "error[ref-cycle]: reports/z.sql:2: `ref()` cycle: d40 \u2192 z \u2192 d40"});
  fs::remove_all(root);
}

TEST(CheckVars, OnlyCallsWithoutDefaultOrValue) {
  Binding b;
  b.vars = Json{{"known", 1}};
  const std::map<std::string, std::string> cli{{"given", "x"}};
  const std::string text =
      "select {{ var('known') }}, {{ var('given') }}\n"
      "  , {{ var('region') }}, {{ var('later', 'eu') }}\n"
      "  , {{ env_var('HOME') }}, '{{ var(\"region\") }}'\n";
  diag::Diagnostics diags;
  Loader::check_vars("reports/q.sql", text, 10, b, cli, "report `r`", diags);
  std::vector<std::string> got;
  for (const auto& d : diags.items) got.push_back(diag::to_text(d));
  const std::string msg =
      ": `var('region')` has no value for report `r` (checked --var, Set, report, folder and "
      "project vars) and no default";
  EXPECT_EQ(got, (std::vector<std::string>{"error[unresolved-var]: reports/q.sql:12" + msg,
                                           "error[unresolved-var]: reports/q.sql:13" + msg}));
}

}  // namespace
}  // namespace qel_core::project
