/*
 * Drives a Printer over a CapturedConsole in a scratch directory and compares what it wrote with
 * exact text. The console's flags (terminal, NO_COLOR, dumb, UTF-8) are passed in, so no test
 * depends on the real terminal. For JSON output, events() first checks each line's timestamp and
 * drops it, which leaves text that can be compared whole. Tests that look at the log file call
 * log_to before the messages they expect there.
 */
#include "qel-cli/output/printer.h"

#include <regex>

#include <gtest/gtest.h>

#include "qel-cli/output/layout.h"
#include "qel-cli/tests/captured_console.h"
#include "qel-cli/tests/support.h"

namespace qel_cli::output {
namespace {

using testing_support::CapturedConsole;
using testing_support::kSecret;
using testing_support::read_file;
using testing_support::scratch_dir;

// Anchored at the closing brace, so a match proves that "ts" is the last member as well as that it
// is UTC with milliseconds.
const std::regex kTs(R"("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}$)");

/// The lines of `text` with each event's "ts" member checked and dropped.
std::vector<std::string> events(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, kTs)) << line;
    // The pattern takes the closing brace too, so the replacement puts it back:
    // `{"event":"x","ts":"…"}` becomes `{"event":"x"}`. A line that failed the check above is
    // still added, which keeps the indexes of the later ones.
    out.push_back(std::regex_replace(line, std::regex(R"(,"ts":"[^"]*"\}$)"), "}"));
  }
  return out;
}

// "Synced" has 6 letters and gets 4 spaces to fill the 10 columns, while "Delivering" fills them
// exactly. Two more spaces separate the message, so its continuation lines are indented by 12. An
// empty line inside a message stays empty, with no trailing spaces.
TEST(Printer, TextLinesRightAlignTheVerb) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Auto, io.console());
  printer.line(Tone::Green, "Synced", "2 plugin(s)");
  printer.line(Tone::Green, "Delivering", "longer verbs are written whole");
  printer.line(Tone::Blue, "Note", "first\n\nthird");
  printer.error("it broke");
  EXPECT_EQ(io.out(),
            "    Synced  2 plugin(s)\n"
            "Delivering  longer verbs are written whole\n"
            "      Note  first\n\n            third\n"
            "     Error  it broke\n");
  // Errors are reports like the rest and go to standard output, so standard error stays empty.
  EXPECT_EQ(io.err(), "");
}

// Auto colours only on a terminal that is not dumb and when NO_COLOR is not set. Always overrides
// both a missing terminal and NO_COLOR, but JSON output is never coloured, not even with Always.
TEST(Printer, ColourDecision) {
  const struct {
    ColorChoice choice;
    LogFormat format;
    bool tty, no_color, coloured;
    // Has a default so that only the row about dumb terminals needs to give it.
    bool dumb = false;
  } cases[] = {
      {ColorChoice::Auto, LogFormat::Text, true, false, true},
      {ColorChoice::Auto, LogFormat::Text, true, false, false, /*dumb=*/true},
      {ColorChoice::Auto, LogFormat::Text, true, true, false},
      {ColorChoice::Auto, LogFormat::Text, false, false, false},
      {ColorChoice::Always, LogFormat::Text, false, true, true},
      {ColorChoice::Always, LogFormat::Json, true, false, false},
      {ColorChoice::Never, LogFormat::Text, true, false, false},
  };
  for (const auto& c : cases) {
    const auto dir = scratch_dir();
    CapturedConsole io(dir);
    Printer printer(Verbosity::Info, c.format, c.choice, io.console(c.tty, c.no_color, c.dumb));
    printer.error("x");
    // The message "x" brings no escape byte of its own, so one found here can only come from the
    // styling of the verb.
    EXPECT_EQ(io.out().find('\x1b') != std::string::npos, c.coloured) << io.out();
  }
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Always, io.console());
  printer.line(Tone::Yellow, "Warning", "w");
  // The padding stands inside the coloured part: the width is counted on the bare verb, 3 spaces
  // and 7 letters, since counting the escape codes would break the alignment.
  EXPECT_EQ(io.out(), "\x1b[1;33m   Warning\x1b[0m  w\n");
}

// A database value or plugin line may hold escape sequences: without colour
// none reaches the terminal; with colour only those that colour do.
TEST(Printer, EscapeSequencesFromOutside) {
  const std::string conceal = "visible\x1b[8mhidden";
  const std::string red = "\x1b[31mred\x1b[0m";
  const std::string title = "\x1b]0;pwned\x07";
  // With colour on, a sequence passes only if all its parameters are accepted: `1;2;93;44` goes
  // through whole, while conceal (8), blink (5) and the extended form `38;5;9` are shown as text.
  // The title sequence is no colour sequence at all, so both its escape byte and its closing BEL
  // are spelled out.
  const struct {
    ColorChoice choice;
    std::string message, want;
  } cases[] = {
      {ColorChoice::Never, conceal, "visible\\u{1b}[8mhidden"},
      {ColorChoice::Never, red, "\\u{1b}[31mred\\u{1b}[0m"},
      {ColorChoice::Always, conceal, "visible\\u{1b}[8mhidden"},
      {ColorChoice::Always, red, red},
      {ColorChoice::Always, "\x1b[1;2;93;44mstyled", "\x1b[1;2;93;44mstyled"},
      {ColorChoice::Always, "\x1b[5mblink \x1b[38;5;9mx", "\\u{1b}[5mblink \\u{1b}[38;5;9mx"},
      {ColorChoice::Always, title, "\\u{1b}]0;pwned\\u{7}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto dir = scratch_dir();
    CapturedConsole io(dir);
    Printer printer(Verbosity::Info, LogFormat::Text, c.choice, io.console());
    printer.error(c.message);
    // The same text goes through the diagnostic path, which escapes with colour off even when the
    // console has it on. With no file or line, the message directly follows the colon.
    printer.diag(qel_core::diag::Diagnostic{qel_core::diag::Severity::Error, "code", c.message, std::nullopt,
                                            std::nullopt, std::nullopt});
    const auto out = io.out();
    const bool colour = c.choice == ColorChoice::Always;
    // With colour, the reset code comes between verb and message, so the search pins the message
    // to the place right after the verb.
    EXPECT_NE(out.find(std::string(colour ? "Error\x1b[0m  " : "Error  ") + c.want + "\n"), std::string::npos) << out;
    // Diagnostics show every escape sequence from outside.
    EXPECT_NE(out.find(": " + escape_controls(c.message, false) + "\n"), std::string::npos) << out;
    // Covers the whole output, the styling of the diagnostic's head included.
    if (!colour) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
  }
}

TEST(Printer, AsciiMarksOutsideUtf8Locales) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  // The last argument turns UTF-8 off.
  Printer printer(Verbosity::Info, LogFormat::Text, ColorChoice::Never, io.console(false, false, false, false));
  printer.line(Tone::Green, "Delivered", "a.csv → s3://b/a.csv · 3 rows — done…");
  printer.finish("run");
  const auto out = io.out();
  EXPECT_NE(out.find(" Delivered  a.csv -> s3://b/a.csv - 3 rows -- done...\n"), std::string::npos) << out;
  // finish() puts a `·` into its summary itself, so the replacement must also reach the printer's
  // own text and not just the caller's.
  EXPECT_NE(out.find("' in 0.00s - 0 succeeded, 0 failed"), std::string::npos) << out;
  // The bytes are read as unsigned: where char is signed, a byte above 0x7F would be negative and
  // pass the comparison.
  for (const unsigned char c : out) EXPECT_LT(c, 0x80) << out;
}

TEST(Printer, VerbosityGate) {
  for (const auto verbosity : {Verbosity::Quiet, Verbosity::Info, Verbosity::Debug}) {
    const auto dir = scratch_dir();
    CapturedConsole io(dir);
    Printer printer(verbosity, LogFormat::Text, ColorChoice::Never, io.console());
    printer.log_to(dir);
    printer.line(Tone::Green, "Synced", "line");
    printer.detail(Tone::Blue, "Profiles", "detail");
    printer.error("error");
    // Parameters go to the log file only when the format is text, so the expected console output
    // has no line for them, not even with Debug.
    printer.log_params(Json{{"selector", nullptr}});
    // Each level adds to the one before: Quiet shows the error alone, Info adds line(), Debug adds
    // detail().
    const std::string expected =
        std::string(verbosity != Verbosity::Quiet ? "    Synced  line\n" : "") +
        (verbosity == Verbosity::Debug ? "  Profiles  detail\n" : "") + "     Error  error\n";
    EXPECT_EQ(io.out(), expected);
    // The log file gets everything whatever the console shows.
    const auto log = read_file(dir / "logs" / "qel.log");
    // Level names are padded to five columns, hence two spaces after INFO and one after DEBUG. An
    // error is logged without a verb.
    EXPECT_NE(log.find("INFO  Synced line\n"), std::string::npos);
    EXPECT_NE(log.find("DEBUG Profiles detail\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR error\n"), std::string::npos);
    EXPECT_NE(log.find(R"(INFO  Parameters {"selector":null})"), std::string::npos);
  }
}

TEST(Printer, JsonEventsHaveEventFirstAndTsLast) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Debug, LogFormat::Json, ColorChoice::Always, io.console(true));
  printer.log_to(dir);
  printer.line(Tone::Green, "Synced", "2 plugin(s)");
  printer.detail(Tone::Blue, "Profiles", "not an event");
  printer.error("it broke");
  printer.log_params(Json{{"selector", "a"}, {"dry_run", false}});
  printer.finish("compile");
  const auto got = events(io.out());
  // Five calls give four events: detail() writes none even with Debug and is found only in the log
  // file, as the last check shows. The assertion is fatal because the lines below index into the
  // result.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"j({"event":"line","verb":"Synced","message":"2 plugin(s)"})j");
  EXPECT_EQ(got[1], R"({"event":"error","message":"it broke"})");
  EXPECT_EQ(got[2], R"({"event":"run_parameters","parameters":{"selector":"a","dry_run":false}})");
  EXPECT_TRUE(std::regex_match(
      got[3],
      std::regex(
          R"(\{"event":"finished","command":"compile","succeeded":0,"failed":0,"elapsed_ms":\d+\})")))
      << got[3];
  // The console was a terminal and the choice was Always, so this holds only because the format is
  // JSON.
  EXPECT_EQ(io.out().find('\x1b'), std::string::npos);
  EXPECT_NE(read_file(dir / "logs" / "qel.log").find("DEBUG Profiles not an event\n"),
            std::string::npos);
}

TEST(Printer, EveryLineIsMaskedEvenWhereJsonEscapesTheSecret) {
  const auto dir = scratch_dir();
  for (const auto format : {LogFormat::Text, LogFormat::Json}) {
    CapturedConsole io(dir);
    Printer printer(Verbosity::Info, format, ColorChoice::Never, io.console());
    printer.error(std::string("login ") + kSecret);
    // The secret is used as key and as value, since keys are written out as well. In the text
    // format this call prints nothing, so there the checks rest on the error and the diagnostic.
    printer.log_params(Json{{"vars", {{kSecret, kSecret}}}});
    qel_core::diag::Diagnostic d;
    d.code = "invalid-field";
    d.message = std::string("bad ") + kSecret;
    printer.diag(d);
    // Finding the asterisks alone would pass if just one of the messages were masked. This check
    // looks for `ss` before a backslash, the trace left when text is escaped for JSON before it is
    // masked.
    EXPECT_EQ(io.out().find("ss\\"), std::string::npos) << io.out();
    EXPECT_NE(io.out().find("*****"), std::string::npos);
  }
}

TEST(Printer, TextThatIsNotUtf8NeverBreaksAJsonEvent) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Info, LogFormat::Json, ColorChoice::Never, io.console());
  // The byte 0xFF can't occur in UTF-8, and the JSON library's default dump throws on such text.
  // Only the part before the byte is compared, so the test doesn't fix what replaces it.
  printer.error("bad byte \xff here");
  EXPECT_NE(io.out().find(R"({"event":"error","message":"bad byte )"), std::string::npos);
}

TEST(Printer, Diagnostics) {
  const auto dir = scratch_dir();
  // No severity is set here: the expected `error[…]` relies on Error being the default.
  qel_core::diag::Diagnostic error;
  error.code = "yaml-syntax";
  error.file = "reports/a.yml";
  error.line = 3;
  error.message = "bad";
  qel_core::diag::Diagnostic warning;
  warning.severity = qel_core::diag::Severity::Warning;
  warning.code = "unused";
  warning.message = "no file";
  {
    // Quiet doesn't hold back diagnostics, warnings included. The file and line prefix is left out
    // when the diagnostic has no file.
    CapturedConsole io(dir);
    Printer printer(Verbosity::Quiet, LogFormat::Text, ColorChoice::Always, io.console());
    printer.log_to(dir);
    printer.diag(error);
    printer.diag(warning);
    EXPECT_EQ(io.out(),
              "\x1b[1;31merror[yaml-syntax]\x1b[0m: reports/a.yml:3: bad\n"
              "\x1b[1;33mwarning[unused]\x1b[0m: no file\n");
    EXPECT_EQ(read_file(dir / "logs" / "qel.log"), "");  // never logged
  }
  {
    CapturedConsole io(dir);
    Printer printer(Verbosity::Quiet, LogFormat::Json, ColorChoice::Never, io.console());
    printer.diag(error);
    printer.diag(warning);
    const auto got = events(io.out());
    EXPECT_EQ(got[0], R"({"event":"diagnostic","severity":"error","code":"yaml-syntax",)"
                      R"("file":"reports/a.yml","line":3,"message":"bad"})");
    // A missing file or line is written as null rather than dropped, so both events have the same
    // keys.
    EXPECT_EQ(got[1], R"({"event":"diagnostic","severity":"warning","code":"unused",)"
                      R"("file":null,"line":null,"message":"no file"})");
  }
}

TEST(Printer, BindingPlan) {
  qel_core::run::BindingPlan plan;
  plan.report = "sales";
  plan.set = "monthly";
  plan.compiled = {"target/compiled/sales/monthly/a.sql", "target/compiled/sales/monthly/b.sql"};
  plan.profile = "warehouse";
  plan.source_type = "postgres";
  plan.target = "prod";
  plan.format = "csv";
  plan.output = "target/run/sales/monthly/sales.csv";
  // The last field tells whether the destination delivers: `bucket` has false and gets a "Keeps"
  // line. `local` is shown with its own target, dev, not the plan's prod, and the arrow appears
  // only where a path is given.
  plan.destinations = {{"bucket", std::nullopt, "prod", std::nullopt, false},
                       {"local", "local", "dev", "out/sales.csv", true},
                       {"sftp", "sftp", "prod", std::nullopt, true}};
  plan.schedules = {"nightly", "monthly"};
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  // Quiet and JSON are chosen on purpose: this plan is printed as plain text lines whatever the
  // verbosity and the format.
  Printer printer(Verbosity::Quiet, LogFormat::Json, ColorChoice::Never, io.console());
  printer.plan(plan);
  EXPECT_EQ(io.out(),
            "   Binding  sales [monthly]\n"
            "  Compiled  target/compiled/sales/monthly/a.sql\n"
            "  Compiled  target/compiled/sales/monthly/b.sql\n"
            "    Source  warehouse (postgres), target prod\n"
            "    Output  target/run/sales/monthly/sales.csv (csv)\n"
            "     Keeps  bucket: no `prod` target, so nothing is delivered\n"
            "  Delivers  local (local), target dev → out/sales.csv\n"
            "  Delivers  sftp (sftp), target prod\n"
            " Schedules  nightly, monthly\n");
}

TEST(Printer, FinishSummary) {
  const auto dir = scratch_dir();
  CapturedConsole io(dir);
  Printer printer(Verbosity::Quiet, LogFormat::Text, ColorChoice::Always, io.console());
  printer.log_to(dir);
  printer.finish("run");
  // The pattern allows 0.00 to 0.09 seconds, so it also expects the test to reach finish() within
  // a tenth of a second. The summary is shown even with Quiet.
  EXPECT_TRUE(std::regex_match(
      io.out(),
      std::regex("\x1b\\[1;32m  Finished\x1b\\[0m  'run' in 0\\.0\\ds · 0 succeeded, 0 failed\n")))
      << io.out();
  EXPECT_NE(read_file(dir / "logs" / "qel.log").find("INFO  Finished 'run' in "),
            std::string::npos);
}

}  // namespace
}  // namespace qel_cli::output
