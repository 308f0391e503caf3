/*
 * Runs the question-and-answer setup: `init` builds the prompter and turns the outcome into an
 * exit status, while `init_inner` walks through the source, the destinations and the starter
 * project in that order. For each chosen plugin it installs the release, asks the running plugin
 * for its fields, puts those to the user and saves the profile before going on. The source's
 * answers are kept to the end of the function, because destination questions take defaults from
 * them. The first error returned ends the sequence, and nothing already installed or saved is
 * undone.
 */
#include "qel-cli/init/wizard.h"

#include <unistd.h>


#include <fmt/format.h>

#include "qel-cli/init/fields.h"
#include "qel-cli/init/profile_entry.h"
#include "qel-cli/init/scaffold.h"
#include "qel-cli/output/prompt_input.h"
#include "qel-core/manager/install.h"
#include "qel-core/plugins/installed.h"
#include "qel-core/profiles.h"
#include "qel-protocol/host/process.h"

namespace qel_cli::init {
namespace {

namespace fs = std::filesystem;
using output::Tone;
using qel_core::manager::Index;
using qel_core::manager::IndexVersion;
using qel_protocol::Kind;

// The pointers lead into `index.plugins`, so the index must outlive the result and stay unchanged.
// Registry order is kept, and an empty result means that nothing of this kind is listed.
std::vector<const IndexPlugin*> of_kind(const Index& index, Kind kind) {
  std::vector<const IndexPlugin*> plugins;
  for (const auto& plugin : index.plugins) {
    if (plugin.kind == kind) plugins.push_back(&plugin);
  }
  return plugins;
}

// Only ASCII letters are folded, whatever the locale: "Y" and "YES" count as yes, while "yep" and
// an empty text count as no.
bool means_yes(std::string_view answer) {
  std::string lower;
  for (const char c : answer) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "y" || lower == "yes";
}

}  // namespace

result::Result<std::vector<qel_protocol::msg::ConnectionField>> install_and_describe(
    const IndexPlugin& plugin, output::Printer& printer) {
  // An empty requirement sets no version of its own. Null means that the plugin is listed but has
  // no release usable here, which is reported before anything is downloaded.
  const IndexVersion* version = plugin.best(semver::Requirement{});
  if (version == nullptr) {
    return result::fail("no release of `{}` for {}", plugin.name, qel_core::manager::platform());
  }
  const auto dir = qel_core::plugins::plugins_dir(std::nullopt);
  if (!dir) return tl::unexpected(dir.error());
  if (auto installed = qel_core::manager::install(*dir, plugin, *version, std::nullopt); !installed) {
    return tl::unexpected(installed.error());
  }
  printer.line(Tone::Green, "Installed",
               fmt::format("{} plugin `{}` {}", plugin.kind.word(), plugin.name,
                           version->version.to_string()));

  // Must be given the same folder, kind, name and version as the install above, or it would name a
  // different program.
  const auto path = qel_core::manager::install_path(*dir, plugin.kind, plugin.name, version->version);
  if (!path) return tl::unexpected(path.error());
  // The fields come from the plugin itself, so it has to be started once just to be asked.
  // Whatever it passes to the callback is dropped.
  auto process = qel_protocol::host::PluginProcess::start(*path, [](std::string_view, std::string_view) {});
  if (!process) return result::fail(process.error().to_string());
  auto fields = process->describe();
  if (!fields) return result::fail(fields.error().to_string());
  process->close();
  return std::move(*fields);
}

result::Result<void> init_inner(Prompter& prompter, const std::optional<fs::path>& profiles_dir,
                                output::Printer& printer) {
  // Loaded before the first question, so an unreachable registry ends the command before the user
  // has typed anything. The plugin pointers used below lead into this object.
  const auto index = Index::load();
  if (!index) return tl::unexpected(index.error());
  const fs::path profiles = qel_core::profiles::profiles_dir(profiles_dir) / "profiles.yml";
  const auto saved = [&](std::string_view name) {
    printer.line(Tone::Green, "Saved", fmt::format("profile `{}` to {}", name, profiles.string()));
  };

  prompter.say("Welcome to QEL. This sets up a connection, installs its plugin and can start a project.\n\n");
  const auto sources = of_kind(*index, Kind::Source);
  if (sources.empty()) return result::fail("the plugin registry lists no sources");
  prompter.say("Which database do you want to report from?\n");
  // With `false` exactly one plugin is wanted, and front() below relies on a successful pick not
  // being empty.
  const auto source = prompter.pick("Source (number or name)", sources, false);
  if (!source) return tl::unexpected(source.error());
  const IndexPlugin& source_plugin = *source->front();
  const auto source_fields = install_and_describe(source_plugin, printer);
  if (!source_fields) return tl::unexpected(source_fields.error());

  const auto profile = prompter.ask("Name for this connection profile", "warehouse");
  if (!profile) return tl::unexpected(profile.error());
  const auto target = prompter.ask("Target (environment) name", "dev");
  if (!target) return tl::unexpected(target.error());
  prompter.say(fmt::format("\nConnection details for `{}`.\n", source_plugin.name));
  prompter.say("Secrets default to an env_var() reference; type a value to store it instead.\n\n");
  // No source profile exists yet to borrow defaults from, hence the nullopt; destinations get a
  // `SourceContext` here.
  const auto answers = connection(prompter, *profile, *source_fields, std::nullopt);
  if (!answers) return tl::unexpected(answers.error());
  // Saved before any destination is asked about, so this profile remains even if a later step
  // fails.
  if (auto added = add_profile(profiles, Role::Source, *profile, *target, source_plugin.name, *answers);
      !added) {
    return added;
  }
  saved(*profile);

  std::vector<std::pair<std::string, std::string>> destinations;
  // A registry without destinations skips the whole question and leaves `destinations` empty for
  // the scaffold.
  if (const auto listed = of_kind(*index, Kind::Destination); !listed.empty()) {
    prompter.say(
        "\nWhere should reports be delivered? A copy always stays in target/.\n"
        "Pick any number (e.g. 1,3), or press Enter for none.\n");
    const auto picked = prompter.pick("Destinations", listed, true);
    if (!picked) return tl::unexpected(picked.error());
    // Holds a pointer to the source's answers, so `answers` must live until the loop is done.
    const SourceContext context{source_plugin.name, *profile, &*answers};
    // One full round of install, questions and save per pick. Picking "1,1" runs it twice for the
    // same plugin, and keeping the default name both times makes the second add_profile fail.
    for (const IndexPlugin* plugin : *picked) {
      const auto fields = install_and_describe(*plugin, printer);
      if (!fields) return tl::unexpected(fields.error());
      const auto name = prompter.ask(fmt::format("Profile name for `{}`", plugin->name),
                                     fmt::format("{}_out", plugin->name));
      if (!name) return tl::unexpected(name.error());
      prompter.say(fmt::format("\nConnection details for `{}`.\n\n", plugin->name));
      const auto values = connection(prompter, *name, *fields, context);
      if (!values) return tl::unexpected(values.error());
      // Destinations are stored under the same target name as the source, so one environment name
      // covers both.
      if (auto added = add_profile(profiles, Role::Destination, *name, *target, plugin->name, *values);
          !added) {
        return added;
      }
      saved(*name);
      // Recorded only once the profile is saved, so the project refers only to profiles that
      // exist.
      destinations.emplace_back(plugin->name, *name);
    }
  }

  const auto wanted = prompter.ask("\nCreate a starter project now? (y/n)", "y");
  if (!wanted) return tl::unexpected(wanted.error());
  // Declining is a success: the profiles are already saved, and the command ends with status 0.
  if (!means_yes(*wanted)) {
    printer.line(Tone::Blue, "Next", "run `qel new <dir>` when you want a project");
    return {};
  }
  const auto dir = prompter.ask("Project directory", "my_reports");
  if (!dir) return tl::unexpected(dir.error());
  // `destinations` is moved away here and must not be used afterwards.
  const auto written =
      scaffold(*dir, {project_name(*dir), *profile, source_plugin.name, std::move(destinations)});
  if (!written) return tl::unexpected(written.error());
  printer.line(Tone::Green, "Created", fmt::format("{} ({} files)", *dir, written->size()));
  printer.line(Tone::Blue, "Next", fmt::format("cd {} && qel run", *dir));
  return {};
}

int init(const std::optional<fs::path>& profiles_dir, output::Printer& printer) {
  // Questions go to standard error, which leaves standard output to the result lines. The last
  // argument is the terminal's descriptor, or -1 when input comes from a file or pipe.
  Prompter prompter(output::prompt_input(), STDERR_FILENO, ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
  if (auto done = init_inner(prompter, profiles_dir, printer); !done) {
    printer.error(done.error().message);
    return 1;
  }
  return 0;
}

}  // namespace qel_cli::init
