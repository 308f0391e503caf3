#include "qel-core/run/templates.h"

#include "qel-core/render/renderer.h"
#include "qel-core/run/session_runner.h"

namespace qel_core::run {

namespace {

class RendererTemplates : public Templates {
 public:
  explicit RendererTemplates(render::Renderer renderer) : renderer_(std::move(renderer)) {}
  result::Result<std::string> render(const std::string& name, const std::string& text) override {
    auto rendered = renderer_.render(name, text);
    if (!rendered) return result::fail(rendered.error().to_string());
    return std::move(*rendered);
  }
  std::vector<std::string> take_warnings() override { return renderer_.take_warnings(); }

 private:
  render::Renderer renderer_;
};

}  // namespace

result::Result<std::unique_ptr<Templates>> make_renderer(const TemplateSetup& setup) {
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
  rs.project_name = project.name;
  rs.dispatch = project.dispatch;
  rs.sql = project.sql;
  rs.lookups = project.lookups;
  auto renderer = render::Renderer::create(std::move(rs));
  if (!renderer) return result::fail(renderer.error().to_string());
  return std::make_unique<RendererTemplates>(std::move(*renderer));
}

result::Result<Json> render_json(Templates& templates, const std::string& name, const Json& value) {
  if (value.is_string()) {
    auto rendered = templates.render(name, value.get_ref<const std::string&>());
    if (!rendered) return tl::unexpected(rendered.error());
    return Json(std::move(*rendered));
  }
  if (!value.is_structured()) return value;
  Json out = value.is_array() ? Json::array() : Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto walked = render_json(templates, name, *it);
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
