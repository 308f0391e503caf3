#pragma once
// Loading a project directory into one checked `Project`. Every problem is a
// diagnostic and loading goes on; only a broken project file leaves no
// project at all.
//
//   auto [project, diags] = project::load(root, options);
//   if (!project || diags.has_errors()) print_and_stop(diags);
//
// `Loader` is the state of one load; its phases run in a fixed order and
// each reads what the earlier ones left in it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qel-core/diag.h"
#include "qel-core/profiles.h"
#include "qel-core/project/model.h"
#include "qel-core/project/usage.h"
#include "qel-core/yaml.h"

namespace qel_core::project {

using FilePtr = std::shared_ptr<const yaml::YamlFile>;

struct Loaded {
  std::optional<Project> project;
  diag::Diagnostics diagnostics;
};

/// Loads the project at `root`. Never fails: problems are in `diagnostics`;
/// `project` is absent only when the project file is missing, unreadable,
/// not a map or without a valid `name`. Single-threaded.
Loaded load(const std::filesystem::path& root, const LoadOptions& options);

/// The files and report folders of a project, each list in walk order.
struct Discovered {
  std::vector<std::filesystem::path> yaml;    // root-joined paths of YAML candidates
  std::vector<std::filesystem::path> sql;     // relative, under reports/
  std::vector<std::filesystem::path> macros;  // relative, under macros/
  std::vector<std::filesystem::path> lookups; // relative, every non-directory under lookups/
  std::vector<std::vector<std::string>> folders;  // report folders below reports/
};

/// The `+` settings of one folder of the `reports:` tree.
struct FolderCfg {
  std::vector<std::string> tags;
  std::optional<yaml::Mapping> output;
  std::optional<std::pair<std::string, std::optional<std::uint64_t>>> profile;  // name, key line
  std::optional<yaml::Mapping> vars;
  std::optional<std::string> timezone;
};

/// One report configuration file before merging.
struct Fragment {
  std::string name;
  std::vector<std::string> folder;
  yaml::Mapping map;  // without sources, destinations, formats, packages
  FilePtr file;
  bool named = false;
};

struct PluginDeclaration {
  FilePtr file;
  yaml::Mapping entries;  // its sources, destinations and formats entries
};

class Loader {
 public:
  Loader(std::filesystem::path root, LoadOptions options);

  /// Runs every phase once, in order; consumes the loader.
  Loaded run() &&;

  /// The name-ordered walk of phase 2; never fails, unreadable entries are
  /// skipped.
  static Discovered discover(const std::filesystem::path& root);

  // Checks shared by several phases.
  std::optional<std::string> timezone_value(const yaml::Value& value,
                                            const std::filesystem::path& file,
                                            std::optional<std::uint64_t> line,
                                            std::string_view label);
  std::optional<std::string> opt_string(const yaml::YamlFile& file, const yaml::Value& mapping,
                                        std::string_view key);

 private:
  // The phases, in the order `run` calls them.
  bool read_project_file();
  void discover_files();
  void resolve_packages();
  void load_profiles();
  void read_folder_settings();
  void record_profile_usages();
  void classify();
  void read_sets();
  void index_sql();
  void discover_lookups();  // within index_sql, after the SQL index
  void merge_reports();
  void resolve_managed_reports();
  void add_unmanaged_reports();
  void check_profiles();
  void check_plugins();
  void check_schedules();
  void preflight();
  Project assemble() &&;

  void check_macro_namespaces();
  void parse_dispatch(const yaml::Value& value);
  void read_folder(std::vector<std::string> path, const yaml::Value& value,
                   std::optional<std::uint64_t> line,
                   std::vector<std::tuple<std::vector<std::string>, const yaml::Value*,
                                          std::optional<std::uint64_t>>>& stack);
  void invalid(std::optional<std::uint64_t> line, std::string message);  // in qel_project.yml

  std::filesystem::path root_;
  LoadOptions options_;
  diag::Diagnostics diags_;

  // Products of the phases.
  Project project_;       // filled field by field
  bool named_ = false;    // the project file had a valid `name`
  FilePtr project_file_;
  yaml::Mapping format_options_;
  Discovered discovered_;
  std::map<std::vector<std::string>, FolderCfg> folders_;
  Usage usage_;
  std::vector<PluginDeclaration> plugin_declarations_;
  std::vector<FilePtr> schedule_files_;
  std::vector<Fragment> fragments_;
  std::vector<FilePtr> set_files_;
};

}  // namespace qel_core::project
