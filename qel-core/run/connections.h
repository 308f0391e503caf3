#pragma once
// A binding's connection settings in the forms it needs them: rendered for
// the source and destination plugins (`render_connection`), and readable by
// templates without their secrets (`ProfileConnections`). Which fields are
// secret comes from the plugin's own `describe`, asked once per process for
// each plugin type and role (`DESCRIBED`).
//
//   auto connection = run::render_connection(*target);          // env_var() only
//   ProfileConnections connections(project, "warehouse", options.target, log);
//   auto view = connections.source();                           // fields + withheld names
//
// `render_connection` is thread-safe; `ProfileConnections` is immutable once
// built and runs plugins only on the caller's thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-core/profiles.h"
#include "qel-core/project/model.h"
#include "qel-core/render/context.h"
#include "qel-core/run/ui.h"
#include "result/result.h"

namespace qel_core::run {

/// A profile target's options with every string that holds template syntax
/// rendered in an environment that knows only `env_var()`. Errors read
/// "profiles.yml: {}".
[[nodiscard]] result::Result<Json> render_connection(const profiles::ProfileTarget& target);

/// The secret connection field names a plugin type declared, by (project
/// directory, role, type); none when the plugin could not be described.
/// Only grows, for the life of the process.
struct DescribedCache {
  std::mutex mutex;
  std::map<std::tuple<std::filesystem::path, profiles::Role, std::string>, std::optional<std::vector<std::string>>>
      entries;
};
DescribedCache& DESCRIBED();

/// The binding's profiles as its templates read them (`target`, `profile()`).
class ProfileConnections : public render::Connections {
 public:
  ProfileConnections(const project::Project& project, std::optional<std::string> source,
                     std::optional<std::string> target, LogSink log);

  /// The binding's source profile.
  [[nodiscard]] result::Result<render::Connection> source() override;
  /// A named profile; `role` "source" picks the source side, any other word
  /// the destination side; none decides by where the name is declared.
  [[nodiscard]] result::Result<render::Connection> profile(const std::string& name,
                                                           const std::optional<std::string>& role) override;
  /// Every rendered field, with the names of those templates may not read.
  [[nodiscard]] result::Result<render::Connection> view(profiles::Role role, const std::string& name) const;

 private:
  std::optional<std::vector<std::string>> described(profiles::Role role, const std::string& type) const;

  profiles::Profiles profiles_;
  std::optional<std::string> source_;
  std::optional<std::string> target_;
  std::filesystem::path dir_;
  std::vector<project::PluginRequirement> plugins_;
  LogSink log_;
};

}  // namespace qel_core::run
