/*
 * Runs the real `qel init` program against a local registry and checks its exit status, its output
 * and the files it leaves behind. The fixture gives each test its own home folder. Most tests feed
 * a script of answers through a file, one line per question, so a question added, dropped or moved
 * in the wizard shifts every later answer. Tests about echo and signals use a `Terminal` instead,
 * where each answer waits for its prompt. The last test goes further and runs the created project
 * against a PostgreSQL server.
 */
#include "qel-cli/init/wizard.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/missing_peer.h"

#include "qel-cli/tests/run_program.h"
#include "qel-cli/tests/terminal.h"
#include "qel-core/manager/tests/peers.h"
#include "qel-core/profiles.h"

namespace qel_cli::init {
namespace {

namespace fs = std::filesystem;
using qel_core::manager::testing::Registry;
using qel_core::manager::testing::test_plugin;
using qel_protocol::Kind;
using qel_core::profiles::Role;
using namespace testing_support;

/// `qel init` run with a loopback registry and a home of its own.
class Init : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir();
    fs::create_directories(dir_ / "home");
  }
  // Passed to each program a test starts. The two folder overrides are nullopt so that a
  // developer's own settings don't apply, and the tests find profiles and plugins below the
  // scratch home's .qel folder.
  EnvChanges env() const {
    return {{"QEL_REGISTRY_URL", registry_.url()},
            {"HOME", (dir_ / "home").string()},
            {"QEL_PLUGINS_DIR", std::nullopt},
            {"QEL_PROFILES_DIR", std::nullopt},
            {"NO_COLOR", "1"}};
  }
  /// `qel init` with `input` on standard input.
  Ran init(const std::string& input) {
    // Input comes from a file, so it isn't a terminal and ends after the last line. `exec` puts
    // qel in the shell's place, which makes the status its own, and the relative `< input` needs
    // the run to start in `dir_`.
    write_file(dir_ / "input", input);
    return run_program({"/bin/sh", "-c", fmt::format("exec '{}' init < input", qel_program().string())},
                       dir_, env());
  }
  qel_core::profiles::Profiles profiles() const {
    qel_core::diag::Diagnostics diags;
    auto loaded = qel_core::profiles::Profiles::load(dir_ / "home/.qel", "test", diags);
    // The streamed front() is evaluated only when the expectation fails, so it never touches an
    // empty list.
    EXPECT_TRUE(diags.items.empty()) << diags.items.front().message;
    return loaded;
  }

  // Mutable because env() is const but still asks the registry for its address.
  mutable Registry registry_;
  fs::path dir_;
};

// The full path through the wizard, covering a trimmed answer, defaults, a required field left
// blank, a typed secret and a value borrowed from the source.
TEST_F(Init, SavesASourceAndADestination) {
  registry_.add(Kind::Source, "testsource", "1.0.0", test_plugin("qel-source-testsource"));
  registry_.add(Kind::Destination, "testdest", "0.3.0", test_plugin("qel-destination-testdest"));
  const auto ran = init(
      "testsource\n"        // source
      "  main  \n"          // profile name, trimmed
      "\n"                  // target: dev
      "\n"                  // host (required): asked again
      "db.internal\n"       //
      "\n"                  // port: 5432
      "\n"                  // password: its env_var() reference
      "1\n"                 // destinations
      "\n"                  // profile name: testdest_out
      "/srv/drop\n"         // root
      "typed-token\n"       // token, typed
      "\n"                  // host: the source profile's
      "no\n");              // no starter project
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto path = (dir_ / "home/.qel/profiles.yml").string();
  // Compared as a whole, so a question that strayed to standard output would fail here. Labels are
  // right-aligned in ten columns.
  EXPECT_EQ(ran.out, fmt::format(" Installed  source plugin `testsource` 1.0.0\n"
                                 "     Saved  profile `main` to {0}\n"
                                 " Installed  destination plugin `testdest` 0.3.0\n"
                                 "     Saved  profile `testdest_out` to {0}\n"
                                 "      Next  run `qel new <dir>` when you want a project\n",
                                 path));
  EXPECT_NE(ran.err.find("Welcome to QEL. This sets up a connection, installs its plugin and can "
                         "start a project.\n\nWhich database do you want to report from?\n"
                         "  1) testsource         \nSource (number or name): "),
            std::string::npos)
      << ran.err;
  // Comes from the blank line given for the host, after which the same question took
  // "db.internal".
  EXPECT_NE(ran.err.find("    `host` is required.\n"), std::string::npos);
  EXPECT_NE(ran.err.find("    Enter keeps the value from `main`\n    [db.internal] > "),
            std::string::npos);

  const auto loaded = profiles();
  // With no target asked for, the lookup gives the saved one, "dev", which came from pressing
  // Enter.
  const auto source = loaded.target(Role::Source, "main", std::nullopt);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->first, "dev");
  // The port is stored as text, "5432". The password left blank is stored as a reference built
  // from the profile and field names, `main` and `password`.
  EXPECT_EQ(nlohmann::json(source->second->options),
            (nlohmann::json{{"host", "db.internal"},
                                    {"port", "5432"},
                                    {"password", "{{ env_var('QEL_SECRET_MAIN_PASSWORD') }}"}}));
  const auto dest = loaded.target(Role::Destination, "testdest_out", std::nullopt);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->second->type, "testdest");
  // The token was typed, so its value is stored in place of a reference. The host was left blank
  // and took the source's "db.internal".
  EXPECT_EQ(nlohmann::json(dest->second->options),
            (nlohmann::json{{"root", "/srv/drop"}, {"token", "typed-token"}, {"host", "db.internal"}}));
  // Plugins are laid out as kind, name, version, program.
  EXPECT_TRUE(fs::exists(dir_ / "home/.qel/plugins/source/testsource/1.0.0/qel-source-testsource"));
}

TEST_F(Init, FailuresEndWithStatusOne) {
  {
    // Nothing is registered yet, so the wizard stops before its first question and the empty input
    // plays no part.
    const auto ran = init("");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "     Error  the plugin registry lists no sources\n");
  }
  registry_.add(Kind::Source, "testsource", "1.0.0", test_plugin("qel-source-testsource"));
  {
    // Input ends at the source question. The exact match also shows that no plugin was installed.
    const auto ran = init("");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "     Error  input ended before setup finished\n");
  }
  {
    // A required field that has no answer when input ends.
    const auto ran = init("1\n\n\n");
    // The lines answer source, profile name and target, and the host question then meets the end
    // of input. The plugin is installed by then, so only the end of the output is compared.
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.out.ends_with("     Error  input ended before setup finished\n")) << ran.out;
    // A profile is written only after all its fields are answered, so here there is no file at
    // all.
    EXPECT_FALSE(fs::exists(dir_ / "home/.qel/profiles.yml"));
  }
  {
    // The same profile name twice: the second save fails, the first stays.
    registry_.add(Kind::Destination, "testdest", "1.0.0", test_plugin("qel-destination-testdest"));
    // After "1,1" each round takes four lines: name (blank), root "r", token (blank) and host
    // (blank). Both rounds therefore use the default name `testdest_out`, and all questions of the
    // second are answered before its save fails.
    const auto ran = init("1\n\n\nh\n\n\n1,1\n\nr\n\n\n\nr\n\n\n");
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.out.ends_with(fmt::format(
        "     Error  destination profile `testdest_out` already exists in {}\n",
        (dir_ / "home/.qel/profiles.yml").string())))
        << ran.out;
  }
}

TEST_F(Init, NoReleaseForThisPlatform) {
  // The release is listed but speaks protocol 99, so the plugin can be picked and yet has no
  // usable release. No "Installed" line may appear before the error.
  registry_.add(Kind::Source, "testsource", "1.0.0", test_plugin("qel-source-testsource"),
                Registry::Checksum::Inline, true, /*protocol=*/99);
  const auto ran = init("1\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, fmt::format("     Error  no release of `testsource` for {}\n",
                                 qel_core::manager::platform()));
}

TEST_F(Init, SecretsTypedAtATerminalAreNotShown) {
  registry_.add(Kind::Source, "testsource", "1.0.0", test_plugin("qel-source-testsource"));
  Terminal terminal(dir_, env(), {"init"});
  // On a terminal Enter sends "\r", and each answer is typed only once its prompt is on the
  // screen.
  terminal.answer("Source (number or name): ", "testsource\r");
  terminal.answer("[warehouse]: ", "\r");
  terminal.answer("[dev]: ", "\r");
  // The terminal turns each "\n" the program writes into "\r\n", so the expected prompt has to
  // contain both.
  terminal.answer("  host (required)\r\n    the server to connect to\r\n    > ", "db.visible\r");
  terminal.answer("[5432] > ", "\r");
  terminal.answer("[{{ env_var('QEL_SECRET_WAREHOUSE_PASSWORD') }}] > ", "hush-typed-secret\r");
  // No destination is registered, so the wizard goes straight from the password to the starter
  // project.
  terminal.answer("(y/n) [y]: ", "n\r");
  EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
  // The visible host shows that typing normally echoes; without it, the missing password below
  // would prove nothing.
  EXPECT_NE(terminal.screen().find("db.visible"), std::string::npos) << terminal.screen();
  EXPECT_EQ(terminal.screen().find("hush-typed-secret"), std::string::npos) << terminal.screen();
  // What was typed is what is stored.
  const auto loaded = profiles();
  const auto source = loaded.target(Role::Source, "warehouse", std::nullopt);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->second->options.at("password"), "hush-typed-secret");
}

TEST_F(Init, APromptEndsAtOnceOnASignalAndTheTerminalEchoesAgain) {
  // Ctrl-C and SIGTERM end the program at a question, the secret one
  // included; SIGQUIT (Ctrl-\\) and SIGHUP end it too, and every way out
  // leaves the terminal echoing.
  registry_.add(Kind::Source, "testsource", "1.0.0", test_plugin("qel-source-testsource"));
  // One way to interrupt the wizard and the status it must give, which is 128 plus the signal
  // number: SIGINT is 2, so Ctrl-C gives 130, and SIGTERM is 15, so it gives 143.
  struct Case {
    const char* name;
    bool at_secret;
    const char* keys;  // typed, or empty for `signal`
    int signal;
    int status;
  };
  const Case cases[] = {
      {"Ctrl-C at a question", false, "\x03", 0, 130},
      {"SIGTERM at a question", false, "", SIGTERM, 143},
      {"Ctrl-C at the secret", true, "\x03", 0, 130},
      {"SIGTERM at the secret", true, "", SIGTERM, 143},
      {"Ctrl-\\ at the secret", true, "\x1c", 0, 128 + SIGQUIT},
      {"SIGHUP at the secret", true, "", SIGHUP, 128 + SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process and terminal for each case, while the home folder and registry are shared by
    // all of them.
    Terminal terminal(dir_, env(), {"init"});
    terminal.wait_for("Source (number or name): ");
    if (c.at_secret) {
      terminal.type("testsource\r");
      terminal.answer("[warehouse]: ", "\r");
      terminal.answer("[dev]: ", "\r");
      terminal.answer("    > ", "db\r");
      terminal.answer("[5432] > ", "\r");
      terminal.wait_for("[{{ env_var('WAREHOUSE_PASSWORD') }}] > ");
      // Makes sure that echo is off before the interruption; otherwise the echo check afterwards
      // would pass without anything having been restored.
      ASSERT_FALSE(terminal.echoes());
    }
    // Typed keys reach the program through the terminal, which turns them into signals; the other
    // cases send the signal directly.
    if (*c.keys) terminal.type(c.keys);
    else terminal.signal(c.signal);
    // The limit turns a program that stays at its prompt into a failure.
    EXPECT_EQ(terminal.finish(std::chrono::seconds(10)), c.status) << terminal.screen();
    EXPECT_TRUE(terminal.echoes());
    EXPECT_FALSE(fs::exists(dir_ / "home/.qel/profiles.yml"));
  }
}

// An unset variable reads as empty, so a std::string is never built from a null pointer and
// callers have one case to test.
std::string pg(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

TEST_F(Init, AStarterProjectThatRuns) {
  // The host variable alone decides whether a server is taken to be there; the other variables are
  // read without a check.
  if (pg("QEL_TEST_PG_HOST").empty())
    QEL_PEER_MISSING("no PostgreSQL server: scripts/test starts one (QEL_TEST_PG_*)");
  const fs::path build(QEL_BINARY_DIR);
  registry_.add(Kind::Source, "postgres", "0.0.1", build / "plugins/source-postgres/qel-source-postgres");
  // The wizard offers only sources and destinations, so this plugin never appears in its
  // questions; it serves the project's .csv output.
  registry_.add(Kind::Format, "csv", "0.0.1", build / "plugins/format-csv/qel-format-csv");
  registry_.add(Kind::Destination, "testdest", "1.0.0", test_plugin("qel-destination-testdest"));
  const auto project = dir_ / "reports";
  const auto drop = dir_ / "drop";
  fs::create_directories(drop);
  // The six placeholders are filled in order: host, port, user, database, drop folder and project
  // folder. The password is left blank, so the profile holds a reference and not the real value.
  const auto ran = init(fmt::format(
      "postgres\n\n\n"                       // source, profile warehouse, target dev
      "{}\n{}\n{}\n\n{}\nrequire\n\n"        // host, port, user, password, database, sslmode, schema
      "\n\n\n\n"                             // dbname, connect_timeout, sslrootcert, role
      "testdest\n\n{}\n\n\n"                 // destination, testdest_out, root, token, host
      "\n{}\n",                              // starter project: yes, where
      pg("QEL_TEST_PG_HOST"), pg("QEL_TEST_PG_PORT"), pg("QEL_TEST_PG_USER"), pg("QEL_TEST_PG_DB"),
      drop.string(), project.string()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(ran.out.ends_with(fmt::format("   Created  {0} (7 files)\n      Next  cd {0} && qel run\n",
                                            project.string())))
      << ran.out;
  EXPECT_NE(read_file(project / "dependencies.yml").find("destinations:\n  - testdest\n"),
            std::string::npos);

  // The run needs the two secrets that were left as references above. Their names follow the
  // profile and field: `warehouse` and `password`, `testdest_out` and `token`.
  auto run_env = env();
  run_env.emplace_back("QEL_SECRET_WAREHOUSE_PASSWORD", pg("QEL_TEST_PG_PASSWORD"));
  run_env.emplace_back("QEL_SECRET_TESTDEST_OUT_TOKEN", "t");
  const auto run = run_program({qel_program().string(), "run", "--project-dir", project.string()},
                               dir_, run_env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  bool delivered = false;
  // Looks at what reached the destination's root and not at what the run reports. The search is
  // recursive, so the test doesn't depend on the folders made below it.
  for (const auto& entry : fs::recursive_directory_iterator(drop)) {
    if (entry.path().extension() == ".csv") {
      delivered = read_file(entry.path()).find("Hello from QEL") != std::string::npos;
    }
  }
  EXPECT_TRUE(delivered) << run.out;
}

}  // namespace
}  // namespace qel_cli::init
