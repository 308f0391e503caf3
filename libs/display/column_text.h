#pragma once
// The display text of one column's values, as report files show them:
// the value display of display.h chosen once per column by its Arrow type,
// with dates and times in the standard forms or in patterns of the caller's.
//
//   auto text = ColumnText::make(batch.column(i));
//   auto dated = ColumnText::make(batch.column(i), {.date = day_pattern});
//   if (!text) return tl::unexpected(text.error());   // e.g. an unknown time zone
//   if (!text->is_null(row)) if (auto done = text->append(row, out); !done) ...

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "columnar/array.h"
#include "display/date_pattern.h"
#include "display/display.h"
#include "result/result.h"

namespace display {

/// Whether `quoting: strings` quotes a column of this type: dates, times,
/// timestamps, binary, text and dictionaries are text; nulls, booleans,
/// numbers and decimals are not.
bool is_text_type(const columnar::DataType& type);

/// Where report formats show a value differently. The defaults are the CSV
/// forms.
struct Style {
  /// Between the date and the time of a timestamp without zone: CSV writes
  /// a space, XLSX cells the ISO "T".
  char date_time_separator = ' ';
  /// Patterns that replace the standard display of dates and times; each
  /// one left empty keeps it (and the separator above). Shared, immutable.
  std::shared_ptr<const DatePattern> date{};             // Date32
  std::shared_ptr<const DatePattern> date_time{};        // Date64
  std::shared_ptr<const DatePattern> time{};             // Time32, Time64
  std::shared_ptr<const DatePattern> timestamp{};        // Timestamp without a zone
  std::shared_ptr<const DatePattern> zoned_timestamp{};  // Timestamp with a zone
};

/// Formats the values of one array. Holds the array while it lives.
/// Thread-compatible.
class ColumnText {
 public:
  /// Fails, in Arrow's words, for a timestamp zone it doesn't know.
  [[nodiscard]] static result::Result<ColumnText> make(columnar::ArrayPtr array, Style style = {});

  bool is_null(int64_t row) const { return array_->is_null(row); }
  /// Appends the text of the valid value at `row`. Every date and timestamp
  /// is shown; a time outside 00:00:00 to 24:00:00 (or a zoned timestamp
  /// whose local time passes 64-bit seconds) fails with "Cast error: Failed
  /// to convert {} to temporal for {}" (the raw value and the type) and
  /// appends nothing; so
  /// does a pattern that asks for what the value lacks ("can't format {} of
  /// {} with \"{}\"": the raw value, the type, the pattern), such as a zone
  /// offset of a timestamp without a zone.
  [[nodiscard]] result::Result<void> append(int64_t row, std::string& out);

 private:
  ColumnText(columnar::ArrayPtr array, Style style) : array_(std::move(array)), style_(std::move(style)) {}
  tl::unexpected<result::Error> not_temporal(int64_t raw) const;
  [[nodiscard]] result::Result<void> pattern(const DatePattern& pattern, int64_t raw, const DateParts& parts,
                                             std::string& out) const;

  columnar::ArrayPtr array_;
  Style style_;
  std::optional<Zone> zone_;                // zoned timestamps
  std::shared_ptr<ColumnText> dictionary_;           // dictionary values
};

}  // namespace display
