#pragma once
// The template environment of one binding. `Renderer::create` registers the
// system's functions, globals and objects, and joins the project's macro
// files (and each package's) into macro templates that every query imports
// through a one-line header, so query lines keep their numbers. `render`
// turns one query's SQL file into the SQL to run; every failure comes back
// as a `RenderError` naming the file and line it lies in, also inside macro
// files and files brought in by `ref()`.
//
//   auto renderer = Renderer::create(std::move(setup));
//   if (!renderer) return fail(renderer.error().to_string());
//   auto sql = renderer->render("reports/sales.sql", text);   // "reports/sales.sql:3: ..."
//   for (auto& w : renderer->take_warnings()) ...

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "jinja/jinja.h"
#include "qel-core/lookups/lookup.h"
#include "qel-core/render/context.h"
#include "qel-core/render/functions.h"

namespace qel_core::render {

/// A resolved macro package as the renderer reads it.
struct Package {
  std::string name;  // the namespace its macros are imported under
  std::vector<std::filesystem::path> macros;
};

/// File stem -> project-relative path of every .sql file of a project.
using SqlFiles = std::map<std::string, std::filesystem::path>;
struct MacroSet;

struct RenderSetup {
  RunContext context;
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  std::map<std::string, std::string> overrides;  // --var values; win over `vars`
  std::shared_ptr<Connections> connections;      // null: no `target`, no `profile()`
  std::shared_ptr<QueryRunner> runner;           // null: no queries, lookups never loaded
  std::uint64_t run_query_max_rows = 10000;
  std::uint64_t lookup_inline_max_rows = 200;
  std::filesystem::path root;
  std::vector<std::filesystem::path> macros;  // relative to `root`
  std::vector<Package> packages;
  // The macros and packages above, read and parsed already: when set, used
  // instead of reading them again (a run shares one set among its bindings).
  std::shared_ptr<const MacroSet> macro_set;
  std::string project_name;
  std::map<std::string, std::vector<std::string>> dispatch;
  std::shared_ptr<const SqlFiles> sql = std::make_shared<const SqlFiles>();
  std::map<std::string, lookups::Lookup> lookups;
};

struct RenderError {
  std::filesystem::path path;
  std::optional<std::uint32_t> line;
  std::string message;
  /// "path:line: message", or "path: message" without a line.
  std::string to_string() const;
  friend bool operator==(const RenderError&, const RenderError&) = default;
};

/// Where one file's text sits in a macro template.
struct FileSpan {
  std::uint32_t first_line;
  std::filesystem::path shown;
  std::uint32_t line_count;
};

struct Combined {
  std::string text;
  std::vector<std::string> names;  // macro names in the order found
  std::vector<FileSpan> spans;
};

/// Joins macro files, each (read path, shown path), each starting on a line
/// of its own.
tl::expected<Combined, RenderError> combine(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& files);

/// Whether a package name can stand in the import header as the name the
/// package's macros are bound to.
bool usable_package_name(std::string_view name);

/// The macro templates of a project and of its packages, read, combined
/// and parsed. Immutable: the renderers of a run's bindings share one.
struct MacroSet {
  struct Template {
    std::string name;              // "__qel_macros__", "__qel_package_{}__"
    std::vector<FileSpan> spans;
    std::optional<jinja::ParsedTemplate> parsed;  // none: not registered (no project macros)
  };
  std::string header;  // the macro import header
  bool project_macros = false;
  std::map<std::string, std::string> package_templates;  // package name -> its macro template
  std::vector<Template> templates;
};

/// Reads the macro files (`macros` relative to `root`, then each package's)
/// and parses the macro templates; the first failure, with the file and
/// line it lies in.
tl::expected<std::shared_ptr<const MacroSet>, RenderError> load_macros(const std::filesystem::path& root,
                                                                       const std::vector<std::filesystem::path>& macros,
                                                                       const std::vector<Package>& packages);

/// The failure of the template `name` (a query, a referenced file, a macro
/// template whose file spans `macro_lines` holds) as the file and line it
/// lies in; see `Renderer::error`.
RenderError locate_error(const std::map<std::string, std::vector<FileSpan>>& macro_lines,
                         const std::filesystem::path& path, const jinja::Error& failure);

class Renderer {
 public:
  static tl::expected<Renderer, RenderError> create(RenderSetup setup);

  /// Renders `text`, the content of the query file `path`.
  tl::expected<std::string, RenderError> render(const std::filesystem::path& path, std::string_view text);
  /// The warnings added since the last call, in order.
  std::vector<std::string> take_warnings() { return warnings_->take(); }
  /// The failure met while compiling or rendering the template named by `path`.
  RenderError error(const std::filesystem::path& path, const jinja::Error& failure) const;

  const std::string& header() const { return header_; }

 private:
  Renderer() = default;
  std::string header_;
  std::unique_ptr<jinja::Environment> env_;
  std::shared_ptr<ColumnCache> columns_;
  std::shared_ptr<Warnings> warnings_;
  std::map<std::string, std::vector<FileSpan>> macro_lines_;
};

}  // namespace qel_core::render
