#pragma once
// strftime-style patterns for dates, times and instants, read once and then
// applied to many values.
//
//   auto pattern = DatePattern::parse("%Y%m%d");      // fails on "%Q" or a lone "%"
//   std::string out;
//   if (!pattern->format({.days = 19723}, out)) ...   // "20240101"
//
// Conversions: %Y %C %y %m %b %h %B %d %e %a %A %w %u %U %W %G %g %V %j
// %D %x %F %v | %H %k %I %l %P %p %M %S %f %.f %.3f %.6f %.9f %3f %6f %9f
// %R %T %X %r | %Z %z %:z %::z %:::z | %c %+ %s | %t %n %%. Numeric
// conversions take a padding flag: %-d (none), %_d (spaces), %0e (zeros).
// Names are English. A conversion fails when the value lacks what it shows:
// a time on a bare date, a date on a bare time, a zone on a wall-clock time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace display {

/// What a pattern can draw on. An absent part fails the conversions that
/// need it.
struct DateParts {
  std::optional<int64_t> days{};           // since 1970-01-01, in local time
  std::optional<int64_t> second_of_day{};  // 0 to 86399, local time
  uint32_t nanos = 0;                      // past the second
  std::optional<int64_t> offset{};         // local minus UTC, in seconds
  std::string_view zone_name{};            // "%Z"; borrowed for the call
};

/// A parsed pattern. Immutable, so thread-safe.
class DatePattern {
 public:
  /// Fails with "invalid date format string" for an unknown or incomplete
  /// conversion.
  [[nodiscard]] static result::Result<DatePattern> parse(std::string_view pattern);

  /// Appends the text of `parts`; false, with `out` as it was, when a
  /// conversion needs a part that `parts` lacks.
  [[nodiscard]] bool format(const DateParts& parts, std::string& out) const;

  const std::string& text() const { return text_; }

  // The parsed form, for date_pattern.cc alone.
  enum class Conv : uint8_t;  // the conversions
  enum class Pad : uint8_t { Default, None, Space, Zero };

 private:
  struct Item {
    Conv conv;
    Pad pad;
    std::string literal;  // the text of a literal item
  };
  [[nodiscard]] static bool parse_into(std::string_view pattern, std::vector<Item>& items);

  // The ISO forms of whole seconds, with and without the offset: written
  // without walking the items (the forms report files use most).
  enum class Shortcut : uint8_t { None, Seconds, SecondsOffset };

  std::string text_;
  std::vector<Item> items_;
  Shortcut shortcut_ = Shortcut::None;
};

}  // namespace display
