#pragma once
// The template environment a real binding renders with: the project's
// renderer, told the binding's run facts and variables, with the binding's
// source session (for `run_query()`, `columns()` and lookup loading) and its
// profiles (for `target` and `profile()`) as call-backs.
//
//   RunSummary summary = run::run(project, options, ui, run::make_renderer);
//   auto options = run::render_json(templates, "reports/sales.yml", destination.options);
//
// Single-threaded, as the binding run that uses it.

#include <memory>

#include "qel-core/run/binding_run.h"

namespace qel_core::run {

/// The renderer of one binding, or its set-up failure as
/// "{path}:{line}: {message}".
[[nodiscard]] result::Result<std::unique_ptr<Templates>> make_renderer(const TemplateSetup& setup);

/// `make_renderer` for the bindings of one run of one project: the macro
/// files are read and parsed once, at the first binding, and the SQL map is
/// shared, so each binding's renderer costs little beyond its own setting.
/// The factory and its copies are single-threaded, as the run.
[[nodiscard]] MakeTemplates renderer_factory();

/// `value` with every string rendered as a template named `name` (keys and
/// order kept, other values copied), or the first string's failure.
[[nodiscard]] result::Result<Json> render_json(Templates& templates, const std::string& name, const Json& value);

}  // namespace qel_core::run
