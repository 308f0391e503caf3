#pragma once
// Turns the cells of a record batch into template values, for the rows that
// `run_query()` gives a template. Booleans, integers and floats stay native,
// every other type becomes its display text (display.h, template settings),
// a null cell becomes none.
//
//   auto rows = batch_rows(batch);
//   if (!rows) return tl::unexpected(rows.error());   // names the column
//   for (const Row& row : *rows) ...
//
// A column or value that can't be shown is an error naming the column: a
// template never sees a stand-in text that could reach the SQL it renders.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/batch.h"
#include "jinja/value.h"
#include "qel-core/values/display.h"
#include "result/result.h"

namespace qel_core::values {

/// A cell is none, a boolean, a signed or unsigned 64-bit integer, a float
/// or text; never undefined.
using Value = jinja::Value;
using Row = jinja::ValueList;

/// The template value of any row of one column. It borrows the column's
/// array, which must outlive it; the type is looked at once, when it is made.
class RowAccessor {
 public:
  using Get = std::function<result::Result<Value>(std::int64_t)>;
  explicit RowAccessor(Get get) : get_(std::move(get)) {}
  /// `row` is below the array's length. Fails for a value that can't be
  /// shown, naming the column and the row.
  result::Result<Value> operator()(std::int64_t row) const { return get_(row); }

 private:
  Get get_;
};

/// The accessor for `array`, the column called `name`; fails when its time
/// zone is unknown.
result::Result<RowAccessor> column(const columnar::Array& array, std::string_view name,
                                   const DisplaySettings& settings = kTemplateDisplay);

/// One row per batch row, one value per column in schema order.
result::Result<std::vector<Row>> batch_rows(const columnar::RecordBatch& batch);

}  // namespace qel_core::values
