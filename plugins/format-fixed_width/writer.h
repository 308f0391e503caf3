#pragma once
// Writes one result set as fixed-width records: an optional header record,
// then one record per row. Batches are cut into pieces whose records
// several threads render and encode at once, and the pieces are written in
// row order as they are done; the pieces in flight are bounded in number
// and size, so memory stays flat whatever the row count.
//
//   auto bound = bind(layout, *schema);            // fields matched, layouts resolved
//   auto done = write_file(path, settings, *bound, next, warnings);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "columnar/batch.h"
#include "display/column_text.h"
#include "encoding/encoding.h"
#include "in_order/row_pieces.h"
#include "in_order/sharing.h"
#include "plugins/format-fixed_width/cell.h"
#include "plugins/format-fixed_width/column.h"
#include "result/result.h"

namespace qel_format_fixed_width {

/// The file-wide options, resolved.
struct Settings {
  bool header = false;
  std::string line_ending = "\r\n";
  encoding::Encoding encoding = encoding::Encoding::Utf8;
  LineBreaks line_breaks = LineBreaks::Error;
};

/// A column matched to its field and resolved against the field's type.
struct BoundColumn {
  Column column;
  Layout layout;
  int field = 0;             // position in the schema
  display::Style forms;  // the column's date and time forms
  std::string null_fill;     // the character a null fills the width with
  // A timestamp shown in the default form, which has whole seconds: a
  // dropped fraction is worth one warning.
  bool whole_seconds = false;
  int64_t ticks_per_second = 1;
};

/// Matches each column to the first field of its name and resolves it, in
/// layout order; the first failure ends it ("column `{}` isn't in the result
/// set (it has: {})", or `Column::layout`'s message).
[[nodiscard]] result::Result<std::vector<BoundColumn>> bind(std::vector<Column> columns,
                                                             const columnar::Schema& schema);

using in_order::NextBatch;

/// Creates the file at `path` and writes the records. The first failure,
/// in row order, ends the write; the records before it stay in the file,
/// the failing one is not written. Warnings (fractions dropped) go to
/// `warnings`, in row order.
[[nodiscard]] result::Result<void> write_file(const std::string& path, const Settings& settings,
                                              const std::vector<BoundColumn>& columns, const NextBatch& next,
                                              std::vector<std::string>& warnings,
                                              in_order::Sharing sharing = in_order::Sharing::for_this_machine());

}  // namespace qel_format_fixed_width
