/*
 * Checks the starter project at three levels. `scaffold` and `project_name` are called directly
 * and compared byte for byte or read back as YAML; the `qel new` command is run as a program for
 * its output and exit status; and the last test validates and runs a new project against a real
 * PostgreSQL server. That one needs the most setup: linked plugins, a profile written by
 * `add_profile`, and environment variables that point `qel` at both.
 */
#include "qel-cli/init/scaffold.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testsupport/missing_peer.h"

#include "qel-cli/init/profile_entry.h"
#include "qel-cli/tests/run_program.h"
#include "qel-core/yaml.h"

namespace qel_cli::init {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Works on the path text alone, so the expected lists needn't contain the scratch folder.
std::vector<std::string> relative_paths(const fs::path& dir, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(dir).string());
  return out;
}

TEST(Scaffold, WritesTheSevenFilesOfNew) {
  // None of these levels exists yet, and the space in the last one turns into the "_" of
  // `my_reports`.
  const auto dir = scratch_dir() / "deep" / "er" / "My Reports";
  const auto written = scaffold(dir, {project_name(dir), "warehouse", "postgres", {}});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(relative_paths(dir, *written),
            (std::vector<std::string>{"qel_project.yml", "dependencies.yml",
                                      "reports/examples/hello/hello.yml",
                                      "reports/examples/hello/hello.sql", "macros/.gitkeep",
                                      "templates/.gitkeep", ".gitignore"}));
  EXPECT_EQ(read_file(dir / "qel_project.yml"),
            "name: my_reports\n# Profile under `sources:` in ~/.qel/profiles.yml for reports "
            "that don't name one.\ndefault_profile: warehouse\n");
  EXPECT_EQ(read_file(dir / "dependencies.yml"),
            "# Plugins this project needs. `qel deps` installs them.\n"
            "sources:\n  - postgres\nformats:\n  - csv\n");
  EXPECT_EQ(read_file(dir / "reports/examples/hello/hello.yml"),
            "# A managed report: its queries, and (optionally) output, Sets and schedule.\n"
            "queries:\n  - {query: hello, tab_name: Hello}\n");
  // The double braces must arrive intact for Jinja; this text doesn't pass through a format
  // string, which would make them single.
  EXPECT_EQ(read_file(dir / "reports/examples/hello/hello.sql"),
            "-- Jinja works everywhere: run.*, var(), env_var() and your macros.\n"
            "select '{{ run.report }}' as report, '{{ run.date }}' as run_date, 'Hello from QEL' "
            "as message\n");
  EXPECT_EQ(read_file(dir / "macros/.gitkeep"), "");
  EXPECT_EQ(read_file(dir / ".gitignore"), "target/\nlogs/\nqel_deps/\n");
}

TEST(Scaffold, DestinationsInThePluginListAndTheOutputBlock) {
  const auto dir = scratch_dir() / "p";
  // Five destinations give four plugin lines, since the second s3 directly follows the first while
  // the last comes after sftp. The output block keeps all five items, the repeated `lake`
  // included. s3 and sftp share the general `path` form, email has its own keys.
  const Scaffold project{
      "p", "warehouse", "postgres", {{"s3", "lake"}, {"s3", "lake2"}, {"email", "team"}, {"sftp", "box"}, {"s3", "lake"}}};
  ASSERT_TRUE(scaffold(dir, project));
  EXPECT_EQ(read_file(dir / "dependencies.yml"),
            "# Plugins this project needs. `qel deps` installs them.\n"
            "sources:\n  - postgres\nformats:\n  - csv\n"
            "destinations:\n  - s3\n  - email\n  - sftp\n  - s3\n");
  EXPECT_EQ(read_file(dir / "reports/examples/hello/hello.yml"),
            "# A managed report: its queries, and (optionally) output, Sets and schedule.\n"
            "queries:\n  - {query: hello, tab_name: Hello}\n"
            "\n# Delivered in addition to the copy in target/run/, to each destination in turn.\n"
            "# Adjust the path and options for your destinations.\n"
            "output:\n  destination:\n"
            "    - profile: lake\n"
            "      path: \"reports/{{ run.report }}-{{ run.date.yyyymmdd }}.csv\"\n"
            "    - profile: lake2\n"
            "      path: \"reports/{{ run.report }}-{{ run.date.yyyymmdd }}.csv\"\n"
            "    - profile: team\n"
            "      to: reports@example.com\n"
            "      subject: \"{{ run.report }} {{ run.date.iso }}\"\n"
            "    - profile: box\n"
            "      path: \"reports/{{ run.report }}-{{ run.date.yyyymmdd }}.csv\"\n"
            "    - profile: lake\n"
            "      path: \"reports/{{ run.report }}-{{ run.date.yyyymmdd }}.csv\"\n");
}

TEST(Scaffold, NamesThatArentPlainYamlAreQuoted) {
  const auto dir = scratch_dir() / "p";
  // Left bare, these would load as a number, a mapping, a comment, a list and a nested list. The
  // inner braces are one pair: plugin `[s3]` with profile `- box`.
  ASSERT_TRUE(scaffold(dir, {"123", "a: b", "#x", {{"[s3]", "- box"}}}));
  // `EXPECT_TRUE` rather than `ASSERT_TRUE`, as the latter needs a function that returns nothing.
  // A file that doesn't parse gives a null value.
  const auto load = [&](const char* file) {
    qel_core::diag::Diagnostics diags;
    auto parsed = qel_core::yaml::YamlFile::load(dir / file, file, diags);
    EXPECT_TRUE(parsed) << file;
    return parsed ? qel_core::yaml::to_json(parsed->value) : nlohmann::ordered_json();
  };
  const auto project = load("qel_project.yml");
  // Compared with a string, so a 123 that loaded as a number would fail.
  EXPECT_EQ(project["name"], "123");
  EXPECT_EQ(project["default_profile"], "a: b");
  const auto deps = load("dependencies.yml");
  EXPECT_EQ(deps["sources"][0], "#x");
  EXPECT_EQ(deps["destinations"][0], "[s3]");
  EXPECT_EQ(load("reports/examples/hello/hello.yml")["output"]["destination"][0]["profile"],
            "- box");
}

TEST(Scaffold, RefusesAFolderThatIsntEmpty) {
  const auto root = scratch_dir();
  fs::create_directories(root / "empty");
  // A folder that exists is accepted as long as nothing is in it.
  EXPECT_TRUE(scaffold(root / "empty", {"e", "w", "postgres", {}}));

  // One dot file is enough: the directory listing leaves out just "." and "..".
  write_file(root / "hidden" / ".keep", "");
  const auto hidden = scaffold(root / "hidden", {"h", "w", "postgres", {}});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message, (root / "hidden").string() + " already exists and isn't empty");

  write_file(root / "file", "x");
  const auto file = scaffold(root / "file", {"f", "w", "postgres", {}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, (root / "file").string() +
                                      " already exists and isn't a directory; name a new or empty directory for the "
                                      "project");
}

TEST(ProjectName, FromTheFolder) {
  // "a/.." isn't resolved to the folder it leads to; its last part is "..", which gives the
  // fallback. In "x\xff" the last byte isn't valid UTF-8 and counts as one character to replace.
  const std::pair<const char*, const char*> cases[] = {
      {"My Reports", "my_reports"}, {"2024-Q1", "2024_q1"},  {"Ünïcode", "_n_code"},
      {"a/b/Sales.v2", "sales_v2"}, {"reports/", "reports"}, {"reports/.", "reports"},
      {"/", "my_reports"},          {".", "my_reports"},     {"..", "my_reports"},
      {"a/..", "my_reports"},       {"x\xff", "x_"},
  };
  for (const auto& [dir, name] : cases) EXPECT_EQ(project_name(dir), name) << dir;
}

TEST(NewCommand, CreatesAProjectOnce) {
  const auto root = scratch_dir();
  // NO_COLOR keeps escape codes out of the output, so it can be compared exactly.
  const auto created = run_qel({"new", "starter", "--profile", "wh"}, root, {{"NO_COLOR", "1"}});
  EXPECT_EQ(created.status, 0) << created.err;
  // The labels end at column 10, which is why "Next" has three more spaces before it than
  // "Created". The folder is shown as it was typed, not as a full path.
  EXPECT_EQ(created.out, "   Created  starter (7 files)\n      Next  cd starter && qel run\n");
  EXPECT_EQ(read_file(root / "starter/qel_project.yml").find("default_profile: wh\n") !=
                std::string::npos,
            true);
  // No `--source` was given, so postgres is the default.
  EXPECT_NE(read_file(root / "starter/dependencies.yml").find("  - postgres\n"), std::string::npos);

  write_file(root / "notes.txt", "x");
  const auto on_a_file = run_qel({"new", "notes.txt"}, root, {{"NO_COLOR", "1"}});
  EXPECT_EQ(on_a_file.status, 1);
  EXPECT_EQ(on_a_file.out,
            "     Error  notes.txt already exists and isn't a directory; name a new or empty directory for the "
            "project\n");

  // The first run filled `starter`, so the same command now has to fail.
  const auto again = run_qel({"new", "starter"}, root, {{"NO_COLOR", "1"}});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE((again.out + again.err).find("starter already exists and isn't empty"),
            std::string::npos)
      << again.out << again.err;
}

/// The server `scripts/test` starts (QEL_TEST_PG_*).
std::string pg(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

TEST(NewCommand, TheStarterProjectValidatesAndRuns) {
  // An unset variable and an empty one both count as no server, because `pg` returns an empty text
  // for either.
  if (pg("QEL_TEST_PG_HOST").empty())
    QEL_PEER_MISSING("no PostgreSQL server: scripts/test starts one (QEL_TEST_PG_*)");
  const auto root = scratch_dir();
  // The plugins of this build, as flat executables.
  const auto plugins = root / "plugins";
  fs::create_directories(plugins);
  // These are the two plugins that the starter's `dependencies.yml` declares, postgres and csv.
  for (const char* program : {"plugins/source-postgres/qel-source-postgres",
                              "plugins/format-csv/qel-format-csv"}) {
    const fs::path built = fs::path(QEL_BINARY_DIR) / program;
    // A link can be made to a file that doesn't exist, so a plugin that wasn't built shows up
    // later, when `qel` needs it.
    fs::create_symlink(built, plugins / built.filename());
  }
  // `qel new` is run below without `--profile`, and this is the one profile in the file, so the
  // run also shows that the default name is `warehouse`. The password is stored as a template and
  // gets its value from QEL_SECRET_PW when the profile is used.
  ASSERT_TRUE(add_profile(root / "profiles" / "profiles.yml", Role::Source, "warehouse", "dev",
                          "postgres",
                          {{"host", pg("QEL_TEST_PG_HOST")},
                           {"port", pg("QEL_TEST_PG_PORT")},
                           {"user", pg("QEL_TEST_PG_USER")},
                           {"password", "{{ env_var('QEL_SECRET_PW') }}"},
                           {"database", pg("QEL_TEST_PG_DB")},
                           {"sslmode", "verify-ca"},
                           {"sslrootcert", pg("QEL_TEST_PG_CA")}}));
  const EnvChanges env = {{"QEL_PROFILES_DIR", (root / "profiles").string()},
                          {"QEL_PLUGINS_DIR", plugins.string()},
                          {"QEL_SECRET_PW", pg("QEL_TEST_PG_PASSWORD")},
                          {"NO_COLOR", "1"}};

  ASSERT_EQ(run_qel({"new", "starter"}, root, env).status, 0);
  const auto project = (root / "starter").string();
  const auto validated = run_qel({"validate", "--project-dir", project}, root, env);
  EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
  const auto ran = run_qel({"run", "--project-dir", project}, root, env);
  // An assertion, since the walk below throws if `target/run` doesn't exist.
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  // Stays empty when no CSV file is found, and the first check below then fails.
  std::string csv;
  for (const auto& entry : fs::recursive_directory_iterator(root / "starter" / "target" / "run")) {
    if (entry.path().extension() == ".csv") csv = read_file(entry.path());
  }
  EXPECT_TRUE(csv.starts_with("report,run_date,message\r\n")) << csv;
  // With the line break before it, `hello` has to be the first field of a row. The date after it
  // isn't compared, as it changes from day to day.
  EXPECT_NE(csv.find("\r\nhello,"), std::string::npos) << csv;
  EXPECT_TRUE(csv.ends_with(",Hello from QEL\r\n")) << csv;
}

}  // namespace
}  // namespace qel_cli::init
