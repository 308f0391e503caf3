/*
 * Turns the facts of one binding into a template renderer behind the `Templates` interface.
 * `make_with` fills a render set-up from the project, the run and the session, then creates the
 * renderer from it. `make_renderer` calls it with nothing shared, while the factory passes a
 * `Shared` record that keeps macros and SQL map between calls. `render_json` walks a JSON value
 * and sends its strings through `render_value`, which moves an error line from the text to the
 * file around it.
 */
#include "qel-core/run/templates.h"

#include <fstream>
#include <sstream>

#include "qel-core/project/outputs.h"
#include "qel-core/render/renderer.h"
#include "qel-core/run/session_runner.h"

namespace qel_core::run {

namespace {

class RendererTemplates : public Templates {
 public:
  RendererTemplates(render::Renderer renderer, std::filesystem::path root)
      : renderer_(std::move(renderer)), root_(std::move(root)) {}
  result::Result<std::string> render(const std::string& name, const std::string& text) override {
    auto rendered = renderer_.render(name, text);
    if (!rendered) return result::fail(rendered.error().to_string());
    return std::move(*rendered);
  }
  result::Result<std::string> render_value(const std::string& name, const std::string& text) override {
    auto rendered = renderer_.render(name, text);
    if (rendered) return std::move(*rendered);
    render::RenderError error = std::move(rendered.error());
    // The text was rendered as a template of its own, so its lines count
    // from 1; the file is only read when that needs correcting.
    if (error.line && error.path == std::filesystem::path(name)) {
      // Reached when the error lies in the text itself; an error under another path keeps the line
      // it came with.
      std::ifstream in(root_ / name, std::ios::binary);
      std::stringstream file;
      // An empty file sets the fail bit of `file`, not of `in`, so only read errors of the input
      // count. If the read fails or the text isn't found, the line stays relative to the text.
      if (in && (file << in.rdbuf(), !in.bad()))
        if (auto first = project::line_holding(file.str(), text))
          error.line = static_cast<std::uint32_t>(*first + *error.line - 1);
    }
    return result::fail(error.to_string());
  }
  std::vector<std::string> take_warnings() override { return renderer_.take_warnings(); }

 private:
  render::Renderer renderer_;
  std::filesystem::path root_;
};

}  // namespace

namespace {

// What the bindings of one run share: the macro templates, read and parsed
// at the first binding (its outcome, a failure included, holds for every
// binding), and the project's SQL map.
struct Shared {
  // Unset until the first load, then either the macro set or the error of that load.
  std::optional<tl::expected<std::shared_ptr<const render::MacroSet>, render::RenderError>> macros;
  std::shared_ptr<const render::SqlFiles> sql;
};

result::Result<std::unique_ptr<Templates>> make_with(const TemplateSetup& setup, Shared* shared) {
  const BindingRun& run = setup.run;
  const project::Project& project = run.project;
  render::RenderSetup rs;
  rs.context.report = run.report.name;
  rs.context.set = run.binding.set;
  rs.context.target = run.target;
  rs.context.profile = run.binding.profile.value_or("");
  rs.context.source_type = run.source_type;
  rs.context.schedule = run.options.schedule;
  rs.context.date = date::sys_days(run.run_date);
  // Rounding down keeps the nanosecond part between 0 and 999,999,999 even before the epoch: -0.5
  // s becomes -1 s and 500,000,000 ns, where a cast would leave a negative remainder.
  const auto seconds = date::floor<std::chrono::seconds>(run.started_at);
  rs.context.now = {seconds, static_cast<std::int32_t>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(run.started_at - seconds).count())};
  rs.context.calendar = {run.timezone, run.week_start, run.week_numbering};
  rs.vars = run.vars;
  rs.overrides = run.options.vars;
  rs.connections = setup.connections;
  if (setup.session) rs.runner = std::make_shared<SessionRunner>(setup.session, setup.sql_log);
  rs.run_query_max_rows = project.run_query_max_rows;
  rs.lookup_inline_max_rows = project.lookup_inline_max_rows;
  rs.root = project.root;
  rs.macros = project.macros;
  for (const auto& package : project.packages) rs.packages.push_back({package.name, package.macros});
  if (shared) {
    // Later calls reuse this result without looking at their own root, macros or packages, so one
    // `Shared` must serve a single project.
    if (!shared->macros) shared->macros = render::load_macros(rs.root, rs.macros, rs.packages);
    if (!*shared->macros) return result::fail(shared->macros->error().to_string());
    rs.macro_set = **shared->macros;
    if (!shared->sql) shared->sql = std::make_shared<const render::SqlFiles>(project.sql);
    rs.sql = shared->sql;
  } else {
    rs.sql = std::make_shared<const render::SqlFiles>(project.sql);
  }
  rs.project_name = project.name;
  rs.dispatch = project.dispatch;
  rs.lookups = project.lookups;
  auto renderer = render::Renderer::create(std::move(rs));
  if (!renderer) return result::fail(renderer.error().to_string());
  // `rs` has been moved from by now, so the root is taken from the project.
  return std::make_unique<RendererTemplates>(std::move(*renderer), project.root);
}

}  // namespace

result::Result<std::unique_ptr<Templates>> make_renderer(const TemplateSetup& setup) { return make_with(setup, nullptr); }

MakeTemplates renderer_factory() {
  auto shared = std::make_shared<Shared>();
  // The captured pointer keeps the shared record alive as long as the factory or a copy of it
  // exists.
  return [shared](const TemplateSetup& setup) { return make_with(setup, shared.get()); };
}

result::Result<Json> render_json(Templates& templates, const std::string& name, const Json& value) {
  if (value.is_string()) {
    auto rendered = templates.render_value(name, value.get_ref<const std::string&>());
    if (!rendered) return tl::unexpected(rendered.error());
    // The result stays a JSON string even when it reads like a number: a text rendered to 42
    // becomes "42".
    return Json(std::move(*rendered));
  }
  if (!value.is_structured()) return value;
  Json out = value.is_array() ? Json::array() : Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto walked = render_json(templates, name, *it);
    // The first failure passes up through the recursion unchanged, and the partly built copy is
    // dropped.
    if (!walked) return walked;
    if (value.is_array()) {
      out.push_back(std::move(*walked));
    } else {
      out[it.key()] = std::move(*walked);
    }
  }
  return out;
}

}  // namespace qel_core::run
