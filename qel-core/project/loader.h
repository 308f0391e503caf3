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
#include <set>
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

/// A report key's value with the file that declared it.
struct Located {
  yaml::Value value;
  FilePtr file;
};

/// One report after its fragments are merged.
struct RawReport {
  std::string name;
  std::vector<std::string> folder;  // of the fragment that declares `queries`
  FilePtr file;                     // that fragment's file
  std::map<std::string, Located> keys;
};

/// The settings one Binding is made from, before they are typed.
struct BindingBase {
  Json vars = Json::object();
  yaml::Mapping output;
  std::optional<std::string> profile;
};

/// The SQL name of a .sql file: its file name without the last extension.
std::string sql_name(const std::filesystem::path& rel);

/// The components of a project-relative path after the first: the folder of
/// a file under reports/ is that of its parent directory.
std::vector<std::string> folder_segments(const std::filesystem::path& path);

/// The settings recorded for each leading part of `folder`, from reports/
/// itself down to the folder; folders without settings give nothing.
std::vector<const FolderCfg*> folder_layers(
    const std::vector<std::string>& folder,
    const std::map<std::vector<std::string>, FolderCfg>& settings);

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

  /// Types a Binding's settings into its `Output`, applies a Set's
  /// `tab_names` and records the profiles and format it uses. Diagnostics go
  /// to `diags`, with `file` and no line.
  Binding finish_binding(const std::string& report, const std::optional<std::string>& set,
                         const BindingBase& base, const yaml::Value* tab_names,
                         std::vector<QueryEntry> queries, const std::filesystem::path& file,
                         Usage& usage, diag::Diagnostics& diags) const;

  /// Reports each `var()` call without a default whose name is neither one
  /// of the Binding's vars nor given with --var; lines are `line_offset` plus
  /// the call's line in `text`.
  static void check_vars(const std::filesystem::path& file, std::string_view text,
                         std::uint64_t line_offset, const Binding& binding,
                         const std::map<std::string, std::string>& cli_vars,
                         std::string_view label, diag::Diagnostics& diags);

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
  std::vector<QueryEntry> report_queries(const RawReport& raw);
  Report resolve_managed(const RawReport& raw, std::vector<QueryEntry> queries);
  void resolve_sets(const RawReport& raw, const std::vector<QueryEntry>& queries,
                    const BindingBase& base, Report& report);
  BindingBase folder_base(const std::vector<const FolderCfg*>& layers,
                          std::vector<std::string>& merge_errors) const;
  void check_statements(const std::string& name, const std::filesystem::path& rel);
  std::optional<Destination> typed_destination(const yaml::Value& mapping,
                                               const std::string& label,
                                               const std::filesystem::path& file, Usage& usage,
                                               diag::Diagnostics& diags) const;
  std::optional<Template> typed_template(const yaml::Value& value, const Output& output,
                                         const std::vector<QueryEntry>& queries,
                                         const std::string& label,
                                         const std::filesystem::path& file,
                                         diag::Diagnostics& diags) const;
  void read_schedule(const yaml::Value& entry, const yaml::YamlFile& file,
                     std::optional<std::uint64_t> line, std::map<std::string, std::string>& seen);
  void apply_schedules();
  void check_schedule_paths();
  struct TemplateChecks;
  void check_template_text(const std::filesystem::path& path, std::string_view text,
                           std::uint64_t line_offset, std::optional<std::uint64_t> fixed_line);
  void check_binding_templates(TemplateChecks& state, const Report& report, const Binding& binding);
  void check_workbook_templates();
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
  std::map<std::string, std::vector<std::filesystem::path>> sql_groups_;  // name -> paths
  std::set<std::string> used_sql_;  // named by a `queries:` list or reached by ref()
  std::set<std::string> missed_queries_;  // reports whose `queries:` name a missing .sql file
  std::vector<std::pair<RawReport, std::vector<QueryEntry>>> raw_reports_;
};

}  // namespace qel_core::project
