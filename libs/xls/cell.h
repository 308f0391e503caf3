#pragma once
// The values of a legacy workbook's cells, and the reader's error: the same
// typed cells in rows that the xlsx reader hands out, so that a caller reads
// either format's sheet in one form.

#include "xlsx/cell.h"

namespace xls {

using xlsx::Cell;
using xlsx::CellType;
using xlsx::Error;
using xlsx::Expected;
using xlsx::Row;

}  // namespace xls
