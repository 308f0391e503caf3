// Phase 13: the profiles the project names, checked against profiles.yml
// and the --target of the load.
#include <fmt/format.h>

#include "qel-core/project/loader.h"

namespace qel_core::project {

// Checks the profile names collected in usage_ against the loaded profiles, then checks the target
// chosen for the load, if there is one. Nothing is returned: findings go to diags_. A missing
// profiles file ends the work after one error, since the later steps look inside it. The name
// check reads the raw YAML, while the target check reads the parsed source profiles.
void Loader::check_profiles() {
  if (usage_.sources.empty() && usage_.destinations.empty()) return;
  const profiles::Profiles& profiles = project_.profiles;
  if (!profiles.file) {
    diags_.error("profiles-missing", std::nullopt, std::nullopt,
                 profiles.origin == "~/.qel"
                     ? fmt::format("the project references profiles, but no profiles.yml was "
                                   "found in the project directory or at {}",
                                   profiles.path)
                     : fmt::format("the project references profiles, but no profiles.yml was "
                                   "found at {} (from {})",
                                   profiles.path, profiles.origin));
    return;
  }
  // A profile rejected for its content still counts as defined here.
  auto defined = [&](std::string_view section, const std::string& name) {
    const yaml::Value* s = profiles.file->value.untag().get(section);
    return s && s->untag().get(name);
  };
  auto check = [&](const std::map<std::string, Usage::Place>& used, std::string_view role,
                   std::string_view section) {
    for (const auto& [name, place] : used) {
      // `local` is accepted as a destination with no entry in the file; a source called `local`
      // still needs one.
      if (defined(section, name) || (role == "destination" && name == "local")) continue;
      diags_.error("unknown-profile", place.file, place.line,
                   fmt::format("{} profile `{}` isn't defined under `{}:` in {}", role, name,
                               section, profiles.path));
    }
  };
  check(usage_.sources, "source", "sources");
  check(usage_.destinations, "destination", "destinations");

  if (!options_.target) return;
  const std::string& target = *options_.target;
  std::vector<std::string> referenced;
  // Only parsed profiles are kept, so the `.at(name)` in has_target can't throw. A name that is
  // undefined or was rejected has no targets to compare.
  for (const auto& [name, place] : usage_.sources)
    if (profiles.sources.count(name)) referenced.push_back(name);
  if (referenced.empty()) return;
  auto has_target = [&](const std::string& name) {
    return profiles.sources.at(name).targets.count(target) > 0;
  };
  // One profile with the target is enough to make the others a warning. With `a` and `b`
  // referenced and target `prod`, `prod` in `a` alone warns about `b`; in neither, the load gets a
  // single error naming both.
  if (std::any_of(referenced.begin(), referenced.end(), has_target)) {
    for (const auto& name : referenced)
      if (!has_target(name))
        diags_.warning("missing-target", std::nullopt, std::nullopt,
                       fmt::format("source profile `{0}` has no `{1}` target; its reports can't "
                                   "run with --target {1}",
                                   name, target));
    return;
  }
  std::vector<std::string> quoted;
  for (const auto& name : referenced) quoted.push_back(fmt::format("`{}`", name));
  diags_.error("unknown-target", std::nullopt, std::nullopt,
               fmt::format("target `{}` isn't defined by any referenced source profile ({})",
                           target, fmt::join(quoted, ", ")));
}

}  // namespace qel_core::project
