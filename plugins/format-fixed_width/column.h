#pragma once
// The record layout: one map per output column in the `columns` option,
// checked (`column_errors`, every problem in a fixed order), read into
// `Column` values (`columns`), and resolved at write time against the data
// type of the field that fills it (`Column::layout`).
//
//   auto errors = column_errors(1, json::parse(R"({"name": "id", "picture": "9(6)"})"));  // none
//   auto layout = columns(options["columns"]);         // first message of the first bad column
//   auto resolved = (*layout)[0].layout(*field->type());

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/type.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_format_fixed_width {

/// How a column's values are written: as text; as a number keeping its own
/// fraction digits; or as a number rounded or extended to a fixed count.
enum class Kind { Text, Number, FixedDecimals };

enum class Sign { Leading, Always, Trailing, Overpunch, None };

enum class Align { Unset, Left, Right };

/// A column resolved against its field: everything settled.
struct Layout {
  Kind kind = Kind::Text;
  uint64_t decimals = 0;
  std::optional<char> point;  // none: the decimals are implied
  Sign sign = Sign::Leading;
  std::string pad;            // one character
  bool right = false;
};

/// One checked column map.
struct Column {
  Kind kind = Kind::Text;
  uint64_t decimals = 0;        // for FixedDecimals
  std::optional<char> point = '.';
  Sign sign = Sign::Leading;
  std::string name;
  std::string header;
  std::optional<std::string> date_format;
  uint64_t width = 0;
  std::optional<std::string> pad;        // one character
  std::optional<std::string> null_fill;  // one character
  bool nine_picture = false;
  bool truncate = false;
  bool text = false;  // `type: text` or an X picture
  Align align = Align::Unset;

  /// The layout for a field of `type`. Fails with "column `{}` is {}, so it
  /// can't take number options (...)" or "column `{}` is {}, not a date,
  /// time or timestamp, so `date_format` doesn't apply".
  [[nodiscard]] result::Result<Layout> layout(const columnar::DataType& type) const;
};

/// Every message for the element at `position` (from 1) of `columns`, in
/// the order of the checks; empty for a good column map.
std::vector<std::string> column_errors(std::size_t position, const qel_protocol::Json& element);

/// The columns of a `columns` list, or the first message of the first
/// element that has any.
[[nodiscard]] result::Result<std::vector<Column>> columns(const qel_protocol::Json& list);

/// The first character of the text at `key` of `map`; none when the key is
/// absent, not text, or empty.
std::optional<std::string> one_char(const qel_protocol::Json& map, std::string_view key);

}  // namespace qel_format_fixed_width
