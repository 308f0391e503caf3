/*
 * Calls the optional `Ui` operations through a class that doesn't override them. There are no
 * expectations: the test passes when the calls return without a crash or an exception.
 */
#include "qel-core/run/ui.h"

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

// Overrides just the pure virtual operations, so the calls in the test reach the base bodies.
struct Quiet final : Ui {
  void step(bool, std::string_view, std::string_view, std::optional<std::chrono::nanoseconds>) override {}
  void warn(std::string_view) override {}
  void compiled(const BindingPlan&) override {}
  SetChoice choose_set(std::string_view, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  LogSink plugin_log() override { return [](std::string_view, std::string_view) {}; }
};

TEST(Ui, DefaultsDoNothingAndSqlSinkIgnoresLines) {
  Quiet ui;
  ui.plan(0);
  ui.binding_start("a", std::nullopt);
  ui.binding_vars(std::nullopt, std::nullopt, Json::object());
  ui.binding_end(BindingOutcome{});
  // An empty `std::function` would throw at this call.
  ui.sql_log()("a.sql:1", "select 1");
}

}  // namespace
}  // namespace qel_core::run
