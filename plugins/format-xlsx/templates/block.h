#pragma once
// Template blocks: a whole result set written into a template sheet as a
// table under its header, growing downwards from the template row by
// inserted rows (never split over sheets); formula ranges that ended at the
// template row are widened to cover every data row.
//
//   auto filled = templates::fill_block(book, binding, anchor_row, anchor_column, collected);

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/format-xlsx/templates/fill.h"
#include "plugins/format-xlsx/templates/payload.h"
#include "result/result.h"
#include "xlsx/editor.h"

namespace qel_format_xlsx::templates {

/// The blocks that share one template row of a sheet: the rows the blocks
/// filled so far inserted below it, and the columns (first, last, from 1)
/// of every block on it.
struct TemplateRow {
  std::uint32_t inserted = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> columns;
};

/// Fills one block anchored at zero-based `row0`, `column0`. The block uses
/// the rows that earlier blocks of its template row inserted and inserts
/// only what it needs beyond them, below them, so side-by-side tables stay
/// whole; it adds its own to `shared.inserted`.
[[nodiscard]] result::Result<void> fill_block(xlsx::Editor& book, const Binding& binding, std::uint32_t row0,
                                              std::uint32_t column0, const Collected& set, TemplateRow& shared);

/// Where one filled block's rows lie, for the ranges that total it.
struct Extent {
  std::uint32_t first = 0;  // the template row
  std::uint32_t reach = 0;  // the last row a block beside it widened ranges to
  std::uint32_t last = 0;   // its last data row
  std::pair<std::uint32_t, std::uint32_t> columns;  // its own, from 1
  const TemplateRow* row = nullptr;                 // every block on its template row
};

/// `text` with every range of RANGE that refers to `sheet` (qualified with
/// it, or unqualified on `formula_sheet` == `sheet`), starts at or above the
/// template row and ends on it (or where a block beside it widened it to),
/// widened to end at the block's last row; none when nothing changed. Only
/// the block's own ranges grow: those over its columns, and those over the
/// columns of no block on the row.
std::optional<std::string> extend_formula(const std::string& text, const std::string& formula_sheet,
                                          const std::string& sheet, const Extent& extent);

}  // namespace qel_format_xlsx::templates
