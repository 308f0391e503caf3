/*
 * Turns the program's arguments into a Cli value, or into an exit code once the help or error text
 * has been written. `Cli::parse` declares the commands on a CLI11 app whose options write straight
 * into local structs, runs the parser, checks the rules that span several command levels, and
 * moves the struct of the chosen command into the result. Validators run inside the parser, which
 * is why later steps dereference converted values without testing them. Help and version go to
 * `out` with code 0, usage errors to `err` with code 2.
 */
#include "qel-cli/app/cli.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "qel-cli/output/layout.h"

namespace qel_cli::app {

namespace {

using output::ColorChoice;
using output::LogFormat;
using output::Verbosity;

constexpr std::string_view kSelectHelp =
    "What to select: report names, `tag:<tag>`, folder names or dotted folder paths. Several "
    "match any of them: `-s a b`, `-s a,b`, `-s a -s b` (or `\"a;b\"`)";

// A CLI11 validator returns an empty string to accept the value; other text is the error message.
const CLI::Validator kUtf8(
    [](std::string& value) { return valid_utf8(value) ? std::string() : "invalid UTF-8"; }, "TEXT",
    "UTF-8");

const CLI::Validator kVar(
    [](std::string& value) {
      if (!valid_utf8(value)) return std::string("invalid UTF-8");
      // The parsed pair is thrown away here. with_vars parses the same text again after the parser
      // is done, and relies on this check having passed.
      const auto pair = parse_var(value);
      return pair ? std::string() : pair.error().message;
    },
    "NAME=VALUE", "NAME=VALUE");

/// An unsigned 64-bit decimal, "+" allowed in front.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One leading plus is dropped, so "+" alone becomes empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` can't wrap. At n = 1844674407370955161 a last digit 5 still
    // fits and gives the largest 64-bit value; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Zero is a valid row count; signs other than a leading plus, blanks and fractions are not.
const CLI::Validator kRows(
    [](std::string& value) {
      return parse_u64(value) ? std::string()
                              : fmt::format("invalid value '{}': expected a row count", value);
    },
    "ROWS", "ROWS");

/// The values of an option, in order, each with its help text (maybe empty).
template <class E>
struct Choices {
  struct Choice {
    std::string name;
    E value;
    std::string help;
  };
  // Must not be empty, since `find` falls back to the first entry.
  std::vector<Choice> choices;

  // Entries without help show only their name: the colours end in "[possible values: auto; always;
  // never]".
  std::string describe(std::string_view what) const {
    std::vector<std::string> parts;
    for (const auto& c : choices) {
      parts.push_back(c.help.empty() ? c.name : fmt::format("{}: {}", c.name, c.help));
    }
    return fmt::format("{} [possible values: {}]", what, fmt::join(parts, "; "));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : choices) out.push_back(c.name);
    return out;
  }
  /// Only for a name the parser accepted.
  E find(const std::string& name) const {
    // The defaults in Globals come through here without having met a validator, so "text" and
    // "auto" must stay names in their tables; an unknown name would silently give the first
    // choice.
    for (const auto& c : choices) {
      if (c.name == name) return c.value;
    }
    return choices.front().value;
  }
};

// One table feeds the help text, the accepted names and the conversion to the enum, so a new level
// needs only a new row here.
const Choices<Verbosity> kVerbosities{{
    {"quiet", Verbosity::Quiet, "Errors and the final summary only"},
    {"info", Verbosity::Info, "One line per Binding, plus warnings (the default)"},
    {"debug", Verbosity::Debug,
     "Every step: rendering, each statement, formatting, delivery, plugin logs"},
}};
const Choices<LogFormat> kFormats{{
    {"text", LogFormat::Text, ""},
    {"json", LogFormat::Json, "One JSON object per line, for CI and tooling"},
}};
const Choices<ColorChoice> kColors{{
    {"auto", ColorChoice::Auto, ""},
    {"always", ColorChoice::Always, ""},
    {"never", ColorChoice::Never, ""},
}};

/// Values of the global options; every command declares them, bound here.
struct Globals {
  bool verbose = false;
  bool quiet = false;
  // Has no default name: it is converted only when the option was given, so that Cli::verbosity
  // can tell.
  std::string log_level;
  std::string log_format = "text";
  std::string color = "auto";
  std::map<std::string, std::vector<CLI::Option*>> declared;  // per option, every declaration

  // Adds up the declarations on every level: `qel -q run -q` counts 1 on the root and 1 on `run`,
  // so 2. `at` throws for a name that add_globals didn't register.
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto* option : declared.at(name)) n += option->count();
    return n;
  }
};

// Runs once for the root and once for each command, with the same `g`, so `qel -v run` and `qel
// run -v` set the same variable. `g` must outlive the parsing, as CLI11 keeps references to its
// members.
void add_globals(CLI::App& app, Globals& g) {
  const auto keep = [&](const std::string& name, CLI::Option* option) {
    option->group("Global options");
    g.declared[name].push_back(option);
  };
  keep("--verbose",
       app.add_flag("-v,--verbose", g.verbose, "Show every step (same as `--log-level debug`)"));
  keep("--quiet", app.add_flag("-q,--quiet", g.quiet, "Only show errors and the final summary"));
  // IsMember compares exactly, so "Debug" is refused and `find` later gets only names from the
  // table.
  keep("--log-level",
       app.add_option("--log-level", g.log_level, kVerbosities.describe("How much to show"))
           ->option_text("<LOG_LEVEL>")
           ->check(CLI::IsMember(kVerbosities.names())));
  keep("--log-format",
       app.add_option("--log-format", g.log_format,
                      kFormats.describe(
                          "`text` for people, `json` (one object per line) for CI and tooling"))
           ->option_text("<LOG_FORMAT>")
           ->check(CLI::IsMember(kFormats.names())));
  keep("--color",
       app.add_option("--color", g.color,
                      kColors.describe("Colour output: auto (default; off when NO_COLOR is set or "
                                       "output isn't a terminal), always or never"))
           ->option_text("<COLOR>")
           ->check(CLI::IsMember(kColors.names())));
}

// `value` stays nullopt when the option isn't given, which lets later code tell an unset option
// from a set one.
CLI::Option* text_option(CLI::App& app, const std::string& name, std::optional<std::string>& value,
                         const std::string& help, const std::string& value_name) {
  return app.add_option(name, value, help)->option_text(value_name)->check(kUtf8);
}

// An empty path names no directory; taken as given it would quietly mean
// the current one, or none at all.
const CLI::Validator kNotEmpty(
    [](std::string& value) { return value.empty() ? std::string("an empty path names no directory") : std::string(); },
    "PATH", "not empty");

// default_str only stores a text about the default and assigns nothing; when the option is absent,
// `value` keeps what the caller's struct started with.
CLI::Option* path_option(CLI::App& app, const std::string& name, std::filesystem::path& value,
                         const std::string& help, const std::string& value_name) {
  return app.add_option(name, value, help)->option_text(value_name)->default_str(".")->check(kNotEmpty);
}

// Has no default text because nullopt is meaningful: whoever uses the value picks the fallback
// directory.
CLI::Option* optional_path(CLI::App& app, const std::string& name,
                           std::optional<std::filesystem::path>& value, const std::string& help,
                           const std::string& value_name) {
  return app.add_option(name, value, help)->option_text(value_name)->check(kNotEmpty);
}

/// Help whose descriptions wrap to the terminal's width, each continued
/// under its own column.
class WrappingFormatter final : public CLI::Formatter {
 public:
  explicit WrappingFormatter(std::size_t width) : width_(width) {
    // The column must be set first, because the next line reads it back. Width 80 gives column 30
    // and text 50; width 20 gives column 10 and text 16, the floor. The comparison keeps the
    // unsigned subtraction from wrapping.
    column_width(std::min<std::size_t>(30, width / 2));
    text_width_ = std::max<std::size_t>(width > get_column_width() ? width - get_column_width() : 0, 16);
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return output::wrap_text(option->get_description(), text_width_);
  }
  // An empty description is passed through as it is, so it adds no blank line.
  std::string make_description(const CLI::App* app) const override {
    const auto text = CLI::Formatter::make_description(app);
    return text.empty() ? text : output::wrap_text(text, width_) + "\n";
  }
  // Needed besides make_option_desc because CLI11 takes a subcommand's description straight from
  // the subcommand, so without this the command list would not wrap.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), output::wrap_text(sub->get_description(), text_width_),
                             get_column_width());
    return out.str();
  }

 private:
  std::size_t width_;
  // The constructor replaces this value, whatever the width.
  std::size_t text_width_ = 50;
};

// The app owns both options; the pointers are handed back so that a command can exclude them from
// further options.
struct Selectors {
  CLI::Option* positional;
  CLI::Option* select;
};

Selectors add_selectors(CLI::App& app, std::vector<std::string>& selector,
                        std::vector<std::string>& select, const std::string& positional_help) {
  auto* positional =
      app.add_option("SELECTOR", selector, positional_help)->check(kUtf8)->option_text("...");
  auto* option = app.add_option("-s,--select", select, std::string(kSelectHelp))
                     ->option_text("<SELECTOR>...")
                     ->check(kUtf8);
  // CLI11 records an exclusion on both sides, so giving words and `--select` together fails in
  // whichever order they come.
  positional->excludes(option);
  return {positional, option};
}

// `--var` values land in `raw_vars` as plain text; they reach `p.vars` only when with_vars runs
// after a successful parse.
void add_project_args(CLI::App& app, ProjectArgs& p, std::vector<std::string>& raw_vars) {
  path_option(app, "--project-dir", p.project_dir,
              "Project directory (default: the current directory)", "<PROJECT_DIR>");
  optional_path(app, "--profiles-dir", p.profiles_dir,
                "Directory holding profiles.yml (default: $QEL_PROFILES_DIR, then the project "
                "directory if it has a profiles.yml, then ~/.qel)",
                "<PROFILES_DIR>");
  app.add_flag("--no-auto-install", p.no_auto_install,
               "Fail instead of installing declared plugins that are missing");
  text_option(app, "--target", p.target,
              "Use this target (environment) of every profile instead of each profile's default "
              "`target`",
              "<TARGET>");
  // Each `--var` takes one value. Without allow_extra_args(false) the vector would also swallow
  // the words after it, and in `qel run --var a=1 sales` the report name would be read as a
  // variable.
  app.add_option("--var", raw_vars,
                 "Set a variable for `var()`, overriding every other level: `--var name=value`")
      ->option_text("<NAME=VALUE>")
      ->check(kVar)
      ->allow_extra_args(false);
  text_option(app, "--timezone", p.timezone,
              "The run's timezone (IANA name, e.g. Australia/Sydney), above every `timezone:` "
              "setting (default: $QEL_TIMEZONE)",
              "<TIMEZONE>");
}

/// A flag or one-value option may be given once; CLI11 lets repeats through.
void once_each(CLI::App& app) {
  // Sees only the options declared directly on `app` so far, so it must run after the declarations
  // and once per command.
  for (auto* option : app.get_options()) {
    // `--var` and `--select` fill vectors with a maximum above 1 and stay repeatable. `--preview`
    // fills a vector too, but its expected(0, 1) puts it under the limit.
    if (option->get_positional() || option->get_expected_max() > 1) continue;
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
}

// Walks up through the parents and puts each name in front, giving for example "qel plugin
// install".
std::string command_path(const CLI::App* app) {
  std::string path = app->get_name();
  for (auto* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

const CLI::App* deepest(const CLI::App& root) {
  // Without a filter get_subcommands lists only the commands found on the command line, so this
  // ends at the innermost one reached, or at the root when there was none.
  const CLI::App* app = &root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

// Shows the usage of the command that failed, not of the root, and returns the exit code so that
// callers can wrap it directly in tl::unexpected.
int usage_error(const CLI::App& failed, std::string_view message, std::ostream& err) {
  err << "error: " << message << "\n\n"
      << CLI::Formatter().make_usage(&failed, command_path(&failed)) << "\n"
      << "For more information, try '--help'.\n";
  return 2;
}

ProjectArgs with_vars(ProjectArgs project, const std::vector<std::string>& raw_vars) {
  // The dereference holds because kVar has accepted each text. Order and repeated names are kept.
  for (const auto& raw : raw_vars) project.vars.push_back(*parse_var(raw));
  return project;
}

}  // namespace

std::optional<std::string> selector_text(const std::vector<std::string>& select,
                                         const std::vector<std::string>& selector) {
  // After a parse at most one of the two lists has words, since the options exclude each other.
  // {"a", "b"} becomes "a b", and nullopt means that nothing was selected.
  const auto& words = select.empty() ? selector : select;
  if (words.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(words, " "));
}

Verbosity Cli::verbosity() const {
  // An explicit level beats both flags: `-q --log-level debug` gives Debug. Parsing refuses `-v`
  // together with `-q`, so their order here decides nothing for a parsed Cli.
  if (log_level) return *log_level;
  if (verbose) return Verbosity::Debug;
  if (quiet) return Verbosity::Quiet;
  return Verbosity::Info;
}

tl::expected<Cli, int> Cli::parse(const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err, std::size_t width) {
  // Only the file name is kept: "/usr/bin/qel" shows as "qel" in help and version.
  const auto program =
      args.empty() ? std::string("qel") : std::filesystem::path(args.front()).filename().string();
  CLI::App app("qel: turns SQL queries into report files and delivers them", program);
  // Must come before the commands are added, because a CLI11 subcommand copies its parent's
  // formatter when it is created.
  app.formatter(std::make_shared<WrappingFormatter>(width));
  app.set_version_flag("-V,--version", fmt::format("{} {}", program, kVersion));
  // Exactly one command, neither none nor two; the chain of parsed() tests at the end builds on
  // this.
  app.require_subcommand(1);
  Globals globals;
  add_globals(app, globals);

  // One struct per command, though only the chosen one is used. Options hold references to their
  // members, so these must stay in place until the parsing is over.
  ValidateArgs validate;
  RunArgs run;
  CompileArgs compile;
  CleanArgs clean;
  InitArgs init;
  NewArgs new_args;
  DepsArgs deps;
  PluginArgs install, update, remove;
  std::vector<std::string> validate_vars, run_vars, compile_vars, preview;
  std::vector<CLI::App*> commands;
  // Remembers each command, so the loops after the declarations can give it the global options and
  // the once-only rule. A command added without this helper gets neither.
  const auto command = [&](const std::string& name, const std::string& about) {
    auto* sub = app.add_subcommand(name, about);
    commands.push_back(sub);
    return sub;
  };

  auto* v =
      command("validate",
              "Check the project (config, references, templates, schedules) and compile its SQL");
  add_selectors(*v, validate.selector, validate.select,
                "Which reports to compile and check (same selectors as `qel run`; default: all). "
                "With a selector, validate also shows where each selected Binding's output would "
                "go. Reports whose templates query the database (`run_query()`, `columns()`) "
                "connect, and may sign in, to compile");
  add_project_args(*v, validate.project, validate_vars);
  v->add_flag("--json", validate.json, "Emit machine-readable JSON instead of text");
  v->add_flag("--live", validate.live,
              "After the offline checks, connect to each Binding's source and check every "
              "rendered statement without executing it (EXPLAIN or the dialect's equivalent)");
  text_option(*v, "--set", validate.set,
              "Compile (and with --live, check) one Set instead of every Set", "<SET>");

  auto* r = command("run", "Run reports: render, execute, format into target/, and deliver");
  // Kept, unlike in the other commands, because `--schedule` has to exclude both forms of
  // selection.
  const auto run_selectors = add_selectors(
      *r, run.selector, run.select,
      "What to run: report names, `tag:<tag>`, folder names or dotted folder paths (`qel run a "
      "b` runs both). Runs every report when omitted");
  add_project_args(*r, run.project, run_vars);
  auto* run_set =
      text_option(*r, "--set", run.set,
                  "Run one Set (declared or ad hoc), or `all` of a report's Sets", "<SET>");
  // A schedule entry names its own targets, so it can't be combined with selectors or `--set`. The
  // excluded options must already exist, which fixes the order of declaration.
  text_option(*r, "--schedule", run.schedule,
              "Run the Bindings a schedules.yml entry targets, with its vars. Pass the scheduled "
              "(logical) date through QEL_RUN_DATE so reruns render the same",
              "<NAME>")
      ->excludes(run_selectors.positional)
      ->excludes(run_selectors.select)
      ->excludes(run_set);
  text_option(*r, "--profile", run.profile,
              "Use this source profile instead of the resolved one (e.g. for an ad hoc Set)",
              "<PROFILE>");
  text_option(*r, "--output-name", run.output_name, "Override the output file name for this run",
              "<OUTPUT_NAME>");
  text_option(*r, "--output-path", run.output_path,
              "Override the full output (delivery) path for this run", "<OUTPUT_PATH>");
  r->add_flag("--dry-run", run.dry_run,
              "Render SQL into target/compiled/ and stop; no report query is executed");
  // A vector with zero or one value tells three cases apart: not given (count 0), given bare, and
  // given with a number. The default of 100 is filled in after parsing.
  auto* preview_option =
      r->add_option("--preview", preview,
                    "Execute with a row limit (default 100); output stays in target/ and is never "
                    "delivered")
          ->expected(0, 1)
          ->option_text("[<ROWS>]")
          ->check(kRows);
  r->add_flag("--accept-schema-change", run.accept_schema_change,
              "Deliver even if the output schema changed since the last successful run, and "
              "accept the new schema. Snapshots live in target/, so a fresh CI runner has no "
              "history");

  auto* c =
      command("compile",
              "Render reports' SQL into target/compiled/ without running it, and list the files");
  add_selectors(*c, compile.selector, compile.select,
                "What to compile: report names, `tag:<tag>`, folder names or dotted folder paths. "
                "Compiles every report when omitted");
  add_project_args(*c, compile.project, compile_vars);
  text_option(*c, "--set", compile.set,
              "Compile one Set (declared or ad hoc), or `all` of a report's Sets", "<SET>");

  // Takes only the project directory; targets, variables and the timezone play no part in removing
  // files.
  auto* cl = command("clean", "Remove target/ (compiled SQL, run outputs, schema snapshots)");
  path_option(*cl, "--project-dir", clean.project_dir,
              "Project directory (default: the current directory)", "<PROJECT_DIR>");

  auto* in = command("init",
                     "Set up a connection (installing its plugin) and optionally a starter "
                     "project, interactively");
  optional_path(*in, "--profiles-dir", init.profiles_dir,
                "Directory holding profiles.yml (default: $QEL_PROFILES_DIR, then ~/.qel)",
                "<PROFILES_DIR>");

  auto* nw = command("new", "Create a starter project in a new directory");
  nw->add_option("DIR", new_args.dir, "Directory to create (must be missing or empty)")->required()->check(kNotEmpty);
  // default_str assigns nothing, so "warehouse" here and "postgres" below have to agree with the
  // initial values in NewArgs.
  nw->add_option("--profile", new_args.profile, "The source profile the project uses by default")
      ->option_text("<PROFILE>")
      ->default_str("warehouse")
      ->check(kUtf8);
  nw->add_option("--source", new_args.source, "The source plugin the project declares")
      ->option_text("<SOURCE>")
      ->default_str("postgres")
      ->check(kUtf8);

  auto* dp = command("deps",
                     "Install the project's declared plugins and macro packages (pinned by qel.lock) "
                     "without running anything");
  path_option(*dp, "--project-dir", deps.project_dir, "Project directory (default: the current directory)",
              "<PROJECT_DIR>");
  optional_path(*dp, "--profiles-dir", deps.profiles_dir,
                "Directory holding profiles.yml (default: $QEL_PROFILES_DIR, then the project directory if it has "
                "a profiles.yml, then ~/.qel)",
                "<PROFILES_DIR>");

  auto* pl = command("plugin", "Manage plugins (sources, formats, destinations)");
  pl->require_subcommand(1);
  std::vector<CLI::App*> plugin_commands;
  // Does for the nested commands what `command` does for the top level. `args` is null for `list`,
  // which takes no plugin name and no project directory.
  const auto plugin_command = [&](const std::string& name, const std::string& about,
                                  PluginArgs* args) {
    auto* sub = pl->add_subcommand(name, about);
    plugin_commands.push_back(sub);
    if (args != nullptr) {
      sub->add_option("PLUGIN", args->plugin, "`duckdb`, `source/duckdb`, `xlsx@^1`, ...")
          ->required()
          ->check(kUtf8);
      path_option(*sub, "--project-dir", args->project_dir,
                  "Project whose qel.lock to update (default: the current directory, if it's a "
                  "project)",
                  "<PROJECT_DIR>");
    }
    return sub;
  };
  auto* pl_list = plugin_command(
      "list", "List installed plugins, with each one's version and protocol version", nullptr);
  auto* pl_install = plugin_command(
      "install",
      "Install a plugin from the registry: `name`, `kind/name`, optionally `@<version req>`",
      &install);
  auto* pl_update = plugin_command("update",
                                   "Install the newest version allowed by the constraint (ignoring "
                                   "qel.lock's pin) and re-pin it",
                                   &update);
  auto* pl_remove = plugin_command(
      "remove", "Remove installed versions of a plugin (`name@version` removes just one)", &remove);

  std::vector<std::string> help_words;
  // Added without the `command` helper, so it has no global options of its own. It collects
  // several words to reach nested commands, as in `qel help plugin install`.
  auto* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", help_words, "The subcommand whose help to print");

  // `plugin` is in the first list and its own subcommands in the second, so globals work on all
  // three levels. The once_each calls must follow, or they would miss these options.
  for (auto* sub : commands) add_globals(*sub, globals);
  for (auto* sub : plugin_commands) add_globals(*sub, globals);
  once_each(app);
  for (auto* sub : commands) once_each(*sub);
  for (auto* sub : plugin_commands) once_each(*sub);

  // A bare `qel` or `qel plugin` asks for the menu, not a usage error.
  if (args.size() <= 1) {
    err << app.help();
    return tl::unexpected(2);
  }
  // Only the exact two words match; `qel plugin` with further arguments goes through the parser.
  // Passing `program` makes the usage line start with "qel plugin".
  if (args.size() == 2 && args[1] == "plugin") {
    err << pl->help(program);
    return tl::unexpected(2);
  }

  // This overload of CLI11's parse takes the arguments last first and without the program name:
  // {"qel", "run", "a"} becomes {"a", "run"}. The early return above guarantees that there is a
  // first element to drop.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 hands the request down to the parsed subcommand, so `qel run --help` prints the help
    // of `run`. The help and version exceptions derive from ParseError and must be caught before
    // it.
    out << app.help();
    return tl::unexpected(0);
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return tl::unexpected(0);
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return tl::unexpected(0);
  } catch (const CLI::ParseError& e) {
    const CLI::App& failed = *deepest(app);
    // A word where a subcommand belongs is what the user got wrong, not
    // the subcommand they didn't give.
    if (failed.get_require_subcommand_min() > 0 && failed.get_subcommands().empty()) {
      // `qel rnu` leaves "rnu" among the remaining words and is reported by that word. Words
      // starting with a dash are passed over; if there are no others, CLI11's own message is used.
      for (const auto& word : failed.remaining()) {
        if (!word.starts_with('-'))
          return tl::unexpected(usage_error(failed, fmt::format("unrecognized subcommand '{}'", word), err));
      }
    }
    return tl::unexpected(usage_error(failed, e.what(), err));
  }

  if (help->parsed()) {
    const CLI::App* target = &app;
    std::string prefix = program;
    for (const auto& word : help_words) {
      const CLI::App* found = nullptr;
      // The empty filter lists every declared subcommand, not just the parsed ones, which here
      // would be `help` alone.
      for (const auto* sub : target->get_subcommands({})) {
        if (sub->get_name() == word) found = sub;
      }
      if (found == nullptr) {
        return tl::unexpected(
            usage_error(*help, fmt::format("unrecognized subcommand '{}'", word), err));
      }
      // The prefix holds the names above the target, since `help` adds the target's own. For `help
      // plugin install` it is "qel" after the first word and "qel plugin" after the second.
      prefix = target == &app ? prefix : prefix + " " + target->get_name();
      target = found;
    }
    // `help()` of the root would describe the subcommand parsed, `help` itself.
    out << (target == &app ? app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                           : target->help(prefix));
    return tl::unexpected(0);
  }

  // once_each catches a repeat within one command only. `qel --color never run --color auto` gives
  // each level one value, and just the sum over the declarations shows the repeat.
  for (const char* name : {"--verbose", "--quiet", "--log-level", "--log-format", "--color"}) {
    if (globals.count(name) > 1) {
      return tl::unexpected(
          usage_error(*deepest(app), fmt::format("{}: option given more than once", name), err));
    }
  }
  // Tested on the counts for the same reason: the two flags may sit on different levels, as in
  // `qel -v run -q`.
  if (globals.count("--verbose") > 0 && globals.count("--quiet") > 0) {
    return tl::unexpected(usage_error(*deepest(app), "--quiet excludes --verbose", err));
  }

  Cli cli;
  cli.verbose = globals.verbose;
  cli.quiet = globals.quiet;
  // Set only when given, so that an absent level leaves the choice to `verbose` and `quiet`.
  if (globals.count("--log-level") > 0) cli.log_level = kVerbosities.find(globals.log_level);
  cli.log_format = kFormats.find(globals.log_format);
  cli.color = kColors.find(globals.color);

  // At most one branch applies. `plugin` itself has none, because one of its own subcommands must
  // have been parsed with it.
  if (v->parsed()) {
    // The variables join the project only here, after kVar has checked them; `validate` is moved
    // from and not used again.
    validate.project = with_vars(std::move(validate.project), validate_vars);
    cli.command = std::move(validate);
  } else if (r->parsed()) {
    run.project = with_vars(std::move(run.project), run_vars);
    if (preview_option->count() > 0) {
      // A bare --preview reaches here as one empty word.
      const bool bare = preview.empty() || preview.front().empty();
      // The dereference relies on kRows having accepted the word. `--preview 0` gives a limit of
      // 0, not the default.
      run.preview = bare ? 100 : *parse_u64(preview.front());
    }
    cli.command = std::move(run);
  } else if (c->parsed()) {
    compile.project = with_vars(std::move(compile.project), compile_vars);
    cli.command = std::move(compile);
  } else if (cl->parsed()) {
    cli.command = clean;
  } else if (in->parsed()) {
    cli.command = init;
  } else if (nw->parsed()) {
    cli.command = new_args;
  } else if (dp->parsed()) {
    cli.command = deps;
  } else if (pl_list->parsed()) {
    // Plugin commands are wrapped twice, first in their own type and then in PluginCommand, so
    // code handling `cli.command` meets a single type for the whole group.
    cli.command = PluginCommand(PluginList{});
  } else if (pl_install->parsed()) {
    cli.command = PluginCommand(PluginInstall{install});
  } else if (pl_update->parsed()) {
    cli.command = PluginCommand(PluginUpdate{update});
  } else if (pl_remove->parsed()) {
    cli.command = PluginCommand(PluginRemove{remove});
  }
  return cli;
}

}  // namespace qel_cli::app
