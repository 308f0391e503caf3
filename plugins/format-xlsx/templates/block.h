#pragma once
// Template blocks: a whole result set written into a template sheet as a
// table under its header, growing downwards from the template row by
// inserted rows (never split over sheets); formula ranges that ended at the
// template row are widened to cover every data row.
//
//   auto filled = templates::fill_block(book, binding, anchor_row, anchor_column, collected);

#include <cstdint>
#include <string>

#include "plugins/format-xlsx/templates/fill.h"
#include "plugins/format-xlsx/templates/payload.h"
#include "result/result.h"
#include "xlsx/editor.h"

namespace qel_format_xlsx::templates {

/// Fills one block anchored at zero-based `row0`, `column0`. `inserted`
/// counts the rows that earlier blocks with the same template row on the
/// same sheet inserted below it: this block uses them and inserts only what
/// it needs beyond them, below them, so side-by-side tables stay whole.
[[nodiscard]] result::Result<void> fill_block(xlsx::Editor& book, const Binding& binding, std::uint32_t row0,
                                              std::uint32_t column0, const Collected& set, std::uint32_t& inserted);

/// `text` with every range of RANGE that refers to `sheet` (qualified with
/// it, or unqualified on `formula_sheet` == `sheet`), ends at row `first`
/// and starts at or above it, widened to end at `last`; none when nothing
/// changed.
std::optional<std::string> extend_formula(const std::string& text, const std::string& formula_sheet,
                                          const std::string& sheet, std::uint32_t first, std::uint32_t last);

}  // namespace qel_format_xlsx::templates
