#pragma once
// Connection profiles from `profiles.yml`, which lives outside the project
// (or beside it): source profiles name how to reach a database, destination
// profiles a delivery target; each has named targets and a default one.
//
//   auto where = profiles::locate(options.profiles_dir, root);
//   auto profiles = profiles::Profiles::load(where.dir, where.origin, diags);
//   if (auto t = profiles.target(Role::Source, "warehouse", std::nullopt))
//     start_plugin(t->second->type, t->second->options);

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qel-core/diag.h"
#include "qel-core/yaml.h"

namespace qel_core::profiles {

enum class Role { Source, Destination };
std::string_view word(Role role);

struct ProfileTarget {
  std::string type;  // the plugin serving this target
  nlohmann::ordered_json options = nlohmann::ordered_json::object();
};

struct Profile {
  std::string target;                            // the default target
  std::map<std::string, ProfileTarget> targets;  // always holds `target`
};

/// The built-in local destination, used where a destination names "local"
/// and `profiles.yml` defines no such destination profile.
inline const ProfileTarget BUILTIN_LOCAL{"local", nlohmann::ordered_json::object()};

/// Read-only once loaded.
struct Profiles {
  std::string path;                    // display path of <dir>/profiles.yml
  std::optional<yaml::YamlFile> file;  // present when the file exists, even if broken
  std::string origin;                  // where the directory came from
  std::map<std::string, Profile> sources;
  std::map<std::string, Profile> destinations;

  /// Never fails; every problem is a diagnostic and a bad profile is left out.
  static Profiles load(const std::filesystem::path& dir, std::string origin,
                       diag::Diagnostics& diags);

  /// The target of a profile (the default one when `target` is none), with
  /// its stored name; none for an unknown profile or target. The pointer
  /// lives as long as this `Profiles`.
  std::optional<std::pair<std::string_view, const ProfileTarget*>> target(
      Role role, std::string_view profile, std::optional<std::string_view> target) const;
};

struct Location {
  std::filesystem::path dir;
  std::string origin;  // "--profiles-dir", "QEL_PROFILES_DIR", "the project directory", "~/.qel"
};

/// The directory holding `profiles.yml`: `profiles_dir`, else a non-empty
/// QEL_PROFILES_DIR, else the project directory when it holds a regular
/// `profiles.yml`, else ~/.qel. Only the third step looks at the disk.
Location locate(const std::optional<std::filesystem::path>& profiles_dir,
                const std::optional<std::filesystem::path>& project_dir);

/// `locate` without a project directory.
std::filesystem::path profiles_dir(const std::optional<std::filesystem::path>& profiles_dir);

}  // namespace qel_core::profiles
