// End to end: the `qel` program of this build runs a copy of examples/ with
// the plugin programs of this build against the PostgreSQL server named by
// QEL_TEST_PG_*, and the tests look at what a user sees: the exit status,
// the console, the delivered files, and what target/ and logs/ keep.
//
// Each test loads the sample data into a schema of its own and works in a
// scratch directory of its own, so they can run side by side.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/full_disk.h"
#include "testsupport/missing_peer.h"
#include "qel-cli/tests/run_program.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qel_cli::testing_support::EnvChanges;
using qel_cli::testing_support::read_file;
using qel_cli::testing_support::write_file;

const fs::path kExamples = fs::path(QEL_SOURCE_DIR) / "examples";

/// The server named by QEL_TEST_PG_*.
struct Server {
  // These stay text because they only go into environment variables and connection strings. `ca`
  // is the path of a root certificate, handed on as sslrootcert.
  std::string host, port, user, password, database, ca;

  /// None when one of the variables isn't set.
  static std::optional<Server> from_env() {
    Server s;
    // Pairs each variable with the member it fills. The pointers lead into `s`, which outlives the
    // loop.
    const std::pair<const char*, std::string*> vars[] = {
        {"QEL_TEST_PG_HOST", &s.host},         {"QEL_TEST_PG_PORT", &s.port},
        {"QEL_TEST_PG_USER", &s.user},         {"QEL_TEST_PG_PASSWORD", &s.password},
        {"QEL_TEST_PG_DB", &s.database},       {"QEL_TEST_PG_CA", &s.ca}};
    for (const auto& [name, value] : vars) {
      const char* text = std::getenv(name);
      // An empty variable counts as unset, and one unset variable is enough to give none, so a
      // caller never gets a server with blank parts.
      if (text == nullptr || *text == '\0') return std::nullopt;
      *value = text;
    }
    return s;
  }
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Text that isn't JSON gives a discarded value rather than an exception, and is_object() is false
// for it. The ordered JSON type keeps keys as the file has them, which the test of the run results
// relies on when it compares the list of keys.
Json read_json(const fs::path& path) {
  return Json::parse(read_file(path), nullptr, /*allow_exceptions=*/false);
}

/// What one `qel` command did: its exit status and its console, standard
/// output and error together (text lines go to the one, usage errors to the
/// other).
struct Ran {
  // Stays -1 until a command has run, a value that no exit status of a process can take.
  int status = -1;
  std::string console;
};

/// Every file below `dir`, as text, for looking for what must not be there.
std::string all_text_below(const fs::path& dir) {
  // The iterator throws when `dir` doesn't exist, so call this only after a run that wrote there.
  // Callers also check that the text isn't empty, as a search in nothing would prove nothing.
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) text += read_file(entry.path());
  }
  return text;
}

/// Processes whose working directory is `dir`: the plugins of a run there.
std::vector<int> processes_in(const fs::path& dir) {
  // Goes through /proc and compares the link `cwd` of each process with `dir`. The kernel gives
  // that link as a resolved absolute path, so `dir` must be absolute and without symbolic links to
  // match.
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Names that aren't numbers, such as `self` or `meminfo`, come out as 0 and are skipped.
    const int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code error;
    // A process may end between the listing and this read, or belong to another user. The error
    // code turns that into a skipped entry instead of an exception. `error` must be looked at
    // after the call, which the left to right order of && gives.
    if (fs::read_symlink(entry.path() / "cwd", error) == dir && !error) found.push_back(pid);
  }
  return found;
}

// Gives each test a copy of the example project, a plugin registry and a schema filled with sample
// data. GoogleTest makes a new object for each test and calls SetUp before its body, so tests
// share no members. The schema stays on the server after a test; the next run of the same test
// drops it before it loads the data again.
class EndToEnd : public ::testing::Test {
 protected:
  // The order matters: the connection comes first, `project_` lies inside `scratch_`,
  // copy_examples() needs both paths, and load_sample_data() puts `schema_` into its SQL, so the
  // name has to be known by then.
  void SetUp() override {
    auto server = Server::from_env();
    // The code after this block dereferences `server`, so it may only be reached when there is
    // one.
    if (!server) {
      QEL_PEER_MISSING("QEL_TEST_PG_* aren't set, so there is no PostgreSQL server to run against: "
                       "scripts/test starts one; by hand, eval \"$(scripts/peers/postgres start)\"");
    }
    server_ = std::move(*server);
    scratch_ = qel_cli::testing_support::scratch_dir();
    project_ = scratch_ / "shop";
    copy_examples();
    schema_ = schema_name();
    load_sample_data();
  }

  /// `qel <args> --project-dir <project>`, connected to this test's schema.
  Ran qel(std::vector<std::string> args, const EnvChanges& more_env = {}) const {
    // The project path is absolute here, so paths in the results come out absolute as well. Tests
    // that care how the directory is written call qel_in() themselves.
    return qel_in(scratch_, project_.string(), std::move(args), more_env);
  }

  /// As `qel`, run in `working_dir` with `project_dir` as given.
  Ran qel_in(const fs::path& working_dir, const std::string& project_dir, std::vector<std::string> args,
             const EnvChanges& more_env = {}) const {
    // The program goes in front and the project directory at the end, so `args` may start with
    // global options as well as with a command: {"-v", "run", "leak"} works like {"run", "leak"}.
    args.insert(args.begin(), qel_cli::testing_support::qel_program().string());
    args.push_back("--project-dir");
    args.push_back(project_dir);
    // The caller's changes go after the common ones and may name the same variable again, as
    // CompileRendersWithoutTheDatabase does to unset SHOP_DB_USER. Those tests depend on the later
    // entry winning, so keep this order.
    EnvChanges env = run_env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    const auto ran = qel_cli::testing_support::run_program(args, working_dir, env);
    return {ran.status, ran.out + ran.err};
  }

  /// The report `slow`, whose query sleeps for two minutes; the query carries
  /// `slow_tag()`, so the test can tell it apart on a shared server.
  void add_slow_report() const {
    // The tag is an SQL comment, which PostgreSQL keeps as part of the statement text in
    // pg_stat_activity. slow_query_running() searches there for `pg_sleep(120) -- <tag>`, so the
    // wording here and the pattern there must change together.
    add_report("slow", "name: slow\nqueries: [slow]\n",
               fmt::format("select 1 as one from pg_sleep(120) -- {}\n", slow_tag()));
  }
  /// This test's schema and process: an earlier run of the same test leaves
  /// its query sleeping on the server after its client is gone.
  std::string slow_tag() const { return fmt::format("{}_{}", schema_, ::getpid()); }
  pid_t start_slow_run(const std::string& console) const;
  /// Whether the server still runs the slow report's query.
  bool slow_query_running() const;
  /// Waits (at most `limit`) until `done` says yes.
  template <class Done>
  static bool wait_until(std::chrono::milliseconds limit, Done done) {
    // The steady clock doesn't jump when the system time is set, so the limit stays a true length
    // of time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` is asked before the deadline is looked at, so it gets at least one try even with a
    // limit of zero. With 50 ms between tries, a limit of two seconds allows about 40, fewer when
    // `done` itself takes long, as one that starts psql does.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  /// The environment of every `qel` the tests run: this test's schema.
  EnvChanges run_env() const {
    // An entry with a value sets the variable and std::nullopt unsets it, which keeps settings of
    // the developer's own shell out of the tests. HOME and the registry lie in the scratch
    // directory; the registry index is the one that copy_examples() publishes. start_slow_run()
    // applies this same list by hand in its child process.
    return {{"SHOP_DB_HOST", server_.host},
                      {"SHOP_DB_PORT", server_.port},
                      {"SHOP_DB_USER", server_.user},
                      {"SHOP_DB_NAME", server_.database},
                      {"SHOP_DB_SCHEMA", schema_},
                      {"SHOP_DB_SSLMODE", "verify-ca"},
                      {"SHOP_DB_SSLROOTCERT", server_.ca},
                      {"QEL_SECRET_SHOP_DB_PASSWORD", server_.password},
                      {"QEL_PROFILES_DIR", std::nullopt},
                      {"QEL_PLUGINS_DIR", std::nullopt},
                      {"QEL_REGISTRY_URL", (scratch_ / "registry" / "index.json").string()},
                      {"HOME", (scratch_ / "home").string()},
                      {"QEL_TIMEZONE", std::nullopt},
                      {"QEL_RUN_DATE", std::nullopt},
                      {"NO_COLOR", "1"}};
  }

  /// Adds a report of one query to the project: `<name>.yml` and `<name>.sql`
  /// under reports/e2e/.
  void add_report(const std::string& name, const std::string& yaml, const std::string& sql) const {
    // The callers' YAML lists a query of the same name as the report, which is how the two files
    // belong together. A second call with the same name replaces both files; the schema drift test
    // changes its query that way.
    write_file(project_ / "reports" / "e2e" / (name + ".yml"), yaml);
    write_file(project_ / "reports" / "e2e" / (name + ".sql"), sql);
  }

  // A report without sets has the one binding `default`. With sets, the binding is the name of the
  // set, such as `broken` or `fine` in the test with two tables.
  fs::path run_dir(std::string_view report, std::string_view binding = "default") const {
    return project_ / "target" / "run" / report / binding;
  }

  Server server_;
  // Holds the project, the registry and the home directory side by side, and is the working
  // directory of most commands the tests start.
  fs::path scratch_;
  fs::path project_;
  std::string schema_;

 private:
  std::string conninfo() const {
    // The password isn't part of this string: it would show on psql's command line. The callers
    // pass it in PGPASSWORD.
    return fmt::format("host={} port={} user={} dbname={} sslmode=verify-ca sslrootcert={}",
                       server_.host, server_.port, server_.user, server_.database, server_.ca);
  }

  // The copy installs its plugins as a user's project does: from a registry,
  // here one made of the plugin programs of this build.
  void copy_examples() const {
    fs::create_directories(project_);
    for (const auto& entry : fs::directory_iterator(kExamples)) {
      const auto name = entry.path().filename().string();
      // Leaves behind what runs and installs may have put into examples/. A copied target/ or
      // exports/ would break the tests that expect these not to exist, and copied plugins or a
      // lock file could stand in for the plugins published below.
      if (name == "target" || name == "logs" || name == "exports" || name == "qel_deps" ||
          name == "qel.lock") {
        continue;
      }
      fs::copy(entry.path(), project_ / name, fs::copy_options::recursive);
    }
    const fs::path build(QEL_BINARY_DIR);
    // The first argument is the registry directory and the rest are the plugin programs to publish
    // in it. The xlsx and parquet plugins aren't among them; tests that need those add them to the
    // project by their local path.
    const auto published = qel_cli::testing_support::run_program(
        {(build / "qel-cli/qel-publish").string(), (scratch_ / "registry").string(),
         (build / "plugins/source-postgres/qel-source-postgres").string(),
         (build / "plugins/format-csv/qel-format-csv").string(),
         (build / "plugins/format-csv/qel-format-delimited").string(),
         (build / "plugins/format-fixed_width/qel-format-fixed_width").string()},
        scratch_);
    ASSERT_EQ(published.status, 0) << published.err;
    // run_env() points HOME at this directory.
    fs::create_directories(scratch_ / "home");
  }

  std::string schema_name() const {
    // GoogleTest knows a current test only while one runs, so this has to be called from SetUp or
    // a test body.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "e2e_" + std::string(info->name());
    // The parameter is an unsigned char because std::isalnum and std::tolower are undefined for
    // negative values. Small letters matter too: the name is used unquoted in SQL, where
    // PostgreSQL folds capitals to small letters, and slow_tag() compares it as text.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
    });
    // PostgreSQL cuts identifiers after 63 bytes, so 60 keeps the name whole. The prefix takes 4
    // of them: two tests whose names agree in their first 56 characters would share a schema and
    // disturb each other when run side by side.
    return name.substr(0, 60);
  }

  // A fresh schema of the test's own, first on the search path while the
  // sample data loads (psql runs -c and -f in one session).
  void load_sample_data() const {
    // ON_ERROR_STOP makes psql end with a failure at the first SQL error; without it a half loaded
    // sample would still give status 0. -X keeps a personal psqlrc out. The drop at the start
    // clears what an earlier run of this test left, so loading can be repeated.
    const auto ran = qel_cli::testing_support::run_program(
        {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo(), "-c",
         fmt::format("drop schema if exists {0} cascade; create schema {0}; set search_path to {0}", schema_),
         "-f", (kExamples / "sample_data.sql").string()},
        scratch_, {{"PGPASSWORD", server_.password}});
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
};

// The widest check of the examples: every report runs, and each delivered file is compared byte
// for byte, so a change to the sample data or to an example query has to be made here too.
TEST_F(EndToEnd, ExampleProjectDeliversEveryReport) {
  const auto ran = qel({"run"});
  ASSERT_EQ(ran.status, 0) << ran.console;
  EXPECT_TRUE(contains(ran.console, "3 succeeded, 0 failed")) << ran.console;

  struct Case {
    const char* file;
    const char* text;
  };
  // Three reports give four files, because daily_sales has two result sets and CSV writes each to
  // a file of its own. Lines end in CR LF. In customers.txt every field is quoted and a quote
  // inside a field is doubled, while the CSV files have no quotes here because no value needs
  // them.
  const Case delivered[] = {
      {"daily_sales_regions.csv",
       "region,orders,revenue,first_order,last_order_at\r\n"
       "E,30,1308.18,2024-01-02,2024-03-29 14:30:00+00:00\r\n"
       "N,30,1105.11,2024-01-04,2024-03-30 15:30:00+00:00\r\n"
       "S,15,655.35,2024-01-01,2024-03-25 10:30:00+00:00\r\n"
       "W,15,449.76,2024-01-03,2024-03-27 12:30:00+00:00\r\n"},
      {"daily_sales_products.csv",
       "product,category,units,revenue\r\n"
       "Fountain pen,stationery,60,1680.00\r\n"
       "Coffee beans,drinks,60,774.00\r\n"
       "Mug,kitchen,60,599.40\r\n"},
      // March 2024 (`report_month`), orders of 5 or more (`min_amount`),
      // regions named by the lookup, revenue rounded by the `money` macro.
      {"monthly_orders.csv",
       "region,manager,orders,revenue\r\n"
       "East,Hanna Berg,10,436.06\r\n"
       "North,Ines Moreau,9,365.12\r\n"
       "South,Tomás Ruiz,5,218.45\r\n"
       "West,Kofi Mensah,4,146.67\r\n"},
      {"customers.txt",
       "\"id\";\"name\";\"email\";\"region\";\"signed_up\"\r\n"
       "\"1\";\"Ada Lovelace\";\"ada@example.com\";\"N\";\"2023-11-02\"\r\n"
       "\"2\";\"Grace Hopper\";\"grace@example.com\";\"S\";\"2023-12-14\"\r\n"
       "\"3\";\"Émile Durand\";\"emile@example.com\";\"E\";\"2024-01-05\"\r\n"
       "\"4\";\"Søren Kierkegaard\";\"soren@example.com\";\"W\";\"2024-01-20\"\r\n"
       "\"5\";\"Mary \"\"Molly\"\" Brown\";\"molly@example.com\";\"N\";\"2024-02-11\"\r\n"
       "\"6\";\"Chen, Wei\";\"wei@example.com\";\"E\";\"2024-03-01\"\r\n"},
  };
  for (const auto& c : delivered) {
    SCOPED_TRACE(c.file);
    const auto path = project_ / "exports" / c.file;
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(read_file(path), c.text);
  }

  // The compiled SQL shows what ran: the month, the rounding and the lookup.
  const auto compiled =
      read_file(project_ / "target" / "compiled" / "monthly_orders" / "default" / "monthly_orders.sql");
  EXPECT_TRUE(contains(compiled, "-- Orders from 2024-03-01 to 2024-03-31.")) << compiled;
  EXPECT_TRUE(contains(compiled, "round(coalesce(sum(o.amount), 0), 2) as revenue")) << compiled;
  EXPECT_TRUE(contains(compiled, "Hanna Berg")) << compiled;
  EXPECT_TRUE(contains(compiled, "and o.amount >= 5")) << compiled;

  EXPECT_TRUE(fs::is_regular_file(project_ / "logs" / "qel.log"));
}

TEST_F(EndToEnd, RelativeProjectDirectoriesRunLikeAbsoluteOnes) {
  // The plugins work in the project directory; the paths they get must not
  // lean on qel's own working directory.
  const std::string scratch_name = scratch_.filename().string();
  // All four forms name the same directory as seen from `scratch_`. The last one climbs out of it
  // and comes back in by its name.
  for (const std::string& form : std::vector<std::string>{"shop", "./shop", "shop/", "../" + scratch_name + "/shop"}) {
    SCOPED_TRACE(form);
    // Without removing both directories, the files of the form before would satisfy the checks
    // below even if this run wrote nothing.
    fs::remove_all(project_ / "target");
    fs::remove_all(project_ / "exports");
    const auto ran = qel_in(scratch_, form, {"run"});
    EXPECT_EQ(ran.status, 0) << ran.console;
    EXPECT_TRUE(contains(ran.console, "3 succeeded, 0 failed")) << ran.console;
    EXPECT_TRUE(fs::is_regular_file(project_ / "exports" / "customers.txt"));
    EXPECT_TRUE(fs::is_regular_file(run_dir("daily_sales") / "run_results.json"));
  }
}

TEST_F(EndToEnd, RunChecksPluginOptionsBeforeRunningAnything) {
  struct Case {
    const char* output;
    const char* message;
  };
  // The first case is refused for an option of the output format, the second for an option of the
  // destination, so both kinds of check are seen to stop the run.
  const Case cases[] = {
      {"{format: csv, quoting: sometimes, destination: {profile: local, path: exports/o.csv}}",
       "report `opts`: `quoting`"},
      {"{destination: {profile: local, path: exports/o.csv, overwrite: true}}",
       "report `opts`: destination `local`: the local destination takes no options, but got `overwrite`; check "
       "the key's spelling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Writes over the report of the case before, so the project has exactly the one error that the
    // message below counts.
    add_report("opts", std::string("name: opts\nqueries: [opts]\noutput: ") + c.output + "\n",
               "select 1 as one\n");
    const auto ran = qel({"run", "opts"});
    EXPECT_EQ(ran.status, 1) << ran.console;
    EXPECT_TRUE(contains(ran.console, c.message)) << ran.console;
    EXPECT_TRUE(contains(ran.console, "the project has 1 error(s); fix them before running (see `qel validate`)"))
        << ran.console;
    // Neither a run directory nor a delivered file may exist: the check has to come before the
    // query and not merely before the delivery.
    EXPECT_FALSE(fs::exists(project_ / "target" / "run" / "opts"));
    EXPECT_FALSE(fs::exists(project_ / "exports" / "o.csv"));
  }
}

// The script speaks the plugin protocol by hand. A message is a 32-bit big-endian length, then
// that many bytes, the first of which tells the sort of message: `J` stands before JSON. The
// length counts this byte too, which is why the script packs len(b) after putting it in front.
TEST_F(EndToEnd, AFormatPluginThatTalksInsteadOfReadingFailsOnlyItsBinding) {
  // A format plugin that answers the option check like any other, then
  // answers `write` with replies nobody asked for, for ever, reading nothing
  // more, while qel has megabytes of rows to send it.
  write_file(project_ / "qel-format-flood",
             "#!/usr/bin/python3\n"
             "import json, struct, sys\n"
             "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
             "def send(m):\n"
             "    b = b'J' + json.dumps(m).encode()\n"
             "    o.write(struct.pack('>I', len(b)) + b)\n"
             "    o.flush()\n"
             "while True:\n"
             "    h = i.read(4)\n"
             "    if len(h) < 4: sys.exit(0)\n"
             "    body = i.read(struct.unpack('>I', h)[0])\n"
             "    if body[:1] != b'J': continue\n"
             "    kind = json.loads(body[1:])['type']\n"
             "    if kind == 'hello':\n"
             "        send({'type': 'hello', 'protocol_version': 0, 'kind': 'format', 'name': 'flood',\n"
             "              'version': '0.1.0', 'capabilities': ['validate']})\n"
             "    elif kind == 'validate': send({'type': 'validated', 'errors': []})\n"
             "    elif kind == 'close':\n"
             "        send({'type': 'ok'})\n"
             "        sys.exit(0)\n"
             "    elif kind == 'write':\n"
             "        try:\n"
             "            while True: send({'type': 'ok'})\n"
             "        except OSError: sys.exit(0)\n");
  // The script is started as a program by its first line, so it needs permission to be executed.
  fs::permissions(project_ / "qel-format-flood", fs::perms::owner_all);
  // Adds a list entry to the end of the file. This works only as long as the list of plugins is
  // the last thing in the example's qel_project.yml; the other tests that add a plugin depend on
  // the same.
  write_file(project_ / "qel_project.yml",
             read_file(project_ / "qel_project.yml") + "  - name: flood\n    local: qel-format-flood\n");
  // 40000 rows of 200 characters are about 8 MB, far more than a pipe holds. A qel that only wrote
  // would block for ever, since the plugin has stopped reading; it has to notice the unasked
  // replies while it still has rows to send.
  add_report("flood", "name: flood\nqueries: [flood]\noutput: {format: flood}\n",
             "select g, repeat('x', 200) as filler from generate_series(1, 40000) g\n");
  // The second report shows that the failure stays with the first: it must still be delivered,
  // though the exit status is 1.
  const auto ran = qel({"run", "flood", "customers"});
  EXPECT_EQ(ran.status, 1) << ran.console;
  EXPECT_TRUE(contains(ran.console, "plugin `qel-format-flood` broke the protocol: it sent `Ok` where no reply was "
                                    "expected"))
      << ran.console;
  EXPECT_TRUE(contains(ran.console, "1 succeeded, 1 failed")) << ran.console;
  EXPECT_TRUE(fs::is_regular_file(project_ / "exports" / "customers.txt"));
}

TEST_F(EndToEnd, XlsxReportPutsEachQueryOnItsSheet) {
  write_file(project_ / "qel_project.yml",
             read_file(project_ / "qel_project.yml") +
                 fmt::format("  - name: xlsx\n    local: {}/plugins/format-xlsx/qel-format-xlsx\n", QEL_BINARY_DIR));
  // Both queries belong to the examples, so only the YAML file is written. The anchor moves the
  // second table away from A1, which the cell references below check.
  write_file(project_ / "reports" / "e2e" / "sales_book.yml",
             "name: sales_book\n"
             "queries:\n"
             "  - {query: sales_by_region, tab_name: Regions}\n"
             "  - {query: top_products, tab_name: Products, anchor: B3}\n"
             "output:\n"
             "  format: xlsx\n"
             "  destination: {profile: local, path: exports/sales_book.xlsx}\n");
  const auto ran = qel({"run", "--select", "sales_book"});
  ASSERT_EQ(ran.status, 0) << ran.console;

  // The workbook is read back by a separate Python script, so the checks don't lean on the code
  // that wrote it.
  const auto book = qel_cli::testing_support::run_program(
      {"/usr/bin/python3", (fs::path(QEL_SOURCE_DIR) / "plugins/format-xlsx/tests/read_workbook.py").string(), "cells",
       (project_ / "exports" / "sales_book.xlsx").string()},
      scratch_, {});
  ASSERT_EQ(book.status, 0) << book.err;
  const auto cells = Json::parse(book.out);
  EXPECT_EQ(cells["sheets"], Json::parse(R"(["Regions", "Products"])"));
  // Cells come as one flat list, row by row, each as reference, value, type, number format and a
  // flag that is true for the headers checked here. With five columns, row 1 and column 2 is at
  // 5*1 + 2 = 7, which is C2.
  const auto& regions = cells["cells"]["Regions"];
  ASSERT_EQ(regions.size(), 25u);  // a header and four rows of five columns
  EXPECT_EQ(regions[0], Json::parse(R"(["A1", "region", "s", "General", true])"));
  EXPECT_EQ(regions[5], Json::parse(R"(["A2", "E", "s", "General", false])"));
  // `round(..., 2)` is a numeric without precision and scale, which the
  // source sends as text marked as a number: Excel gets the number.
  EXPECT_EQ(regions[7], Json::parse(R"(["C2", 1308.18, "n", "General", false])"));
  EXPECT_EQ(regions[6], Json::parse(R"(["B2", 30, "n", "General", false])"));
  EXPECT_EQ(regions[8], Json::parse(R"(["D2", "2024-01-02T00:00:00", "d", "yyyy-mm-dd", false])"));
  EXPECT_EQ(regions[9], Json::parse(R"(["E2", "2024-03-29T14:30:00", "d", "yyyy-mm-dd hh:mm:ss", false])"));
  const auto& products = cells["cells"]["Products"];
  // A header and three rows of four columns. Since the table starts at B3, index 4 is the first
  // cell of the first data row, B4, and index 6 is two columns further, D4.
  ASSERT_EQ(products.size(), 16u);
  EXPECT_EQ(products[0], Json::parse(R"(["B3", "product", "s", "General", true])"));
  EXPECT_EQ(products[4], Json::parse(R"(["B4", "Fountain pen", "s", "General", false])"));
  EXPECT_EQ(products[6], Json::parse(R"(["D4", 60, "n", "General", false])"));
}

TEST_F(EndToEnd, ParquetReportKeepsTheSourceTypes) {
  write_file(project_ / "qel_project.yml",
             read_file(project_ / "qel_project.yml") +
                 fmt::format("  - name: parquet\n    local: {}/plugins/format-parquet/qel-format-parquet\n",
                             QEL_BINARY_DIR));
  // One column for each type under test, with casts where the table has none of that type. Orders
  // 1 and 10 are chosen so that `note` is null in one row and filled in the other.
  add_report("orders_parquet",
             "name: orders_parquet\n"
             "queries: [orders_parquet]\n"
             "output:\n"
             "  format: parquet\n"
             "  destination: {profile: local, path: exports/orders.parquet}\n",
             "select o.id, (o.id * 100)::int2 as hundreds, o.ordered_on, o.ordered_at,\n"
             "       (o.id * 1.5)::numeric(10, 2) as price, o.note, convert_to(o.region_code, 'UTF8') as code,\n"
             "       o.ordered_on::timestamp as midnight, o.id::float8 / 4 as quarter\n"
             "from orders o where o.id in (1, 10) order by o.id\n");
  const auto ran = qel({"run", "--select", "orders_parquet"});
  ASSERT_EQ(ran.status, 0) << ran.console;

  // Both npm readers of the Parquet writer's tests read the file back.
  const auto read = qel_cli::testing_support::run_program(
      {"node", (fs::path(QEL_SOURCE_DIR) / "libs/parquet/tests/parquet_js_oracle.mjs").string(), "read",
       (project_ / "exports" / "orders.parquet").string()},
      scratch_, {});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto got = Json::parse(read.out);
  Json types = Json::array();
  // `types` starts as an array, so push_back adds the braces as a pair [name, type]. On a JSON
  // object the same call would add a member instead.
  for (const auto& field : got["parquet_wasm"]["schema"]) types.push_back({field["name"], field["type"]});
  EXPECT_EQ(types, Json::parse(R"json([["id", "Int32"], ["hundreds", "Int16"], ["ordered_on", "Date32"],
      ["ordered_at", "Timestamp(Microsecond, Some(\"UTC\"))"], ["price", "Decimal128(10, 2)"], ["note", "Utf8"],
      ["code", "Binary"], ["midnight", "Timestamp(Microsecond, None)"], ["quarter", "Float64"]])json"));
  // One list per column, with the stored numbers as text. 19723 is the number of days from
  // 1970-01-01 to 2024-01-01. A price of 1.50 at scale 2 is kept as 150. The region codes S and N
  // are the bytes 53 and 4e. The last column is the bits of a double in hex: 1/4 = 0.25 is
  // 3fd0000000000000 and 10/4 = 2.5 is 4004000000000000.
  const auto want = Json::parse(R"([["1", "10"], ["100", "1000"], ["19723", "19732"],
      ["1704105000000000", "1704889800000000"], ["150", "1500"], [null, "gift wrap"], ["53", "4e"],
      ["1704067200000000", "1704844800000000"], ["3fd0000000000000", "4004000000000000"]])");
  // Two independent readers have to agree on the values, so a quirk of one can't hide a wrongly
  // written file.
  EXPECT_EQ(got["parquet_wasm"]["columns"], want);
  EXPECT_EQ(got["hyparquet"]["columns"], want);
}

// psql's text of a date, time or timestamp in the value display's form:
// astronomical years (4714 BC is -4713) with a sign outside 0 to 9999, and
// the offset with its minutes.
std::string display_form(std::string_view psql) {
  // The suffix has to go first: the look at the end of the text for an offset and the conversion
  // of the year both expect it to be gone.
  const bool bc = psql.ends_with(" BC");
  if (bc) psql.remove_suffix(3);
  std::string text(psql);
  // A bare date has a dash three characters from its end too, as in 2024-01-02. Only text with a
  // space between date and time is therefore searched for an offset; there +00 becomes +00:00.
  const bool instant = text.find(' ') != std::string::npos;
  if (instant && (text[text.size() - 3] == '+' || text[text.size() - 3] == '-')) text += ":00";
  const auto dash = text.find('-');
  // A time without an offset has no dash, and in one with a negative offset the colon comes first.
  // Dates hold no colon, so find gives npos, which is not less than `dash`, and they go on to the
  // year.
  if (dash == std::string::npos || text.find(':') < dash) return text;  // a time of day
  long year = std::stol(text.substr(0, dash));
  // The calendar with BC has no year 0, the astronomical one has: 1 BC becomes 0 and 4714 BC
  // becomes 1 - 4714 = -4713.
  if (bc) year = 1 - year;
  // Padding the absolute value keeps the sign out of the four digits: year 0 gives 0000, and -44
  // would give -0044 after the sign is put in front.
  const auto digits = fmt::format("{:04}", year < 0 ? -year : year);
  return (year < 0 ? "-" : year > 9999 ? "+" : "") + digits + text.substr(dash);
}

// The edges of PostgreSQL's date, time and timestamp types reach every
// format: CSV as psql shows them (in the display's spelling of years),
// fixed width alike, Parquet as the source's numbers, XLSX as ISO text
// with the Date warning where Excel has no date.
TEST_F(EndToEnd, EveryDateAndTimePostgresHoldsIsWrittenByEveryFormat) {
  write_file(project_ / "qel_project.yml",
             read_file(project_ / "qel_project.yml") +
                 fmt::format("  - name: xlsx\n    local: {0}/plugins/format-xlsx/qel-format-xlsx\n"
                             "  - name: parquet\n    local: {0}/plugins/format-parquet/qel-format-parquet\n",
                             QEL_BINARY_DIR));
  // First and last values of the types, and values past what others can hold: last_stamp is
  // exactly 2^63 - 1 microseconds after 1970-01-01. A time of 24:00:00 is one that PostgreSQL
  // accepts though clocks don't show it, and bc_instant lies one second before year 1.
  const std::string sql =
      "select '5874897-12-31'::date as last_day, '4714-11-24 BC'::date as first_day,\n"
      "       '262144-01-01'::date as far_day, '24:00:00'::time as end_of_day,\n"
      "       '294247-01-10 04:00:54.775807'::timestamp as last_stamp,\n"
      "       '4714-11-24 00:00:00 BC'::timestamp as first_stamp,\n"
      "       '0001-12-31 23:59:59 BC'::timestamptz as bc_instant\n";
  const std::pair<const char*, const char*> outputs[] = {
      {"csv", "  format: csv\n  destination: {profile: local, path: exports/edges.csv}\n"},
      {"fixed", "  format: fixed_width\n  columns:\n"
                "    - {name: last_day, width: 15}\n    - {name: first_day, width: 12}\n"
                "    - {name: end_of_day, width: 9}\n    - {name: last_stamp, width: 22}\n"
                "    - {name: bc_instant, width: 26}\n"
                "  destination: {profile: local, path: exports/edges.txt}\n"},
      {"parquet", "  format: parquet\n  destination: {profile: local, path: exports/edges.parquet}\n"},
      {"xlsx", "  format: xlsx\n  destination: {profile: local, path: exports/edges.xlsx}\n"},
  };
  // One report per format, all with the same SQL under different query names, so differences
  // between the files come from the formats alone.
  for (const auto& [name, output] : outputs) {
    add_report(fmt::format("edges_{}", name),
               fmt::format("name: edges_{0}\nqueries: [edges_{0}]\noutput:\n{1}", name, output), sql);
  }
  const auto ran = qel({"run", "--select", "edges_csv", "edges_fixed", "edges_parquet", "edges_xlsx"});
  ASSERT_EQ(ran.status, 0) << ran.console;

  // psql gives the reference independently of qel. Its time zone is set to UTC because bc_instant
  // is written without an offset and would otherwise be read and shown in the server's zone. The
  // connection string is spelt out since conninfo() is private to the fixture.
  const auto psql = qel_cli::testing_support::run_program(
      {"psql", "-X", "-q", "--csv", "-d",
       fmt::format("host={} port={} user={} dbname={} sslmode=verify-ca sslrootcert={}", server_.host, server_.port,
                   server_.user, server_.database, server_.ca),
       "-c", "set timezone to 'UTC'", "-c", sql},
      scratch_, {{"PGPASSWORD", server_.password}});
  ASSERT_EQ(psql.status, 0) << psql.err;
  // The first line feed ends the header line, which is taken over unchanged apart from its line
  // ending.
  const auto lines = psql.out.find('\n');
  std::string want = psql.out.substr(0, lines) + "\r\n";
  std::string_view values = std::string_view(psql.out).substr(lines + 1);
  values.remove_suffix(1);  // the line feed
  // Splits at commas, which is enough because none of these values is quoted or holds one. For the
  // last value find gives npos, which std::min turns into the size; `at` then becomes size + 1 and
  // ends the loop. The condition is <= so that an empty last value would still be added.
  for (std::size_t at = 0; at <= values.size();) {
    const auto comma = std::min(values.find(',', at), values.size());
    want += (at ? "," : "") + display_form(values.substr(at, comma - at));
    at = comma + 1;
  }
  want += "\r\n";
  // Compares the converted reference with fixed text before it is used, so a mistake in
  // display_form() shows here and not as a fault of the CSV file.
  EXPECT_EQ(want,
            "last_day,first_day,far_day,end_of_day,last_stamp,first_stamp,bc_instant\r\n"
            "+5874897-12-31,-4713-11-24,+262144-01-01,24:00:00,+294247-01-10 04:00:54.775807,"
            "-4713-11-24 00:00:00,0000-12-31 23:59:59+00:00\r\n");
  EXPECT_EQ(read_file(project_ / "exports" / "edges.csv"), want);

  // Fixed width writes timestamps in whole seconds by default (and warns).
  EXPECT_EQ(read_file(project_ / "exports" / "edges.txt"),
            "+5874897-12-31 -4713-11-24 24:00:00 294247-01-10 04:00:54 0000-12-31 23:59:59+00:00 \r\n");

  const auto read = qel_cli::testing_support::run_program(
      {"node", (fs::path(QEL_SOURCE_DIR) / "libs/parquet/tests/parquet_js_oracle.mjs").string(), "read",
       (project_ / "exports" / "edges.parquet").string()},
      scratch_, {});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto parquet = Json::parse(read.out);
  // Dates are days from 1970-01-01 and timestamps are microseconds. 24:00:00 is 86400 s, so
  // 86400000000. first_day at -2440588 days times 86400 s gives first_stamp, -210866803200 s. Year
  // 1 begins at -62135596800 s, and bc_instant is one second earlier.
  const auto numbers = Json::parse(R"([["2145042905"], ["-2440588"], ["95026602"], ["86400000000"],
      ["9223372036854775807"], ["-210866803200000000"], ["-62135596801000000"]])");
  EXPECT_EQ(parquet["parquet_wasm"]["columns"], numbers);
  EXPECT_EQ(parquet["hyparquet"]["columns"], numbers);

  const auto book = qel_cli::testing_support::run_program(
      {"/usr/bin/python3", (fs::path(QEL_SOURCE_DIR) / "plugins/format-xlsx/tests/read_workbook.py").string(), "cells",
       (project_ / "exports" / "edges.xlsx").string()},
      scratch_, {});
  ASSERT_EQ(book.status, 0) << book.err;
  const auto cells = Json::parse(book.out)["cells"].front();
  Json texts = Json::object();
  for (const auto& cell : cells) {
    // Keeps the text cells of row 2, the only data row; references in the header row end in 1. D2
    // holds the end of the day and isn't expected in this map, because it isn't written as a text
    // cell.
    if (cell[2] == "s" && cell[0].get<std::string>().ends_with("2")) texts[cell[0].get<std::string>()] = cell[1];
  }
  EXPECT_EQ(texts, Json::parse(R"({"A2": "+5874897-12-31", "B2": "-4713-11-24", "C2": "+262144-01-01",
      "E2": "+294247-01-10T04:00:54.775807", "F2": "-4713-11-24T00:00:00", "G2": "0000-12-31T23:59:59"})"));
  EXPECT_TRUE(contains(ran.console, "column `first_day`: 1 date(s) before 1900-03-01 or after 9999-12-31, which "
                                    "Excel can't show as dates, were written as ISO text"))
      << ran.console;
}

// A template string of the output settings is rendered on its own, yet its
// failure points at the line of the report file that holds it.
TEST_F(EndToEnd, AnOutputPathFailureNamesTheNameAndTheLineOfItsKey) {
  // The misspelt name stands on the sixth line of this YAML, below name, queries, output, format
  // and destination. Adding or moving a line here changes the number that the message must show.
  add_report("bad_path",
             "name: bad_path\n"
             "queries: [bad_path]\n"
             "output:\n"
             "  format: csv\n"
             "  destination:\n"
             "    path: \"exports/{{ regoin }}.csv\"\n"
             "    profile: local\n",
             "select 1 as one\n");
  const auto ran = qel({"run", "bad_path"});
  EXPECT_EQ(ran.status, 1) << ran.console;
  EXPECT_TRUE(contains(ran.console, "output path: reports/e2e/bad_path.yml:6: `regoin` is undefined")) << ran.console;
}

TEST_F(EndToEnd, XlsxTemplateGetsItsCellsAndTheUnboundResults) {
  write_file(project_ / "qel_project.yml",
             read_file(project_ / "qel_project.yml") +
                 fmt::format("  - name: xlsx\n    local: {}/plugins/format-xlsx/qel-format-xlsx\n", QEL_BINARY_DIR));
  fs::create_directories(project_ / "templates");
  // Makes the template workbook anew for the test. The report names it as summary.xlsx alone, and
  // it is found in the project's templates/ directory.
  const auto made = qel_cli::testing_support::run_program(
      {"/usr/bin/python3", (fs::path(QEL_SOURCE_DIR) / "plugins/format-xlsx/tests/make_template.py").string(),
       (project_ / "templates" / "summary.xlsx").string()},
      scratch_, {});
  ASSERT_EQ(made.status, 0) << made.err;
  // One binding has a literal value and one takes a column of sales_by_region. No binding uses
  // top_products, so its result has to land on a sheet of its own, named after the query.
  write_file(project_ / "reports" / "e2e" / "filled.yml",
             "name: filled\n"
             "queries: [sales_by_region, top_products]\n"
             "output:\n"
             "  format: xlsx\n"
             "  destination: {profile: local, path: exports/filled.xlsx}\n"
             "  template:\n"
             "    file: summary.xlsx\n"
             "    bindings:\n"
             "      - {sheet: Summary, cell: B5, value: \"{{ 40 + 2 }}\"}\n"
             "      - {sheet: Summary, cell: B3, query: sales_by_region, column: first_order}\n");
  // The single-cell binding reads one row: the query keeps the first region.
  write_file(project_ / "reports" / "sales" / "sales_by_region.sql",
             read_file(project_ / "reports" / "sales" / "sales_by_region.sql") + "\nlimit 1\n");
  const auto ran = qel({"run", "filled"});
  ASSERT_EQ(ran.status, 0) << ran.console;

  const auto book = qel_cli::testing_support::run_program(
      {"/usr/bin/python3", (fs::path(QEL_SOURCE_DIR) / "plugins/format-xlsx/tests/read_workbook.py").string(), "cells",
       (project_ / "exports" / "filled.xlsx").string()},
      scratch_, {});
  ASSERT_EQ(book.status, 0) << book.err;
  const auto cells = Json::parse(book.out);
  EXPECT_EQ(cells["sheets"], Json::parse(R"(["Summary", "Data", "top_products"])"));
  const auto& summary = cells["cells"]["Summary"];
  // The template may have other cells on this sheet, so the expected one is searched for and not
  // taken from a fixed index. The text of the expression 40 + 2 arrives as the number 42.
  EXPECT_NE(std::find(summary.begin(), summary.end(), Json::parse(R"(["B5", 42, "n", "General", false])")),
            summary.end()) << summary.dump();
  // The query is sorted by region and now limited to one row, so this is the first order of region
  // E, 2024-01-02.
  EXPECT_NE(std::find(summary.begin(), summary.end(),
                      Json::parse(R"(["B3", "2024-01-02T00:00:00", "d", "yyyy-mm-dd", false])")),
            summary.end()) << summary.dump();
  // An unbound result starts at A1 with its header, as in a workbook made without a template.
  EXPECT_EQ(cells["cells"]["top_products"][0], Json::parse(R"(["A1", "product", "s", "General", true])"));
}

// The script takes a message that isn't marked `J` as rows and kills itself there. SIGKILL can't
// be caught, so the plugin has no chance to answer or to exit in order, and qel learns of its end
// only from outside.
TEST_F(EndToEnd, AFormatPluginKilledMidWriteFailsItsBindingCleanly) {
  // Answers the option check, then dies by SIGKILL once rows arrive.
  write_file(project_ / "qel-format-dies",
             "#!/usr/bin/python3\n"
             "import json, os, signal, struct, sys\n"
             "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
             "def send(m):\n"
             "    b = b'J' + json.dumps(m).encode()\n"
             "    o.write(struct.pack('>I', len(b)) + b)\n"
             "    o.flush()\n"
             "while True:\n"
             "    h = i.read(4)\n"
             "    if len(h) < 4: sys.exit(0)\n"
             "    body = i.read(struct.unpack('>I', h)[0])\n"
             "    if body[:1] != b'J': os.kill(os.getpid(), signal.SIGKILL)\n"
             "    kind = json.loads(body[1:])['type']\n"
             "    if kind == 'hello':\n"
             "        send({'type': 'hello', 'protocol_version': 0, 'kind': 'format', 'name': 'dies',\n"
             "              'version': '0.1.0', 'capabilities': ['validate']})\n"
             "    elif kind == 'validate': send({'type': 'validated', 'errors': []})\n"
             "    elif kind == 'close':\n"
             "        send({'type': 'ok'})\n"
             "        sys.exit(0)\n");
  fs::permissions(project_ / "qel-format-dies", fs::perms::owner_all);
  write_file(project_ / "qel_project.yml",
             read_file(project_ / "qel_project.yml") + "  - name: dies\n    local: qel-format-dies\n");
  add_report("dies", "name: dies\nqueries: [dies]\noutput: {format: dies, destination: {profile: local, path: exports/d.x}}\n",
             "select g from generate_series(1, 1000) g\n");
  const auto ran = qel({"run", "dies", "customers"});
  EXPECT_EQ(ran.status, 1) << ran.console;
  EXPECT_TRUE(contains(ran.console, "plugin `qel-format-dies` exited unexpectedly (signal: 9 (SIGKILL))"))
      << ran.console;
  EXPECT_TRUE(contains(ran.console, "1 succeeded, 1 failed")) << ran.console;
  // After the failure the rows kept for the plugin are removed, but the run directory still has
  // its results, which must say that the binding failed.
  EXPECT_FALSE(fs::exists(run_dir("dies") / ".spool"));
  EXPECT_EQ(read_json(run_dir("dies") / "run_results.json")["status"], "error");
  EXPECT_FALSE(fs::exists(project_ / "exports" / "d.x"));
  EXPECT_TRUE(fs::is_regular_file(project_ / "exports" / "customers.txt"));
  // qel has ended by now, so a process still working in the project directory would be a plugin
  // that it left behind.
  EXPECT_EQ(processes_in(project_), std::vector<int>{});
}

TEST_F(EndToEnd, CompileRendersWithoutTheDatabase) {
  // No connection settings at all: compiling never opens the source.
  const auto ran = qel({"compile"}, {{"SHOP_DB_USER", std::nullopt},
                                     {"SHOP_DB_NAME", std::nullopt},
                                     {"QEL_SECRET_SHOP_DB_PASSWORD", std::nullopt}});
  ASSERT_EQ(ran.status, 0) << ran.console;
  EXPECT_TRUE(contains(ran.console, "3 succeeded, 0 failed")) << ran.console;
  // Paths below target/compiled/ are made of report, binding and query. daily_sales has two
  // queries, so three reports give four files.
  for (const auto* file : {"customers/default/customers.sql", "daily_sales/default/sales_by_region.sql",
                           "daily_sales/default/top_products.sql", "monthly_orders/default/monthly_orders.sql"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(contains(ran.console, std::string("Compiled  target/compiled/") + file)) << ran.console;
    EXPECT_TRUE(fs::is_regular_file(project_ / "target" / "compiled" / file));
  }
  // Compiling must leave no trace of a run: neither results nor delivered files.
  EXPECT_FALSE(fs::exists(project_ / "target" / "run"));
  EXPECT_FALSE(fs::exists(project_ / "exports"));
}

// Inside, the project directory is absolute; what the user reads names it
// as written.
TEST_F(EndToEnd, PathsAreShownAsWritten) {
  const auto ran = qel_in(project_, ".", {"run", "-v", "daily_sales"});
  ASSERT_EQ(ran.status, 0) << ran.console;
  EXPECT_TRUE(contains(ran.console, "  Profiles  ./profiles.yml (from the project directory)\n")) << ran.console;
  EXPECT_TRUE(contains(ran.console, "./exports/daily_sales_regions.csv\n")) << ran.console;
  // The absolute path must not slip through anywhere in the console, even at the higher verbosity,
  // where more paths are shown.
  EXPECT_FALSE(contains(ran.console, project_.string())) << ran.console;
  const auto results = read_json(run_dir("daily_sales") / "run_results.json");
  EXPECT_EQ(results["outputs"][0]["delivered_to"], "./exports/daily_sales_regions.csv");
  EXPECT_FALSE(contains(read_file(project_ / "logs" / "qel.log"), project_.string()));

  // The expected text ends in a comma because a second file, the products, follows in the same
  // list.
  const auto json = qel_in(project_, ".", {"run", "--log-format", "json", "daily_sales"});
  EXPECT_TRUE(contains(json.console, R"("files":["./target/run/daily_sales/default/daily_sales_regions.csv",)"))
      << json.console;

  const auto beside = qel_in(scratch_, "shop", {"run", "daily_sales"});
  ASSERT_EQ(beside.status, 0) << beside.console;
  // The space in front matters: it tells the relative path from an absolute one, where a slash
  // would stand before `shop`.
  EXPECT_TRUE(contains(beside.console, " shop/exports/daily_sales_regions.csv")) << beside.console;
}

TEST_F(EndToEnd, RunResultsAndSnapshotDescribeTheRun) {
  const auto ran = qel({"run", "daily_sales"});
  ASSERT_EQ(ran.status, 0) << ran.console;

  const auto results = read_json(run_dir("daily_sales") / "run_results.json");
  ASSERT_TRUE(results.is_object());
  std::vector<std::string> keys;
  // The items come in the order of the file, so the comparison below checks the order of the keys
  // along with their names. A new key in the results has to be added there at its place.
  for (const auto& item : results.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "report", "set", "binding", "managed", "profile", "target", "schedule",
                      "schedule_vars", "vars", "run_date", "timezone", "params", "status", "error",
                      "preview", "row_limit", "started_at", "duration_ms", "result_sets", "outputs",
                      "delivery", "deliveries", "schema_drift"}));
  EXPECT_EQ(results["report"], "daily_sales");
  EXPECT_EQ(results["set"], nullptr);
  EXPECT_EQ(results["binding"], "default");
  EXPECT_EQ(results["managed"], true);
  EXPECT_EQ(results["profile"], "shop_db");
  EXPECT_EQ(results["target"], "dev");
  EXPECT_EQ(results["status"], "success");
  EXPECT_EQ(results["error"], nullptr);
  EXPECT_EQ(results["preview"], false);
  EXPECT_EQ(results["schema_drift"], Json::array());
  EXPECT_EQ(results["result_sets"], Json::parse(R"([
    {"name": "regions", "query": "sales_by_region", "rows": 4,
     "columns": ["region", "orders", "revenue", "first_order", "last_order_at"]},
    {"name": "products", "query": "top_products", "rows": 3,
     "columns": ["product", "category", "units", "revenue"]}])"));

  ASSERT_EQ(results["outputs"].size(), 2u);
  for (const auto& [i, name] :
       std::vector<std::pair<int, std::string>>{{0, "daily_sales_regions.csv"}, {1, "daily_sales_products.csv"}}) {
    SCOPED_TRACE(name);
    const auto& output = results["outputs"][i];
    // `path` is relative to the project, while `delivered_to` follows the project directory as it
    // was given, which is absolute in this test.
    EXPECT_EQ(output["path"], "target/run/daily_sales/default/" + name);
    EXPECT_EQ(output["size"], fs::file_size(project_ / "exports" / name));
    EXPECT_EQ(output["delivered_to"], (project_ / "exports" / name).string());
  }
  ASSERT_EQ(results["deliveries"].size(), 1u);
  EXPECT_EQ(results["deliveries"][0]["status"], "delivered");
  EXPECT_EQ(results["deliveries"][0]["type"], "local");

  // The spool files are gone; the outputs stay beside the results.
  EXPECT_FALSE(fs::exists(run_dir("daily_sales") / ".spool"));
  EXPECT_TRUE(fs::is_regular_file(run_dir("daily_sales") / "daily_sales_regions.csv"));

  // The snapshot keeps names and types of the columns, no rows. It is what the next run compares
  // its columns with. `revenue` is text here because round() gives a numeric without precision and
  // scale.
  EXPECT_EQ(read_json(project_ / "target" / "schema" / "daily_sales" / "default" / "last_success.json"),
            Json::parse(R"json({"result_sets": [
    {"name": "regions", "columns": [
      {"name": "region", "type": "Utf8"},
      {"name": "orders", "type": "Int64"},
      {"name": "revenue", "type": "Utf8"},
      {"name": "first_order", "type": "Date32"},
      {"name": "last_order_at", "type": "Timestamp(Microsecond, Some(\"UTC\"))"}]},
    {"name": "products", "columns": [
      {"name": "product", "type": "Utf8"},
      {"name": "category", "type": "Utf8"},
      {"name": "units", "type": "Int64"},
      {"name": "revenue", "type": "Utf8"}]}]})json"));
}

TEST_F(EndToEnd, SchemaDriftHoldsTheDeliveryUntilAccepted) {
  const std::string yaml =
      "name: drift\nqueries: [drift]\n"
      "output: {destination: {profile: local, path: exports/drift.csv}}\n";
  // `id` is a 32-bit integer in the table; the cast to bigint in the second version of the query
  // makes it Int64 and thus a change of type.
  add_report("drift", yaml, "select id, name from customers where id < 3 order by id\n");
  const auto first = qel({"run", "drift"});
  ASSERT_EQ(first.status, 0) << first.console;
  const auto delivered = project_ / "exports" / "drift.csv";
  const auto snapshot = project_ / "target" / "schema" / "drift" / "default" / "last_success.json";
  const std::string first_file = "id,name\r\n1,Ada Lovelace\r\n2,Grace Hopper\r\n";
  ASSERT_EQ(read_file(delivered), first_file);
  // Kept as text to show later that a refused run leaves the reference as it was. If the refused
  // run replaced it, a simple second try would deliver the changed file without anyone accepting
  // it.
  const auto first_snapshot = read_file(snapshot);

  // One column changes type, one goes, one comes.
  add_report("drift", yaml, "select id::bigint as id, email from customers where id < 3 order by id\n");
  // The three kinds of change in the order they are reported. The refusal and the acceptance below
  // use the same text after different openings.
  const std::string drift_lines =
      "`drift`: column `id` changed type from Int32 to Int64; `drift`: column `name` removed; "
      "`drift`: column `email` added";
  const auto second = qel({"run", "drift"});
  EXPECT_EQ(second.status, 1) << second.console;
  EXPECT_TRUE(contains(second.console,
                       "schema drift since the last successful run: " + drift_lines +
                           "; the output is in target/run/drift/default but was not delivered — pass "
                           "--accept-schema-change to deliver it and accept the new schema"))
      << second.console;
  EXPECT_EQ(read_file(delivered), first_file);
  EXPECT_EQ(read_file(snapshot), first_snapshot);
  const std::string second_file = "id,email\r\n1,ada@example.com\r\n2,grace@example.com\r\n";
  // The new output is written in full but stays in the run directory, where it can be looked at
  // before it is accepted.
  EXPECT_EQ(read_file(run_dir("drift") / "drift.csv"), second_file);
  const auto results = read_json(run_dir("drift") / "run_results.json");
  EXPECT_EQ(results["status"], "error");
  EXPECT_EQ(results["schema_drift"],
            Json::parse(R"(["`drift`: column `id` changed type from Int32 to Int64",
                            "`drift`: column `name` removed", "`drift`: column `email` added"])"));
  // No delivery was tried, so the list is empty and doesn't hold a failed entry; the output is
  // listed with no place it went to.
  EXPECT_EQ(results["deliveries"], Json::array());
  EXPECT_EQ(results["outputs"][0]["delivered_to"], nullptr);

  const auto accepted = qel({"run", "drift", "--accept-schema-change"});
  EXPECT_EQ(accepted.status, 0) << accepted.console;
  EXPECT_TRUE(contains(accepted.console, "schema changed since the last successful run (accepted): " + drift_lines))
      << accepted.console;
  EXPECT_EQ(read_file(delivered), second_file);
  EXPECT_TRUE(contains(read_file(snapshot), "\"email\"")) << read_file(snapshot);

  // The accepted schema is the new reference.
  const auto again = qel({"run", "drift"});
  EXPECT_EQ(again.status, 0) << again.console;
  // Any mention of the schema would mean that the run still compares with the columns of the first
  // one.
  EXPECT_FALSE(contains(again.console, "schema")) << again.console;
}

TEST_F(EndToEnd, FixedWidthReportIsWrittenAndDelivered) {
  add_report("customer_file",
             "name: customer_file\nqueries: [customer_file]\n"
             "output:\n"
             "  format: fixed_width\n"
             "  header: true\n"
             "  line_ending: \"\\n\"\n"
             "  encoding: latin1\n"
             "  columns:\n"
             "    - {name: id, picture: \"9(4)\"}\n"
             "    - {name: name, picture: \"X(12)\", truncate: true}\n"
             "    - {name: signed_up, width: 8, date_format: \"%Y%m%d\"}\n"
             "    - {name: balance, picture: \"S9(3)V99\", header: bal}\n"
             "  destination: {profile: local, path: exports/customers.txt}\n",
             "select id, name, signed_up, (id - 3) * 1.5 as balance from customers where id <= 4 order by id\n");
  const auto ran = qel({"run", "customer_file"});
  ASSERT_EQ(ran.status, 0) << ran.console;
  // Lines are 4 + 12 + 8 + 5 = 29 bytes, without separators. S9(3)V99 is five digits with an
  // implied decimal point, and the last digit carries the sign: } is a negative 0 and { a positive
  // 0. For id 1, (1 - 3) * 1.5 = -3.00 is 00300, written 0030}. In the header, signed_up is cut to
  // 8 characters. An accented letter is one byte in latin1, so the columns stay aligned.
  EXPECT_EQ(read_file(project_ / "exports" / "customers.txt"),
            "id  name        signed_ubal  \n"
            "0001Ada Lovelace202311020030}\n"
            "0002Grace Hopper202312140015}\n"
            "0003\xc9mile Durand202401050000{\n"
            "0004S\xf8ren Kierke202401200015{\n");
}

// PostgreSQL says where in the statement it failed: the message points at
// that line of the .sql file, in a run and in a live check.
TEST_F(EndToEnd, SqlErrorsPointAtTheirLine) {
  add_report("misspelt", "name: misspelt\nqueries: [misspelt]\n",
             "-- orders per region\n"
             "create temp view qel_one as select 1 as one;\n"
             "\n"
             "select region,\n"
             "       count(*) as orders\n"
             "  from sales_by_regoin\n"
             " group by region\n");
  const auto ran = qel({"run", "misspelt"});
  EXPECT_EQ(ran.status, 1) << ran.console;
  EXPECT_TRUE(contains(ran.console,
                       "reports/e2e/misspelt.sql:6: ERROR: relation \"sales_by_regoin\" does not exist\n"))
      << ran.console;
  // The live check asks the server about the query without a run and must point at the same place.
  const auto live = qel({"validate", "--live", "misspelt"});
  EXPECT_TRUE(contains(live.console,
                       "reports/e2e/misspelt.sql:6: ERROR: relation \"sales_by_regoin\" does not exist\n"))
      << live.console;
}

// A value from the database may hold escape sequences: without colour (a
// pipe here) none reaches the console, the log or the results.
TEST_F(EndToEnd, EscapeSequencesFromTheDatabaseAreShownNotSent) {
  // The cast to int fails on purpose: the server's error message quotes the text, which is how the
  // escape character chr(27) gets into qel's messages.
  add_report("hidden", "name: hidden\nqueries: [hidden]\n",
             "select ('visible' || chr(27) || '[8m' || 'hidden')::int as n\n");
  const auto ran = qel({"run", "hidden", "--color", "never"});
  EXPECT_EQ(ran.status, 1);
  // The character is shown in a readable spelling and not dropped, so the reader can see what the
  // value held.
  EXPECT_TRUE(contains(ran.console, "visible\\u{1b}[8mhidden")) << ran.console;
  EXPECT_FALSE(contains(ran.console, "\x1b")) << ran.console;
  EXPECT_FALSE(contains(read_file(project_ / "logs" / "qel.log"), "\x1b"));
}

// Under script(1) qel's output is a terminal: colour and the bar are on,
// unless TERM is dumb; outside a UTF-8 locale the marks are ASCII.
TEST_F(EndToEnd, TheConsoleFollowsTheTerminal) {
  // script runs the command on a pseudo-terminal. -e hands back the command's exit status, -c
  // takes the command as one shell string, so its paths must not need quoting, and /dev/null takes
  // the recording while the output still reaches `ran.out`.
  const auto on_terminal = [&](const EnvChanges& terminal) {
    EnvChanges env = run_env();
    // Undoes the NO_COLOR of run_env(), so it has to come after it. The settings of the case come
    // last and can replace either.
    env.emplace_back("NO_COLOR", std::nullopt);
    env.insert(env.end(), terminal.begin(), terminal.end());
    const auto command = fmt::format("{} run daily_sales --project-dir {}",
                                     qel_cli::testing_support::qel_program().string(), project_.string());
    const auto ran = qel_cli::testing_support::run_program({"script", "-qec", command, "/dev/null"}, scratch_, env);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return ran.out;
  };
  const auto xterm = on_terminal({{"TERM", "xterm"}});
  EXPECT_TRUE(contains(xterm, "\x1b[1;32m  Finished\x1b[0m")) << xterm;
  EXPECT_TRUE(contains(xterm, " · 1 succeeded")) << xterm;

  const auto dumb = on_terminal({{"TERM", "dumb"}, {"LANG", "C"}});
  EXPECT_FALSE(contains(dumb, "\x1b")) << dumb;
  EXPECT_TRUE(contains(dumb, "  Finished  'run' in ")) << dumb;
  EXPECT_TRUE(contains(dumb, " - 1 succeeded, 0 failed")) << dumb;
  // The loop variable is unsigned, as a plain char may be negative for bytes from 0x80 on and
  // would then pass the comparison.
  for (const unsigned char c : dumb) EXPECT_LT(c, 0x80) << dumb;
}

TEST_F(EndToEnd, BrokenQueryFailsItsBindingAndTheNextOneStillRuns) {
  // Both sets run the same query with a different table. The output path holds the table name too,
  // so the two bindings don't write to one file.
  add_report("by_table",
             "name: by_table\nqueries: [by_table]\n"
             "sets:\n"
             "  - {name: broken, vars: {table: no_such_table}}\n"
             "  - {name: fine, vars: {table: products}}\n"
             "output: {destination: {profile: local, path: \"exports/{{ var('table') }}.csv\"}}\n",
             "select id, name from {{ var('table') }} where id <= 2 order by id\n");
  const auto ran = qel({"run", "by_table", "--set", "all"});
  EXPECT_EQ(ran.status, 1) << ran.console;
  EXPECT_TRUE(contains(ran.console, "1 succeeded, 1 failed")) << ran.console;
  EXPECT_TRUE(contains(ran.console, "relation \"no_such_table\" does not exist")) << ran.console;

  const auto broken = read_json(run_dir("by_table", "broken") / "run_results.json");
  EXPECT_EQ(broken["status"], "error");
  EXPECT_TRUE(contains(broken["error"].get<std::string>(), "relation \"no_such_table\" does not exist"))
      << broken["error"];
  EXPECT_EQ(broken["outputs"], Json::array());
  // A failed binding leaves no snapshot, since it has no columns that a later run could be
  // compared with.
  EXPECT_FALSE(fs::exists(project_ / "target" / "schema" / "by_table" / "broken"));

  const auto fine = read_json(run_dir("by_table", "fine") / "run_results.json");
  EXPECT_EQ(fine["status"], "success");
  // The first name holds a comma and is therefore quoted; the second isn't.
  EXPECT_EQ(read_file(project_ / "exports" / "products.csv"),
            "id,name\r\n1,\"Tea, green\"\r\n2,Coffee beans\r\n");
}

TEST_F(EndToEnd, SecretsAreMaskedInConsoleLogAndCompiledSql) {
  // The password reaches a template, a variable and (at debug verbosity)
  // the console's SQL and plugin lines.
  add_report("leak", "name: leak\nqueries: [leak]\n",
             "-- connected with {{ env_var('QEL_SECRET_SHOP_DB_PASSWORD') }}\n"
             "select '{{ var('note') }}' <> '' as noted\n");
  // The password arrives in two ways: as a variable whose name marks it as a secret, and again as
  // the ordinary variable `note`. Nothing marks the second, so it can be masked only by
  // recognising the value.
  const auto ran = qel({"-v", "run", "leak", "--var", "note=" + server_.password});
  ASSERT_EQ(ran.status, 0) << ran.console;

  const auto compiled = read_file(project_ / "target" / "compiled" / "leak" / "default" / "leak.sql");
  EXPECT_TRUE(contains(compiled, "-- connected with *****\n")) << compiled;
  const auto results = read_json(run_dir("leak") / "run_results.json");
  EXPECT_EQ(results["vars"]["note"], "*****");

  struct Place {
    const char* name;
    std::string text;
  };
  const Place places[] = {{"console", ran.console},
                          {"log", read_file(project_ / "logs" / "qel.log")},
                          {"target/", all_text_below(project_ / "target")}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    // An empty text would pass the next check without having been tested at all.
    EXPECT_FALSE(place.text.empty());
    EXPECT_FALSE(contains(place.text, server_.password));
  }
  EXPECT_TRUE(contains(ran.console, "*****")) << ran.console;
}

TEST_F(EndToEnd, SecretsWithQuotesBackslashesAndControlCharactersAreMaskedInEveryForm) {
  // The raw form and the form inside a JSON string differ in four places: the quote, the
  // backslash, the line feed and the tab. Masking the raw form alone would leave the other one
  // readable in files such as run_results.json.
  const std::string secret = "tr\"ick\\y\nse\tcret";
  const std::string escaped = "tr\\\"ick\\\\y\\nse\\tcret";  // as a JSON string holds it
  add_report("tricky", "name: tricky\nqueries: [tricky]\n",
             "-- {{ env_var('QEL_SECRET_TRICKY') }}\nselect '{{ var('note') | length }}' as n\n");
  // The server's error quotes the table name, the secret whole.
  add_report("broken", "name: broken\nqueries: [broken]\n",
             "select 1 from \"{{ var('note') | replace('\"', '\"\"') }}\"\n");
  // Runs once with much and once with little output, as other messages are written in each. The
  // second pass also searches the files that the first left in logs/ and target/.
  for (const char* verbosity : {"-v", "-q"}) {
    SCOPED_TRACE(verbosity);
    const auto ran = qel({verbosity, "run", "tricky", "broken", "--var", "note=" + secret},
                         {{"QEL_SECRET_TRICKY", secret}});
    // The status is 1 since the query of `broken` names a table that doesn't exist. Its error
    // message is wanted here, so this failure is part of the test.
    EXPECT_EQ(ran.status, 1) << ran.console;
    struct Place {
      const char* name;
      std::string text;
    };
    const Place places[] = {{"console", ran.console},
                            {"logs/", all_text_below(project_ / "logs")},
                            {"target/", all_text_below(project_ / "target")}};
    for (const auto& place : places) {
      SCOPED_TRACE(place.name);
      EXPECT_FALSE(place.text.empty());
      EXPECT_FALSE(contains(place.text, secret));
      EXPECT_FALSE(contains(place.text, escaped)) << place.text;
    }
  }
}

TEST_F(EndToEnd, ControlCharactersFromTheDatabaseReachNeitherTerminalNorLogRaw) {
  // The server's error quotes the name: a terminal sequence that would set
  // the window title and clear the screen.
  add_report("esc", "name: esc\nqueries: [esc]\n", "select 1 from \"{{ var('name') }}\"\n");
  const auto ran = qel({"run", "esc", "--var", "name=x\x1b]0;pwned\x07\x1b[2J"});
  EXPECT_EQ(ran.status, 1) << ran.console;
  for (const auto& text : {ran.console, read_file(project_ / "logs" / "qel.log")}) {
    EXPECT_FALSE(contains(text, "\x1b]0;")) << text;
    EXPECT_FALSE(contains(text, "\x1b[2J")) << text;
    // Shows that the name did get into both places, in its readable spelling. Without this, the
    // two checks above would also pass if the message had never been written.
    EXPECT_TRUE(contains(text, "x\\u{1b}]0;pwned\\u{7}\\u{1b}[2J")) << text;
  }
}


/// Starts `qel run slow zz_after` in the background, its console going to
/// `console`, and returns once its query runs (its source plugin works in the
/// project), or -1 when it never got there.
pid_t EndToEnd::start_slow_run(const std::string& console) const {
  // The caller must have added the reports `slow` and `zz_after` first. It also has to end and
  // wait for the process it gets. execl keeps the process id, so `pid` is that of qel itself and
  // not of a helper.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // execl hands on the environment of the child, so the changes are made there. They don't touch
    // the test's own environment, because the child has a copy.
    for (const auto& [name, value] : run_env()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // Both output streams go to one file, which the tests read as the console. Should execl fail,
    // the child leaves by _exit(127) without running the exit handlers it inherited from the test
    // program.
    const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::string program = qel_cli::testing_support::qel_program().string();
    ::execl(program.c_str(), program.c_str(), "run", "slow", "zz_after", "--project-dir", project_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The option check starts and ends format plugins in the project first:
  // wait for the source plugin itself.
  const auto source_running = [&] {
    for (const int process : processes_in(project_)) {
      std::error_code error;
      // The link `exe` names the program file that runs, which tells the source plugin from the
      // format plugins working in the same directory. A process that has ended meanwhile only sets
      // `error`.
      const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", process), error);
      if (!error && exe.filename() == "qel-source-postgres") return true;
    }
    return false;
  };
  // One deadline covers both waits: first for the plugin to start, then for the query to appear on
  // the server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool running = false;
  while (!(running = source_running()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Killed and waited for, so that no run or zombie process stays behind when the start has
  // failed. The callers see -1 and stop with the console text.
  if (!running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // Into the query: the server shows it running.
  while (!slow_query_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return pid;
}

bool EndToEnd::slow_query_running() const {
  // psql's own statement contains the text it searches for, so its own session is left out by
  // pg_backend_pid(). -t and -A reduce the answer to a bare `t` or `f`. A session that has
  // finished keeps its last statement in the view, which is why the state must be `active`.
  const auto ran = qel_cli::testing_support::run_program(
      {"psql", "-X", "-q", "-t", "-A", "-d", conninfo(), "-c",
       fmt::format("select count(*) > 0 from pg_stat_activity where query like '%pg_sleep(120) -- {}%' and "
                   "state = 'active' and pid <> pg_backend_pid()",
                   slow_tag())},
      scratch_, {{"PGPASSWORD", server_.password}});
  return ran.status == 0 && ran.out.starts_with("t");
}

/// The process ids of the running plugin programs named `name`.
std::vector<int> plugins_named(const fs::path& dir, std::string_view name) {
  // Goes by the program file of each process. A plugin written as a script would show its
  // interpreter there, so this finds compiled plugins only.
  std::vector<int> found;
  for (const int process : processes_in(dir)) {
    std::error_code error;
    const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", process), error);
    if (!error && exe.filename() == name) found.push_back(process);
  }
  return found;
}

TEST_F(EndToEnd, ASecondCommandOnTheSameProjectFailsAtOnceAndTouchesNothing) {
  add_slow_report();
  add_report("zz_after", "name: zz_after\nqueries: [zz_after]\n", "select 1 as one\n");
  const std::string console = (scratch_ / "console").string();
  const pid_t pid = start_slow_run(console);
  ASSERT_GT(pid, 0) << read_file(console);
  // Read while the first run waits for its query. A command that is refused must not write to the
  // log that belongs to the running one.
  const auto log_before = read_file(project_ / "logs" / "qel.log");
  // The commands differ in what they would do to the project: `clean`, for one, would take away
  // the files that the first run still works with. Each must be refused and name the process that
  // holds the project.
  for (const char* command : {"run", "compile", "validate", "clean"}) {
    SCOPED_TRACE(command);
    const auto second = qel({command});
    EXPECT_EQ(second.status, 1) << second.console;
    EXPECT_TRUE(contains(second.console, fmt::format("another qel command (pid {}) is working on this project", pid)))
        << second.console;
  }
  EXPECT_EQ(read_file(project_ / "logs" / "qel.log"), log_before);
  EXPECT_FALSE(fs::exists(project_ / "exports"));
  EXPECT_TRUE(fs::exists(run_dir("slow") / ".spool"));  // the first run's, untouched
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(EndToEnd, SigtermEndsThePluginsCleansUpAndExits143) {
  add_slow_report();
  add_report("zz_after", "name: zz_after\nqueries: [zz_after]\n", "select 1 as one\n");
  const std::string console = (scratch_ / "console").string();
  const pid_t pid = start_slow_run(console);
  ASSERT_GT(pid, 0) << read_file(console);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // qel has to catch the signal, clean up and exit by itself; a process that died of the signal
  // would fail here. WEXITSTATUS means something only after this check. The status is 128 + 15,
  // the number of SIGTERM.
  ASSERT_TRUE(WIFEXITED(status)) << read_file(console);
  EXPECT_EQ(WEXITSTATUS(status), 143) << read_file(console);
  // Looked at once, without waiting: the plugins must be gone before qel itself exits.
  EXPECT_EQ(processes_in(project_), std::vector<int>{}) << "a plugin outlived qel";
  EXPECT_FALSE(fs::exists(run_dir("slow") / ".spool"));
  const auto results = read_json(run_dir("slow") / "run_results.json");
  EXPECT_EQ(results["status"], "error");
  EXPECT_EQ(results["error"], "interrupted by SIGTERM; the run stopped here");
  // `zz_after` comes second in the command, so its directory would exist if the run had only given
  // up the first report.
  EXPECT_FALSE(fs::exists(run_dir("zz_after"))) << "the run went on after the signal";
  // The source plugin cancelled the query as it ended: the server runs it no more.
  EXPECT_TRUE(wait_until(std::chrono::seconds(2), [&] { return !slow_query_running(); }))
      << "the query still runs on the server";
}

// SIGKILL gives qel no chance to clean up or to tell its plugins. They have to notice by
// themselves that it has gone, and the source plugin has to cancel its query on the server.
TEST_F(EndToEnd, KillNineOfQelMidExportEndsItsPluginsAndTheirQuery) {
  add_slow_report();
  add_report("zz_after", "name: zz_after\nqueries: [zz_after]\n", "select 1 as one\n");
  const std::string console = (scratch_ / "console").string();
  const pid_t pid = start_slow_run(console);
  ASSERT_GT(pid, 0) << read_file(console);
  // Makes sure that there is a plugin to outlive qel, as the wait below would otherwise succeed at
  // once.
  ASSERT_EQ(plugins_named(project_, "qel-source-postgres").size(), 1u);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Polled here, unlike after SIGTERM: nobody waits for the plugins now, so they end a little
  // after qel.
  EXPECT_TRUE(wait_until(std::chrono::seconds(5), [&] { return processes_in(project_).empty(); }))
      << "a plugin outlived qel";
  EXPECT_TRUE(wait_until(std::chrono::seconds(5), [&] { return !slow_query_running(); }))
      << "the query still runs on the server";
  // The next run finds the project as a stopped run leaves it, and works.
  const auto next = qel({"run", "zz_after"});
  EXPECT_EQ(next.status, 0) << next.console;
}

TEST_F(EndToEnd, ADeliveryRemovesWhatACopyKilledMidwayLeftInItsFolder) {
  // What `kill -9` of qel while it copied into exports/ leaves: the
  // temporary file of a process that is gone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The name holds the delivered file's name and the id of the process that wrote it. It must keep
  // to the form that qel gives its temporary files, or the delivery wouldn't recognise it.
  const auto left = project_ / "exports" / fmt::format(".customers.txt.{}-0.tmp", gone);
  write_file(left, "half a file");
  const auto ran = qel({"run", "customers"});
  ASSERT_EQ(ran.status, 0) << ran.console;
  EXPECT_TRUE(fs::is_regular_file(project_ / "exports" / "customers.txt"));
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(EndToEnd, AKilledSourcePluginFailsItsBindingAndTheNextOneRuns) {
  add_slow_report();
  add_report("zz_after", "name: zz_after\nqueries: [zz_after]\n", "select 1 as one\n");
  const std::string console = (scratch_ / "console").string();
  const pid_t pid = start_slow_run(console);
  ASSERT_GT(pid, 0) << read_file(console);
  const auto sources = plugins_named(project_, "qel-source-postgres");
  // The next line kills the first of the list, so it mustn't be empty, and a second source plugin
  // would make it unclear which one was hit.
  ASSERT_EQ(sources.size(), 1u);
  ::kill(sources.front(), SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string text = read_file(console);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  // 1 is the status of a run with a failed binding. qel itself wasn't signalled, so it finishes
  // the remaining report and ends in the ordinary way.
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_TRUE(contains(text, "Failed")) << text;
  EXPECT_TRUE(contains(text, "1 succeeded, 1 failed")) << text;
  EXPECT_EQ(read_json(run_dir("slow") / "run_results.json")["status"], "error");
  EXPECT_EQ(read_json(run_dir("zz_after") / "run_results.json")["status"], "success");
  EXPECT_FALSE(fs::exists(run_dir("slow") / ".spool"));
  EXPECT_EQ(processes_in(project_), std::vector<int>{}) << "a plugin outlived qel";
}

// Where this process may mount a tmpfs (root); elsewhere the file-level
// tests of the atomic replace cover the same ground.
TEST_F(EndToEnd, AFullDiskFailsTheStepCleanlyAndKeepsTheLastGoodFile) {
  // Delivery: the destination folder fills up; the file delivered before stays whole.
  {
    // The block bounds the life of `disk`, so the small file system is in place for exports/ only
    // while this part runs.
    testsupport::FullDisk disk(project_ / "exports");
    if (!disk.mounted()) QEL_PEER_MISSING("mounting a tmpfs (a real full disk) needs root");
    // `width` defaults to 1, which fits on the disk. With 2000, a hundred rows come to about 200
    // kB and don't, so the same report can both succeed and fail without a change to its files.
    add_report("rows", "name: rows\nqueries: [rows]\noutput: {destination: {profile: local, path: exports/rows.csv}}\n",
               "select g, repeat('x', {{ var('width', 1) }}) as filler from generate_series(1, 100) g\n");
    ASSERT_EQ(qel({"run", "rows"}).status, 0);
    // The good file is what the failed delivery must leave alone. Writing straight over it would
    // have cut it short before the lack of space showed.
    const auto good = read_file(project_ / "exports" / "rows.csv");
    const auto full = qel({"run", "rows", "--var", "width=2000"});
    EXPECT_EQ(full.status, 1) << full.console;
    EXPECT_TRUE(contains(full.console, "No space left on device")) << full.console;
    EXPECT_EQ(read_file(project_ / "exports" / "rows.csv"), good);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(project_ / "exports")) left.push_back(entry.path().filename());
    // Only the delivered file may be there: a half written temporary file would go on taking up
    // space on the full disk.
    EXPECT_EQ(left, std::vector<std::string>{"rows.csv"}) << "a temporary file was left behind";
  }
  // Spool and format: target/ fills up; the next run, with room, succeeds.
  {
    // Now the space runs out earlier, where the rows and the output are kept before delivery. The
    // report from the first block is still in the project.
    testsupport::FullDisk disk(project_ / "target");
    const auto full = qel({"run", "rows", "--var", "width=2000"});
    EXPECT_EQ(full.status, 1) << full.console;
    EXPECT_TRUE(contains(full.console, "No space left on device")) << full.console;
    EXPECT_EQ(processes_in(project_), std::vector<int>{}) << "a plugin outlived qel";
  }
  const auto again = qel({"run", "rows"});
  EXPECT_EQ(again.status, 0) << again.console;
}

TEST_F(EndToEnd, ExitStatusTwoForConfigurationErrors) {
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string message;
  };
  // The same wrong value by option and by variable has to name where it came from, since the user
  // must know which one to change. Status 2 marks a wrong call or setting, as opposed to 1 for
  // failures in the project or a run.
  const Case cases[] = {
      {{"run", "--timezone", "Mars/Olympus"}, {},
       "--timezone: `Mars/Olympus` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`"},
      {{"run"}, {{"QEL_TIMEZONE", "Nowhere"}},
       "QEL_TIMEZONE: `Nowhere` isn't a timezone; use an IANA name such as `UTC` or `Australia/Sydney`"},
      {{"run", "--schedule", "nightly"}, {},
       "no schedule `nightly`: this project's schedules.yml declares none"},
      {{"run", "--no-such-option"}, {}, "--no-such-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto ran = qel(c.args, c.env);
    EXPECT_EQ(ran.status, 2) << ran.console;
    EXPECT_TRUE(contains(ran.console, c.message)) << ran.console;
    // These errors are found before anything is written, so not even target/ is made.
    EXPECT_FALSE(fs::exists(project_ / "target"));
  }
}

TEST_F(EndToEnd, ExitStatusOneForAProjectWithErrors) {
  // The report names a query that has no .sql file. Nothing is selected below, so this one report
  // holds up the sound ones of the examples as well.
  write_file(project_ / "reports" / "e2e" / "bad.yml", "name: bad\nqueries: [missing_query]\n");
  const auto ran = qel({"run"});
  EXPECT_EQ(ran.status, 1) << ran.console;
  EXPECT_TRUE(contains(ran.console, "fix them before running (see `qel validate`)")) << ran.console;
  EXPECT_FALSE(fs::exists(project_ / "target"));
}

}  // namespace
