#pragma once
// The template environment a real binding renders with: the project's
// renderer, told the binding's run facts and variables, with the binding's
// source session (for `run_query()`, `columns()` and lookup loading) and its
// profiles (for `target` and `profile()`) as call-backs.
//
//   RunSummary summary = run::run(project, options, ui, run::make_renderer);
//
// Single-threaded, as the binding run that uses it.

#include <memory>

#include "qel-core/run/binding_run.h"

namespace qel_core::run {

/// The renderer of one binding, or its set-up failure as
/// "{path}:{line}: {message}".
[[nodiscard]] result::Result<std::unique_ptr<Templates>> make_renderer(const TemplateSetup& setup);

}  // namespace qel_core::run
