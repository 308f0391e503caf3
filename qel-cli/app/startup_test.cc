/*
 * Tests start-up at two levels. The first tests call its functions in this process; the others
 * start the real program on a fixture project and compare the exit status, the two output streams
 * and the files left behind. The project's log is a second witness beside the console, and
 * logged_params reads back from it what a run was given. Steps of one test share a directory, so a
 * later step sees what an earlier one left and their order matters. Unit tests change the
 * environment of the test process itself, while program tests hand their changes to the child.
 */
#include "qel-cli/app/startup.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-cli/tests/captured_console.h"
#include "qel-cli/tests/run_program.h"
#include "qel-cli/tests/terminal.h"
#include "qel-core/project/loader.h"
#include "qel-core/run/project_lock.h"

namespace qel_cli::app {
namespace {

using namespace testing_support;

/// Whether `out` is the console of a run of the fixture `good` that reached
/// the engine: its one report needs a source plugin that no test installs,
/// so its one Binding fails.
bool ran_good(const std::string& out) {
  // The first two pieces may stand anywhere, which leaves room for a Profiles line before them.
  // The totals must be the very end of the output, so a line printed after them makes this false
  // too.
  return out.find("   Running  1 Binding\n") != std::string::npos &&
         out.find("    Failed  [") != std::string::npos &&
         out.ends_with(" · 0 succeeded, 1 failed\n");
}

// The system clock counts in UTC and is cut to whole days, so the time zone of the machine has no
// influence on the result.
std::string today_utc() {
  return qel_core::run::iso_date(
      date::year_month_day(date::floor<date::days>(std::chrono::system_clock::now())));
}

/// The "Parameters" object of the last run in a project's log file.
nlohmann::ordered_json logged_params(const std::filesystem::path& project) {
  const auto log = read_file(project / "logs" / "qel.log");
  // In this grammar `.` doesn't match a newline, so the greedy `.*` stays inside one entry and
  // takes the object up to the last brace before the line end, nested braces included.
  const std::regex params(R"(INFO  Parameters (\{.*\})\n)");
  std::string last;
  // A log can hold several runs. Overwriting `last` at every match leaves the object of the newest
  // one, which is what TimeZoneIsCheckedBeforeAnyWork needs after its two runs of `good`.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), params); it != std::sregex_iterator();
       ++it) {
    last = (*it)[1].str();
  }
  EXPECT_FALSE(last.empty()) << log;
  // Parsing an empty string would throw; `null` lets the function return after the failed
  // expectation above has shown the log.
  return nlohmann::ordered_json::parse(last.empty() ? "null" : last);
}

// Unit level -----------------------------------------------------------------

TEST(RunDate, OnlyAnExactValidDate) {
  // The rejected values break different rules: month 13, 29 February in a year that isn't a leap
  // year, a space on either side, a one-digit month, nothing at all. "24-01-01xx" has the ten
  // characters of a real date, so checking the length alone would let it pass.
  const struct {
    const char* value;
    std::optional<std::string> date;
  } cases[] = {{nullptr, std::nullopt},       {"2024-02-29", "2024-02-29"},
               {"2024-13-01", std::nullopt},  {"2023-02-29", std::nullopt},
               {" 2024-01-01", std::nullopt}, {"2024-01-01 ", std::nullopt},
               {"2024-1-01", std::nullopt},   {"", std::nullopt},
               {"24-01-01xx", std::nullopt}};
  for (const auto& c : cases) {
    // A null value means the variable is absent, which is a different state from the empty string
    // in the table; both must give no date.
    if (c.value) {
      ::setenv("QEL_RUN_DATE", c.value, 1);
    } else {
      ::unsetenv("QEL_RUN_DATE");
    }
    const auto date = run_date();
    EXPECT_EQ(date ? std::optional(qel_core::run::iso_date(*date)) : std::nullopt, c.date)
        << (c.value ? c.value : "unset");
  }
  ::unsetenv("QEL_RUN_DATE");
}

// QEL_TIMEZONE is removed first, so the shell that starts the tests has no say in the options.
TEST(RunOptions, FromRunAndCompileArguments) {
  ::unsetenv("QEL_TIMEZONE");
  RunArgs run;
  run.selector = {"a", "b"};
  run.project.target = "prod";
  // `b` comes twice: the argument list keeps both, and the map made from it must end with the
  // later value, so b=1, a=2, b=3 becomes a=2, b=3.
  run.project.vars = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
  run.set = "all";
  run.profile = "adhoc";
  run.output_name = "n";
  run.output_path = "p";
  run.preview = 100;
  run.accept_schema_change = true;
  const auto options = run_options(run, true);
  EXPECT_EQ(options.selector, "a b");
  EXPECT_EQ(options.vars, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(options.target, "prod");
  EXPECT_EQ(options.profile, "adhoc");
  EXPECT_EQ(options.preview, 100u);
  EXPECT_FALSE(options.dry_run);
  EXPECT_TRUE(options.accept_schema_change && options.interactive);
  EXPECT_FALSE(options.live);

  CompileArgs compile;
  compile.select = {"x"};
  // Both ways of naming reports are filled to show which one wins: the result is `x` alone, not
  // the two joined.
  compile.selector = {"ignored"};
  compile.project.timezone = "UTC";
  const auto compiled = compile_options(compile, false);
  EXPECT_EQ(compiled.selector, "x");
  EXPECT_TRUE(compiled.dry_run);
  EXPECT_EQ(compiled.timezone, "UTC");
  EXPECT_EQ(compiled.profile, std::nullopt);
  EXPECT_EQ(compiled.preview, std::nullopt);
}

TEST(Conclude, RunErrorOrFailedBindingIsStatusOne) {
  const auto dir = scratch_dir();
  // Console and printer are made anew for every summary, so `out` holds the lines of one conclude
  // call only. Colour is off, which allows comparing the text without escape sequences.
  const auto run_with = [&](const qel_core::run::RunSummary& summary) {
    CapturedConsole io(dir);
    output::Printer printer(output::Verbosity::Info, output::LogFormat::Text,
                            output::ColorChoice::Never, io.console());
    const int status = conclude(summary, "run", printer);
    return std::pair(status, io.out());
  };
  // A summary without outcomes is a success: nothing to run isn't a failure.
  qel_core::run::RunSummary none;
  auto [status, out] = run_with(none);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(out.starts_with("  Finished  'run' in ")) << out;

  qel_core::run::RunSummary selector;
  selector.error = "selector `x` matches no report name, tag or folder";
  std::tie(status, out) = run_with(selector);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out,
            "     Error  selector `x` matches no report name, tag or folder\n");  // no Finished

  // Unlike a run-level error, a failed Binding keeps the "Finished" line, because the run did get
  // to its end; only the status tells of the failure.
  qel_core::run::RunSummary failed;
  failed.outcomes.emplace_back().status = qel_core::run::Status::Error;
  std::tie(status, out) = run_with(failed);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Finished"), std::string::npos);
}

TEST(RunRoad, LeavesOutOnlyTheWarningsOfTwoCodes) {
  // The filter has to look at severity and code together: the same two codes are shown as errors,
  // and a warning with another code is shown as well.
  const struct {
    qel_core::diag::Severity severity;
    std::string_view code;
    bool shown;
  } cases[] = {
      {qel_core::diag::Severity::Warning, "missing-target", false},
      {qel_core::diag::Severity::Warning, "unmanaged-report", false},
      {qel_core::diag::Severity::Error, "missing-target", true},
      {qel_core::diag::Severity::Error, "unmanaged-report", true},
      {qel_core::diag::Severity::Warning, "unrecognized-yaml", true},
  };
  for (const auto& c : cases) {
    qel_core::diag::Diagnostic d;
    d.severity = c.severity;
    d.code = c.code;
    EXPECT_EQ(shown_on_run_road(d), c.shown) << c.code;
  }
}

// The real program ------------------------------------------------------------

TEST(Program, NoArgumentsHelpOnStandardError) {
  const auto dir = scratch_dir();
  const auto ran = run_qel({}, dir);
  // Calling without a subcommand is a usage error, so the status is 2 and the help stays out of
  // standard output, where a pipe would take it for a result.
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("Subcommands:"), std::string::npos);
  const auto version = run_qel({"--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qel 0.0.1-alpha-6\n");
}

TEST(Program, RunReachesTheEngine) {
  const auto dir = with_fixture("good");
  // The loader warns about the unmanaged report; the run road leaves it out.
  const auto loaded = qel_core::project::load(dir / "good", {});
  ASSERT_TRUE(std::any_of(loaded.diagnostics.items.begin(), loaded.diagnostics.items.end(),
                          [](const auto& d) { return d.code == "unmanaged-report"; }));

  const auto ran = run_qel({"run", "--project-dir", "good", "--var", "b=2", "--var", "a=1"}, dir,
                           {{"QEL_RUN_DATE", "2024-02-29"}, {"QEL_TIMEZONE", ""}});
  // The status is 1 because the Binding fails. That failure is told on standard output, so
  // standard error has to stay empty.
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran_good(ran.out)) << ran.out;
  EXPECT_EQ(ran.err, "");
  const auto params = logged_params(dir / "good");
  // The text is compared whole, so the order of the fields counts too. The variables were given as
  // b, then a, and are logged sorted, with their values as strings. The empty QEL_TIMEZONE counts
  // as not set and is logged as null.
  EXPECT_EQ(
      params.dump(),
      R"({"selector":null,"set":null,"schedule":null,"target":null,"profile":null,)"
      R"("vars":{"a":"1","b":"2"},"run_date":"2024-02-29","timezone":null,"output_name":null,)"
      R"("output_path":null,"dry_run":false,"preview":null,"accept_schema_change":false,)"
      R"("profiles":")" + std::string("good/profiles.yml") + R"("})");
  const auto log = read_file(dir / "good" / "logs" / "qel.log");
  // The DEBUG entry is in the file although this run has no -v: the verbosity of the console
  // doesn't limit the log.
  EXPECT_NE(log.find("DEBUG Profiles " + std::string("good/profiles.yml") + " (from the project directory)\n"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR [adhoc] Failed in "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  Finished 'run' in "), std::string::npos) << log;
}

TEST(Program, VerboseShowsWhereProfilesCameFrom) {
  const auto dir = with_fixture("good");
  const auto ran = run_qel({"run", "-v", "--project-dir", "good"}, dir);
  // Matching at the start also fixes the order: with -v the Profiles line comes before the rest of
  // the output.
  EXPECT_TRUE(ran.out.starts_with("  Profiles  " + std::string("good/profiles.yml") +
                                  " (from the project directory)\n"))
      << ran.out;
  EXPECT_TRUE(ran_good(ran.out)) << ran.out;
  // A project that names no profile runs without profiles.yml.
  std::filesystem::copy(std::filesystem::path(QEL_SOURCE_DIR) / "qel-cli/tests/projects/bare",
                        dir / "bare");
  const auto missing =
      run_qel({"run", "-v", "--project-dir", "bare", "--profiles-dir", "nowhere"}, dir);
  // The place that was searched is named even when nothing is there, and the run still goes on to
  // its totals.
  EXPECT_TRUE(
      missing.out.starts_with("  Profiles  nowhere/profiles.yml (from --profiles-dir, not found)\n"))
      << missing.out;
  EXPECT_TRUE(missing.out.ends_with(" · 0 succeeded, 0 failed\n")) << missing.out;
}

TEST(Program, LogFileRotatesAndNeverStopsTheCommand) {
  const auto dir = scratch_dir();
  std::filesystem::copy(std::filesystem::path(QEL_SOURCE_DIR) / "qel-cli/tests/projects/bare",
                        dir / "bare");
  const auto logs = dir / "bare" / "logs";
  const std::vector<std::string> run = {"run", "--project-dir", "bare", "--profiles-dir", "nowhere"};
  // Four entries a run with nothing to run: parameters, profiles, the
  // number of Bindings, the end.
  const auto ran = run_qel(run, dir, {{"QEL_LOG_MAX_LINES", "+3"}});
  EXPECT_EQ(ran.status, 0) << ran.out;
  // With a limit of three lines, the fourth entry finds the file full: the first three move to
  // qel.log.1 and the last one starts a new qel.log. The plus sign in "+3" is accepted as part of
  // the number.
  EXPECT_EQ(count_lines(read_file(logs / "qel.log.1")), 3u);
  EXPECT_EQ(count_lines(read_file(logs / "qel.log")), 1u);

  // The directory must go before a plain file can take its path. With that file in the way no log
  // can be written, and the run must still end with status 0 and without a word on standard error.
  std::filesystem::remove_all(logs);
  write_file(logs, "a file where the directory would go\n");
  const auto without_log = run_qel(run, dir);
  EXPECT_EQ(without_log.status, 0);
  EXPECT_TRUE(without_log.out.ends_with(" · 0 succeeded, 0 failed\n")) << without_log.out;
  EXPECT_EQ(without_log.err, "");
}

TEST(Program, BadRunDateShowsToday) {
  const auto dir = with_fixture("good");
  const auto ran = run_qel({"run", "--project-dir", "good", "s"}, dir, {{"QEL_RUN_DATE", "2025-13-45"}});
  const auto params = logged_params(dir / "good");
  // `2025-13-45` has the shape of a date but no such month exists, so the run falls back to today
  // and logs that day, not the rejected text.
  EXPECT_EQ(params["run_date"], today_utc());
  EXPECT_EQ(params["selector"], "s");
  EXPECT_TRUE(ran.out.starts_with("   Warning  QEL_RUN_DATE `2025-13-45` isn't a date in the form YYYY-MM-DD (like "
                                  "2025-03-01), so this runs for today\n"))
      << ran.out;
  // A good date, or none, says nothing.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("2024-02-29"), std::optional<std::string>()}) {
    const auto quiet = run_qel({"compile", "--project-dir", "good"}, dir, {{"QEL_RUN_DATE", value}});
    EXPECT_EQ(quiet.out.find("QEL_RUN_DATE"), std::string::npos) << quiet.out;
  }
}

TEST(Program, CompileReachesTheEngine) {
  const auto dir = with_fixture("good");
  // Rendering needs no plugin, so the compile succeeds.
  const auto ran = run_qel({"compile", "--project-dir", "good"}, dir);
  EXPECT_EQ(ran.status, 0);
  // The path starts at the project directory, so no `good/` stands before it, unlike the path of
  // profiles.yml in the log.
  EXPECT_NE(ran.out.find("  Compiled  target/compiled/adhoc/default/adhoc.sql\n"), std::string::npos)
      << ran.out;
  EXPECT_TRUE(ran.out.ends_with(" · 1 succeeded, 0 failed\n")) << ran.out;
  // The log is there, without run parameters: compile doesn't log them.
  const auto log = read_file(dir / "good" / "logs" / "qel.log");
  EXPECT_EQ(log.find("Parameters"), std::string::npos);
  EXPECT_NE(log.find("INFO  Finished 'compile' in "), std::string::npos) << log;
}

TEST(Program, ProjectErrorsStopBeforeTheLog) {
  const auto dir = with_fixture("broken");
  for (const char* command : {"run", "compile"}) {
    const auto ran = run_qel({command, "--project-dir", "broken"}, dir);
    EXPECT_EQ(ran.status, 1);
    // Comparing the whole output fixes the order as well: both errors, then the warning, then the
    // closing line. That line counts errors only, hence 2 for three diagnostics.
    EXPECT_EQ(
        ran.out,
        "error[unknown-key]: qel_project.yml:2: unknown key `schedules`\n"
        "error[yaml-syntax]: reports/bad.yml:2: invalid YAML: end of sequence flow not found\n"
        "warning[unrecognized-yaml]: stray.yml: not recognised as report, Set, plugin or "
        "schedule config; ignored\n"
        "     Error  the project has 2 error(s); fix them before running (see `qel validate`)\n");
    // The log is pointed at a project only after a successful load, so a broken project gets no
    // logs directory from either command.
    EXPECT_FALSE(std::filesystem::exists(dir / "broken" / "logs"));
  }
  // Without --project-dir the working directory is taken as the project. It holds the folder
  // `broken` but no qel_project.yml of its own.
  const auto none = run_qel({"run"}, dir);  // no project here
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("error[project-file-missing]"), std::string::npos);
}

TEST(Program, JsonEvents) {
  const auto dir = with_fixture("broken");
  // Here the option stands before the subcommand; ColoursOnATerminal gives the same option after
  // it, and both places must work.
  const auto ran = run_qel({"--log-format", "json", "run", "--project-dir", "broken"}, dir);
  EXPECT_EQ(ran.status, 1);
  std::vector<std::string> lines;
  std::istringstream in(ran.out);
  for (std::string line; std::getline(in, line);) {
    // A line that isn't a complete JSON document makes the parse throw and the test fail.
    // ordered_json keeps the keys as they were written, which is what makes checking the first and
    // the last one meaningful.
    auto event = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(event.begin().key(), "event");
    EXPECT_EQ((--event.end()).key(), "ts");
    // The time differs from run to run, so it is taken out before the rest is compared as text.
    event.erase("ts");
    lines.push_back(event.dump());
  }
  // Three diagnostics and the closing error. This stops the test on a mismatch because lines[3] is
  // read below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"event":"diagnostic","severity":"error","code":"unknown-key",)"
                      R"("file":"qel_project.yml","line":2,"message":"unknown key `schedules`"})");
  // The delimiter `j` is needed because the message itself contains `)"`, which would end a plain
  // raw string early.
  EXPECT_EQ(lines[3],
            R"j({"event":"error","message":"the project has 2 error(s); fix them before )j"
            R"j(running (see `qel validate`)"})j");
}

TEST(Program, TimeZoneIsCheckedBeforeAnyWork) {
  const auto dir = with_fixture("good");
  // The project directory doesn't exist, so a check made after the load would report the missing
  // project with status 1. Status 2 and the missing diagnostic show that the zone is looked at
  // first.
  const auto option =
      run_qel({"run", "--project-dir", "nowhere", "--timezone", "Mars/Olympus"}, dir);
  EXPECT_EQ(option.status, 2);
  EXPECT_TRUE(option.out.starts_with("     Error  --timezone: ")) << option.out;
  EXPECT_EQ(option.out.find("project-file-missing"), std::string::npos);

  const auto env =
      run_qel({"compile", "--project-dir", "nowhere"}, dir, {{"QEL_TIMEZONE", "Mars/Olympus"}});
  EXPECT_EQ(env.status, 2);
  EXPECT_TRUE(env.out.starts_with("     Error  QEL_TIMEZONE: ")) << env.out;

  // An option that is given but empty is an error and doesn't fall back to the valid QEL_TIMEZONE.
  // An empty variable, in contrast, counts as not set: the next run gets to its failing Binding
  // and ends with 1, not 2.
  const auto empty = run_qel({"run", "--project-dir", "nowhere", "--timezone", ""}, dir,
                             {{"QEL_TIMEZONE", "UTC"}});
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(empty.out.starts_with("     Error  --timezone: ")) << empty.out;

  EXPECT_EQ(run_qel({"run", "--project-dir", "good"}, dir, {{"QEL_TIMEZONE", ""}}).status, 1);
  // A valid option wins, and the bad variable behind it isn't even complained about.
  const auto good = run_qel({"run", "--project-dir", "good", "--timezone", "Asia/Tokyo"}, dir,
                            {{"QEL_TIMEZONE", "Mars/Olympus"}});
  EXPECT_TRUE(ran_good(good.out)) << good.out;
  EXPECT_EQ(logged_params(dir / "good")["timezone"], "Asia/Tokyo");

  // `clean` doesn't use a time zone, so the bad variable must not stop it.
  const auto clean = run_qel({"clean", "--project-dir", "good"}, dir, {{"QEL_TIMEZONE", "Mars/Olympus"}});
  EXPECT_EQ(clean.status, 0);
}

TEST(Program, UnknownScheduleIsAConfigurationError) {
  const auto dir = with_fixture("good");
  const auto ran = run_qel({"run", "--project-dir", "good", "--schedule", "nightly"}, dir);
  // A schedule that doesn't exist gives 2, whereas a selector that matches nothing is a run-level
  // error with status 1 (see Conclude).
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out,
            "     Error  no schedule `nightly`: this project's schedules.yml declares none\n");
}

TEST(Program, OneCommandAtATimePerProject) {
  const auto dir = with_fixture("good");
  // The test process takes the lock itself and keeps it until the end of the test, so the child
  // processes find it taken and name this process's pid in their message.
  auto held = qel_core::run::ProjectLock::acquire(dir / "good");
  ASSERT_TRUE(held) << held.error().message;
  const std::string busy = fmt::format(
      "another qel command (pid {}) is working on this project; try again when it has finished", ::getpid());
  for (const char* command : {"run", "compile", "validate", "deps"}) {
    SCOPED_TRACE(command);
    const auto ran = run_qel({command, "--project-dir", "good"}, dir);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "     Error  " + busy + "\n");
  }
  const auto clean = run_qel({"clean", "--project-dir", "good"}, dir);
  EXPECT_EQ(clean.status, 1);
  // `clean` reports the same conflict on standard error with its own prefix, while the four
  // commands above go through the printer to standard output.
  EXPECT_EQ(clean.err, "error: " + busy + "\n");
  // Nothing was touched: no log, no compiled SQL, the lock file alone in target/.
  EXPECT_FALSE(std::filesystem::exists(dir / "good" / "logs"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "good" / "target"),
                          std::filesystem::directory_iterator()),
            1);

  // Outside a project, clean removes nothing.
  std::filesystem::create_directories(dir / "plain" / "target");
  const auto refused = run_qel({"clean", "--project-dir", "plain"}, dir);
  EXPECT_EQ(refused.status, 1);
  // The message has the absolute path although the relative `plain` was given.
  EXPECT_EQ(refused.err, "error: " + (dir / "plain").string() +
                             " holds no qel_project.yml, so it is no qel project: its target/ is left alone\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "plain" / "target"));
}

TEST(Program, TheSetQuestionEndsAtOnceOnASignal) {
  const auto dir = with_fixture("good");
  // Two Sets and no --set make the run ask which one to take. It asks only on a terminal, so this
  // test needs Terminal instead of run_qel.
  write_file(dir / "good/reports/sales.yml", "name: sales\nqueries: [q]\nsets:\n  - name: a\n  - name: b\n");
  write_file(dir / "good/reports/q.sql", "select 1\n");
  // Byte 3 is what Ctrl-C types and must count as SIGINT; its row has signal 0 because no signal
  // is sent. The statuses are 128 plus the signal number: 128 + 2 = 130 and 128 + 15 = 143.
  for (const auto& [keys, signal, status] :
       {std::tuple{"\x03", 0, 130}, std::tuple{"", SIGTERM, 143}, std::tuple{"", SIGINT, 130}}) {
    SCOPED_TRACE(status);
    Terminal terminal(dir, {{"NO_COLOR", "1"}}, {"run", "sales", "--project-dir", "good"});
    // Waiting for the prompt makes sure the interruption hits the pending question and not the
    // start-up before it.
    terminal.wait_for("Which one? ");
    if (*keys) terminal.type(keys);
    else terminal.signal(signal);
    EXPECT_EQ(terminal.finish(std::chrono::seconds(10)), status) << terminal.screen();
    EXPECT_NE(terminal.screen().find(status == 130 ? "interrupted by SIGINT" : "interrupted by SIGTERM"),
              std::string::npos)
        << terminal.screen();
  }
}

/// Seconds of processor time `pid` has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The condition does the reading, so the body is empty. Counting starts at 3, the first field
  // after the name, and eleven fields are skipped; the next two, 14 and 15, are the user and
  // system time.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  unsigned long user = 0, system = 0;
  fields >> user >> system;
  // Both times are in clock ticks: at 100 ticks a second, 120 user and 30 system ticks make 1.5
  // seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(Program, ALongRenderEndsAtOnceOnASignal) {
  // Replacing in a 20 MB text three thousand times renders for minutes.
  const auto dir = with_fixture("good");
  // The second replacement turns every letter back, so each round finds all 20 million to replace
  // again and the work doesn't shrink.
  write_file(dir / "good/reports/adhoc.sql",
             "{% set s = namespace(text='x' * 20000000) %}{% for i in range(3000) %}"
             "{% set s.text = s.text|replace('x', 'y')|replace('y', 'x') %}{% endfor %}select 1\n");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Terminal terminal(dir, {{"NO_COLOR", "1"}}, {"compile", "--project-dir", "good"});
    // Well into the render: start-up takes a few milliseconds of processor time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Processor time, not elapsed time, shows that the render is under way, even on a busy
    // machine. The deadline of a minute keeps the loop from waiting forever on a program that is
    // stuck or gone.
    while (cpu_seconds(terminal.pid()) < 1.0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    terminal.signal(signal);
    EXPECT_EQ(terminal.finish(std::chrono::seconds(10)), 128 + signal) << terminal.screen();
  }
}

TEST(Program, CleanSpeaksOnStandardError) {
  const auto dir = with_fixture("good");
  write_file(dir / "good" / "target" / "run" / "x.csv", "x\n");
  const auto removed = run_qel({"-q", "clean", "--project-dir", "good"}, dir);
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "");
  // The message appears in spite of -q, and standard output stays empty.
  EXPECT_EQ(removed.err, "Removed target/\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "good" / "target"));
  EXPECT_TRUE(std::filesystem::exists(dir / "good" / "reports"));
  // This relies on the removal above. Having nothing to remove is a success as well, with a
  // message of its own.
  const auto nothing = run_qel({"clean", "--project-dir", "good"}, dir);
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.err, "Nothing to clean: no target/ directory\n");
}

TEST(Program, SecretsMaskedUnlessTheProjectTurnsMaskingOff) {
  const auto dir = with_fixture("secret");
  // Without `recursive` only the files directly in the folder would be copied, which is enough for
  // `bare` elsewhere in these tests.
  std::filesystem::copy(std::filesystem::path(QEL_SOURCE_DIR) / "qel-cli/tests/projects/unmasked",
                        dir / "unmasked", std::filesystem::copy_options::recursive);
  const EnvChanges secret = {{"QEL_SECRET_KEY", "hunter2hunter2"}};
  const auto masked = run_qel({"run", "--project-dir", "secret"}, dir, secret);
  EXPECT_EQ(
      masked.out,
      "error[unknown-key]: qel_project.yml:2: unknown key `*****`\n"
      "     Error  the project has 1 error(s); fix them before running (see `qel validate`)\n");
  // The choice belongs to the project being loaded, so it must take effect before the diagnostics
  // of that same load are printed.
  const auto shown = run_qel({"run", "--project-dir", "unmasked"}, dir, secret);
  EXPECT_NE(shown.out.find("unknown key `hunter2hunter2`"), std::string::npos) << shown.out;
}

// Standard output on a terminal, through util-linux's script.
Ran on_terminal(const std::string& command, const std::filesystem::path& cwd,
                const EnvChanges& env = {}) {
  // `-e` passes on the exit status of the command and `-c` takes it as one shell line, which is
  // why callers build a string and not a list. The recording goes to /dev/null; the output is read
  // from script's own standard output.
  return run_program({"script", "-qec", command, "/dev/null"}, cwd, env);
}

TEST(Program, ColoursOnATerminal) {
  const auto dir = with_fixture("broken");
  const auto qel = qel_program().string() + " run --project-dir broken";
  // NO_COLOR is removed for the child, since a value inherited from the tester's shell would turn
  // the colours off.
  const auto coloured = on_terminal(qel, dir, {{"NO_COLOR", std::nullopt}});
  EXPECT_NE(coloured.out.find("\x1b[1;31merror[unknown-key]\x1b[0m: qel_project.yml:2"),
            std::string::npos)
      << coloured.out;
  EXPECT_NE(coloured.out.find("\x1b[1;33mwarning[unrecognized-yaml]\x1b[0m: stray.yml"),
            std::string::npos);
  EXPECT_NE(coloured.out.find("\x1b[1;31m     Error\x1b[0m  the project has 2 error(s)"),
            std::string::npos);

  // Three ways to plain text on a terminal: a non-empty NO_COLOR, --color never, and JSON, which
  // stays free of escape sequences even with --color always.
  for (const auto& [command, env] :
       {std::pair(qel, EnvChanges{{"NO_COLOR", "1"}}),
        std::pair(qel + " --color never", EnvChanges{}),
        std::pair(qel + " --color always --log-format json", EnvChanges{})}) {
    const auto plain = on_terminal(command, dir, env);
    // Output that is empty would also be free of escape sequences, so the expected text is looked
    // for first.
    EXPECT_NE(plain.out.find("the project has 2 error(s)"), std::string::npos) << command;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << command;
  }
  // An empty NO_COLOR counts as not set, so the colours stay.
  const auto empty_no_color = on_terminal(qel, dir, {{"NO_COLOR", ""}});
  EXPECT_NE(empty_no_color.out.find('\x1b'), std::string::npos);
  // Piped, auto means no colour; always means colour.
  EXPECT_EQ(run_qel({"run", "--project-dir", "broken"}, dir).out.find('\x1b'), std::string::npos);
  EXPECT_NE(run_qel({"run", "--project-dir", "broken", "--color", "always"}, dir).out.find('\x1b'),
            std::string::npos);
}

}  // namespace
}  // namespace qel_cli::app
