/*
 * Runs word lists through `Cli::parse`, with string streams in place of the console, and compares
 * the exit code, the printed text and the parsed values. The helper `parse` adds the program path
 * and returns the outcome with both texts, and `run_of` then picks out the arguments of `run`.
 * Expected failures read `cli.error()`, 2 for a usage error and 0 for help or the version, while
 * successful parses read the command variant. The tests share no mutable state, so their order
 * doesn't matter. One of them also reads the generated package configuration from the build
 * directory.
 */
#include "qel-cli/app/cli.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qel_cli::app {
namespace {

using output::ColorChoice;
using output::LogFormat;
using output::Verbosity;

// One outcome of the parser: the options or the exit code, next to what was written to each
// stream, so that a test can also check that the other stream stayed empty.
struct Parsed {
  tl::expected<Cli, int> cli;
  std::string out, err;
};

Parsed parse(std::vector<std::string> words) {
  // `Cli::parse` takes the first word for the program path, so tests pass just what follows it. An
  // empty list becomes a command line of one word, a bare `qel`.
  words.insert(words.begin(), "/usr/local/bin/qel");
  std::ostringstream out, err;
  auto cli = Cli::parse(words, out, err);
  return {std::move(cli), out.str(), err.str()};
}

// The reference points into `p`, so a temporary `Parsed` serves within a single statement only.
// The parse must have succeeded, and `std::get` throws if the command isn't `run`.
const RunArgs& run_of(const Parsed& p) { return std::get<RunArgs>(p.cli->command); }

TEST(Cli, UsageErrorsExitTwoOnStandardError) {
  // Conflicts come first: `-v` with `-q` on either side of the subcommand, a repeated option,
  // positional selectors with `-s`, and `--schedule` with a selector or `--set`. The bad values
  // follow. 18446744073709551616 is 2^64, one more than the preview's 64 bits hold, and `--preview
  // sales` fails because the option takes the next word as its number. `  =north` has no name left
  // once the blanks are trimmed, and the byte 0xff is not valid UTF-8. Empty paths are refused
  // like missing ones.
  const std::vector<std::vector<std::string>> cases = {
      {"-v", "-q", "run"},
      {"run", "-v", "-q"},
      {"-v", "run", "-q"},
      {"-q", "run", "-q"},
      {"run", "--dry-run", "--dry-run"},
      {"run", "--set", "a", "--set", "b"},
      {"run", "a", "-s", "b"},
      {"run", "--schedule", "n", "a"},
      {"run", "--schedule", "n", "-s", "a"},
      {"run", "--schedule", "n", "--set", "x"},
      {"run", "--preview", "-1"},
      {"run", "--preview", "ten"},
      {"run", "--preview", "sales"},
      {"run", "--preview", "18446744073709551616"},
      {"--log-format", "JSON", "run"},
      {"--log-level", "verbose", "run"},
      {"--color", "yes", "run"},
      {"--color"},
      {"-q"},
      {"new"},
      {"plugin", "install"},
      {"run", "--var", "region"},
      {"run", "--var", "=north"},
      {"run", "--var", "  =north"},
      {"run", "--unknown"},
      {"frobnicate"},
      {"run", "--target", "\xff"},
      {"run", "--project-dir"},
      {"run", "--project-dir", ""},
      {"validate", "--profiles-dir", ""},
      {"deps", "--project-dir", ""},
      {"new", ""},
  };
  for (const auto& words : cases) {
    const auto p = parse(words);
    // Stops here on an unexpected success, because `error()` may be read only when there is no
    // value.
    ASSERT_FALSE(p.cli.has_value()) << words.back();
    EXPECT_EQ(p.cli.error(), 2) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("error: "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("Usage: qel"), std::string::npos) << p.err;
  }
}

TEST(Cli, UsageErrorsNameTheArgumentAndTheValues) {
  EXPECT_NE(parse({"run", "--var", "region"}).err.find("expected NAME=VALUE, got `region`"),
            std::string::npos);
  // A refused value has to be answered with the accepted ones, so a new level or colour choice
  // belongs in these lists too.
  const auto level = parse({"--log-level", "verbose", "run"}).err;
  for (const char* value : {"quiet", "info", "debug"})
    EXPECT_NE(level.find(value), std::string::npos) << level;
  const auto color = parse({"--color", "yes", "run"}).err;
  for (const char* value : {"auto", "always", "never"})
    EXPECT_NE(color.find(value), std::string::npos) << color;
  // A misspelt subcommand is named, on every level.
  const std::pair<std::vector<std::string>, std::string> misspelt[] = {
      {{"rnu"}, "error: unrecognized subcommand 'rnu'\n"},
      {{"-q", "rnu", "--bogus"}, "error: unrecognized subcommand 'rnu'\n"},
      {{"plugin", "lsit"}, "error: unrecognized subcommand 'lsit'\n"},
  };
  for (const auto& [words, message] : misspelt) {
    // With `-q rnu --bogus` both the subcommand and the option are unknown. `starts_with` makes
    // sure the subcommand is reported first.
    const auto p = parse(words);
    EXPECT_EQ(p.cli.error(), 2) << words[0];
    EXPECT_TRUE(p.err.starts_with(message)) << p.err;
  }
}

TEST(Cli, NothingButACommandNameShowsItsHelpOnStandardError) {
  // Only the program path is left here. The help goes to standard error with code 2, unlike a
  // requested `--help`, which gives 0 on standard output.
  const auto bare = parse({});
  EXPECT_EQ(bare.cli.error(), 2);
  EXPECT_NE(bare.err.find("Subcommands:"), std::string::npos);
  EXPECT_NE(bare.err.find("validate"), std::string::npos);
  const auto plugin = parse({"plugin"});
  EXPECT_EQ(plugin.cli.error(), 2);
  EXPECT_NE(plugin.err.find("install"), std::string::npos);
  EXPECT_EQ(plugin.out, "");
}

TEST(Cli, HelpAndVersionGoToStandardOutput) {
  const auto version = parse({"--version"});
  EXPECT_EQ(version.cli.error(), 0);
  // Spelled out rather than built from `kVersion`, so a new release has to change this line as
  // well.
  EXPECT_EQ(version.out, "qel 0.0.1-alpha-6\n");
  // Four ways to ask for the same page. In the last one, `-h` wins over the unknown option after
  // it, so no usage error appears.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"run", "--help"}, {"-h", "run"}, {"help", "run"}, {"run", "-h", "--bogus"}}) {
    const auto help = parse(words);
    EXPECT_EQ(help.cli.error(), 0) << words[0];
    EXPECT_NE(help.out.find("Usage: qel run"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Execute with a row limit (default 100)"), std::string::npos);
    EXPECT_NE(help.out.find("Only show errors and the final summary"),
              std::string::npos);  // globals too
    EXPECT_EQ(help.err, "");
  }
  // `help` alone is the root's help, not the help of `help`.
  for (const auto& words : std::vector<std::vector<std::string>>{{"help"}, {"--help"}}) {
    const auto root = parse(words);
    EXPECT_EQ(root.cli.error(), 0) << words[0];
    EXPECT_NE(root.out.find("Usage: qel [OPTIONS] SUBCOMMAND"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("Subcommands:"), std::string::npos) << root.out;
    // This text describes the argument of `help` itself, so finding it would mean that the wrong
    // page was printed.
    EXPECT_EQ(root.out.find("The subcommand whose help to print"), std::string::npos) << root.out;
  }
  const auto deps = parse({"deps", "--help"});
  EXPECT_NE(deps.out.find("Install the project's declared plugins and macro packages"), std::string::npos)
      << deps.out;
  const auto install = parse({"help", "plugin", "install"});
  EXPECT_EQ(install.cli.error(), 0);
  EXPECT_NE(install.out.find("`duckdb`, `source/duckdb`, `xlsx@^1`, ..."), std::string::npos);
}

// The Debian package carries the release `--version` prints, in Debian's
// spelling of a pre-release ("~" sorts it before the release).
TEST(Cli, ThePackageHasTheProgramsVersion) {
  // If the file can't be opened, `text` stays empty and the search below fails, so a missing
  // configuration doesn't pass unnoticed.
  std::ifstream config(std::filesystem::path(QEL_BINARY_DIR) / "CPackConfig.cmake");
  std::stringstream text;
  text << config.rdbuf();
  std::string debian(kVersion);
  // Replaces six characters, turning 0.0.1-alpha-6 into 0.0.1~alpha-6; the second hyphen stays.
  // The version must contain `-alpha`, since `replace` throws when `find` has no match.
  debian.replace(debian.find("-alpha"), 6, "~alpha");
  EXPECT_NE(text.str().find("set(CPACK_PACKAGE_VERSION \"" + debian + "\")"), std::string::npos) << debian;
  EXPECT_EQ(parse({"--version"}).out, fmt::format("qel {}\n", kVersion));
}

TEST(Cli, HelpWrapsToTheWidth) {
  for (const std::size_t width : {40u, 80u, 200u}) {
    SCOPED_TRACE(width);
    std::ostringstream out, err;
    // Calls the parser directly because the helper leaves the width at its default of 80.
    ASSERT_EQ(Cli::parse({"qel", "run", "--help"}, out, err, width).error(), 0);
    std::istringstream lines(out.str());
    std::string all_words;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), width) << line;
      // Joins the lines again so the check below doesn't depend on where the text was broken.
      all_words += line + " ";
    }
    // Nothing is lost: a long description continues on the next lines.
    EXPECT_NE(all_words.find("Snapshots"), std::string::npos);
  }
  std::ostringstream out, err;
  ASSERT_EQ(Cli::parse({"qel", "run", "--help"}, out, err, 60).error(), 0);
  // Descriptions start after 30 columns. `Render SQL into` ends at column 45, and a space plus the
  // 16 characters of `target/compiled/` would reach 62, past the limit of 60, so the text breaks
  // there and continues under its own start.
  EXPECT_NE(out.str().find("  --dry-run                   Render SQL into\n"
                           "                              target/compiled/ and stop; no\n"),
            std::string::npos)
      << out.str();
}

TEST(Cli, GlobalOptionsBeforeOrAfterTheSubcommand) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"-q", "run"}, {"run", "-q"}, {"--quiet", "run", "x"}}) {
    const auto p = parse(words);
    ASSERT_TRUE(p.cli) << p.err;
    EXPECT_EQ(p.cli->verbosity(), Verbosity::Quiet);
  }
  // Options that take a value are accepted after the subcommand as well, not just flags.
  const auto p =
      parse({"compile", "--log-format", "json", "--color", "always", "--log-level", "debug"});
  ASSERT_TRUE(p.cli) << p.err;
  EXPECT_EQ(p.cli->log_format, LogFormat::Json);
  EXPECT_EQ(p.cli->color, ColorChoice::Always);
  EXPECT_EQ(p.cli->verbosity(), Verbosity::Debug);
}

TEST(Cli, Verbosity) {
  // `--log-level` decides whenever it is given, wherever it stands: `-v --log-level quiet` is
  // quiet, and `--log-level info` with `--verbose` stays at info.
  const struct {
    std::vector<std::string> words;
    Verbosity verbosity;
  } cases[] = {
      {{"run"}, Verbosity::Info},
      {{"run", "-v"}, Verbosity::Debug},
      {{"run", "-v", "--log-level", "quiet"}, Verbosity::Quiet},
      {{"--log-level", "info", "run", "--verbose"}, Verbosity::Info},
      {{"--log-level", "quiet", "run"}, Verbosity::Quiet},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.words);
    ASSERT_TRUE(p.cli) << p.err;
    EXPECT_EQ(p.cli->verbosity(), c.verbosity) << c.words.back();
  }
}

TEST(Cli, Selectors) {
  // `-s` takes several words and may be repeated, its words adding up in order. A comma stays
  // inside its word, so `a,b` is not split. After `run`, the name of another subcommand is an
  // ordinary selector. Without words the text is absent, not empty.
  const struct {
    std::vector<std::string> words;
    std::optional<std::string> text;
  } cases[] = {
      {{"run"}, std::nullopt},
      {{"run", "a", "b"}, "a b"},
      {{"run", "-s", "a", "b"}, "a b"},
      {{"run", "-s", "a,b"}, "a,b"},
      {{"run", "-s", "a", "--dry-run", "-s", "b"}, "a b"},
      {{"run", "sales", "--preview"}, "sales"},
      {{"run", "validate"}, "validate"},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.words);
    ASSERT_TRUE(p.cli) << p.err;
    EXPECT_EQ(selector_text(run_of(p).select, run_of(p).selector), c.text) << c.words.back();
  }
}

TEST(Cli, Preview) {
  EXPECT_EQ(run_of(parse({"run"})).preview, std::nullopt);
  EXPECT_EQ(run_of(parse({"run", "--preview"})).preview, 100u);
  // Zero is a limit of its own, distinct from no preview at all.
  EXPECT_EQ(run_of(parse({"run", "--preview", "0"})).preview, 0u);
  // 2^64 - 1, the largest value that fits; the next one is among the usage errors above.
  EXPECT_EQ(run_of(parse({"run", "--preview", "18446744073709551615"})).preview,
            18446744073709551615u);
  // A selector goes before a bare `--preview`, which would otherwise try to read it as the row
  // count.
  const auto p = parse({"run", "sales", "--preview"});
  EXPECT_EQ(run_of(p).preview, 100u);
}

TEST(Cli, RunArguments) {
  // Gives these options together to show that they don't exclude each other. There is no selector
  // and no `--set`, because `--schedule` refuses both.
  const auto p = parse({"run",           "--project-dir",
                        "proj",          "--profiles-dir",
                        "prof",          "--no-auto-install",
                        "--target",      "prod",
                        "--var",         "b=1",
                        "--var",         " a =2",
                        "--timezone",    "UTC",
                        "--schedule",    "nightly",
                        "--profile",     "adhoc",
                        "--output-name", "n",
                        "--output-path", "p",
                        "--dry-run",     "--accept-schema-change"});
  ASSERT_TRUE(p.cli) << p.err;
  const auto& run = run_of(p);
  EXPECT_EQ(run.project.project_dir, "proj");
  EXPECT_EQ(run.project.profiles_dir, std::filesystem::path("prof"));
  EXPECT_TRUE(run.project.no_auto_install);
  EXPECT_EQ(run.project.target, "prod");
  // Variables keep the order of the command line, `b` before `a`, and ` a ` loses its blanks.
  EXPECT_EQ(run.project.vars,
            (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", "2"}}));
  EXPECT_EQ(run.project.timezone, "UTC");
  EXPECT_EQ(run.schedule, "nightly");
  EXPECT_EQ(run.profile, "adhoc");
  EXPECT_EQ(run.output_name, "n");
  EXPECT_EQ(run.output_path, "p");
  EXPECT_TRUE(run.dry_run);
  EXPECT_TRUE(run.accept_schema_change);
}

TEST(Cli, OtherCommandsAndTheirDefaults) {
  const auto clean = parse({"clean"});
  EXPECT_EQ(std::get<CleanArgs>(clean.cli->command).project_dir, ".");
  const auto deps = parse({"deps"});
  EXPECT_EQ(std::get<DepsArgs>(deps.cli->command).project_dir, ".");
  const auto fresh = parse({"new", "out"});
  const auto& new_args = std::get<NewArgs>(fresh.cli->command);
  EXPECT_EQ(new_args.dir, "out");
  EXPECT_EQ(new_args.profile, "warehouse");
  EXPECT_EQ(new_args.source, "postgres");
  // `--set` takes one word, so `m` is its value and `a` is left as a selector, unlike `-s`, which
  // would take both.
  const auto validate = parse({"validate", "--json", "--live", "--set", "m", "a"});
  const auto& v = std::get<ValidateArgs>(validate.cli->command);
  EXPECT_TRUE(v.json && v.live);
  EXPECT_EQ(v.set, "m");
  EXPECT_EQ(v.selector, std::vector<std::string>{"a"});
  EXPECT_EQ(std::get<CompileArgs>(parse({"compile"}).cli->command).project.project_dir, ".");
  const auto update = parse({"plugin", "update", "xlsx@^1", "--project-dir", "p"});
  // Plugin commands are nested: the outer variant holds a `PluginCommand`, itself a variant of the
  // four actions, so two steps are needed to reach the arguments.
  const auto& command = std::get<PluginCommand>(update.cli->command);
  ASSERT_TRUE(std::holds_alternative<PluginUpdate>(command));
  // The version requirement stays part of the plugin text; the parser doesn't split it at the `@`.
  EXPECT_EQ(std::get<PluginUpdate>(command).args.plugin, "xlsx@^1");
  EXPECT_TRUE(std::holds_alternative<PluginList>(
      std::get<PluginCommand>(parse({"plugin", "list"}).cli->command)));
}

}  // namespace
}  // namespace qel_cli::app
