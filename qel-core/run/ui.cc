/*
 * Gives the optional `Ui` calls bodies that do nothing, so an implementation can leave them out.
 */
#include "qel-core/run/ui.h"

namespace qel_core::run {

void Ui::plan(std::size_t) {}

void Ui::binding_start(std::string_view, const std::optional<std::string>&) {}

void Ui::binding_vars(const std::optional<std::string>&, const std::optional<Json>&,
                      const Json&) {}

void Ui::binding_end(const BindingOutcome&) {}

LogSink Ui::sql_log() {
  // A callable sink is needed here, since calling an empty `std::function` throws.
  return [](std::string_view, std::string_view) {};
}

}  // namespace qel_core::run
