#pragma once
// The options of `qel-format-xlsx` and how a `write` reads them.

#include <cstdint>
#include <vector>

#include "qel-protocol/json.h"
#include "qel-protocol/options.h"

namespace qel_format_xlsx {

/// Excel's rows per sheet.
inline constexpr uint64_t kMaxRows = 1048576;

struct Options {
  bool header = true;
  uint64_t max_rows_per_sheet = 1000000;

  /// `header` when a JSON boolean and `max_rows_per_sheet` when a
  /// non-negative JSON integer; any other value takes the default.
  static Options resolve(const qel_protocol::Json& options);
};

/// `header` and `max_rows_per_sheet`, in that order.
std::vector<qel_protocol::options::OptionField> option_fields();

}  // namespace qel_format_xlsx
