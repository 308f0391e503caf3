#pragma once
// What an Excel cell can hold of a result value. Each batch is normalized
// to a few column types first; then each value becomes an `ExcelValue`: a
// number, a date, a date-time, a time, a boolean or a text. A value Excel
// can't store as its type suggests (more than 15 significant digits, beyond
// Excel's number range, a date outside 1900-03-01 to 9999-12-31) is written
// as text that keeps it exactly and counted in the process-wide lossy tally,
// which the end of each `write` turns into warnings.
//
//   auto normal = cells::normalize(batch, rows_before);
//   cells::ColumnCells amounts(normal->column(0), "amount");
//   cells::ExcelValue value;
//   auto got = amounts.value(row, value);   // false for a null
//   ...
//   sets.warnings = cells::take_warnings();

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/batch.h"
#include "display/column_text.h"
#include "result/result.h"

namespace qel_format_xlsx::cells {

/// The longest text a cell holds, in characters as Excel counts them
/// (`char_count`).
inline constexpr std::size_t kMaxTextChars = 32767;

/// The cell form of one non-null value. `number` holds the payload of every
/// kind but `Bool` (`flag`) and `Text` (`text`); a date, date-time or time
/// is a serial day number of the 1900 date system.
struct ExcelValue {
  enum class Kind { Number, Date, DateTime, Time, Bool, Text };
  Kind kind = Kind::Number;
  double number = 0;
  bool flag = false;
  std::string text;
};

/// Why a value was written as text, in the order warnings list them.
enum class Lossy { Digits, Range, Date };

/// A batch with each column cast to its normalized type: integers to 64
/// bits, unsigned integers to unsigned 64 bits, floats to 64 bits, every
/// timestamp to microseconds without zone (a zoned one becomes its UTC wall
/// time), dates in milliseconds to days, times to microseconds, large text
/// to text; other columns are kept. Fields keep only the mark of numbers
/// passed as text (qel-protocol/numeric_text.h). `rows_before` is the number of data
/// rows of the result set before this batch: a value that doesn't fit its
/// normalized type fails with "row {}, column `{}`: {}" rather than becoming
/// a null.
[[nodiscard]] result::Result<columnar::RecordBatch> normalize(const columnar::RecordBatch& batch,
                                                              uint64_t rows_before);

/// The cells of one column of a normalized batch. Counts its lossy values
/// as it goes and adds them to the tally when destroyed. Holds the array.
/// Single-threaded.
class ColumnCells {
 public:
  /// With `date1904`, dates are serials of the 1904 date system (a
  /// workbook's setting): 1462 days less, from 1904-01-01 on.
  ColumnCells(columnar::ArrayPtr column, std::string name, bool date1904 = false);
  /// Column `c` of a normalized batch, under its field's name; a text
  /// column marked as numbers passed as text gives numbers where they keep
  /// every digit (as decimals do).
  ColumnCells(const columnar::RecordBatch& batch, int c, bool date1904 = false);
  ~ColumnCells();
  ColumnCells(ColumnCells&&) noexcept;
  ColumnCells(const ColumnCells&) = delete;
  ColumnCells& operator=(const ColumnCells&) = delete;

  /// Sets `out` to the cell form of the value at `row` and returns true, or
  /// returns false for a null. Fails only when the display can't show a
  /// value that isn't a date or number (a time past 24:00:00), with the
  /// display's reason.
  [[nodiscard]] result::Result<bool> value(int64_t row, ExcelValue& out);

  /// The value's display text: Arrow's default display, with "T" between
  /// the date and the time of a timestamp.
  [[nodiscard]] result::Result<void> text(int64_t row, std::string& out);

  const std::string& name() const { return name_; }

 private:
  // `Number` of `value`, or `Text` of `display` counted as `Digits` when
  // it has more than 15 significant digits.
  void number(double value, ExcelValue& out);
  // `Number` of a 64-bit whole `value` of up to 15 digits, else `Text` of
  // its digits counted as `Digits`.
  template <class Int>
  void whole(Int value, ExcelValue& out);
  // `Number` of the decimal text in `out.text` when it reads as a float
  // within Excel's range (then by `number`), else `Text` counted as `Range`.
  void decimal_text(ExcelValue& out);
  result::Result<bool> serial_or_text(double serial, bool representable, int64_t row, ExcelValue::Kind kind,
                                      ExcelValue& out);
  void count(Lossy kind) { ++counts_[static_cast<int>(kind)]; }

  columnar::ArrayPtr column_;
  std::string name_;
  std::optional<display::ColumnText> display_;  // made on first use
  int64_t first_serial_;                        // the first day Excel shows
  double serial_shift_;                         // subtracted from 1900-system serials
  bool numeric_text_ = false;
  uint64_t counts_[3] = {0, 0, 0};
};

/// The significant digits of a display text: the digits before the first
/// "e" or "E" without leading and trailing zeros.
std::size_t significant_digits(std::string_view display);

/// Adds one to the count of (`column`, `kind`) in the tally.
void lossy(std::string_view column, Lossy kind, uint64_t count = 1);

/// Empties the tally and returns its warnings, ordered by column name
/// bytes, then kind: "column `{}`: {}". Thread-safe.
std::vector<std::string> take_warnings();

/// The length of a UTF-8 text in characters as Excel counts them: UTF-16
/// code units, so a character beyond U+FFFF (an emoji) counts twice. Never
/// more than the text's bytes.
std::size_t char_count(std::string_view text);

}  // namespace qel_format_xlsx::cells
