// The printer as the run's Ui.

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "qel-cli/output/printer.h"
#include "qel-cli/tests/captured_console.h"
#include "qel-cli/tests/support.h"

namespace qel_cli::output {
namespace {

using namespace std::chrono_literals;
using qel_core::run::BindingOutcome;
using qel_core::run::Status;
using testing_support::CapturedConsole;
using testing_support::read_file;
using testing_support::scratch_dir;

// Builds the result a binding ends with. The detail and time zone are set for failures too, so the
// JSON event for `stock` has a summary beside its error, while its text line shows just the error.
BindingOutcome outcome(std::string report, std::optional<std::string> set, Status status,
                       std::chrono::nanoseconds elapsed, std::optional<std::string> error = {}) {
  BindingOutcome o;
  o.report = std::move(report);
  o.set = std::move(set);
  o.binding = o.set.value_or("default");
  o.status = status;
  o.elapsed = elapsed;
  o.error = std::move(error);
  o.detail = "12 rows → out.csv";
  o.timezone = "UTC";
  return o;
}

/// Log lines without their time stamps.
std::vector<std::string> log_lines(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::istringstream lines(read_file(root / "logs" / "qel.log"));
  for (std::string line; std::getline(lines, line);) {
    // The pattern needs four digits, a dash and a run of non-spaces ending in "Z " at the start,
    // so an indented line without a stamp comes through unchanged.
    out.push_back(std::regex_replace(line, std::regex(R"(^\d{4}-\S+Z )"), ""));
  }
  return out;
}

/// Drives one binding of each ending through the Ui.
void one_run(Printer& printer) {
  // `sales` succeeds with vars, steps and a warning; `stock` fails with none of them. The steps
  // differ in their first argument: the true one is printed from Info up, the false one only at
  // Debug.
  printer.plan(std::size_t{2});
  printer.binding_start("sales", std::string("monthly"));
  printer.binding_vars(std::string("nightly"), Json{{"region", "north"}}, Json{{"a", "1"}});
  printer.step(true, "Executed", "reports/sales.sql:1", 420ms);
  printer.step(false, "Rendered", "reports/sales.sql", std::nullopt);
  printer.warn("3 values written as text");
  printer.binding_end(outcome("sales", "monthly", Status::Success, 1500ms));
  printer.binding_start("stock", std::nullopt);
  printer.binding_end(outcome("stock", std::nullopt, Status::Error, 0ms, "source failed"));
  printer.finish("run");
}

// Each verbosity adds to the one below it: Quiet keeps the failure, Info adds the plan, the first
// step, the warning and the success, Debug adds starts, vars and the second step. 420ms prints as
// 0.42s and 1500ms as 1.50s.
TEST(RunDisplay, TextAtEachVerbosity) {
  const struct {
    Verbosity verbosity;
    std::string out;
  } cases[] = {
      {Verbosity::Quiet, "    Failed  [ 0.00s] stock  source failed\n"},
      {Verbosity::Info,
       "   Running  2 Bindings\n"
       "  Executed  [ 0.42s] reports/sales.sql:1\n"
       "   Warning  3 values written as text\n"
       " Succeeded  [ 1.50s] sales [monthly]  12 rows → out.csv\n"
       "    Failed  [ 0.00s] stock  source failed\n"},
      {Verbosity::Debug,
       "   Running  2 Bindings\n"
       "   Started  sales [monthly]\n"
       "      Vars  {\"a\":\"1\"}\n"
       "  Executed  [ 0.42s] reports/sales.sql:1\n"
       "  Rendered  reports/sales.sql\n"
       "   Warning  3 values written as text\n"
       " Succeeded  [ 1.50s] sales [monthly]  12 rows → out.csv\n"
       "   Started  stock\n"
       "    Failed  [ 0.00s] stock  source failed\n"},
  };
  for (const auto& c : cases) {
    const auto dir = scratch_dir();
    CapturedConsole io(dir);
    Printer printer(c.verbosity, LogFormat::Text, ColorChoice::Never, io.console());
    one_run(printer);
    const auto out = io.out();
    // The total time after "in" differs between runs, so the output is cut here: what comes before
    // must match exactly, and only the counts are checked behind it.
    const auto finished = out.rfind("  Finished  'run' in ");
    ASSERT_NE(finished, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, finished), c.out);
    EXPECT_NE(out.find("· 1 succeeded, 1 failed", finished), std::string::npos);
    EXPECT_EQ(io.err(), "");  // no terminal: no bar
  }
}

// The log does not follow the screen's verbosity: at Quiet it still holds starts, vars and the
// DEBUG step. With colour forced on, the last check shows that no escape code gets into the file.
TEST(RunDisplay, LogFileLines) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Quiet, LogFormat::Text, ColorChoice::Always, io.console());
  printer.log_to(dir);
  one_run(printer);
  // The SQL becomes a heading plus one indented line for each line of text; the two trailing
  // newlines add no empty entries.
  printer.sql_log()("reports/a.sql:1", "select 1\nfrom t\n\n");
  const auto lines = log_lines(dir);
  const std::vector<std::string> expected = {
      "INFO  Running 2 Bindings",
      "INFO  [sales [monthly]] Started",
      R"(INFO  [sales [monthly]] Schedule nightly vars {"region":"north"})",
      R"(INFO  [sales [monthly]] Vars {"a":"1"})",
      "INFO  [sales [monthly]] Executed [ 0.42s] reports/sales.sql:1",
      "DEBUG [sales [monthly]] Rendered reports/sales.sql",
      "WARN  [sales [monthly]] 3 values written as text",
      "INFO  [sales [monthly]] Succeeded in 1.50s 12 rows → out.csv",
      "INFO  [stock] Started",
      "ERROR [stock] Failed in 0.00s source failed",
  };
  // Ten expected lines, one `Finished` line and three SQL lines make 14. Stopping here when there
  // are fewer keeps the index and the iterator ranges below inside the vector.
  ASSERT_GE(lines.size(), expected.size() + 4);
  EXPECT_EQ(std::vector(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_TRUE(lines[expected.size()].starts_with("INFO  Finished 'run' in "));
  EXPECT_EQ(std::vector(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"DEBUG SQL reports/a.sql:1:", "    select 1", "    from t"}));
  EXPECT_EQ(read_file(dir / "logs" / "qel.log").find('\x1b'), std::string::npos);
}

TEST(RunDisplay, StepTimingIsDimWithColour) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Always, io.console());
  printer.step(true, "Executed", "a.sql:1", 420ms);
  EXPECT_EQ(io.out(), "\x1b[1;36m  Executed\x1b[0m  \x1b[2m[ 0.42s]\x1b[0m a.sql:1\n");
}

// JSON has its own rule for Quiet: plan, starts, vars, warnings and successes are still written,
// while steps and plugin lines are dropped, even a plugin line that starts with "info: ".
TEST(RunDisplay, JsonEventsAtQuietVerbosity) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Quiet, LogFormat::Json, ColorChoice::Never, io.console());
  one_run(printer);
  qel_core::run::BindingPlan plan;
  plan.report = "sales";
  printer.compiled(plan);
  printer.plugin_log()("qel-source-x", "info: waiting for a lock");
  std::vector<std::string> names;
  std::istringstream lines(io.out());
  for (std::string line; std::getline(lines, line);) {
    // The ordered variant keeps keys as they were written; the default nlohmann type sorts them,
    // which would make the checks for the first and last key meaningless.
    const auto event = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(event.begin().key(), "event");
    EXPECT_EQ((--event.end()).key(), "ts");
    names.push_back(event["event"]);
    if (event["event"] == "binding_end" && event["report"] == "stock") {
      // The time stamp can't be known beforehand, so the event's own `ts` is pasted into the
      // expected text. Parsing and dumping both sides evens out spacing but keeps key order, so a
      // moved field fails the test.
      EXPECT_EQ(event.dump(),
                nlohmann::ordered_json::parse(
                    R"({"event":"binding_end","report":"stock","set":null,"status":"error",)"
                    R"("elapsed_ms":0,"error":"source failed","summary":"12 rows → out.csv",)"
                    R"("files":[],"schedule":null,"schedule_vars":null,"vars":{},)"
                    R"("timezone":"UTC","ts":")" +
                    std::string(event["ts"]) + "\"}")
                    .dump());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plan", "binding_start", "binding_vars", "warning",
                                             "binding_end", "binding_start", "binding_end",
                                             "finished", "compiled"}));
}

TEST(RunDisplay, JsonStepsAndPluginLinesAtDebug) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Debug, LogFormat::Json, ColorChoice::Never, io.console());
  printer.binding_start("sales", std::nullopt);
  // Milliseconds are cut, not rounded: 1234567us gives 1234, though 1234.567 is nearer to 1235.
  // The step carries the binding name from the `binding_start` before it.
  printer.step(false, "Rendered", "a.sql", 1234567us);
  printer.plugin_log()("qel-source-x", "connecting");
  const auto out = io.out();
  EXPECT_NE(
      out.find(
          R"({"event":"step","binding":"sales","verb":"Rendered","message":"a.sql","elapsed_ms":1234,)"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"event":"plugin_log","plugin":"qel-source-x","message":"connecting",)"),
            std::string::npos)
      << out;
}

// Only the exact prefix "info: ", lower case and with its space, turns a plugin line into a
// Waiting line, and it is then stripped. Other lines are logged as DEBUG with their whole text. An
// empty message loses its trailing space on the screen but keeps it in the log, and Quiet hides
// the line from the screen alone.
TEST(RunDisplay, PluginLines) {
  const struct {
    std::string line;
    Verbosity verbosity;
    std::string out, log;
  } cases[] = {
      {"info: waiting for the warehouse", Verbosity::Info,
       "   Waiting  [qel-source-x] waiting for the warehouse\n",
       "INFO  Waiting [qel-source-x] waiting for the warehouse"},
      {"info: ", Verbosity::Info, "   Waiting  [qel-source-x]\n", "INFO  Waiting [qel-source-x] "},
      {"info:no space", Verbosity::Info, "", "DEBUG [qel-source-x] info:no space"},
      {"Info: other case", Verbosity::Debug, "    Plugin  [qel-source-x] Info: other case\n",
       "DEBUG [qel-source-x] Info: other case"},
      {"info: quiet", Verbosity::Quiet, "", "INFO  Waiting [qel-source-x] quiet"},
  };
  for (const auto& c : cases) {
    const auto dir = scratch_dir();
    CapturedConsole io(dir);
    Printer printer(c.verbosity, LogFormat::Text, ColorChoice::Never, io.console());
    printer.log_to(dir);
    printer.plugin_log()("qel-source-x", c.line);
    EXPECT_EQ(io.out(), c.out) << c.line;
    EXPECT_EQ(log_lines(dir), std::vector<std::string>{c.log}) << c.line;
  }
}

// An ending can arrive before any plan or start, here because no Set could be chosen. It is logged
// without a binding tag, and it still counts as a failure although the plan that follows announces
// zero Bindings.
TEST(RunDisplay, SetChoiceFailedBeforePlan) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Never, io.console());
  printer.log_to(dir);
  auto failed =
      outcome("sales", std::nullopt, Status::Error, 0ns, "report `sales` has several Sets");
  failed.detail.clear();
  printer.binding_end(failed);
  printer.plan(std::size_t{0});
  printer.finish("run");
  EXPECT_TRUE(
      io.out().starts_with("    Failed  [ 0.00s] sales  report `sales` has several Sets\n"
                           "   Running  0 Bindings\n"));
  EXPECT_NE(io.out().find("0 succeeded, 1 failed"), std::string::npos);
  EXPECT_EQ(log_lines(dir)[0], "ERROR Failed in 0.00s report `sales` has several Sets");
}

TEST(RunDisplay, SinksAreSafeFromManyThreads) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Debug, LogFormat::Text, ColorChoice::Never, io.console());
  printer.log_to(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sink = printer.plugin_log(), sql = printer.sql_log(), t] {
      for (int i = 0; i < 200; ++i) {
        sink(fmt::format("qel-source-{}", t), fmt::format("line {}", i));
        sql("a.sql:1", "select 1");
      }
    });
  }
  for (int i = 0; i < 200; ++i) printer.step(false, "Rendered", "main thread", std::nullopt);
  // Joining comes before the output is read and before `printer` is destroyed, because the workers
  // call its sinks until they end.
  for (auto& thread : threads) thread.join();
  std::istringstream lines(io.out());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(    Plugin  \[qel-source-\d\] line \d+|  Rendered  main thread)")))
        << line;
  }
  EXPECT_EQ(count, 4u * 200 + 200);
  // Each round logs three lines, one for the plugin and two for the SQL (heading and statement):
  // 800 * 3 + 200 = 2600. The SQL is missing from the screen count above, as it goes to the log
  // alone.
  EXPECT_EQ(log_lines(dir).size(), 4u * 200 * 3 + 200);
}

TEST(RunDisplay, ChooseSetAsksOnStandardError) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir, "x\n2\n");
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Never, io.console());
  printer.log_to(dir);
  const auto chosen = printer.choose_set("sales", {"monthly", "weekly"});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, "weekly");
  EXPECT_EQ(io.err(),
            "Report `sales` has several Sets:\n  1) monthly\n  2) weekly\n  a) all\n"
            "Which one? Which one? ");
  EXPECT_EQ(io.out(), "");
  EXPECT_EQ(read_file(dir / "logs" / "qel.log"), "");
}

// The terminal paths: a pseudo-terminal stands for standard output and error.
class Terminal {
 public:
  // EXPECT is used because gtest's ASSERT macros return from the function and can't stand in a
  // constructor. The window size is set at creation so that the bar has a width to fit into.
  explicit Terminal(unsigned short columns = 100) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 30;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
  }
  // Tests declare the Terminal before the Printer, so the Printer is destroyed first, while both
  // descriptors are still open. Keep that order in new tests.
  ~Terminal() {
    ::close(master_);
    ::close(slave_);
  }
  // Output and error share one descriptor, so `drain` sees text, bar and questions in the order
  // they were written. `in` is only passed on as a pointer, and is null in tests that ask nothing.
  Console console(std::istream* in, bool dumb = false, bool utf8 = true) const {
    return Console{
        .out = slave_, .err = slave_, .in = in, .out_tty = true, .err_tty = true, .dumb = dumb, .utf8 = utf8};
  }
  /// Everything written so far.
  std::string drain() {
    // Reads until 50 ms pass with nothing new. Each call takes away what it returns, so a later
    // call sees only what it has not yet read.
    std::string out;
    char buffer[4096];
    while (true) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      const auto n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

TEST(RunDisplay, ProgressBarOnATerminal) {
  Terminal terminal;
  std::istringstream answers("a\n");
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Auto, terminal.console(&answers));
  printer.plan(std::size_t{2});
  printer.binding_start("sales", std::string(testing_support::kSecret));
  std::this_thread::sleep_for(250ms);  // a few ticks
  auto screen = terminal.drain();
  EXPECT_NE(screen.find("\x1b[1;34m   Running\x1b[0m  2 Bindings"), std::string::npos) << screen;
  EXPECT_NE(screen.find("0/2 sales [*****]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("ss\\word"), std::string::npos);  // the bar is masked too

  printer.binding_end(outcome("sales", std::nullopt, Status::Success, 1s));
  screen = terminal.drain();
  // The bar is cleared before the line and drawn again after it.
  const auto line = screen.find("Succeeded");
  ASSERT_NE(line, std::string::npos) << screen;
  // The sequence is a carriage return and the erase-line code; searching backwards from the
  // message shows that an erase came before it.
  EXPECT_NE(screen.rfind("\r\x1b[2K", line), std::string::npos);
  EXPECT_NE(screen.find("1/2", line), std::string::npos) << screen;

  const auto chosen = printer.choose_set("stock", {"a", "b"});
  ASSERT_TRUE(chosen.has_value());
  // There are two layers: the outer value says that the question was answered, the inner nullopt
  // stands for all Sets.
  EXPECT_EQ(*chosen, std::nullopt);
  screen = terminal.drain();
  EXPECT_NE(screen.find("Report `stock` has several Sets:"), std::string::npos);

  printer.finish("run");
  screen = terminal.drain();
  EXPECT_NE(screen.find("Finished"), std::string::npos);
  // A redraw thread that outlived `finish` would have time to tick here and leave text for the
  // next drain.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(terminal.drain(), "");  // no ticker after finish
}

// Under TERM=dumb nothing but text reaches the terminal: no colour, no bar.
TEST(RunDisplay, DumbTerminalGetsNoEscapeCodes) {
  Terminal terminal;
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Auto, terminal.console(nullptr, /*dumb=*/true));
  printer.plan(std::size_t{2});
  printer.binding_start("sales", std::nullopt);
  std::this_thread::sleep_for(250ms);
  printer.binding_end(outcome("sales", std::nullopt, Status::Success, 1s));
  printer.finish("run");
  const auto screen = terminal.drain();
  EXPECT_NE(screen.find("Succeeded"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  EXPECT_EQ(screen.find("0/2"), std::string::npos) << screen;
}

// Outside a UTF-8 locale the bar is ASCII; on a narrow terminal it fits.
TEST(RunDisplay, BarFitsTheTerminalAndItsCharacterSet) {
  for (const unsigned short columns : {12, 30, 100}) {
    SCOPED_TRACE(columns);
    Terminal terminal(columns);
    // With colour off a drawn bar holds no colour codes, and with UTF-8 off each byte is one
    // column, so its byte count can be compared with the terminal width.
    Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Never,
                    terminal.console(nullptr, false, /*utf8=*/false));
    printer.plan(std::size_t{3});
    printer.binding_start("a_report_with_a_long_name", std::nullopt);
    printer.binding_end(outcome("a_report_with_a_long_name", std::nullopt, Status::Success, 1s));
    std::this_thread::sleep_for(250ms);
    const auto screen = terminal.drain();
    printer.finish("run");
    std::size_t draws = 0;
    for (std::size_t at = screen.find("\r\x1b[2K"); at != std::string::npos;
         at = screen.find("\r\x1b[2K", at + 1)) {
      // The erase sequence is five bytes long. The drawn piece runs from there to the next
      // carriage return or newline, or to the end of the text, where `std::min` turns npos into
      // the size.
      const auto start = at + 5;
      const auto end = std::min(screen.find_first_of("\r\n", start), screen.size());
      const auto drawn = screen.substr(start, end - start);
      if (drawn.find("/3") == std::string::npos) continue;
      ++draws;
      EXPECT_LT(drawn.size(), columns) << drawn;  // never wraps, so a redraw leaves nothing behind
      for (const unsigned char c : drawn) EXPECT_LT(c, 0x80) << drawn;
    }
    EXPECT_GT(draws, 0u) << screen;
    if (columns == 100) {
      // One of three done fills nine of 28 cells, since 28 / 3 is 9.33, and the arrow takes the
      // tenth.
      EXPECT_NE(screen.find("[#########>------------------] 1/3 a_report"), std::string::npos) << screen;
    }
  }
}

TEST(RunDisplay, NoBarWhenQuietOrEmpty) {
  for (const auto& [verbosity, count] :
       {std::pair(Verbosity::Quiet, 2), std::pair(Verbosity::Info, 0)}) {
    Terminal terminal;
    Printer printer(verbosity, LogFormat::Text, ColorChoice::Never, terminal.console(nullptr));
    printer.plan(static_cast<std::size_t>(count));
    std::this_thread::sleep_for(150ms);
    // Looks inside the printer, since a bar that exists but has not drawn yet would pass the check
    // on the screen text.
    EXPECT_EQ(printer.with([](Inner& inner) { return inner.bar != nullptr; }), false);
    EXPECT_EQ(terminal.drain().find("0/"), std::string::npos);
  }
}

}  // namespace
}  // namespace qel_cli::output
