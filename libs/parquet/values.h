#pragma once
// Reads an Arrow array as Parquet sees it: a definition level per row and
// the plain encoding of each non-null value (byte arrays without their
// length prefix). Fixed-width values that Arrow already lays out as Parquet
// does are viewed in place; the others (Int16 widened, decimals narrowed
// or turned big-endian, booleans as one byte) are converted into `scratch`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "parquet/schema.h"
#include "result/result.h"

namespace parquet {

struct Gathered {
  /// Views into the array's buffers or into `scratch`, valid while both live
  /// and until the next `gather`.
  std::vector<std::string_view> values;
  std::vector<uint8_t> levels;  // per row: 1 valid, 0 null
  int64_t null_count = 0;
  std::string scratch;
};

/// Fills `out` from `array`, whose type is `column.arrow_type`. Fails when
/// a decimal has more digits than its type's precision (it wouldn't fit the
/// stored width), with "column `{}`: {} has more digits than {} holds" (the
/// value and the type, e.g. "Decimal128(9, 2)").
[[nodiscard]] result::Result<void> gather(const columnar::Array& array, const ColumnDescriptor& column, Gathered& out);

}  // namespace parquet
