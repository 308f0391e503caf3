/*
 * Gathers the option sets a project gives its format and destination plugins, has each plugin
 * judge them, and pushes the problems as diagnostics. `check` first lets `gather` group the uses
 * by plugin and by JSON text, then `check_plugin` finds, starts, queries and closes one plugin at
 * a time. A second pass, `check_sources`, asks source plugins only for their declared fields and
 * compares the profile keys here. The groups live in ordered maps, so diagnostics follow plugin
 * and option text rather than report order.
 */
#include "qel-core/options.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel-core/project/outputs.h"
#include "qel-core/run/plugin_lookup.h"
#include "qel-protocol/host/process.h"

namespace qel_core::options {

namespace {

using Json = nlohmann::ordered_json;
using qel_protocol::Kind;

/// One place where an option set is used.
struct Use {
  // Opens the message, for example "report `b`, Set `eu`".
  std::string label;
  std::filesystem::path file;
  std::optional<std::string> profile;  // set for a destination's options
};

// `add` fills both members together, so a stored set has at least one use; `check_plugin` relies
// on that when it takes the front one.
struct OptionSet {
  Json options;
  std::vector<Use> uses;
};

/// Plugins by (kind, name); their option sets by compact JSON text.
using WorkList = std::map<std::pair<Kind::Value, std::string>, std::map<std::string, OptionSet>>;

// The key is the serialized text, and ordered_json keeps insertion order: `{"a":1,"b":2}` and
// `{"b":2,"a":1}` become two sets.
void add(WorkList& work, Kind kind, const std::string& name, const Json& options, Use use) {
  auto& set = work[{kind, name}][options.dump()];
  // No uses yet means `operator[]` has just created the entry; later uses share the stored
  // options.
  if (set.uses.empty()) set.options = options;
  set.uses.push_back(std::move(use));
}

// Empty option sets are gathered too, so a plugin used without options is still looked up and
// started.
WorkList gather(const project::Project& project, const std::optional<std::string>& target) {
  WorkList work;
  for (const auto& [format, options] : project.format_options)
    add(work, Kind::Format, format, options, {fmt::format("`format_options.{}`", format), "qel_project.yml", {}});
  for (const auto& report : project.reports) {
    for (const auto& binding : report.bindings) {
      const std::string label = binding.set ? fmt::format("report `{}`, Set `{}`", report.name, *binding.set)
                                            : fmt::format("report `{}`", report.name);
      const auto& output = binding.output;
      add(work, Kind::Format, output.format, output.options, {label, report.file, {}});
      for (const auto& destination : output.destinations) {
        std::string plugin;
        // `local` works without being configured, but a destination profile of that name takes
        // precedence and is resolved like the others.
        if (destination.profile == "local" && !project.profiles.destinations.contains("local")) {
          plugin = "local";
        } else {
          auto resolved = project.profiles.target(profiles::Role::Destination, destination.profile,
                                                  target ? std::optional<std::string_view>(*target) : std::nullopt);
          if (!resolved) continue;  // an unknown profile or target is reported elsewhere
          plugin = resolved->second->type;
        }
        // Grouped by plugin type, while the use keeps the profile name, which is what the message
        // quotes. Two profiles of one type thus share a plugin process.
        add(work, Kind::Destination, plugin, destination.options, {label, report.file, destination.profile});
      }
    }
  }
  return work;
}

// A set `profile` marks a destination's options; without one, the problem belongs to an output or
// to `format_options`.
void report(diag::Diagnostics& diags, const Use& use, const std::string& text) {
  if (use.profile) {
    diags.error("invalid-destination-option", use.file, std::nullopt,
                fmt::format("{}: destination `{}`: {}", use.label, *use.profile, text));
    return;
  }
  // Every key of an output that isn't the output's own reaches its format,
  // so a misspelt `destination` comes back as an unknown format option.
  const bool unknown_key = text.starts_with("unknown option `") || text.find(" takes no options, but got `") !=
                                                                        std::string::npos;
  // The output's own keys are listed only for unknown keys. A complaint such as "bad width" is
  // about a value, so the list would mislead there.
  diags.error("invalid-output-option", use.file, std::nullopt,
              unknown_key ? fmt::format("{}: {}; the output itself takes {}", use.label, text,
                                        fmt::join(project::kOutputKeys, ", "))
                          : fmt::format("{}: {}", use.label, text));
}

bool declared(const project::Project& project, Kind kind, const std::string& name) {
  return std::any_of(project.plugins.begin(), project.plugins.end(),
                     [&](const auto& p) { return p.kind == kind && p.name == name; });
}

// Each early return comes before a process exists. Once the plugin has started, control must reach
// the `close` at the end.
void check_plugin(const project::Project& project, Kind kind, const std::string& name,
                  const std::map<std::string, OptionSet>& sets, bool lenient, diag::Diagnostics& diags) {
  // The built-in destination has no process to ask, so its one rule, no options, is applied here.
  // This comes before the `declared` test because nobody has to declare it.
  if (kind == Kind::Destination && name == "local") {
    for (const auto& [text, set] : sets) {
      if (set.options.empty()) continue;
      const std::string message = fmt::format(
          "the local destination takes no options, but got `{}`; check the key's spelling", set.options.begin().key());
      for (const auto& use : set.uses) report(diags, use, message);
    }
    return;
  }
  if (!declared(project, kind, name)) return;  // undeclared plugins have their own diagnostic

  auto path = run::find_plugin_in(project.root, project.plugins, kind, name);
  if (!path) {
    // One diagnostic stands for the whole plugin, however many places use it. It names the first
    // use of the set whose text sorts first, which needn't be the first report.
    const Use& first = sets.begin()->second.uses.front();
    const std::string prefix = fmt::format("{}: ", first.label);
    if (lenient) {
      diags.warning("options-unchecked", first.file, std::nullopt,
                    fmt::format("{}{} `{}`'s options weren't checked: {}", prefix, kind.word(), name,
                                path.error().message));
    } else {
      diags.error("plugin-not-found", first.file, std::nullopt,
                  fmt::format("{}{} `{}` has no plugin to check it against: {}", prefix, kind.word(), name,
                              path.error().message));
    }
    return;
  }

  auto plugin = qel_protocol::host::PluginProcess::start_in(
      *path, [](std::string_view, std::string_view) {}, project.root);
  if (!plugin) {
    // No file is given, since the failure concerns the plugin and not one particular use.
    diags.warning("options-unchecked", std::nullopt, std::nullopt,
                  fmt::format("can't check the options of {} `{}`: {}", kind.word(), name, plugin.error().to_string()));
    return;
  }
  if (plugin->has("validate")) {
    for (const auto& [text, set] : sets) {
      auto answer = plugin->validate(set.options);
      if (!answer) {
        diags.warning("options-unchecked", std::nullopt, std::nullopt,
                      fmt::format("{} `{}` failed to check its options: {}", kind.word(), name,
                                  answer.error().to_string()));
        // After a failed request the remaining sets aren't sent, but diagnostics from earlier sets
        // stay and the plugin is still closed.
        break;
      }
      // Uses times problems: a set used in two reports with three problems gives six errors, and
      // an empty answer gives none.
      for (const auto& use : set.uses)
        for (const auto& problem : *answer) report(diags, use, problem);
    }
  } else if (std::any_of(sets.begin(), sets.end(), [](const auto& s) { return !s.second.options.empty(); })) {
    // Silent when all sets are empty, because then nothing went unchecked.
    diags.warning("options-unchecked", std::nullopt, std::nullopt,
                  fmt::format("{0} `{1}` {2} predates option checks, so its options weren't checked; run `qel "
                              "plugin update {0}/{1}`",
                              kind.word(), name, plugin->info().version));
  }
  plugin->close();
}

/// The source profiles the project's bindings use, by plugin type: each
/// type's profile names.
std::map<std::string, std::set<std::string>> used_sources(const project::Project& project) {
  std::map<std::string, std::set<std::string>> used;
  for (const auto& report : project.reports)
    for (const auto& binding : report.bindings) {
      if (!binding.profile) continue;
      const auto found = project.profiles.sources.find(*binding.profile);
      if (found == project.profiles.sources.end()) continue;  // reported by the loader
      // Every target counts, not just the selected one. A profile whose `dev` and `prod` have
      // different types is listed under both types.
      for (const auto& [name, target] : found->second.targets) used[target.type].insert(*binding.profile);
    }
  return used;
}

/// Every key of every target of `profiles` (served by `type`) that `fields`
/// doesn't declare; the plugin would ignore it and use its default.
void check_connection_keys(const project::Project& project, const std::string& type,
                           const std::set<std::string>& profiles,
                           const std::vector<qel_protocol::msg::ConnectionField>& fields, diag::Diagnostics& diags) {
  // Being a set, it also puts the known settings in alphabetical order for the message.
  std::set<std::string> known;
  for (const auto& f : fields) known.insert(f.name);
  const auto& file = project.profiles.file;
  // Each lookup starts from its parent's line: section, profile, target, key. That way a key found
  // in several targets gets the line of the right one.
  const auto sources_line = file ? file->line_of("sources") : std::nullopt;
  for (const auto& name : profiles) {
    const auto profile_line = file ? file->line_of(name, sources_line) : std::nullopt;
    // `at` can't throw here, as `used_sources` took the names from this same map.
    for (const auto& [target_name, target] : project.profiles.sources.at(name).targets) {
      // A profile may mix types; its other targets are compared when their own type's turn comes.
      if (target.type != type) continue;
      const auto target_line = file ? file->line_of(target_name, profile_line) : std::nullopt;
      for (const auto& [key, value] : target.options.items()) {
        if (known.contains(key)) continue;
        diags.warning("unknown-connection-setting", project.profiles.path,
                      file ? file->line_of(key, target_line) : std::nullopt,
                      fmt::format("source profile `{}`, target `{}`: `{}` isn't a connection setting of the `{}` "
                                  "source, which ignores it; known settings: {}",
                                  name, target_name, key, type, fmt::join(known, ", ")));
      }
    }
  }
}

void check_sources(const project::Project& project, diag::Diagnostics& diags) {
  for (const auto& [type, profiles] : used_sources(project)) {
    if (!declared(project, Kind::Source, type)) continue;  // undeclared plugins have their own diagnostic
    auto path = run::find_plugin_in(project.root, project.plugins, Kind::Source, type);
    if (!path) continue;  // the run reports a missing source when it needs it
    auto plugin = qel_protocol::host::PluginProcess::start_in(
        *path, [](std::string_view, std::string_view) {}, project.root);
    // Carries a start failure over into `fields`, so one branch below reports both that and a
    // failed `describe`.
    auto fields = plugin ? plugin->describe() : tl::unexpected(plugin.error());
    if (!fields) {
      diags.warning("options-unchecked", std::nullopt, std::nullopt,
                    fmt::format("can't check the connection settings of source `{}`: {}", type,
                                fields.error().to_string()));
    } else {
      check_connection_keys(project, type, profiles, *fields, diags);
    }
    // Also closes a plugin that started but failed to describe itself.
    if (plugin) plugin->close();
  }
}

}  // namespace

void check(const project::Project& project, const std::optional<std::string>& target, bool lenient,
           diag::Diagnostics& diags) {
  for (const auto& [plugin, sets] : gather(project, target))
    check_plugin(project, Kind(plugin.first), plugin.second, sets, lenient, diags);
  // Takes neither `target` nor `lenient`: all targets of a used profile are compared, and this
  // pass pushes only warnings.
  check_sources(project, diags);
}

}  // namespace qel_core::options
