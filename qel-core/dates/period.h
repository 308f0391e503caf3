#pragma once
// Calendar periods: closed intervals of days of one kind (a day, a week, a
// month, a quarter, a year, or n days), their neighbours, and the named
// presets behind the template function `period()`.
//
//   auto p = preset("last_month", make_day(2024, 3, 1).value(), std::nullopt, cal);
//   // p->first == 2024-02-01, p->last == 2024-02-29
//   auto next = p->shift(Direction::Forward);  // March

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel-core/dates/calendar.h"
#include "result/result.h"

namespace qel_core::dates {

/// The kind of a period. `days` is the length of a `Days` period (positive);
/// the other kinds leave it 0.
struct Kind {
  enum class Unit { Day, Week, Month, Quarter, Year, Days };
  Unit unit = Unit::Day;
  std::int64_t days = 0;

  static Kind of(Unit u) { return {u, 0}; }
  static Kind n_days(std::int64_t n) { return {Unit::Days, n}; }
  friend bool operator==(const Kind&, const Kind&) = default;
};

std::string debug_text(const Kind& kind);

enum class Direction { Forward, Back };

/// A closed interval of days. `last` always follows from `kind` and `first`.
struct Period {
  Kind kind;
  Day first;
  Day last;
  Calendar cal;

  /// The period of `kind` beginning on `first`; nothing when its last day
  /// can't be represented.
  static std::optional<Period> of(Kind kind, Day first, const Calendar& cal);
  /// The `Days` period from `first` to `last`, both included (`first` <= `last`).
  static std::optional<Period> between(Day first, Day last, const Calendar& cal);
  /// The neighbouring period of the same kind; nothing when out of range.
  std::optional<Period> shift(Direction direction) const;
  /// Number of days, both ends included.
  std::int64_t day_count() const { return (last - first).count() + 1; }

  friend bool operator==(const Period&, const Period&) = default;
};

std::string debug_text(const Period& p);

/// The preset names in the order the unknown-name message lists them.
std::span<const std::string_view> preset_names();

/// The named period relative to `base`; `n` counts days or months for the
/// two `last_n_*` presets and is ignored by the others. Fails with the texts
/// the template function `period()` shows.
result::Result<Period> preset(std::string_view name, Day base, std::optional<std::int64_t> n,
                              const Calendar& cal);

}  // namespace qel_core::dates
