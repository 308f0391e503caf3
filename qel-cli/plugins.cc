/*
 * Installs, removes and checks plugins, with or without a project around them. Install and remove
 * split their argument the same way, change the plugin directory first and then bring qel.lock in
 * line, and return 0 or 1 as their status. `ensure` and `check_for_validate` hand the work to the
 * manager's `sync` and differ in where its errors go: to the printer or into the diagnostics.
 */
#include "qel-cli/plugins.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qel-core/constraints.h"
#include "qel-core/lock.h"
#include "qel-core/manager/index.h"
#include "qel-core/manager/install.h"
#include "qel-core/manager/sync.h"
#include "qel-core/plugins/installed.h"
#include "qel-core/project/loader.h"

namespace qel_cli::plugins {

namespace fs = std::filesystem;
using output::Tone;
using qel_core::project::PluginRequirement;
using qel_protocol::Kind;

namespace {

constexpr std::string_view kUnknownKind = "unknown plugin kind `{}` (source, format, destination)";

/// `[kind/]name[@version]`, split at the first "@" and then the first "/".
struct Argument {
  std::string name_part;  // all before "@"
  std::optional<std::string> kind_word;
  std::string name;  // after the kind word, or the whole name part
  std::optional<std::string> version;
};

Argument split(std::string_view text) {
  Argument a;
  const auto at = text.find('@');
  a.name_part = std::string(text.substr(0, at));
  if (at != std::string_view::npos) a.version = std::string(text.substr(at + 1));
  const auto slash = a.name_part.find('/');
  if (slash == std::string::npos) {
    a.name = a.name_part;
  } else {
    a.kind_word = a.name_part.substr(0, slash);
    a.name = a.name_part.substr(slash + 1);
  }
  return a;
}

bool has_project_file(const fs::path& directory) {
  std::error_code ec;
  return fs::is_regular_file(directory / "qel_project.yml", ec);
}

int failed(output::Printer& printer, std::string_view message) {
  printer.error(message);
  return 1;
}

}  // namespace

std::optional<qel_core::project::Project> project_at(const fs::path& directory) {
  if (!has_project_file(directory)) return std::nullopt;
  return qel_core::project::load(directory, {}).project;
}

// Resolves the plugin in steps that build on each other: the index follows the project's
// requirement when exactly one matches, the kind comes from the index when the argument has none,
// and the version comes from the constraints or the pin. Without a project there is no declared
// constraint and no pin.
int install(std::string_view plugin, const fs::path& project_dir, bool update, output::Printer& printer) {
  namespace manager = qel_core::manager;
  const Argument arg = split(plugin);
  const auto project = project_at(project_dir);

  // These point into `project->plugins`, so `project` has to outlive them. The bare name `csv` can
  // match a source and a format at once.
  std::vector<const PluginRequirement*> matches;
  if (project)
    for (const auto& r : project->plugins)
      if (r.name == arg.name_part || fmt::format("{}/{}", r.kind.word(), r.name) == arg.name_part)
        matches.push_back(&r);
  std::optional<std::string> source_key;
  // Also sets `source_key`, which stays empty when the general index is loaded. It must run before
  // the pin is looked up and before the new lock entry gets its `from`.
  auto index = [&]() -> result::Result<manager::Index> {
    if (matches.size() != 1) return manager::Index::load();
    const auto& r = *matches.front();
    source_key = r.source.lock_key();
    return manager::Index::for_source(r.source, r.kind, r.name);
  };
  // Checked before an index is loaded, so a plugin used from a local path needs no registry.
  if (matches.size() == 1)
    if (const auto* local = std::get_if<qel_core::project::PluginSource::Local>(&matches.front()->source.where)) {
      printer.line(Tone::Blue, "Local",
                   fmt::format("{} plugin `{}` is used from {}; there's nothing to install",
                               matches.front()->kind.word(), matches.front()->name, local->path));
      return 0;
    }
  const auto loaded = index();
  if (!loaded) return failed(printer, loaded.error().message);

  std::optional<semver::Requirement> given;
  if (arg.version) {
    auto parsed = semver::Requirement::parse(*arg.version);
    if (!parsed)
      return failed(printer, fmt::format("invalid version `{}`: {}", *arg.version, parsed.error().message));
    given = *parsed;
  }

  Kind kind;
  std::string name;
  if (arg.kind_word) {
    const auto parsed = Kind::parse(*arg.kind_word);
    if (!parsed) return failed(printer, fmt::format(fmt::runtime(kUnknownKind), *arg.kind_word));
    kind = *parsed;
    name = arg.name;
  } else {
    const auto found = loaded->by_name(arg.name_part);
    if (found.empty()) return failed(printer, fmt::format("the registry has no plugin called `{}`", arg.name_part));
    if (found.size() > 1) {
      std::string choices;
      for (const auto* p : found)
        choices += fmt::format("{}{}/{}", choices.empty() ? "" : ", ", p->kind.word(), p->name);
      return failed(printer, fmt::format("`{}` is ambiguous; use one of: {}", arg.name_part, choices));
    }
    kind = found.front()->kind;
    name = arg.name_part;
  }

  // Searched again by exact kind and name, since the kind is known only now and a bare name may
  // have had several matches above.
  const PluginRequirement* declared = nullptr;
  if (project)
    for (const auto& r : project->plugins)
      if (r.kind == kind && r.name == name) {
        declared = &r;
        break;
      }

  // A lock that can't be read does not stop the install; its message is kept for the pinning step
  // at the end.
  std::optional<qel_core::lock::Lock> lock;
  std::string lock_error;
  if (project) {
    auto read = qel_core::lock::Lock::load(project->root);
    if (read) lock = std::move(*read);
    else lock_error = read.error().message;
  }

  semver::Requirement requirement;
  // Both constraints have to hold, the project's and the one typed after "@". The conflict test
  // comes first, so `combine` gets only constraints that agree. With neither, `requirement` keeps
  // its default value.
  if (declared && given) {
    const semver::Requirement declared_req = declared->req();
    const semver::Requirement* both[] = {&declared_req, &*given};
    if (!qel_core::constraints::compatible(both))
      return failed(printer, fmt::format("`{}` contradicts the project's declared constraint `{}` for `{}`",
                                         *arg.version, declared->version, name));
    requirement = qel_core::constraints::combine(both);
  } else if (declared) {
    requirement = declared->req();
  } else if (given) {
    requirement = *given;
  }

  const manager::IndexPlugin* entry = loaded->plugin(kind, name);
  if (!entry) return failed(printer, fmt::format("the registry has no {} plugin `{}`", kind.word(), name));
  // A pin counts only when its recorded source equals the one used now; after a change of source
  // the version is chosen afresh.
  const qel_core::lock::Locked* pin = nullptr;
  if (lock)
    if (const auto* e = lock->get(kind, name); e && e->from == source_key) pin = e;
  // Without `update` and without a typed version, the pinned version is taken exactly, so a
  // repeated install does not move to a newer one. Otherwise the index picks the best match for
  // the constraint.
  const manager::IndexVersion* version =
      (update || arg.version || !pin) ? entry->best(requirement) : entry->exact(pin->version);
  if (!version)
    return failed(printer, fmt::format("no version of {} `{}` matches `{}` for {}", kind.word(), name,
                                       requirement.to_string(), manager::platform()));

  const auto dir = qel_core::plugins::plugins_dir(project ? std::optional(project->root) : std::nullopt);
  if (!dir) return failed(printer, dir.error().message);
  // Reinstalling the pinned version checks the download against the pin too.
  std::optional<qel_core::lock::Checksums> pinned;
  if (pin && pin->version == version->version) pinned = pin->sha256;
  auto locked = manager::install_linked(*dir, *entry, *version, pinned);
  if (!locked) return failed(printer, locked.error().message);
  locked->from = source_key;
  const std::string version_text = version->version.to_string();
  printer.line(Tone::Green, "Installed", fmt::format("{} plugin `{}` {}", kind.word(), name, version_text));

  if (project && declared) {
    // An unreadable qel.lock is not replaced by one holding only this pin.
    if (!lock)
      return failed(printer, fmt::format("{}; the plugin is installed but not pinned", lock_error));
    lock->section(kind)[name] = *locked;
    if (auto saved = lock->save(project->root); !saved) return failed(printer, saved.error().message);
    printer.line(Tone::Blue, "Locked", fmt::format("qel.lock pins `{}` to {}", name, version_text));
  }
  return 0;
}

int remove(std::string_view plugin, const fs::path& project_dir, output::Printer& printer) {
  const Argument arg = split(plugin);
  std::optional<semver::Version> version;
  if (arg.version) {
    auto parsed = semver::Version::parse(*arg.version);
    if (!parsed)
      return failed(printer, fmt::format("`{}` isn't an exact version: {}", *arg.version, parsed.error().message));
    version = *parsed;
  }
  // Only the presence of the project file is tested here; the project itself is loaded after the
  // deletion, when the pins are due.
  const auto dir = qel_core::plugins::plugins_dir(has_project_file(project_dir) ? std::optional(project_dir)
                                                                                : std::nullopt);
  if (!dir) return failed(printer, dir.error().message);

  // A word that is no kind is a mistake, not a licence to delete every kind.
  std::optional<Kind> kind;
  std::string name = arg.name_part;
  if (arg.kind_word) {
    kind = Kind::parse(*arg.kind_word);
    if (!kind) return failed(printer, fmt::format(fmt::runtime(kUnknownKind), *arg.kind_word));
    name = arg.name;
  }

  std::vector<qel_core::plugins::InstalledPlugin> matches;
  // An unversioned plugin has nothing to compare, so it does not match when a version was asked
  // for.
  for (auto& p : qel_core::plugins::discover(*dir))
    if (p.name == name && (!kind || p.kind == *kind) && (!version || p.version == version))
      matches.push_back(std::move(p));
  if (matches.empty()) return failed(printer, fmt::format("no installed plugin matches `{}`", plugin));

  // Points into `matches`, which must not grow from here on.
  std::vector<const qel_core::plugins::InstalledPlugin*> removed;
  for (const auto& p : matches) {
    std::error_code ec;
    // A versioned plugin takes its parent directory with it; for an unversioned one only its own
    // path goes.
    if (p.version) fs::remove_all(p.path.parent_path(), ec);
    else fs::remove(p.path, ec);
    if (ec) return failed(printer, fmt::format("can't remove {}: {}", p.path.string(), ec.message()));
    removed.push_back(&p);
    printer.line(Tone::Green, "Removed",
                 fmt::format("{} plugin `{}` {}", p.kind.word(), p.name,
                             p.version ? p.version->to_string() : "(unversioned)"));
  }

  const auto project = project_at(project_dir);
  if (!project) return 0;
  auto lock = qel_core::lock::Lock::load(project->root);
  // The files are gone by now, so a lock that can't be loaded still ends the command with success
  // and is left as it is.
  if (!lock) return 0;
  bool dropped = false;
  for (const auto* p : removed) {
    auto& section = lock->section(p->kind);
    // With 1.2.0 pinned, removing 1.0.0 keeps the pin. Removing an unversioned plugin drops the
    // pin whatever version it names.
    if (auto it = section.find(p->name); it != section.end() && (!p->version || *p->version == it->second.version)) {
      section.erase(it);
      dropped = true;
    }
  }
  if (!dropped) return 0;
  if (auto saved = lock->save(project->root); !saved) return failed(printer, saved.error().message);
  printer.line(Tone::Blue, "Unlocked", "removed the pin from qel.lock");
  return 0;
}

namespace {

tl::expected<std::vector<qel_core::manager::Synced>, std::vector<std::string>> sync(
    const qel_core::project::Project& project, bool auto_install, bool refresh, output::Printer& printer) {
  constexpr std::string_view kPrefix = "installed ";
  // The text "installed csv" becomes "csv", because the label already says Installed; text without
  // that prefix is printed whole.
  return qel_core::manager::sync(project, auto_install, refresh, [&](const std::string& text) {
    printer.line(Tone::Blue, "Installed", std::string_view(text).substr(text.starts_with(kPrefix) ? kPrefix.size() : 0));
  });
}

}  // namespace

bool ensure(const qel_core::project::Project& project, bool auto_install, bool refresh, output::Printer& printer) {
  const auto synced = sync(project, auto_install, refresh, printer);
  if (synced) return true;
  for (const auto& e : synced.error()) printer.error(e);
  return false;
}

void check_for_validate(const qel_core::project::Project& project, bool auto_install,
                        qel_core::diag::Diagnostics& diagnostics, output::Printer& printer) {
  // A project that already has errors is not synced.
  if (diagnostics.has_errors()) return;
  const auto synced = sync(project, auto_install, false, printer);
  if (synced) return;
  for (const auto& e : synced.error()) {
    // With `auto_install` a failed sync makes the validation fail; without it, a plugin that isn't
    // there is only a warning.
    if (auto_install) diagnostics.error("plugin-install-failed", std::nullopt, std::nullopt, e);
    else diagnostics.warning("plugin-not-installed", std::nullopt, std::nullopt, e);
  }
}

}  // namespace qel_cli::plugins
