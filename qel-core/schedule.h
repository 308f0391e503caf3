#pragma once
// The timing rules of a schedule: a cron line, an `every` interval or a
// recurrence rule. They are checked here and nowhere evaluated: qel never
// decides when a schedule is due, the machine that starts `qel run
// --schedule` does.
//
//   for (const std::string& problem : qel_core::schedule::validate_block(timing))
//     diags.error("invalid-schedule", file, line, problem);
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-core/yaml.h"

namespace qel_core::schedule {

/// The problems of a mapping that holds only a schedule's timing keys
/// (`cron`, `every`, `rrule`, `starting`, `at`), in a fixed order; empty when
/// the rule is valid.
[[nodiscard]] std::vector<std::string> validate_block(const yaml::Mapping& timing);

/// The first problem of a five-field cron line or an @ macro, or none.
[[nodiscard]] std::optional<std::string> validate_cron(std::string_view text);

/// The first problem of a recurrence rule (the RRULE subset qel accepts), or
/// none.
[[nodiscard]] std::optional<std::string> validate_rrule(std::string_view text);

/// True for MO, TU, WE, TH, FR, SA and SU, in any case.
[[nodiscard]] bool weekday(std::string_view text);

/// One field of a cron line: its name, its range and the names it accepts
/// (value of the first name = `first_name_value`, then one up per name).
struct CronField {
  std::string_view name;
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  std::vector<std::string_view> names;
  std::uint32_t first_name_value = 0;
};

/// The value of one cron value text in `field`: a name of the field (in any
/// case, no range check) or a number within the field's range; otherwise
/// the problem ("has an invalid value `x`", "has `25` outside 0-23").
[[nodiscard]] std::variant<std::uint32_t, std::string> cron_field(const CronField& field,
                                                                  std::string_view value);

}  // namespace qel_core::schedule
