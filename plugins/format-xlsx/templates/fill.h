#pragma once
// Filling a template workbook: the `write` of a request that carries a
// `template`. The payload says which workbook and where things go; the
// result sets are read into memory first, single cells are written in
// payload order, and every result set no binding read is appended on
// sheets of its own. The template itself is only read; the filled copy is
// saved at the request's path, through a temporary file beside it.
//
//   auto files = templates::fill(request, sets);   // {request.path} or the error

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/batch.h"
#include "plugins/format-xlsx/cells.h"
#include "qel-protocol/plugin/interfaces.h"
#include "result/result.h"
#include "xlsx/editor.h"

namespace qel_format_xlsx::templates {

/// One announced result set, held whole: its batches normalized.
struct Collected {
  std::string query;
  std::string name;
  std::vector<std::string> columns;
  std::vector<columnar::RecordBatch> batches;
  std::uint64_t rows = 0;
  std::uint64_t result_index = 0;
};

/// The index of the sheet named exactly `name`, or "the template has no
/// sheet `{}` (sheets: {})".
[[nodiscard]] result::Result<std::size_t> find_sheet(const xlsx::Editor& book, const std::string& name);

/// Writes the value of `cells` at batch row `r` into a template cell: a null
/// empties it, a date, date-time or time gets its format when the cell's is
/// General. `set_row` (from 0) names the row in messages.
[[nodiscard]] result::Result<void> write_cell(xlsx::Editor& book, xlsx::SheetEdit& sheet, std::uint32_t column,
                                              std::uint32_t row, cells::ColumnCells& cells, int64_t r,
                                              std::uint64_t set_row);

/// Fills the template of `request` with the result sets and returns
/// `request.path`.
[[nodiscard]] result::Result<std::vector<std::string>> fill(const qel_protocol::plugin::WriteRequest& request,
                                                           qel_protocol::plugin::ResultSets& sets);

/// Sets a cell from text the way typed input reads: "" empties it, TRUE and
/// FALSE are booleans, the eight error values are errors, a finite decimal
/// number is a number when nothing of it is lost (at most 15 significant
/// digits, no leading zeros but a single 0 before the point), anything else
/// (NAN, "007", "0012345678901234567" too) is text. Compared upper-cased.
/// `what` names the cell in the too-long-text refusal.
[[nodiscard]] result::Result<void> set_typed_text(xlsx::SheetEdit& sheet, std::uint32_t column, std::uint32_t row,
                                                  std::string_view text, std::string_view what);

}  // namespace qel_format_xlsx::templates
